// Finds the session key that goes with a sender's key data, through the module named by the
// BEAMDOCK_KEY_MODULE setting (see beamdock_key_module.h).
#pragma once

#include <cstdint>
#include <string>

namespace bd_air {

class session_key_module {
 public:
  // The process-wide module, loaded on first use from the setting.
  static session_key_module& instance();

  // Loads the module at `path` in place of the current one (tests and tools); empty unloads.
  // Not while another thread may be asking for a key: the old module is closed at once.
  bool load(const std::string& path);

  // 0 on success, -1 without a module or when the module refuses.
  int session_key(const uint8_t key_data[72], int stream_kind, uint8_t key_out[16]);

 private:
  session_key_module() = default;
  ~session_key_module();
  bool load_locked(const std::string& path);

  void* handle_ = nullptr;
  void* function_ = nullptr;
  bool tried_ = false;
};

}  // namespace bd_air
