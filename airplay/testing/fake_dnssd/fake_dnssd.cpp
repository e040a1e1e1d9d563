// A recording stand-in for the DNS-SD client library: registrations fail a chosen number of
// times, every call is recorded, TXT records are built as the real library builds them. A
// registration's reply comes through its socket, as the real library's does: the service stands
// under its name, or under another one the test chose (the network had the name), or it is
// refused, or the daemon went away; names the test marks as taken are refused at once.
#include <dns_sd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

struct fake_ref {
  int fds[2] = {-1, -1};
  DNSServiceRegisterReply callback = nullptr;
  void* context = nullptr;
  std::string name, type;
  std::deque<std::pair<DNSServiceErrorType, std::string>> replies;  // under the state's lock
};

struct state {
  std::mutex lock;
  int failures_left = 0;
  int register_calls = 0;
  int deallocations = 0;
  std::vector<std::string> names, types, txts;
  std::vector<uint16_t> ports;
  std::set<std::string> taken;
  std::string rename_to;
  bool refuse_next = false;
  std::vector<fake_ref*> live;
};

// With the state's lock held: a reply for r, and a byte on its socket to say so.
void queue_reply(fake_ref* r, DNSServiceErrorType error, const std::string& name) {
  r->replies.emplace_back(error, name);
  const char one = 1;
  if (::write(r->fds[1], &one, 1) != 1) {
    // The pipe holds far more than a test's replies.
  }
}

state& st() {
  static state s;
  return s;
}

struct txt_buffer {
  std::string bytes;
};

txt_buffer*& txt_of(TXTRecordRef* r) { return *reinterpret_cast<txt_buffer**>(r); }
txt_buffer* txt_of(const TXTRecordRef* r) { return *reinterpret_cast<txt_buffer* const*>(r); }

}  // namespace

extern "C" {

void fake_dnssd_reset(int failures) {
  std::lock_guard<std::mutex> hold(st().lock);
  st().failures_left = failures;
  st().register_calls = 0;
  st().deallocations = 0;
  st().names.clear();
  st().types.clear();
  st().txts.clear();
  st().ports.clear();
  st().taken.clear();
  st().rename_to.clear();
  st().refuse_next = false;
}

// The next registration is refused in its reply, before it stands (as by a daemon still starting).
void fake_dnssd_refuse_next() {
  std::lock_guard<std::mutex> hold(st().lock);
  st().refuse_next = true;
}

// Registrations of this name are refused at once (a service of this process holds it).
void fake_dnssd_take_name(const char* name) {
  std::lock_guard<std::mutex> hold(st().lock);
  st().taken.insert(name);
}

// The next registration stands under this name (the network had the one asked for).
void fake_dnssd_rename_next(const char* name) {
  std::lock_guard<std::mutex> hold(st().lock);
  st().rename_to = name;
}

// Every registration is told that the daemon went away.
void fake_dnssd_lose_daemon() {
  std::lock_guard<std::mutex> hold(st().lock);
  for (fake_ref* r : st().live) queue_reply(r, kDNSServiceErr_Unknown, r->name);
}

int fake_dnssd_register_calls() {
  std::lock_guard<std::mutex> hold(st().lock);
  return st().register_calls;
}

int fake_dnssd_deallocations() {
  std::lock_guard<std::mutex> hold(st().lock);
  return st().deallocations;
}

// The i-th successful registration: its name, type, port (host order) and TXT bytes.
int fake_dnssd_registration(int i, char* name, char* type, unsigned* port, char* txt,
                            int* txt_length) {
  std::lock_guard<std::mutex> hold(st().lock);
  if (i < 0 || static_cast<size_t>(i) >= st().names.size()) return -1;
  std::strcpy(name, st().names[i].c_str());
  std::strcpy(type, st().types[i].c_str());
  *port = st().ports[i];
  std::memcpy(txt, st().txts[i].data(), st().txts[i].size());
  *txt_length = static_cast<int>(st().txts[i].size());
  return 0;
}

DNSServiceErrorType DNSSD_API DNSServiceRegister(DNSServiceRef* ref, DNSServiceFlags, uint32_t,
                                                 const char* name, const char* type, const char*,
                                                 const char*, uint16_t port, uint16_t txt_length,
                                                 const void* txt, DNSServiceRegisterReply callback,
                                                 void* context) {
  std::lock_guard<std::mutex> hold(st().lock);
  ++st().register_calls;
  if (st().failures_left > 0) {
    --st().failures_left;
    return kDNSServiceErr_Unknown;
  }
  if (name && st().taken.count(name)) return kDNSServiceErr_NameConflict;
  auto* r = new fake_ref;
  if (::pipe(r->fds) != 0) {
    delete r;
    return kDNSServiceErr_Unknown;
  }
  r->callback = callback;
  r->context = context;
  r->name = name ? name : "";
  r->type = type ? type : "";
  queue_reply(r, st().refuse_next ? kDNSServiceErr_Unknown : kDNSServiceErr_NoError,
              st().rename_to.empty() ? r->name : st().rename_to);
  st().rename_to.clear();
  st().refuse_next = false;
  st().live.push_back(r);
  st().names.push_back(name ? name : "");
  st().types.push_back(type ? type : "");
  st().ports.push_back(static_cast<uint16_t>((port >> 8) | (port << 8)));
  st().txts.emplace_back(static_cast<const char*>(txt), txt_length);
  *ref = reinterpret_cast<DNSServiceRef>(r);
  return kDNSServiceErr_NoError;
}

void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef ref) {
  auto* r = reinterpret_cast<fake_ref*>(ref);
  std::lock_guard<std::mutex> hold(st().lock);
  ++st().deallocations;
  std::erase(st().live, r);
  ::close(r->fds[0]);
  ::close(r->fds[1]);
  delete r;
}

int DNSSD_API DNSServiceRefSockFD(DNSServiceRef ref) {
  return reinterpret_cast<fake_ref*>(ref)->fds[0];
}

DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef ref) {
  auto* r = reinterpret_cast<fake_ref*>(ref);
  char byte;
  if (::read(r->fds[0], &byte, 1) != 1) return kDNSServiceErr_Unknown;
  std::pair<DNSServiceErrorType, std::string> reply;
  {
    std::lock_guard<std::mutex> hold(st().lock);
    if (r->replies.empty()) return kDNSServiceErr_NoError;
    reply = r->replies.front();
    r->replies.pop_front();
  }
  if (r->callback)
    r->callback(ref, 0, reply.first, reply.second.c_str(), r->type.c_str(), "local.", r->context);
  return kDNSServiceErr_NoError;
}

void DNSSD_API TXTRecordCreate(TXTRecordRef* r, uint16_t, void*) { txt_of(r) = new txt_buffer; }

DNSServiceErrorType DNSSD_API TXTRecordSetValue(TXTRecordRef* r, const char* key, uint8_t length,
                                                const void* value) {
  std::string entry = key;
  if (value) entry.append(1, '=').append(static_cast<const char*>(value), length);
  txt_of(r)->bytes += static_cast<char>(entry.size());
  txt_of(r)->bytes += entry;
  return kDNSServiceErr_NoError;
}

uint16_t DNSSD_API TXTRecordGetLength(const TXTRecordRef* r) {
  return static_cast<uint16_t>(txt_of(r)->bytes.size());
}

const void* DNSSD_API TXTRecordGetBytesPtr(const TXTRecordRef* r) {
  return txt_of(r)->bytes.data();
}

void DNSSD_API TXTRecordDeallocate(TXTRecordRef* r) { delete txt_of(r); }

}  // extern "C"
