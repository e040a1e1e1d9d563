// The DS send path through a real bottleneck: CDSSendChannel -> QoS sender -> UDP -> relay ->
// the project's QoS receiver, and its reports the same way back, at 1 Mbit/s for 30 s and then
// 0.5 Mbit/s for 30 s (40 ms each way, 2 % loss, a queue of 1,000 datagrams, both ways). The
// decided rate must take up the link and come down after the step, the link's queue must
// never overflow, and pictures must keep coming through the step. The figures print as the
// benchmark prints them.
//
// Wall time: about a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tools/bottleneck/share_link_run.h"

namespace bd_bottleneck {
namespace {

LinkPhase PeerPhase(const char* name, uint32_t rate) {
  LinkPhase p;
  p.name = name;
  p.ms = 30000;
  p.forward = {rate, 40, 0.02, 1000};
  p.backward = p.forward;
  return p;
}

TEST(ShareLinkBottleneck, DecidedRateTakesUpTheLinkAndFollowsItDown) {
  std::vector<PhaseFigures> f;
  std::string error;
  ASSERT_TRUE(RunShareLink({PeerPhase("1M", 1000000), PeerPhase("0.5M", 500000)},
                           ShareLinkOptions(), stdout, &f, &error))
      << error;
  PrintFigures(stdout, f);
  ASSERT_EQ(f.size(), 2u);
  // The start: the sender's reports come back and the decided rate climbs to at least half
  // the link (the control starts at about 0.45 of it) and the link carries at least 40 %.
  const auto& up = f[0];
  EXPECT_GE(*std::max_element(up.decided_each_second.begin(), up.decided_each_second.end()),
            500000u);
  EXPECT_GE(up.use, 0.4);
  // The step down: the decided rate comes down to the link within the phase.
  const auto& down = f[1];
  EXPECT_LE(*std::min_element(down.decided_each_second.begin(), down.decided_each_second.end()),
            500000u);
  // The link's queue (20 s at 0.5 Mbit/s) never overflows: the sender cuts its rate once the
  // queue holds about four seconds.
  for (const PhaseFigures& p : f) {
    EXPECT_EQ(p.dropped, 0u) << p.name << ": the link's queue overflowed";
    EXPECT_LT(p.queue_p95_ms, 10000) << p.name;
    // The owner codes nothing between the sender's queue-high and queue-low. A queue drains
    // within seconds, or, when the rate falls to its floor after the step (about 8 s seen),
    // ages out within the sender's 10 s bound and says queue-low then; counted in whole
    // seconds, a longer stall than 12 is a queue-low lost.
    EXPECT_LE(p.longest_stall_s, 12u) << p.name << ": pictures stopped";
  }
}

}  // namespace
}  // namespace bd_bottleneck
