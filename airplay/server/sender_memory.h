// Senders that proved the passcode, remembered (in password mode 1) so that they are not asked
// again: by peer address together with the Ed25519 key the sender's pair-verify proved (headers
// prove nothing), for 12 hours or until the passcode changes. Used on the servers' worker thread
// only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace bd_air {

// Milliseconds on a monotonic clock; tests install their own.
using clock_fn = int64_t (*)();
int64_t now_ms();
void set_clock(clock_fn clock);  // null: the steady clock again

class sender_memory {
 public:
  static constexpr int64_t k_lapse_ms = 12LL * 3600 * 1000;

  static sender_memory& instance();

  // Nothing is remembered for an empty address or identity.
  void remember(const std::string& address, const std::string& identity);
  bool knows(const std::string& address, const std::string& identity);
  void forget_all() { until_.clear(); }
  size_t size() const { return until_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, int64_t> until_;
};

}  // namespace bd_air
