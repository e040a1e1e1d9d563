#pragma once
// The shared millisecond tick, wall-clock time and the calendar record.
#include <time.h>

#include <cstdint>

namespace wdn {

class perf_clock_t {
 public:
  // Milliseconds on the monotonic clock, low 32 bits; never runs backwards.
  static uint32_t now_ms();
  // The acceptance rule of a reading against the previous one: a step back or a jump of more
  // than 7000 days keeps the previous value. Returns the value to report and updates last.
  static uint32_t accept(uint64_t& last, uint64_t reading);
};

uint32_t get_ticks();
uint64_t get_time_us();
uint64_t get_time_ms();

// The wall-clock moment ms from now, for the timed waits of the C library.
struct timespec realtime_deadline(uint32_t ms);

// c - s with the wrap rule of the shared tick.
constexpr uint32_t tick_diff(uint32_t c, uint32_t s) { return c >= s ? c - s : c - s - 1; }

struct date_time_t {
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0,
           day_of_week_field = 0;

  static date_time_t local_now(bool precise = true);
  static date_time_t utc_now(bool precise = true);
  void add_ms(uint64_t ms);
  void copy_add_ms(date_time_t& target, uint32_t ms) const;
  uint16_t day_of_week() const;
};

uint32_t days_in_month(uint32_t month, uint32_t year);

constexpr uint32_t ticks_reset_threshold = 0x80000000u;

// Milliseconds from stamp to now; a stamp in the future or too far back restarts at now.
uint32_t elapsed_rule(uint32_t& stamp, uint32_t now);

// A stamp on the shared tick.
class ticks_t {
 public:
  ticks_t();
  explicit ticks_t(uint32_t stamp) : stamp_(stamp) {}
  uint32_t update();
  uint32_t elapsed();
  // Elapsed against a given current tick (same rule).
  uint32_t elapsed_at(uint32_t now);
  uint32_t stamp() const { return stamp_; }
  void set(uint32_t stamp) { stamp_ = stamp; }
  void advance(uint32_t ms) { stamp_ += ms; }

 private:
  uint32_t stamp_;
};

// A stamp on the clock itself, bypassing the cache.
class perf_ticks_t {
 public:
  perf_ticks_t() : stamp_(perf_clock_t::now_ms()) {}
  uint32_t update() { return stamp_ = perf_clock_t::now_ms(); }
  uint32_t elapsed();
  bool elapsed_200ms() { return elapsed() >= 200; }

 private:
  uint32_t stamp_;
};

// A stamp in wall-clock microseconds.
class time_us_t {
 public:
  time_us_t() : stamp_(get_time_us()) {}
  uint64_t update() { return stamp_ = get_time_us(); }
  uint64_t elapsed();

 private:
  uint64_t stamp_;
};

}  // namespace wdn
