#include "engine/channels/as/as_channel_common.h"

#include <gtest/gtest.h>

#include <vector>

namespace Morvia {
namespace {

// With the watchdog on and no key frame the requests come at the interval (30 s, or 1 s when
// switched on long after the last key frame), then 5 s later each time; a key frame starts over.
TEST(ASKeyWatchdogTest, RequestTimes) {
  struct Step {
    const char* what;
    uint32_t now;
    int action;  // 0: frame, 1: key frame, 2: switch on, 3: switch off
    bool request;
  } steps[] = {
      {"key, watchdog off", 1000, 1, false},
      {"frame, off", 90000, 0, false},
      {"on long after the key: 1 s from now", 90000, 2, false},
      {"1 s later", 91000, 0, false},
      {"just past 1 s", 91001, 0, true},
      {"the next frame", 91002, 0, false},
      {"5 s after the first request", 96000, 0, false},
      {"then", 96001, 0, true},
      {"key frame", 100000, 1, false},
      {"29.999 s later", 130000, 0, false},
      {"30 s later", 130001, 0, true},
      {"off", 130002, 3, false},
      {"frames while off", 200000, 0, false},
  };
  ASKeyWatchdog w;
  for (const Step& s : steps) {
    bool request = false;
    switch (s.action) {
      case 0:
      case 1:
        request = w.OnFrame(s.action == 1, s.now);
        break;
      case 2:
        w.Switch(true, s.now);
        break;
      default:
        w.Switch(false, s.now);
    }
    EXPECT_EQ(request, s.request) << s.what;
  }
}

TEST(ASKeyWatchdogTest, SwitchedOnRightAfterAKeyFrameWaits30Seconds) {
  ASKeyWatchdog w;
  w.OnFrame(true, 0xFFFFFF00u);  // across the tick's wrap
  w.Switch(true, 0xFFFFFF00u + 500);
  EXPECT_EQ(w.Interval(), ASKeyWatchdog::kInterval);
  w.Switch(true, 0xFFFFFF00u + 600);  // no change while on
  EXPECT_EQ(w.Interval(), ASKeyWatchdog::kInterval);
  EXPECT_FALSE(w.OnFrame(false, 0xFFFFFF00u + 30000));
  EXPECT_TRUE(w.OnFrame(false, 0xFFFFFF00u + 30001));
  EXPECT_EQ(w.Interval(), ASKeyWatchdog::kInterval + ASKeyWatchdog::kBackoff);
}

TEST(ASRecoveryRequestTest, LayoutIsBigEndian) {
  uint8_t b[kASRecoveryRequestSize];
  BuildASRecoveryRequest(b, 2, 0x1234, 1, 0xABCD, 1, 0x0102, 0);
  EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof b),
            (std::vector<uint8_t>{2, 0x12, 0x34, 1, 0xAB, 0xCD, 1, 0x01, 0x02, 0}));
}

}  // namespace
}  // namespace Morvia
