// Publication of the "_raop._tcp" and "_airplay._tcp" services through the DNS-SD client
// library (Avahi's dns_sd compatibility library), loaded at run time and called by name.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
  // Stop the thread (waiting for it, with no lock held) and deallocate the registration.
  void unregister_raop();
  void unregister_airplay();

  // The AirPlay TXT pairs; empty until the AirPlay service was registered.
  txt_pairs get_airplay_pairs();

  // The RAOP TXT record as length-prefixed strings.
  static std::string raop_txt(const bd_registration_record& record);
  static txt_pairs airplay_pairs(const bd_registration_record& record);
  static std::string raop_name(const bd_registration_record& record);

  // Outcome of the last registration of a service: 0 pending, 1 published (the library said the
  // service stands on the network), -1 failed or lost.
  int raop_state() const { return state_of(raop_); }
  int airplay_state() const { return state_of(airplay_); }
  // Waits up to timeout_ms while a registration of either service is still pending: 1 once both
  // are published, -1 as soon as either failed, 0 when one is pending at the time-out.
  int wait_outcome(int timeout_ms);

  // The name a service stands under on the network, which the library may have chosen in place
  // of the one asked for (another holds that one); empty while it is not published.
  std::string raop_published_name() const { return published_name_of(raop_); }
  std::string airplay_published_name() const { return published_name_of(airplay_); }
  // Called on a registration's thread each time a service has been published (the names above
  // then tell under which name), with no lock of this object but the listeners' own held:
  // a listener only hands the news on. Removal waits for a call in progress.
  int add_published_listener(std::function<void()> listener);
  void remove_published_listener(int id);

  // The name tried when the network already has `name`: " #2" added, or the number after a
  // final " #" counted up, as the DNS-SD daemon renames services itself.
  static std::string alternative_name(const std::string& name);
  // The pause before the n-th attempt (n from 0) to publish again a service whose DNS-SD daemon
  // went away: from 1 s, doubling, at most 30 s.
  static int retry_after_loss_ms(int n);

 private:
  // One publication thread and what it owns. A stopped registration is taken out of its slot
  // under the lock and joined after the lock is let go.
  struct registration {
    std::thread thread;
    int stop_fd = -1;
    void* ref = nullptr;  // DNSServiceRef, the thread's while it runs
    std::atomic<int> state{0};
    std::atomic<bool> running{false};
    // The DNS-SD daemon went away under this service's publication: its thread, and one that
    // takes its place, keep trying until the daemon answers again.
    std::atomic<bool> lost{false};
    std::string published_name;  // guarded by lock_
  };
  using registration_ptr = std::shared_ptr<registration>;

  void* symbol(const char* name) const;
  // With lock_ held: a fresh registration in the slot, its thread started; returns the one it
  // replaced, for retire() after the lock.
  registration_ptr start(registration_ptr& slot, std::string name, std::string type,
                         uint16_t port_be, std::string txt);
  // With lock_ held: empties the slot (keeping the state it showed until it is retired).
  registration_ptr take(registration_ptr& slot);
  // Without the lock: stops the thread, waits for it and deallocates its registration; the slot
  // then shows the retired one's final state unless a new registration took it meanwhile.
  void retire(registration_ptr old, registration_ptr& slot);
  void run(registration& r, const std::string& name, const std::string& type, uint16_t port_be,
           const std::string& txt);
  int call_register(void** ref, const std::string& name, const std::string& type, uint16_t port_be,
                    const std::string& txt, void* reply);
  void deallocate(void* ref);
  // Marks r published under name and tells the listeners.
  void established(registration& r, const std::string& type, const std::string& name,
                   const std::string& asked, uint16_t port_be);
  std::string build_txt(const txt_pairs& pairs);
  int state_of(const registration_ptr& slot) const;
  std::string published_name_of(const registration_ptr& slot) const;
  // The combined outcome wait_outcome gives.
  int outcome() const;
  // Wakes wait_outcome after a registration's state changed (never with lock_ held).
  void outcome_changed();

  // Guards the two slots and the AirPlay pairs against callers on other threads. Never held
  // while a registration thread is joined; those threads never take it.
  mutable std::mutex lock_;
  void* library_ = nullptr;
  registration_ptr raop_ = std::make_shared<registration>();
  registration_ptr airplay_ = std::make_shared<registration>();
  txt_pairs airplay_pairs_;
  // wait_outcome's; taken before lock_ (the states are read under lock_), never after it.
  std::mutex outcome_lock_;
  std::condition_variable outcome_cv_;
  // Held while the listeners are called, never with lock_ or outcome_lock_.
  std::mutex listeners_lock_;
  std::map<int, std::function<void()>> listeners_;
  int next_listener_ = 1;
};

}  // namespace bd_air
