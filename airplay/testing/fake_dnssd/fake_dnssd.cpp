// A recording stand-in for the DNS-SD client library: registrations fail a chosen number of
// times, every call is recorded, TXT records are built as the real library builds them.
#include <dns_sd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct fake_ref {
  int fds[2] = {-1, -1};
};

struct state {
  std::mutex lock;
  int failures_left = 0;
  int register_calls = 0;
  int deallocations = 0;
  std::vector<std::string> names, types, txts;
  std::vector<uint16_t> ports;
};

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
                                                 const void* txt, DNSServiceRegisterReply, void*) {
  std::lock_guard<std::mutex> hold(st().lock);
  ++st().register_calls;
  if (st().failures_left > 0) {
    --st().failures_left;
    return kDNSServiceErr_Unknown;
  }
  auto* r = new fake_ref;
  if (::pipe(r->fds) != 0) {
    delete r;
    return kDNSServiceErr_Unknown;
  }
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
  ::close(r->fds[0]);
  ::close(r->fds[1]);
  delete r;
}

int DNSSD_API DNSServiceRefSockFD(DNSServiceRef ref) {
  return reinterpret_cast<fake_ref*>(ref)->fds[0];
}

DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef) {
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
