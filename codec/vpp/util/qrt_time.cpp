/*
 * Reads the monotonic clock for intervals and the realtime clock for calendar time, and measures
 * the time between calls.
 */
#include "codec/vpp/util/qrt_time.h"

#include <ctime>

namespace ns_util {

int64_t qrtGetTimeMicroseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Adding 500 rounds to the nearest microsecond: 1500 ns gives 2.
  return int64_t{t.tv_sec} * 1000000 + (t.tv_nsec + 500) / 1000;
}

void qrtGetLocalTime(qrtLocalTime* out) {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  tm local;
  localtime_r(&t.tv_sec, &local);
  // tm counts years from 1900 and months from 0.
  out->year = static_cast<uint16_t>(local.tm_year + 1900);
  out->month = static_cast<uint16_t>(local.tm_mon + 1);
  out->day = static_cast<uint16_t>(local.tm_mday);
  out->hour = static_cast<uint16_t>(local.tm_hour);
  out->minute = static_cast<uint16_t>(local.tm_min);
  out->second = static_cast<uint16_t>(local.tm_sec);
  out->millisecond = static_cast<uint16_t>(t.tv_nsec / 1000000);
}

int64_t qrtCTimer::TickMicroseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000) * 1000;
}

int qrtCTimer::ElapsedOver(int ms) {
  const int64_t now = now_();
  // Cut to whole milliseconds, so with ms = 1000 a gap of 1000.9 ms still gives 0; the reference
  // moves on either way.
  const int64_t d = (now - reference_) / 1000;
  reference_ = now;
  return d > ms ? 1 : 0;
}

}  // namespace ns_util
