#include "airplay/pairing/session_key_module.h"

#include "airplay/log/air_log.h"
#include "airplay/pairing/beamdock_key_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace bd_air {

namespace {
std::mutex g_lock;
}

session_key_module& session_key_module::instance() {
  static session_key_module m;
  return m;
}

session_key_module::~session_key_module() {
  if (handle_) dlclose(handle_);
}

bool session_key_module::load(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_lock);
  tried_ = true;
  return load_locked(path);
}

bool session_key_module::load_locked(const std::string& path) {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
  function_ = nullptr;
  if (path.empty()) return false;
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    air_log(log_level::error, "session-key module not loaded: %s", dlerror());
    return false;
  }
  function_ = dlsym(handle_, "beamdock_session_key");
  if (!function_) {
    air_log(log_level::error, "session-key module lacks beamdock_session_key: %s", path.c_str());
    dlclose(handle_);
    handle_ = nullptr;
    return false;
  }
  air_log(log_level::info, "session-key module loaded: %s", path.c_str());
  return true;
}

int session_key_module::session_key(const uint8_t key_data[72], int stream_kind,
                                    uint8_t key_out[16]) {
  beamdock_session_key_fn fn = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!tried_) {
      tried_ = true;
      const char* path = std::getenv("BEAMDOCK_KEY_MODULE");
      load_locked(path ? path : "");
    }
    fn = reinterpret_cast<beamdock_session_key_fn>(function_);
  }
  if (!fn) {
    air_log(log_level::error, "no session-key module");
    return -1;
  }
  if (fn(key_data, stream_kind, key_out) != 0) {
    air_log(log_level::error, "session-key module refused the key data");
    return -1;
  }
  return 0;
}

}  // namespace bd_air
