/*
 * Keeps a failure record per source and one for the total, and closes either for a growing time.
 * The caller asks admit before comparing a guess, then reports the outcome through failed or
 * succeeded; admit itself counts nothing. A success erases the source's record but leaves the
 * total as it is.
 */
#include "app/rodozev/password_guard.h"

#include <algorithm>

namespace bd_rodozev {

bool password_guard::count_failure(record& r, const limits& l, uint32_t now) {
  ++r.failures;
  r.last = now;
  if (r.failures < l.free_failures) return false;
  // The first closing failure waits first_delay_ms, each further one twice the one before.
  const uint32_t doublings = std::min<uint32_t>(r.failures - l.free_failures, 16);
  // With per_source, failure 5 waits 1000 ms and failure 6 waits 2000; failure 11 would wait 64000
  // but is held to 60000. The shift is done in 64 bits, where 16 doublings cannot overflow.
  const uint64_t delay =
      std::min<uint64_t>(static_cast<uint64_t>(l.first_delay_ms) << doublings, l.max_delay_ms);
  r.closed_until = now + static_cast<uint32_t>(delay);
  const bool first = !r.told;
  r.told = true;
  return first;
}

void password_guard::forget_quiet(uint32_t now) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (!closed(it->second, now) && now - it->second.last >= forget_ms)
      it = sources_.erase(it);
    else
      ++it;
  }
  if (sources_.size() < max_sources) return;
  // Still full: the one quiet the longest goes.
  auto quietest = std::max_element(sources_.begin(), sources_.end(), [&](auto& a, auto& b) {
    // Compares ages, not raw times, so the order holds across a clock wrap.
    return now - a.second.last < now - b.second.last;
  });
  sources_.erase(quietest);
}

password_guard::verdict password_guard::admit(const std::string& source, uint32_t now) {
  // No success clears the total, so ten quiet minutes reset it here, once it is open again.
  if (total_.failures && !closed(total_, now) && now - total_.last >= forget_ms) total_ = {};
  auto it = sources_.find(source);
  if (it != sources_.end() && closed(it->second, now)) return verdict::refused_source;
  if (closed(total_, now)) {
    // Only a source that has not failed yet is heard while all are closed.
    const bool clean =
        it != sources_.end() ? it->second.failures == 0 : sources_.size() < max_sources;
    if (!clean) return verdict::refused_total;
  }
  return verdict::check;
}

bool password_guard::failed(const std::string& source, uint32_t now) {
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    if (sources_.size() >= max_sources) forget_quiet(now);
    it = sources_.emplace(source, record{}).first;
  }
  // Both counts run before the || below, so a failure that closes its source still adds to the
  // total.
  const bool source_closed = count_failure(it->second, per_source, now);
  const bool total_closed = count_failure(total_, in_total, now);
  return source_closed || total_closed;
}

void password_guard::succeeded(const std::string& source) { sources_.erase(source); }

uint32_t password_guard::failures(const std::string& source) const {
  auto it = sources_.find(source);
  return it == sources_.end() ? 0 : it->second.failures;
}

}  // namespace bd_rodozev
