/*
 * Wires a ShareLink and a BottleneckRelay together, samples the link once a second through the
 * phases, and reduces the samples to one PhaseFigures per phase. Two sources feed a figure: the
 * per-second samples fill the sender's side while the run lasts, and the relay's statistics fill
 * the link's side after both ends have stopped. Printing is separate and works from the finished
 * figures alone.
 */
#include "tools/bottleneck/share_link_run.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace bd_bottleneck {

bool RunShareLink(const std::vector<LinkPhase>& phases, const ShareLinkOptions& options,
                  std::FILE* log, std::vector<PhaseFigures>* out, std::string* error) {
  out->clear();
  ShareLink link;
  BottleneckRelay relay;
  // The order follows the ports: Open makes the receiver's port known, the relay forwards to it,
  // and the link then sends to the relay's A port. The first step that fails ends the chain, with
  // out already empty.
  if (!link.Open(error) || !relay.Start(0, link.ReceiverPort(), phases, 1, error) ||
      !link.Start(relay.APort(), options, error))
    return false;
  const auto begun = std::chrono::steady_clock::now();
  uint64_t phase_start_ms = 0;
  uint64_t last_pictures = 0;
  // Kept outside the phase loop, like last_pictures, so a stall runs on over a boundary: 2 s at
  // the end of one phase and 3 s more in the next count as 2 and 5.
  uint32_t stall = 0;  // seconds without a new picture, so far
  for (size_t i = 0; i < phases.size(); ++i) {
    const LinkPhase& p = phases[i];
    PhaseFigures f;
    f.name = p.name;
    f.link_bps = p.forward.rate_bps;
    std::vector<uint32_t> sender_queue;
    // At least one second, so the sample vectors are never empty when back() and the median index
    // read them.
    const uint32_t seconds = std::max<uint32_t>(p.ms / 1000, 1);
    for (uint32_t s = 1; s <= seconds; ++s) {
      // Waits for a deadline counted from the start of the run, so time spent sampling and
      // printing does not add up to drift.
      std::this_thread::sleep_until(begun + std::chrono::milliseconds(phase_start_ms + s * 1000));
      const ShareLinkSample now = link.Sample();
      f.decided_each_second.push_back(now.decided_bps);
      f.pictures_each_second.push_back(now.pictures);
      stall = now.pictures == last_pictures ? stall + 1 : 0;
      last_pictures = now.pictures;
      f.longest_stall_s = std::max(f.longest_stall_s, stall);
      sender_queue.push_back(now.sender_queue_ms);
      if (log)
        std::fprintf(log,
                     "  %-14s %3u s: decided %5u kbit/s (loss %u per mille), sender queue %5u ms, "
                     "%llu pictures\n",
                     p.name.c_str(), s, now.decided_bps / 1000, now.loss_permille,
                     now.sender_queue_ms, (unsigned long long)now.pictures);
    }
    phase_start_ms += uint64_t(seconds) * 1000;
    f.decided_end = f.decided_each_second.back();
    // With 30 samples this looks at indexes 15 to 29, leaving the climb of the first half out.
    for (size_t s = f.decided_each_second.size() / 2; s < f.decided_each_second.size(); ++s)
      f.decided_high = std::max(f.decided_high, f.decided_each_second[s]);
    if (f.link_bps) {
      // Walks back from the last second and stops at the first one below 80 %, so a brief early
      // peak does not count. For a 1000 kbit/s link and 450, 820, 700, 810, 900 it yields 4. The
      // 64-bit products keep high rates from overflowing.
      for (size_t s = f.decided_each_second.size(); s-- > 0;) {
        if (uint64_t(f.decided_each_second[s]) * 10 < uint64_t(f.link_bps) * 8) break;
        f.reached_80_s = int32_t(s + 1);
      }
    }
    std::sort(sender_queue.begin(), sender_queue.end());
    // For an even count this is the upper of the two middle values.
    f.sender_queue_median_ms = sender_queue[sender_queue.size() / 2];
    f.sender_queue_max_ms = sender_queue.back();
    out->push_back(f);
  }
  link.Stop();
  relay.Stop();
  for (size_t i = 0; i < phases.size(); ++i) {
    const LinkStats st = relay.Stats(i, true);
    PhaseFigures& f = (*out)[i];
    f.use = st.Use(phases[i].forward, phases[i].ms);
    f.queue_median_ms = st.QueueMs(0.5);
    f.queue_p95_ms = st.QueueMs(0.95);
    f.queue_max_ms = st.QueueMs(1);
    f.lost = st.lost;
    f.dropped = st.dropped;
  }
  return true;
}

void PrintFigures(std::FILE* to, const std::vector<PhaseFigures>& figures) {
  std::fprintf(to, "%-16s %9s %9s %6s %9s %9s %6s %9s %9s %9s %9s %8s %6s\n", "phase", "link",
               "decided", "share", "80 % at", "high 2/2", "use", "q median", "q 95 %", "q max",
               "own q med", "dropped", "stall");
  for (const PhaseFigures& f : figures) {
    char reached[16];
    if (f.reached_80_s < 0)
      std::snprintf(reached, sizeof reached, "never");
    else
      std::snprintf(reached, sizeof reached, "%d s", f.reached_80_s);
    std::fprintf(
        to,
        "%-16s %5u kbit %5u kbit %5.0f %% %9s %5u kbit %4.0f %% %6.0f ms %6.0f ms %6.0f ms "
        "%6u ms %8llu %4u s\n",
        f.name.c_str(), f.link_bps / 1000, f.decided_end / 1000,
        f.link_bps ? 100.0 * f.decided_end / f.link_bps : 0.0, reached, f.decided_high / 1000,
        100 * f.use, f.queue_median_ms, f.queue_p95_ms, f.queue_max_ms, f.sender_queue_median_ms,
        (unsigned long long)f.dropped, f.longest_stall_s);
  }
  std::fflush(to);
}

}  // namespace bd_bottleneck
