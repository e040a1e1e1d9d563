#pragma once
// The CPU time a filtered listener may spend on connections it refuses. Each refusal costs the
// listener's thread an accept and a reset in the kernel; a flood of connects from many processes
// would otherwise take the whole thread. The budget is a share of a core, averaged over a burst
// of CPU time; past it the listener stops accepting until part of the burst is back (the
// kernel's queue then fills and drops further connects, anyone's, until the listener resumes).
// One connecting process costs the listener far less than the share: it pays the handshake on
// both ends itself.
//
// Threads: the listener's only.
#include <algorithm>
#include <cstdint>

namespace wdn {

class refusal_budget_t {
 public:
  // share_permille: thousandths of a core; burst_us: CPU time at once; resume_us: CPU time that
  // must be back before accepting resumes.
  constexpr refusal_budget_t(uint32_t share_permille, uint64_t burst_us, uint64_t resume_us)
      : m_share(std::max<uint32_t>(share_permille, 1)),
        m_burst_ns(burst_us * 1000),
        m_resume_ns(std::min(resume_us, burst_us) * 1000),
        m_tokens_ns(static_cast<int64_t>(burst_us * 1000)) {}

  // Charges cpu_ns spent refusing, at now_ns (a monotonic clock): 0, or the milliseconds to
  // stop accepting for.
  uint32_t spend(uint64_t cpu_ns, uint64_t now_ns) {
    if (m_started && now_ns > m_last_ns) {
      const uint64_t back = (now_ns - m_last_ns) * m_share / 1000;
      m_tokens_ns = std::min<int64_t>(m_tokens_ns + static_cast<int64_t>(back),
                                      static_cast<int64_t>(m_burst_ns));
    }
    m_started = true;
    m_last_ns = std::max(m_last_ns, now_ns);
    m_tokens_ns -= static_cast<int64_t>(cpu_ns);
    if (m_tokens_ns > 0) return 0;
    // Wall time for the deficit and the resume part to come back, in whole milliseconds.
    const uint64_t want_ns = static_cast<uint64_t>(-m_tokens_ns) + m_resume_ns;
    return static_cast<uint32_t>((want_ns * 1000 / m_share + 999999) / 1000000);
  }

 private:
  uint64_t m_share;
  uint64_t m_burst_ns;
  uint64_t m_resume_ns;
  int64_t m_tokens_ns;
  uint64_t m_last_ns = 0;
  bool m_started = false;
};

}  // namespace wdn
