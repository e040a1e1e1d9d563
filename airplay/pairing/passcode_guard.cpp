#include "airplay/pairing/passcode_guard.h"

#include "airplay/log/air_log.h"
#include "airplay/pairing/air_digest.h"

#include <algorithm>
#include <chrono>
#include <vector>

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

void passcode_guard::note_code(const std::string& code, int64_t now) {
  if (code == code_) return;
  // Only a code replaced once it was due for wrong answers keeps counting: one replaced for
  // another reason (a session began) is over.
  if (!code_.empty() && code_ == rotated_code_) {
    previous_code_ = code_;
    previous_until_ = rotated_at_ + k_previous_code_ms;
  } else {
    previous_code_.clear();
  }
  code_ = code;
  code_since_ = now;
  wrong_for_code_ = 0;
  rotation_due_ = false;
}

passcode_guard::address_state& passcode_guard::entry_for(const std::string& address,
                                                         int64_t now) {
  auto it = addresses_.find(address);
  if (it != addresses_.end()) return it->second;
  if (addresses_.size() >= k_max_addresses) {
    std::erase_if(addresses_, [&](const auto& kv) {
      return kv.second.wait_until <= now && now - kv.second.last >= k_forget_ms;
    });
  }
  if (addresses_.size() >= k_max_addresses) {
    auto oldest = addresses_.begin();
    for (auto e = addresses_.begin(); e != addresses_.end(); ++e)
      if (e->second.last < oldest->second.last) oldest = e;
    addresses_.erase(oldest);
  }
  return addresses_[address];
}

passcode_guard::verdict passcode_guard::tell(const std::string& address, int64_t wait_ms,
                                             int64_t now) {
  // What the sender is told is whole seconds: that is when it may come again.
  const int64_t told = retry_after_seconds(wait_ms) * 1000;
  if (told_.size() >= k_max_told && !told_.count(address)) {
    // Forgetting only ever favours an address: those due soonest go, half the table at once so
    // that a flood of new addresses costs a look at each entry now and then, not at every one.
    std::vector<int64_t> dues;
    dues.reserve(told_.size());
    for (const auto& [a, t] : told_) dues.push_back(t.due);
    std::nth_element(dues.begin(), dues.begin() + dues.size() / 2, dues.end());
    const int64_t cut = std::max(now, dues[dues.size() / 2]);
    std::erase_if(told_, [&](const auto& kv) { return kv.second.due <= cut; });
  }
  told_[address] = told_state{now + told, told};
  return {outcome::later, told};
}

passcode_guard::verdict passcode_guard::check(
    const std::string& address, const std::string& code, int64_t now,
    const std::function<bool(const std::string&)>& is_right) {
  std::lock_guard<std::mutex> hold(lock_);
  note_code(code, now);
  auto it = addresses_.find(address);
  if (const auto told = told_.find(address); told != told_.end()) {
    // Coming back before the time it was told loses the place: it waits as long again, so
    // asking over and over gains nothing over waiting as told. It has been heard: an address
    // is forgotten only once it has been quiet for k_forget_ms.
    if (now < told->second.due) {
      if (it != addresses_.end()) it->second.last = std::max(it->second.last, now);
      return tell(address, told->second.length, now);
    }
    told_.erase(told);
  }
  if (it != addresses_.end() && it->second.wait_until <= now &&
      now - it->second.last >= k_forget_ms) {
    addresses_.erase(it);
    it = addresses_.end();
  }
  const bool clean = it == addresses_.end();
  if (!clean) {
    it->second.last = now;
    if (now < it->second.wait_until) return tell(address, it->second.wait_until - now, now);
  }
  // A clean address is also tried against the code replaced a moment ago (a person who read it
  // as it was replaced): two codes tried are two answers, and take two steps.
  const bool both = clean && !previous_code_.empty() && now <= previous_until_;
  const int64_t second_step = both ? k_pace_ms : 0;
  // A step of the shared pace is free from pace_at_ - span on; the least spent may take it first.
  const int64_t pace_span = static_cast<int64_t>(k_burst - 1) * k_pace_ms;
  const int64_t fresh_span = static_cast<int64_t>(k_fresh_burst - 1) * k_pace_ms;
  const int64_t spend = clean ? 0 : it->second.wrong;
  const int64_t claim_at =
      pace_at_ - pace_span + std::min(spend * k_claim_step_ms, k_claim_max_ms) + second_step;
  const int64_t fresh_free_at = fresh_at_ - fresh_span + second_step;
  bool from_fresh = false;
  if (now < claim_at) {
    if (!clean || now < fresh_free_at)
      return tell(address, clean ? std::min(claim_at, fresh_free_at) - now : claim_at - now, now);
    from_fresh = true;
  }
  if (is_right(code_) || (both && is_right(previous_code_))) {
    if (!clean) addresses_.erase(it);
    return {outcome::right, 0};
  }
  const int64_t steps = (both ? 2 : 1) * k_pace_ms;
  pace_at_ = std::max(pace_at_, now) + steps;
  if (from_fresh) fresh_at_ = std::max(fresh_at_, now) + steps;
  address_state& s = entry_for(address, now);
  s.last = now;
  ++s.wrong;
  if (s.wrong > k_free_wrong) {
    const uint32_t doublings = std::min<uint32_t>(s.wrong - k_free_wrong - 1, 20);
    s.wait_until = now + std::min(k_first_wait_ms << doublings, k_max_wait_ms);
  }
  if (++wrong_for_code_ >= k_rotate_after && now - code_since_ >= k_min_code_ms) {
    wrong_for_code_ = 0;
    rotation_due_ = true;
    rotated_code_ = code_;
    rotated_at_ = now;
  }
  return {outcome::wrong, std::max<int64_t>(s.wait_until - now, 0)};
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
  told_.clear();
  pace_at_ = 0;
  fresh_at_ = 0;
  code_.clear();
  code_since_ = 0;
  wrong_for_code_ = 0;
  rotation_due_ = false;
  rotated_code_.clear();
  rotated_at_ = 0;
  previous_code_.clear();
  previous_until_ = 0;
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
      [&](const std::string& code) {
        return check_digest(authorization, method, path, code, nonce) == 0;
      });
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
