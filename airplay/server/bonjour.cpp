/*
 * Publishes two DNS-SD services through a library loaded at run time, with a thread for each
 * registration. Registering swaps a fresh registration into its slot under lock_; its thread
 * registers the name, watches the library's socket for replies and records the state, the
 * published name and any loss, which waiters and listeners then learn of. Removal signals the
 * thread's eventfd, joins the thread and only then frees the library's reference. lock_ guards the
 * slots and must not be held during a join, because the thread takes it too.
 */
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

// What the library's reply to a registration said; filled on the registration's own thread,
// inside DNSServiceProcessResult.
struct register_reply {
  // Cleared before results are processed, so it tells a reply that arrived in this round from an
  // earlier one.
  bool came = false;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  std::string name;
};

void DNSSD_API take_reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                          const char* name, const char*, const char*, void* context) {
  auto* reply = static_cast<register_reply*>(context);
  reply->came = true;
  reply->error = error;
  if (name) reply->name = name;
}

std::string hex_key(const uint8_t key[32]) {
  char text[65];
  // Each call writes two digits and a terminator that the next call overwrites; 64 digits and the
  // last terminator fill the 65 bytes.
  for (int i = 0; i < 32; ++i) std::snprintf(text + 2 * i, 3, "%02x", key[i]);
  return std::string(text, 64);
}

// False when the stop descriptor fired during the wait.
bool wait_unless_stopped(int stop_fd, int ms) {
  // A timeout of -1 waits until the stop. Nobody reads the eventfd, so once signalled it stays
  // readable and later waits end at once too.
  pollfd p{stop_fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

}  // namespace

bonjour_t& bonjour_t::instance() {
  static bonjour_t object(k_default_library);
  return object;
}

bonjour_t::bonjour_t(const char* library) {
  // Without the library, symbol answers null for each name, so call_register reports an error and
  // the registration fails the ordinary way.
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
  // Both threads must be joined before dlclose, since they run the library's code.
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
  // Each entry is preceded by one length byte: "tp=UDP" becomes the byte 6 and six characters. An
  // entry must therefore stay within 255 bytes; the key entry, the longest, takes 3 + 64 = 67. The
  // empty string stands for the omitted md entry and is skipped.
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
  // A missing function gives an empty record, which call_register refuses, so the service is not
  // published without its TXT data.
  if (!create || !set || !length || !bytes || !release) return {};
  TXTRecordRef txt;
  // With no buffer given the library allocates its own, so the bytes are copied into the string
  // before it is released.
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
    // A registration whose thread still runs is left alone, even if the record differs; unregister
    // first to publish a change. One whose thread has ended is replaced, and retire joins it. The
    // port must already be in network byte order, since it goes to the library unchanged.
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
    // Stored under the same lock as the slot, so get_airplay_pairs returns the pairs of the latest
    // registration begun.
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
  // The lock protects the slot's pointer, which take replaces; the state itself is atomic.
  std::lock_guard<std::mutex> hold(lock_);
  return slot->state.load();
}

std::string bonjour_t::published_name_of(const registration_ptr& slot) const {
  std::lock_guard<std::mutex> hold(lock_);
  return slot->published_name;
}

int bonjour_t::add_published_listener(std::function<void()> listener) {
  // Listeners are called with this lock held, so one must not add or remove listeners itself. In
  // return, once remove_published_listener returns, the removed listener is no longer running.
  std::lock_guard<std::mutex> hold(listeners_lock_);
  const int id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void bonjour_t::remove_published_listener(int id) {
  std::lock_guard<std::mutex> hold(listeners_lock_);
  listeners_.erase(id);
}

// "Room" becomes "Room #2" and "Room #9" becomes "Room #10". Only a suffix of one to six digits
// counts as a number, which keeps std::stol in range; a longer one gets a new " #2" appended.
std::string bonjour_t::alternative_name(const std::string& name) {
  const size_t mark = name.rfind(" #");
  if (mark != std::string::npos && mark + 2 < name.size() && name.size() - mark <= 8 &&
      name.find_first_not_of("0123456789", mark + 2) == std::string::npos)
    return name.substr(0, mark) + " #" + std::to_string(std::stol(name.substr(mark + 2)) + 1);
  return name + " #2";
}

// Pauses of 1, 2, 4, 8 and 16 seconds for n from 0 to 4, then 30 seconds.
int bonjour_t::retry_after_loss_ms(int n) { return n >= 5 ? 30000 : 1000 << n; }

// One failed service makes the whole outcome -1, even while the other is pending; 1 needs both
// published, and 0 means undecided.
int bonjour_t::outcome() const {
  const int raop = raop_state(), airplay = airplay_state();
  if (raop < 0 || airplay < 0) return -1;
  return raop > 0 && airplay > 0 ? 1 : 0;
}

// The states change without outcome_lock_. Taking it for a moment before notifying keeps a waiter
// that has just found the outcome undecided from missing the wake-up before it sleeps.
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

// Call with lock_ held, and pass the result to retire after releasing it. If no eventfd can be
// made, no thread starts, as it could not be told to stop.
bonjour_t::registration_ptr bonjour_t::start(registration_ptr& slot, std::string name,
                                             std::string type, uint16_t port_be, std::string txt) {
  registration_ptr old = take(slot);
  registration& r = *slot;
  r.stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (r.stop_fd < 0) return old;
  r.state = 0;
  // Set before the thread exists: a thread that fails at once clears it, and setting it afterwards
  // would mark an ended thread as running.
  r.running = true;
  // The thread's registration outlives it: retire() joins before the last reference goes.
  r.thread = std::thread([this, &r, name = std::move(name), type = std::move(type), port_be,
                          txt = std::move(txt)] { run(r, name, type, port_be, txt); });
  return old;
}

bonjour_t::registration_ptr bonjour_t::take(registration_ptr& slot) {
  registration_ptr old = std::move(slot);
  slot = std::make_shared<registration>();
  // The fresh registration carries on the state and the loss, so a slot is not null or reset
  // between two registrations, and a replacement for a lost one keeps trying.
  slot->state = old->state.load();
  slot->lost = old->lost.load();
  return old;
}

// Call without lock_: the joined thread may be waiting for it in established. The descriptor and
// the reference are released after the join, because the thread uses both until it ends.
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
  deallocate(r.ref);
  r.ref = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The thread may have changed its state after take copied it. An idle slot takes over the
    // final value; a slot with a registration of its own keeps its own.
    if (!slot->running && slot->stop_fd < 0) slot->state = r.state.load();
    // Lost meanwhile: the registration in its place goes on trying.
    if (r.lost) slot->lost = true;
  }
  outcome_changed();
}

void bonjour_t::deallocate(void* ref) {
  if (!ref) return;
  if (auto release = reinterpret_cast<deallocate_fn>(symbol("DNSServiceRefDeallocate")))
    release(static_cast<DNSServiceRef>(ref));
}

// The library keeps the reply pointer and fills it during later processing, so it must stay valid
// as long as results are processed for this reference.
int bonjour_t::call_register(void** ref, const std::string& name, const std::string& type,
                             uint16_t port_be, const std::string& txt, void* reply) {
  auto reg = reinterpret_cast<register_fn>(symbol("DNSServiceRegister"));
  if (!reg) return kDNSServiceErr_Unsupported;
  if (txt.empty()) return kDNSServiceErr_Unsupported;
  DNSServiceRef out = nullptr;
  const DNSServiceErrorType rc =
      reg(&out, 0, 0, name.c_str(), type.c_str(), "", nullptr, port_be,
          static_cast<uint16_t>(txt.size()), txt.data(), take_reply, reply);
  if (rc != kDNSServiceErr_NoError) {
    deallocate(out);
    return rc;
  }
  *ref = out;
  return 0;
}

void bonjour_t::established(registration& r, const std::string& type, const std::string& name,
                            const std::string& asked, uint16_t port_be) {
  // Reading and clearing in one step logs the recovery once for each loss.
  const bool again = r.lost.exchange(false);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The name is stored before the state turns 1, so whoever sees the service published also
    // finds its name.
    r.published_name = name;
  }
  r.state = 1;
  outcome_changed();
  air_log(log_level::info, "published %s \"%s\" on port %u%s%s%s", type.c_str(), name.c_str(),
          ntohs(port_be), name == asked ? "" : " (the network has \"",
          name == asked ? "" : asked.c_str(), name == asked ? "" : "\" already)");
  if (again)
    air_log(log_level::info, "%s is published again: the DNS-SD daemon answers", type.c_str());
  std::lock_guard<std::mutex> hold(listeners_lock_);
  // Listeners run on the registration's own thread, with lock_ free so they can ask for the
  // published name. They must not unregister this service, as retire would join the thread it is
  // called on.
  for (auto& [id, listener] : listeners_) listener();
}

void bonjour_t::run(registration& r, const std::string& asked, const std::string& type,
                    uint16_t port_be, const std::string& txt) {
  wdn::run_thread_start_hook();
  // Clears running on every way out, so a later register call can start again. A reference still
  // held in r.ref is left for retire to free.
  struct mark_ended {
    registration& r;
    ~mark_ended() { r.running = false; }
  } ended{r};
  auto sock_fd = reinterpret_cast<sock_fd_fn>(symbol("DNSServiceRefSockFD"));
  auto process = reinterpret_cast<process_fn>(symbol("DNSServiceProcessResult"));
  std::string name = asked;
  int attempts = k_register_attempts;  // quick attempts left before the failure is told
  int conflicts = 0;                   // the name refused in a row
  int pauses = 0;                      // pauses since the daemon went away
  bool failure_told = false;
  register_reply reply;
  // Until the daemon went away, a failure ends the thread; after, it tries again at growing
  // pauses. Each pause is false when the registration is being removed.
  auto pause_after_failure = [&](int rc) {
    // With three attempts left, two failures wait 100 ms each and retry; the third falls through,
    // sets the state to -1 and ends the thread unless the registration was lost earlier. A stop
    // during the short wait leaves attempts above 0, which makes the last line return false.
    if (--attempts > 0 && wait_unless_stopped(r.stop_fd, 100)) return true;
    if (attempts <= 0) {
      attempts = 0;
      if (!failure_told)
        air_log(log_level::error, "publication failed: %s %s, error %d", type.c_str(), name.c_str(),
                rc);
      failure_told = true;
    }
    r.state = -1;
    outcome_changed();
    return attempts == 0 && r.lost && wait_unless_stopped(r.stop_fd, retry_after_loss_ms(pauses++));
  };
  for (;;) {
    void* ref = nullptr;
    reply = register_reply{};
    const int rc = call_register(&ref, name, type, port_be, txt, &reply);
    // The first refusal retries the same name after a pause. The new name chosen on the second
    // also goes through that pause and uses up an attempt.
    if (rc == kDNSServiceErr_NameConflict && ++conflicts >= 2) {
      // Refused twice (once may be this receiver's own registration of a moment ago, still
      // going): another holds the name.
      const std::string next = alternative_name(name);
      air_log(log_level::info, "%s: the name \"%s\" is taken, trying \"%s\"", type.c_str(),
              name.c_str(), next.c_str());
      name = next;
      conflicts = 0;
    }
    if (rc != 0) {
      if (!pause_after_failure(rc)) return;
      continue;
    }
    conflicts = 0;
    r.ref = ref;
    const int fd = sock_fd ? sock_fd(static_cast<DNSServiceRef>(ref)) : -1;
    if (fd < 0 || !process) {
      // Registered, but its results are not processed.
      established(r, type, name, asked, port_be);
      // The thread stays here although it has nothing to do: returning would clear running, and
      // the next register call would replace a working registration.
      wait_unless_stopped(r.stop_fd, -1);
      return;
    }
    bool lost = false, stood = false;
    while (!lost) {
      pollfd p[2] = {{r.stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop is looked at before the library's socket. The reference stays in r.ref, and
      // retire frees it after the join.
      if (p[0].revents) return;
      reply.came = false;
      // A hang-up skips processing; otherwise take_reply runs inside the process call and fills
      // reply before it is examined below.
      const bool hung_up = (p[1].revents & (POLLHUP | POLLERR)) ||
                           ((p[1].revents & POLLIN) &&
                            process(static_cast<DNSServiceRef>(ref)) != kDNSServiceErr_NoError);
      if (reply.came && reply.error == kDNSServiceErr_NoError) {
        // The library may report a name of its choosing: another on the network had this one.
        name = reply.name.empty() ? name : reply.name;
        // A good reply restores the quick attempts and starts the growing pauses over, so an
        // earlier outage does not slow down the next recovery.
        attempts = k_register_attempts;
        pauses = 0;
        failure_told = false;
        stood = true;
        established(r, type, name, asked, port_be);
        continue;
      }
      if (reply.came && reply.error == kDNSServiceErr_NameConflict) {
        // A conflict the library did not resolve: registered again under another name.
        name = alternative_name(name);
        break;
      }
      // A reply with any other error ends the registration as well, even if the connection still
      // works.
      lost = hung_up || reply.came;
    }
    deallocate(ref);
    // Cleared right after the release, so retire does not free the same reference again.
    r.ref = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      r.published_name.clear();
    }
    // The loop ends with lost false only through the conflict's break, so the new name is
    // registered at once, without a pause.
    if (!lost) continue;
    const int error = reply.came ? reply.error : kDNSServiceErr_Unknown;
    if (!stood) {
      // Refused before it stood (a daemon that has only just started may): one more failed
      // attempt.
      if (!pause_after_failure(error)) return;
      continue;
    }
    air_log(log_level::error,
            "publication lost: %s \"%s\": the DNS-SD daemon stopped answering (error %d); trying "
            "again until it answers",
            type.c_str(), name.c_str(), error);
    // From here on failures no longer end the thread: pause_after_failure goes on as long as this
    // is set, and only a good registration clears it.
    r.lost = true;
    r.state = -1;
    outcome_changed();
    // No quick attempts remain, so this wait takes 1 second and further failures wait 2, 4 and so
    // on up to 30. The loss is already logged, so those failures stay silent.
    attempts = 0;
    failure_told = true;
    if (!wait_unless_stopped(r.stop_fd, retry_after_loss_ms(pauses++))) return;
  }
}

}  // namespace bd_air
