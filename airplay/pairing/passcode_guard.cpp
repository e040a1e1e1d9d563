#include "airplay/pairing/passcode_guard.h"

#include "airplay/log/air_log.h"
#include "airplay/pairing/air_digest.h"

#include <algorithm>
#include <chrono>

namespace bd_air {

passcode_guard& passcode_guard::instance() {
  static passcode_guard guard;
  return guard;
}

int64_t passcode_guard::clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

passcode_guard::address_state* passcode_guard::find_or_make(const std::string& address,
                                                            int64_t now) {
  auto it = addresses_.find(address);
  if (it != addresses_.end()) return &it->second;
  if (addresses_.size() >= k_max_addresses) {
    std::erase_if(addresses_, [&](const auto& kv) {
      const address_state& s = kv.second;
      return !turn_live(s, now) && s.wait_until <= now && now - s.last >= k_forget_ms;
    });
  }
  if (addresses_.size() >= k_max_addresses) {
    auto oldest = addresses_.end();
    for (auto e = addresses_.begin(); e != addresses_.end(); ++e)
      if (!turn_live(e->second, now) &&
          (oldest == addresses_.end() || e->second.last < oldest->second.last))
        oldest = e;
    if (oldest == addresses_.end()) return nullptr;
    addresses_.erase(oldest);
  }
  return &addresses_[address];
}

passcode_guard::verdict passcode_guard::check(const std::string& address, const std::string& code,
                                              int64_t now, const std::function<bool()>& is_right) {
  std::lock_guard<std::mutex> hold(lock_);
  if (code != code_) {
    code_ = code;
    wrong_for_code_ = 0;
    rotation_due_ = false;
  }
  address_state* s = find_or_make(address, now);
  if (!s) {
    int64_t first = 0;
    for (const auto& [a, st] : addresses_)
      if (turn_live(st, now) && (first == 0 || st.turn_at < first)) first = st.turn_at;
    return {outcome::later, std::max<int64_t>(first - now, k_pace_ms)};
  }
  s->last = now;
  if (now < s->wait_until) return {outcome::later, s->wait_until - now};
  if (s->turn_at != 0 && !turn_live(*s, now)) s->turn_at = 0;  // lapsed
  const int64_t burst_span = static_cast<int64_t>(k_burst - 1) * k_pace_ms;
  const bool has_turn = s->turn_at != 0;
  if (has_turn && now < s->turn_at) return {outcome::later, s->turn_at - now};
  if (!has_turn && pace_at_ > now + burst_span) {
    // The shared pace is spent: a turn at its next free step, which is kept for this address.
    s->turn_at = pace_at_ - burst_span;
    pace_at_ += k_pace_ms;
    return {outcome::later, s->turn_at - now};
  }
  s->turn_at = 0;
  if (is_right()) {
    addresses_.erase(address);
    wrong_for_code_ = 0;
    return {outcome::right, 0};
  }
  // A turn's step was paid when it was given.
  if (!has_turn) pace_at_ = std::max(pace_at_, now) + k_pace_ms;
  ++s->wrong;
  if (s->wrong > k_free_wrong) {
    const uint32_t doublings = std::min<uint32_t>(s->wrong - k_free_wrong - 1, 20);
    s->wait_until = now + std::min(k_first_wait_ms << doublings, k_max_wait_ms);
  }
  if (++wrong_for_code_ >= k_rotate_after) {
    wrong_for_code_ = 0;
    rotation_due_ = true;
  }
  return {outcome::wrong, std::max<int64_t>(s->wait_until - now, 0)};
}

bool passcode_guard::take_rotation_due() {
  std::lock_guard<std::mutex> hold(lock_);
  const bool due = rotation_due_;
  rotation_due_ = false;
  return due;
}

size_t passcode_guard::addresses() const {
  std::lock_guard<std::mutex> hold(lock_);
  return addresses_.size();
}

void passcode_guard::reset() {
  std::lock_guard<std::mutex> hold(lock_);
  addresses_.clear();
  pace_at_ = 0;
  code_.clear();
  wrong_for_code_ = 0;
  rotation_due_ = false;
}

answer_result check_passcode_answer(const std::string& address, std::string_view authorization,
                                    std::string_view method, std::string_view path,
                                    const std::string& password, const std::string& nonce) {
  // Only an answer to the challenge given can be right: anything else tries no code.
  if (nonce.empty() || authorization.find("Digest ") == std::string_view::npos ||
      digest_field(authorization, "nonce=") != nonce)
    return {answer_kind::none, 0};
  const passcode_guard::verdict v = passcode_guard::instance().check(
      address, password, passcode_guard::clock_ms(),
      [&] { return check_digest(authorization, method, path, password, nonce) == 0; });
  switch (v.what) {
    case passcode_guard::outcome::right:
      return {answer_kind::right, 0};
    case passcode_guard::outcome::wrong:
      air_log(log_level::info, "wrong passcode answer from %s", address.c_str());
      return {answer_kind::wrong, 0};
    case passcode_guard::outcome::later:
      break;
  }
  air_log(log_level::debug, "passcode answer from %s not checked: %lld ms to wait", address.c_str(),
          static_cast<long long>(v.retry_after_ms));
  return {answer_kind::later, v.retry_after_ms};
}

int64_t retry_after_seconds(int64_t ms) { return std::max<int64_t>(1, (ms + 999) / 1000); }

}  // namespace bd_air
