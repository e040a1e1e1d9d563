// Publication of the "_raop._tcp" and "_airplay._tcp" services through the DNS-SD client
// library (Avahi's dns_sd compatibility library), loaded at run time and called by name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bd_air {

// What a server publishes; the servers own it, publication reads it.
struct bd_registration_record {
  enum : uint32_t { k_flag_md = 1, k_flag_password = 2, k_flag_no_publish = 0x10 };
  char device_id[64] = {};      // receiver id: without colons for RAOP, with them for AirPlay
  char service_name[128] = {};  // UTF-8
  char password[16] = {};       // never published
  uint8_t public_key[32] = {};
  uint32_t port = 0;  // network byte order
  uint32_t flags = 0;
};

using txt_pairs = std::vector<std::pair<std::string, std::string>>;

class bonjour_t {
 public:
  static constexpr const char* k_default_library = "libdns_sd.so.1";
  // Attempts of a failing registration, 100 ms apart.
  static constexpr int k_register_attempts = 50;

  // The process-wide object; loads the default library on first use.
  static bonjour_t& instance();

  explicit bonjour_t(const char* library);
  ~bonjour_t();
  bonjour_t(const bonjour_t&) = delete;
  bonjour_t& operator=(const bonjour_t&) = delete;

  bool library_loaded() const { return library_ != nullptr; }

  // Both start a registration thread that registers (retrying on its own time, never on the
  // caller's) and then lets the library process its results. Nothing happens while the
  // service's thread is running.
  void register_raop(const bd_registration_record& record);
  void register_airplay(const bd_registration_record& record);
  // Stop the thread (waiting for it) and deallocate the registration.
  void unregister_raop();
  void unregister_airplay();

  // The AirPlay TXT pairs; empty until the AirPlay service was registered.
  txt_pairs get_airplay_pairs();

  // The RAOP TXT record as length-prefixed strings.
  static std::string raop_txt(const bd_registration_record& record);
  static txt_pairs airplay_pairs(const bd_registration_record& record);
  static std::string raop_name(const bd_registration_record& record);

  // Outcome of the last registration of a service: 0 pending, 1 published, -1 failed.
  int raop_state() const { return raop_.state.load(); }
  int airplay_state() const { return airplay_.state.load(); }

 private:
  struct registration {
    std::thread thread;
    int stop_fd = -1;
    void* ref = nullptr;  // DNSServiceRef, owned by the thread while it runs
    std::atomic<int> state{0};
    std::atomic<bool> running{false};
  };

  void* symbol(const char* name) const;
  void start(registration& r, std::string name, std::string type, uint16_t port_be,
             std::string txt);
  void stop(registration& r);
  void run(registration& r, const std::string& name, const std::string& type, uint16_t port_be,
           const std::string& txt);
  int call_register(void** ref, const std::string& name, const std::string& type, uint16_t port_be,
                    const std::string& txt);
  std::string build_txt(const txt_pairs& pairs);

  // Guards the two registrations and the AirPlay pairs against callers on other threads; each
  // public operation takes it once. stop() joins a registration thread under it, which is
  // safe because those threads never take it.
  std::mutex lock_;
  void* library_ = nullptr;
  registration raop_;
  registration airplay_;
  txt_pairs airplay_pairs_;
};

}  // namespace bd_air
