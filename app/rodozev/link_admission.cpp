#include "app/rodozev/link_admission.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace bd_rodozev {

namespace {

// Token buckets count in thousandths of a connection, so a rate in connections a second refills
// `rate` of them each millisecond.
constexpr uint64_t k_unit = 1000;
// Sources on record at most; past it those holding nothing are forgotten (their buckets are
// full again: a user with a record only gains by it being kept).
constexpr size_t k_max_sources = 1024;

struct bucket {
  uint64_t tokens = 0;
  uint32_t last_ms = 0;

  void refill(uint32_t now, uint32_t rate, uint32_t burst) {
    const int32_t elapsed = static_cast<int32_t>(now - last_ms);
    last_ms = now;
    if (elapsed > 0)
      tokens = std::min<uint64_t>(tokens + uint64_t(elapsed) * rate, uint64_t(burst) * k_unit);
  }
  bool take() {
    if (tokens < k_unit) return false;
    tokens -= k_unit;
    return true;
  }
};

}  // namespace

struct link_admission::state {
  struct source_record {
    size_t held = 0;
    bucket admitted;
  };
  explicit state(limits l) : lim(l) {}

  source_record& record_of(const std::string& source, uint32_t now) {
    auto it = sources.find(source);
    if (it != sources.end()) return it->second;
    if (sources.size() >= k_max_sources)
      for (auto i = sources.begin(); i != sources.end();)
        i = i->second.held == 0 ? sources.erase(i) : std::next(i);
    source_record& r = sources[source];
    r.admitted.tokens = uint64_t(lim.burst_per_user) * k_unit;
    r.admitted.last_ms = now;
    return r;
  }

  void release(const std::string& source, bool own) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = sources.find(source);
    if (it != sources.end() && it->second.held > 0) --it->second.held;
    if (!own && others_held > 0) --others_held;
  }

  const limits lim;
  mutable std::mutex lock;
  std::unordered_map<std::string, source_record> sources;  // guarded by lock
  size_t others_held = 0;                                  // guarded by lock
  uint64_t refused = 0;                                    // guarded by lock
};

namespace {

// Kept with an admitted connection's descriptor: its release counts the connection out.
class admission_ticket : public wdn::ref_count_t<wdn::null_lock> {
 public:
  using state_ptr = std::shared_ptr<link_admission::state>;
  admission_ticket(state_ptr s, std::string source, bool own)
      : state_(std::move(s)), source_(std::move(source)), own_(own) {}
  ~admission_ticket() override { state_->release(source_, own_); }

 private:
  state_ptr state_;
  std::string source_;
  bool own_;
};

}  // namespace

link_admission::link_admission(limits l) : state_(std::make_shared<state>(l)) {}

link_admission::~link_admission() = default;

link_admission::decision link_admission::on_accept(const std::string& source, bool own_user,
                                                   uint32_t now_ms, bool refused) {
  state& s = *state_;
  std::lock_guard<std::mutex> hold(s.lock);
  decision d;
  state::source_record& r = s.record_of(source, now_ms);
  bool admit;
  if (refused) {
    admit = false;
  } else if (own_user) {
    admit = r.held < s.lim.held_own_user;
  } else {
    r.admitted.refill(now_ms, s.lim.rate_per_user, s.lim.burst_per_user);
    admit =
        r.held < s.lim.held_per_user && s.others_held < s.lim.held_other_users && r.admitted.take();
  }
  if (admit) {
    ++r.held;
    if (!own_user) ++s.others_held;
    d.admit = true;
    d.ticket = new admission_ticket(state_, source, own_user);
    return d;
  }
  ++s.refused;
  return d;
}

size_t link_admission::held(const std::string& source) const {
  std::lock_guard<std::mutex> hold(state_->lock);
  const auto it = state_->sources.find(source);
  return it == state_->sources.end() ? 0 : it->second.held;
}

size_t link_admission::held_by_others() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->others_held;
}

uint64_t link_admission::take_refused() {
  std::lock_guard<std::mutex> hold(state_->lock);
  const uint64_t n = state_->refused;
  state_->refused = 0;
  return n;
}

}  // namespace bd_rodozev
