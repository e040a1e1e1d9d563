/*
 * Reads the system clocks and does the arithmetic on ticks and calendar records. Tick readings
 * come from the monotonic clock and pass through one shared last value, while dates, microsecond
 * stamps and deadlines use the wall clock, which can be set back. The stamp classes measure by
 * unsigned subtraction and restart when the result is implausibly large.
 */
#include "common/platform/util/clock.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace wdn {

namespace {

uint64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

std::atomic<uint64_t>& last_reading() {
  static std::atomic<uint64_t> last{monotonic_ms()};
  return last;
}

date_time_t from_tm(const tm& t, uint16_t ms) {
  date_time_t d;
  d.year = uint16_t(t.tm_year + 1900);
  d.month = uint16_t(t.tm_mon + 1);
  d.day = uint16_t(t.tm_mday);
  d.hour = uint16_t(t.tm_hour);
  d.minute = uint16_t(t.tm_min);
  d.second = uint16_t(t.tm_sec);
  d.millisecond = ms;
  d.day_of_week_field = uint16_t(t.tm_wday);
  return d;
}

date_time_t now_broken_down(bool precise, bool local) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm t{};
  if (local)
    localtime_r(&secs, &t);
  else
    gmtime_r(&secs, &t);
  return from_tm(t, precise ? uint16_t(ts.tv_nsec / 1000000) : 0);
}

}  // namespace

uint32_t perf_clock_t::accept(uint64_t& last, uint64_t reading) {
  // A step back wraps to a huge unsigned value, so the one comparison below rejects it along with
  // long jumps: 9000 after 10000 gives 2^64 - 1000, and 10000 is reported again.
  uint64_t d = reading - last;
  if (d > 604800000000ull) return uint32_t(last);
  last = reading;
  return uint32_t(reading);
}

uint32_t perf_clock_t::now_ms() {
  std::atomic<uint64_t>& a = last_reading();
  uint64_t last = a.load(std::memory_order_relaxed);
  uint32_t r = accept(last, monotonic_ms());
  // Two racing readers only repeat or skip a reading.
  a.store(last, std::memory_order_relaxed);
  return r;
}

// Read from the clock every time: the vDSO makes that as cheap as a cached copy, and a copy
// would need a thread that wakes every millisecond to keep it fresh.
uint32_t get_ticks() { return perf_clock_t::now_ms(); }

uint64_t get_time_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint64_t get_time_ms() { return get_time_us() / 1000; }

date_time_t date_time_t::local_now(bool precise) { return now_broken_down(precise, true); }
date_time_t date_time_t::utc_now(bool precise) { return now_broken_down(precise, false); }

uint32_t days_in_month(uint32_t month, uint32_t year) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 29 : 28;
    default:
      return 31;
  }
}

void date_time_t::add_ms(uint64_t ms) {
  while (ms > 0) {
    // Each pass adds at most one day and carries it upward from the milliseconds. Adding 86400000
    // to 2023-12-31 23:00 makes 47 hours, so the hour stays 23 and the day becomes 32, which the
    // loop below turns into 1 January 2024.
    uint32_t step = ms > 86400000u ? 86400000u : uint32_t(ms);
    ms -= step;
    uint64_t v = uint64_t(millisecond) + step;
    millisecond = uint16_t(v % 1000);
    v = v / 1000 + second;
    second = uint16_t(v % 60);
    v = v / 60 + minute;
    minute = uint16_t(v % 60);
    v = v / 60 + hour;
    hour = uint16_t(v % 24);
    uint32_t d = uint32_t(v / 24) + day;
    while (d > days_in_month(month, year)) {
      d -= days_in_month(month, year);
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
    day = uint16_t(d);
  }
}

void date_time_t::copy_add_ms(date_time_t& target, uint32_t ms) const {
  target = *this;
  target.add_ms(ms);
}

uint16_t date_time_t::day_of_week() const {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count as part of the previous year, so that a leap day comes last. For
  // 2000-01-01 the sum is 1999 + 499 - 19 + 4 + 0 + 1 = 2484, and 2484 % 7 is 6, a Saturday;
  // Sunday is 0, as in tm_wday.
  int y = year - (month < 3 ? 1 : 0);
  return uint16_t((y + y / 4 - y / 100 + y / 400 + t[(month + 11) % 12] + day) % 7);
}

ticks_t::ticks_t() : stamp_(get_ticks()) {}

uint32_t ticks_t::update() { return stamp_ = get_ticks(); }

uint32_t ticks_t::elapsed() { return elapsed_at(get_ticks()); }

uint32_t elapsed_rule(uint32_t& stamp, uint32_t now) {
  uint32_t d = tick_diff(now, stamp);
  // A difference of exactly the threshold still counts as elapsed time. Stamp 5000 at tick 4000
  // wraps far above it, so the stamp moves to 4000.
  if (d > ticks_reset_threshold) {
    stamp = now;
    return 0;
  }
  return d;
}

timespec realtime_deadline(uint32_t ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += long(ms % 1000) * 1000000L;
  // The timed waits reject a tv_nsec of a full second or more. One carry is enough, because both
  // parts are below a second.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

uint32_t ticks_t::elapsed_at(uint32_t now) { return elapsed_rule(stamp_, now); }

uint32_t perf_ticks_t::elapsed() { return elapsed_rule(stamp_, perf_clock_t::now_ms()); }

uint64_t time_us_t::elapsed() {
  uint64_t now = get_time_us();
  uint64_t d = now - stamp_;
  // If the wall clock was set back, the subtraction wraps into the upper half of the range, and
  // measuring restarts from now.
  if (d > 0x7FFFFFFFFFFFFFFFull) {
    stamp_ = now;
    return 0;
  }
  return d;
}

}  // namespace wdn
