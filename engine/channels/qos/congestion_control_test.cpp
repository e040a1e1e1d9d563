#include "engine/channels/qos/congestion_control.h"

#include <gtest/gtest.h>

namespace wdn {
namespace {

qos_report_list_t cc_list(uint32_t rtt, uint32_t expected, uint32_t lost, uint32_t bitrate,
                          uint32_t delay = 5) {
  qos_report_list_t l;
  l.duration = 300;
  qos_report_summary_t s;
  s.stream = 2;
  s.rtt = rtt;
  s.expected = expected;
  s.lost = lost;
  s.bitrate = bitrate;
  s.queue_delay = delay;
  s.recv_to_lost = uint16_t(lost);
  l.items.push_back(s);
  return l;
}

TEST(CongestionControl, FirstReportSetsBaseRttAndRttByte) {
  congestion_control_t cc(0);
  cc.decide(1000, false, cc_list(40, 100, 0, 500000));
  EXPECT_EQ(cc.base_rtt(), 40u);
  EXPECT_EQ(cc.rtt_byte(), 2);
}

TEST(CongestionControl, OutputRateTable) {
  struct {
    uint32_t rate, out;
  } cases[] = {{1000000, 900000}, {150000, 150000}, {170000, 163840}, {163840, 163840}};
  for (auto c : cases) {
    congestion_control_t cc(0);
    cc.set_start(c.rate, 0, 2097152);
    EXPECT_EQ(cc.output_rate(), c.out) << c.rate;
  }
}

TEST(CongestionControl, FixedRateEndsEveryDecisionAndIsClamped) {
  congestion_control_t cc(0);
  cc.set_fixed_rate(300000);
  for (uint32_t t = 1000; t < 30000; t += 300)
    EXPECT_EQ(cc.decide(t, false, cc_list(50, 100, t % 600 ? 60 : 0, 200000)).rate, 300000u);
  // A peer's bandwidth never takes the rate outside its limits.
  cc.set_fixed_rate(1);
  EXPECT_EQ(cc.rate(), congestion_control_t::default_lowest);
  cc.set_fixed_rate(0xFFFFFFFFu);
  EXPECT_EQ(cc.rate(), congestion_control_t::default_highest);
}

TEST(CongestionControl, LimitsBelowTheLowestAreRefused) {
  congestion_control_t cc(0);
  EXPECT_FALSE(cc.set_limits(100000, 100000));
  EXPECT_EQ(cc.highest(), congestion_control_t::default_highest);
  EXPECT_FALSE(cc.set_lowest(congestion_control_t::default_highest + 1));
  EXPECT_TRUE(cc.set_lowest(200000));
  EXPECT_EQ(cc.rate(), 200000u);
}

TEST(CongestionControl, SustainedLossDecreasesAndSmallLossDoesNot) {
  congestion_control_t small(0), heavy(0);
  small.set_start(1000000, 0, 2097152);
  heavy.set_start(1000000, 0, 2097152);
  for (uint32_t t = 1000; t < 12000; t += 300) {
    small.decide(t, false, cc_list(50, 100, 5, 1000000));    // 50 per mille, below 80
    heavy.decide(t, false, cc_list(50, 100, 30, 700000));  // 300 per mille
  }
  EXPECT_EQ(small.rate(), 1000000u);
  EXPECT_LT(heavy.rate(), 1000000u);
  EXPECT_GE(heavy.rate(), heavy.lowest());
}

TEST(CongestionControl, RttNeverBelowOneAndRatiosGuardZero) {
  EXPECT_EQ(qos_rtt_from(1000, 2000, 0), 1u);  // time stamp ahead of now
  EXPECT_EQ(qos_rtt_from(1000, 900, 200), 1u);
  EXPECT_EQ(qos_rtt_from(1000, 900, 40), 60u);
  EXPECT_EQ(qos_ratio(5, 1000, 0), 0u);
  EXPECT_EQ(qos_ratio(0xFFFFFFFFull, 1000, 1), 0xFFFFFFFFu);
  cc_quality_t q;
  q.lost_to_lost = 7;  // nothing expected, nothing received-to-lost
  q.windowed_loss_high = 300;
  q.close(500000);
  EXPECT_EQ(q.loss_permille, 0u);
  EXPECT_EQ(q.burstiness, 0u);
  EXPECT_EQ(q.rate_score, 50u);
}

}  // namespace
}  // namespace wdn
