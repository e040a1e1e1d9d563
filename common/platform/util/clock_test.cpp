/*
 * Checks the tick, reading and calendar rules mostly with fixed inputs, so the edges are hit
 * exactly without waiting. Only a few checks read the real clocks.
 */
#include "common/platform/util/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, TickDifferenceAndElapsedRule) {
  // The stamp is 6 below 2^32, so plain wrapping subtraction gives 11 and the wrap rule takes off
  // one.
  EXPECT_EQ(wdn::tick_diff(5, 4294967290u), 10u);
  wdn::ticks_t t(1000);
  EXPECT_EQ(t.elapsed_at(1000 + 0x80000000u), 0x80000000u);
  EXPECT_EQ(t.stamp(), 1000u);
  EXPECT_EQ(t.elapsed_at(1000 + 0x80000001u), 0u);  // one more: reset
  EXPECT_EQ(t.stamp(), 1000u + 0x80000001u);
  wdn::ticks_t future(5000);
  EXPECT_EQ(future.elapsed_at(4000), 0u);  // stamp in the future resets
  EXPECT_EQ(future.stamp(), 4000u);
}

TEST(Clock, ReadingsNeverRunBackwards) {
  uint64_t last = 10000;
  EXPECT_EQ(wdn::perf_clock_t::accept(last, 9000), 10000u);
  EXPECT_EQ(last, 10000u);
  EXPECT_EQ(wdn::perf_clock_t::accept(last, 10005), 10005u);
  // The reading lies one millisecond past the accepted jump, so the last value is kept.
  EXPECT_EQ(wdn::perf_clock_t::accept(last, 10005 + 604800000001ull), 10005u);  // > 7000 days
  uint32_t a = wdn::perf_clock_t::now_ms(), b = wdn::get_ticks();
  // Had the second reading been behind the first, the difference would wrap to a huge value and
  // fail here.
  EXPECT_LE(wdn::tick_diff(b, a), 1000u);
}

TEST(Clock, CalendarArithmetic) {
  wdn::date_time_t d;
  d.year = 2023;
  d.month = 12;
  d.day = 31;
  d.hour = 23;
  d.add_ms(86400000);
  EXPECT_EQ(d.year, 2024);
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 1);
  EXPECT_EQ(d.hour, 23);
  wdn::date_time_t f;
  f.year = 2024;
  f.month = 2;
  f.day = 28;
  wdn::date_time_t g;
  f.copy_add_ms(g, 86400000);
  EXPECT_EQ(g.month, 2);
  EXPECT_EQ(g.day, 29);
  EXPECT_EQ(f.day, 28);
  f.year = 2100;
  // 2100 divides by 100 but not by 400, so February has 28 days and March follows.
  f.add_ms(86400000);
  EXPECT_EQ(f.month, 3);
  EXPECT_EQ(f.day, 1);
  wdn::date_time_t y2k;
  y2k.year = 2000;
  y2k.month = 1;
  y2k.day = 1;
  EXPECT_EQ(y2k.day_of_week(), 6);
  EXPECT_EQ(wdn::days_in_month(2, 2000), 29u);
  EXPECT_EQ(wdn::days_in_month(2, 1900), 28u);
  EXPECT_EQ(wdn::days_in_month(11, 1900), 30u);
  wdn::date_time_t now = wdn::date_time_t::local_now();
  EXPECT_EQ(now.day_of_week(), now.day_of_week_field);
}

}  // namespace
