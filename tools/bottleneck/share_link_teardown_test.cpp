// The DS send path through the relay, stopped at random moments while pictures are coded,
// packets wait in the QoS sender's queue and on the link, and reports come back: the channel's
// send thread, the sender's timers on its loop thread, the feedback and receiver threads and the
// relay must end in any order without touching what another has already let go of. Run under
// the thread sanitizer and ASan as well. BD_TEARDOWN_RUNS=n runs it n times instead of 12 (a
// longer stress by hand).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tools/bottleneck/bottleneck_relay.h"
#include "tools/bottleneck/share_link.h"

namespace bd_bottleneck {
namespace {

LinkPhase TightLink() {
  LinkPhase p;
  p.name = "tight";
  p.ms = 60000;
  // Less than the pictures want: the sender's queue fills, says queue-high and drains again.
  p.forward = {200000, 40, 0.02, 1000};
  p.backward = p.forward;
  return p;
}

TEST(ShareLinkTeardown, StopsAtRandomMomentsOfALoadedRun) {
  std::mt19937 random(20261216);
  const ShareLinkOptions options{320, 180, 20};
  int runs_with_pictures = 0;
  const char* wanted = std::getenv("BD_TEARDOWN_RUNS");
  const int kRuns = wanted ? std::max(1, std::atoi(wanted)) : 12;
  for (int run = 0; run < kRuns; ++run) {
    const uint32_t ms = std::uniform_int_distribution<uint32_t>(0, 1500)(random);
    const int order = int(random() % 3);
    SCOPED_TRACE(testing::Message() << "run " << run << ": stopped after " << ms << " ms, order "
                                    << order);
    auto relay = std::make_unique<BottleneckRelay>();
    auto link = std::make_unique<ShareLink>();
    std::string error;
    ASSERT_TRUE(link->Open(&error)) << error;
    ASSERT_TRUE(relay->Start(0, link->ReceiverPort(), {TightLink()}, uint32_t(run), &error))
        << error;
    ASSERT_TRUE(link->Start(relay->APort(), options, &error)) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (link->Sample().pictures > 0) ++runs_with_pictures;
    switch (order) {
      case 0:  // the sender side first, the link still carrying
        link->Stop();
        relay->Stop();
        break;
      case 1:  // the link goes first: what is in flight never arrives
        relay->Stop();
        link->Stop();
        break;
      default:  // no Stop: the destructors end both
        link.reset();
        relay.reset();
        break;
    }
  }
  // The runs were loaded: most of them had coded pictures when they were stopped.
  EXPECT_GE(runs_with_pictures, kRuns / 2);
}

}  // namespace
}  // namespace bd_bottleneck
