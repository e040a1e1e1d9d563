// A transport owner that answers every request with a protocol engine, as the AirTunes server
// does, and keeps what it answered.
#pragma once

#include "airplay/engine/if_air_protocol.h"
#include "net/transport.h"

#include <ostream>
#include <string>
#include <vector>

namespace bd_air::test {

struct answer {
  int result;
  std::string reply;  // "Date:" values replaced by "*"
  bool operator==(const answer& o) const { return result == o.result && reply == o.reply; }
};

inline void PrintTo(const answer& a, std::ostream* os) {
  std::string r;
  for (char c : a.reply)
    r += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n\n") : std::string(1, c);
  *os << "{" << a.result << ", \"" << r << "\"}";
}

inline std::string without_date(const std::string& s) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = s.find("Date: ", from)) != std::string::npos;) {
    const size_t end = s.find("\r\n", at);
    if (end == std::string::npos) break;
    out.append(s, from, at + 6 - from).append("*");
    from = end;
  }
  return out.append(s, from, std::string::npos);
}

// A transport owner that lives on the test's stack: references are counted, never freed.
class stack_owner : public wdn::ref_count_t<wdn::null_lock>, public wdn::base_transport_t {
 public:
  void* query_it(uint32_t id, uint32_t flag) override {
    return wdn::ref_count_t<wdn::null_lock>::query_it(id, flag);
  }
  int32_t add_ref() override { return wdn::ref_count_t<wdn::null_lock>::add_ref(); }
  int32_t release() override { return wdn::ref_count_t<wdn::null_lock>::release(); }
  int32_t ref_count() const override { return wdn::ref_count_t<wdn::null_lock>::ref_count(); }
  void destroy() override {}

  void connect(int, wdn::transport_t*) override {}
  void on_send(int, wdn::transport_t*) override {}
  void on_close(int reason, wdn::transport_t*) override { closed = reason; }
  uint32_t body_limit(wdn::transport_t*) override { return limit; }

  int closed = 0;
  // The most body bytes a request may carry.
  uint32_t limit = wdn::k_max_body;
};

class engine_owner : public stack_owner {
 public:
  explicit engine_owner(if_air_protocol* engine) : engine_(engine) {}

  void receive(const char* data, int length, wdn::transport_t* t) override {
    char reply[4095];
    int n = sizeof reply;
    const int r = engine_->handle_request(t, data, length, reply, &n);
    answers.push_back({r, r == k_air_failed || r == 9 ? std::string("<none>")
                                                      : without_date(std::string(reply, n))});
    t->reset();
  }

  std::vector<answer> answers;

 private:
  if_air_protocol* engine_;
};

// Feeds bytes to a transport in reads of `step` bytes.
inline void feed(wdn::transport_t& t, const std::string& bytes, size_t step) {
  for (size_t at = 0; at < bytes.size(); at += step) {
    const size_t n = std::min(step, bytes.size() - at);
    wdn::msg_db_t* chain = wdn::msg_db_t::create(static_cast<uint32_t>(n));
    chain->write(bytes.data() + at, static_cast<uint32_t>(n));
    t.on_data_indicate(chain, nullptr, nullptr);
    chain->release();
  }
}

}  // namespace bd_air::test
