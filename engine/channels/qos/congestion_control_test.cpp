#include "engine/channels/qos/congestion_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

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

// A report without loss wears the loss time down although the window still holds earlier
// losses: loss in every other report (the window at 250 per mille) decreases no sooner than
// the loss-free reports allow, where loss in every report decreases within five seconds.
TEST(CongestionControl, ReportsWithoutLossWearTheLossTimeDown) {
  congestion_control_t alternating(0), steady(0);
  alternating.set_start(1000000, 0, 2097152);
  steady.set_start(1000000, 0, 2097152);
  for (uint32_t t = 1000; t < 1000 + 16 * 600; t += 600) {
    alternating.decide(t, false, cc_list(50, 10, 5, 700000));
    alternating.decide(t + 300, false, cc_list(50, 10, 0, 700000));
    steady.decide(t, false, cc_list(50, 10, 5, 700000));
    steady.decide(t + 300, false, cc_list(50, 10, 5, 700000));
  }
  EXPECT_EQ(alternating.rate(), 1000000u);
  EXPECT_LT(steady.rate(), 1000000u);
}

// A start probe that stops says why: reason 2 for loss during the probe, 1 for the RTT, the
// queue delay or a late report.
TEST(CongestionControl, StartProbeStopsGiveTheirReason) {
  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, qos_report_list_t>> reports;  // after the two that start it
    uint8_t reason;
  } cases[] = {
      {"late report", {{3000, cc_list(50, 100, 0, 600000)}}, 1},
      {"queue delay", {{1600, cc_list(50, 100, 0, 600000, 600)}}, 1},
      {"loss during the probe",
       {{1600, cc_list(50, 100, 15, 600000)},
        {1900, cc_list(50, 100, 15, 600000)},
        {2200, cc_list(50, 100, 15, 600000)},
        {2500, cc_list(50, 100, 15, 600000)}},
       2},
  };
  for (const auto& c : cases) {
    congestion_control_t cc(0);
    cc.set_start(524288, 1, 2097152);
    cc.decide(1000, false, cc_list(50, 100, 0, 500000));
    cc.decide(1300, false, cc_list(50, 100, 0, 600000));
    ASSERT_TRUE(cc.start_probe_running()) << c.name;
    congestion_control_t::decision_t d;
    for (const auto& r : c.reports) {
      d = cc.decide(r.first, false, r.second);
      if (!cc.start_probe_running()) break;
    }
    EXPECT_FALSE(cc.start_probe_running()) << c.name;
    EXPECT_EQ(d.event, 4) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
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

// Reports every 300 ms from `from` to `to`; `sent` is the send rate the entity measured (the
// streams' sum alike) and `lost` the lost packets of 100; the decisions that named an event.
struct cc_event_t {
  uint32_t time;
  uint8_t event, reason;
  uint32_t rate;
};
std::vector<cc_event_t> cc_run(congestion_control_t& cc, uint32_t from, uint32_t to,
                               const std::function<uint32_t()>& sent, uint32_t lost = 0,
                               uint32_t received = 0) {
  std::vector<cc_event_t> events;
  for (uint32_t t = from; t < to; t += 300) {
    const uint32_t s = sent();
    cc.update_send_rate(s, s);
    auto d = cc.decide(t, false, cc_list(20, 100, lost, received ? received : s));
    if (d.event) events.push_back({t, d.event, d.reason, cc.rate()});
  }
  return events;
}

TEST(CongestionControl, ProbeWaitsStepsUpAndStopsOnLossKeepingItsRate) {
  congestion_control_t cc(0);
  cc.set_start(500000, 0, 2097152);
  // The streams send what they are given; while probing the entity paces at the ceiling.
  auto sent = [&] { return cc.probing() && cc.probe_state() == 2 ? cc.ceiling() : cc.rate(); };
  auto events = cc_run(cc, 1000, 16000, sent);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].event, 1);  // waiting, after a clean quarter of a minute at most
  EXPECT_EQ(events[0].rate, 500000u);
  EXPECT_EQ(events[1].event, 3);  // the first step: 1.2 x with the quick-probe flag
  EXPECT_GE(events[1].time - events[0].time, 5000u);
  EXPECT_EQ(cc.ceiling(), 600000u);
  const auto decision = cc.decide(16000, false, cc_list(20, 100, 0, 500000));
  EXPECT_EQ(decision.step, 4);
  EXPECT_EQ(decision.pacing_rate, 600000u);
  // Sending at the ceiling, each step takes it as the rate (the smoothed send rate lags by a
  // few bits) and probes on 1.2 x above it.
  uint32_t ceiling = cc.ceiling(), steps = 0;
  for (uint32_t t = 16300; t < 30000; t += 300) {
    cc.update_send_rate(sent(), sent());
    const auto d = cc.decide(t, false, cc_list(20, 100, 0, sent()));
    if (d.event != 3) continue;
    ++steps;
    EXPECT_NEAR(cc.rate(), ceiling, 16);
    EXPECT_EQ(cc.ceiling(), cc.rate() * 6 / 5);
    ceiling = cc.ceiling();
  }
  EXPECT_GE(steps, 2u);
  const uint32_t before = cc.rate();
  // Loss while probing stops the probe; the rate stays at least where it was.
  events = cc_run(cc, 30000, 33000, sent, 20);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, 4);
  EXPECT_EQ(events.back().reason, 2);
  EXPECT_EQ(cc.probe_state(), 0);
  EXPECT_GE(cc.rate(), before);
  // The next probe waits for the hold that the stop added.
  events = cc_run(cc, 33000, 50000, [&] { return cc.rate(); });
  for (const auto& e : events) EXPECT_NE(e.event, 1) << e.time;
}

TEST(CongestionControl, StartProbeClimbsToItsCeilingOnACleanLink) {
  congestion_control_t cc(0);
  cc.set_start(262144, 1, 2097152);
  auto sent = [&] { return cc.probing() ? cc.ceiling() : cc.rate(); };
  uint32_t steps = 0, t = 1000;
  for (; t < 60000 && (steps == 0 || cc.start_probe_running()); t += 300) {
    cc.update_send_rate(sent(), sent());
    if (cc.decide(t, false, cc_list(20, 100, 0, sent())).event == 3) ++steps;
  }
  EXPECT_FALSE(cc.start_probe_running());
  EXPECT_GE(cc.rate(), 2097152u);
  EXPECT_GE(steps, 4u);  // doubling below 512000, then 1.2 x
  std::printf("start probe: %u steps in %u ms to %u bit/s\n", steps, t - 1000, cc.rate());
}

TEST(CongestionControl, LossCutRecoversAndAStartProbeStopsOnLoss) {
  congestion_control_t cc(0);
  cc.set_start(1000000, 0, 2097152);
  cc_run(cc, 1000, 4000, [] { return 900000u; });
  // 300 per mille for longer than four seconds: one cut to the received rate, then recovery.
  auto events = cc_run(cc, 4000, 10000, [] { return 900000u; }, 30, 600000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, 5);  // recovering from the cut at once
  EXPECT_EQ(events[0].reason, 2);
  EXPECT_EQ(events[0].rate, 570000u);  // 0.95 x the received average
  events = cc_run(cc, 10000, 20000, [] { return 600000u; }, 0, 600000);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].event, 6);
  EXPECT_GE(events[0].rate, 570000u);
  EXPECT_LE(events[0].rate, 855000u);  // at most the recovery ceiling, 1.5 x the cut

  congestion_control_t start(0);
  start.set_start(524288, 1, 2097152);
  events = cc_run(start, 1000, 4000, [&] { return start.ceiling(); }, 40, 500000);
  EXPECT_FALSE(start.start_probe_running());
  EXPECT_LE(start.rate(), 524288u);
}

TEST(CongestionControl, QueueDelayRisingByFortyMsRaisesTheCounterOncePerReport) {
  congestion_control_t cc(0);
  cc.decide(1000, false, cc_list(20, 100, 0, 500000, 5));
  uint32_t delay = 30;
  for (uint32_t k = 1; k <= 6; ++k) {
    delay += 50;
    cc.decide(1000 + 300 * k, false, cc_list(20, 100, 0, 500000, delay));
    EXPECT_EQ(cc.rise_counter(), k);
  }
  cc.decide(4000, false, cc_list(20, 100, 0, 500000, 5));  // back under the tolerance
  EXPECT_EQ(cc.rise_counter(), 0u);
}

}  // namespace
}  // namespace wdn
