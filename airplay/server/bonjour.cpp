#include "airplay/server/bonjour.h"

#include "airplay/log/air_log.h"
#include "common/platform/util/thread_hooks.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <dns_sd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace bd_air {

using bd_air::air_log;
using bd_air::log_level;

namespace {

using register_fn = DNSServiceErrorType (*)(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                            const char*, const char*, const char*, uint16_t,
                                            uint16_t, const void*, DNSServiceRegisterReply, void*);
using deallocate_fn = void (*)(DNSServiceRef);
using sock_fd_fn = int (*)(DNSServiceRef);
using process_fn = DNSServiceErrorType (*)(DNSServiceRef);
using txt_create_fn = void (*)(TXTRecordRef*, uint16_t, void*);
using txt_set_fn = DNSServiceErrorType (*)(TXTRecordRef*, const char*, uint8_t, const void*);
using txt_length_fn = uint16_t (*)(const TXTRecordRef*);
using txt_bytes_fn = const void* (*)(const TXTRecordRef*);
using txt_free_fn = void (*)(TXTRecordRef*);

void DNSSD_API ignore_reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*,
                            const char*, const char*, void*) {}

std::string hex_key(const uint8_t key[32]) {
  char text[65];
  for (int i = 0; i < 32; ++i) std::snprintf(text + 2 * i, 3, "%02x", key[i]);
  return std::string(text, 64);
}

// False when the stop descriptor fired during the wait.
bool wait_unless_stopped(int stop_fd, int ms) {
  pollfd p{stop_fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

}  // namespace

bonjour_t& bonjour_t::instance() {
  static bonjour_t object(k_default_library);
  return object;
}

bonjour_t::bonjour_t(const char* library) {
  library_ = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!library_) air_log(log_level::error, "dns-sd library not loaded: %s", library);
}

bonjour_t::~bonjour_t() {
  registration_ptr raop, airplay;
  {
    std::lock_guard<std::mutex> hold(lock_);
    raop = take(raop_);
    airplay = take(airplay_);
  }
  retire(std::move(raop), raop_);
  retire(std::move(airplay), airplay_);
  if (library_) ::dlclose(library_);
  library_ = nullptr;
}

void* bonjour_t::symbol(const char* name) const {
  return library_ ? ::dlsym(library_, name) : nullptr;
}

std::string bonjour_t::raop_name(const bd_registration_record& record) {
  char name[256];
  std::snprintf(name, sizeof name, "%s@%s", record.device_id, record.service_name);
  return name;
}

std::string bonjour_t::raop_txt(const bd_registration_record& record) {
  const std::string entries[] = {
      "tp=UDP",
      "ft=0x4A7FFFF7",
      "pk=" + hex_key(record.public_key),
      "vs=200.54",
      "vv=2",
      "am=AppleTV2,1",
      "sf=0x44",
      "da=true",
      "et=0,3,5",
      (record.flags & bd_registration_record::k_flag_md) ? "md=0,1,2" : "",
      "cn=0,1,2,3",
      "vn=65537"};
  std::string txt;
  for (const std::string& e : entries) {
    if (e.empty()) continue;
    txt += static_cast<char>(e.size());
    txt += e;
  }
  return txt;
}

txt_pairs bonjour_t::airplay_pairs(const bd_registration_record& record) {
  return {{"deviceid", record.device_id},
          {"features", "0x4A7FFFF7"},
          {"model", "AppleTV2,1"},
          {"srcvers", "200.54"},
          {"pk", hex_key(record.public_key)},
          {"vv", "2"},
          {"flags", "0x44"}};
}

std::string bonjour_t::build_txt(const txt_pairs& pairs) {
  auto create = reinterpret_cast<txt_create_fn>(symbol("TXTRecordCreate"));
  auto set = reinterpret_cast<txt_set_fn>(symbol("TXTRecordSetValue"));
  auto length = reinterpret_cast<txt_length_fn>(symbol("TXTRecordGetLength"));
  auto bytes = reinterpret_cast<txt_bytes_fn>(symbol("TXTRecordGetBytesPtr"));
  auto release = reinterpret_cast<txt_free_fn>(symbol("TXTRecordDeallocate"));
  if (!create || !set || !length || !bytes || !release) return {};
  TXTRecordRef txt;
  create(&txt, 0, nullptr);
  for (const auto& [key, value] : pairs)
    set(&txt, key.c_str(), static_cast<uint8_t>(value.size()), value.data());
  const auto* p = static_cast<const char*>(bytes(&txt));
  std::string out(p ? p : "", p ? length(&txt) : 0);
  release(&txt);
  return out;
}

void bonjour_t::register_raop(const bd_registration_record& record) {
  registration_ptr old;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (raop_->running) return;
    old = start(raop_, raop_name(record), "_raop._tcp", static_cast<uint16_t>(record.port),
                raop_txt(record));
  }
  retire(std::move(old), raop_);
}

void bonjour_t::register_airplay(const bd_registration_record& record) {
  registration_ptr old;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (airplay_->running) return;
    airplay_pairs_ = airplay_pairs(record);
    old = start(airplay_, record.service_name, "_airplay._tcp", static_cast<uint16_t>(record.port),
                build_txt(airplay_pairs_));
  }
  retire(std::move(old), airplay_);
}

void bonjour_t::unregister_raop() {
  registration_ptr old;
  {
    std::lock_guard<std::mutex> hold(lock_);
    old = take(raop_);
  }
  retire(std::move(old), raop_);
}

void bonjour_t::unregister_airplay() {
  registration_ptr old;
  {
    std::lock_guard<std::mutex> hold(lock_);
    old = take(airplay_);
  }
  retire(std::move(old), airplay_);
}

int bonjour_t::state_of(const registration_ptr& slot) const {
  std::lock_guard<std::mutex> hold(lock_);
  return slot->state.load();
}

int bonjour_t::outcome() const {
  const int raop = raop_state(), airplay = airplay_state();
  if (raop < 0 || airplay < 0) return -1;
  return raop > 0 && airplay > 0 ? 1 : 0;
}

void bonjour_t::outcome_changed() {
  { std::lock_guard<std::mutex> hold(outcome_lock_); }
  outcome_cv_.notify_all();
}

int bonjour_t::wait_outcome(int timeout_ms) {
  std::unique_lock<std::mutex> hold(outcome_lock_);
  outcome_cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                       [this] { return outcome() != 0; });
  return outcome();
}

txt_pairs bonjour_t::get_airplay_pairs() {
  std::lock_guard<std::mutex> hold(lock_);
  return airplay_pairs_;
}

bonjour_t::registration_ptr bonjour_t::start(registration_ptr& slot, std::string name,
                                             std::string type, uint16_t port_be, std::string txt) {
  registration_ptr old = take(slot);
  registration& r = *slot;
  r.stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (r.stop_fd < 0) return old;
  r.state = 0;
  r.running = true;
  // The thread's registration outlives it: retire() joins before the last reference goes.
  r.thread = std::thread([this, &r, name = std::move(name), type = std::move(type), port_be,
                          txt = std::move(txt)] { run(r, name, type, port_be, txt); });
  return old;
}

bonjour_t::registration_ptr bonjour_t::take(registration_ptr& slot) {
  registration_ptr old = std::move(slot);
  slot = std::make_shared<registration>();
  slot->state = old->state.load();
  return old;
}

void bonjour_t::retire(registration_ptr old, registration_ptr& slot) {
  if (!old) return;
  registration& r = *old;
  if (r.thread.joinable()) {
    const uint64_t one = 1;
    if (::write(r.stop_fd, &one, sizeof one) < 0) {
      // An eventfd write fails only on overflow: the thread is being stopped already.
    }
    r.thread.join();
  }
  if (r.stop_fd >= 0) ::close(r.stop_fd);
  r.stop_fd = -1;
  if (r.ref) {
    if (auto release = reinterpret_cast<deallocate_fn>(symbol("DNSServiceRefDeallocate")))
      release(static_cast<DNSServiceRef>(r.ref));
    r.ref = nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!slot->running && slot->stop_fd < 0) slot->state = r.state.load();
  }
  outcome_changed();
}

int bonjour_t::call_register(void** ref, const std::string& name, const std::string& type,
                             uint16_t port_be, const std::string& txt) {
  auto reg = reinterpret_cast<register_fn>(symbol("DNSServiceRegister"));
  if (!reg) return kDNSServiceErr_Unsupported;
  if (txt.empty()) return kDNSServiceErr_Unsupported;
  DNSServiceRef out = nullptr;
  const DNSServiceErrorType rc =
      reg(&out, 0, 0, name.c_str(), type.c_str(), "", nullptr, port_be,
          static_cast<uint16_t>(txt.size()), txt.data(), ignore_reply, nullptr);
  if (rc != kDNSServiceErr_NoError) {
    if (out) {
      if (auto release = reinterpret_cast<deallocate_fn>(symbol("DNSServiceRefDeallocate")))
        release(out);
    }
    return rc;
  }
  *ref = out;
  return 0;
}

void bonjour_t::run(registration& r, const std::string& name, const std::string& type,
                    uint16_t port_be, const std::string& txt) {
  wdn::run_thread_start_hook();
  struct mark_ended {
    registration& r;
    ~mark_ended() { r.running = false; }
  } ended{r};
  int rc = kDNSServiceErr_Unsupported;
  void* ref = nullptr;
  for (int attempt = 0; attempt < k_register_attempts; ++attempt) {
    rc = call_register(&ref, name, type, port_be, txt);
    if (rc == 0) break;
    if (!wait_unless_stopped(r.stop_fd, 100)) {
      r.state = -1;
      outcome_changed();
      return;
    }
  }
  if (rc != 0) {
    air_log(log_level::error, "publication failed: %s %s, error %d", type.c_str(), name.c_str(),
            rc);
    r.state = -1;
    outcome_changed();
    return;
  }
  r.ref = ref;
  r.state = 1;
  outcome_changed();
  air_log(log_level::info, "published %s on port %u", type.c_str(), ntohs(port_be));
  auto sock_fd = reinterpret_cast<sock_fd_fn>(symbol("DNSServiceRefSockFD"));
  auto process = reinterpret_cast<process_fn>(symbol("DNSServiceProcessResult"));
  const int fd = sock_fd ? sock_fd(static_cast<DNSServiceRef>(ref)) : -1;
  if (fd < 0 || !process) {
    // Registered, but its results are not processed.
    wait_unless_stopped(r.stop_fd, -1);
    return;
  }
  for (;;) {
    pollfd p[2] = {{r.stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents) return;
    if (p[1].revents & (POLLHUP | POLLERR)) return;
    if ((p[1].revents & POLLIN) &&
        process(static_cast<DNSServiceRef>(ref)) != kDNSServiceErr_NoError)
      return;
  }
}

}  // namespace bd_air
