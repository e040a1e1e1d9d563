#pragma once
// Clocks of the codec: a microsecond clock, the local time for file names and an interval timer.

#include <cstdint>

namespace ns_util {

int64_t qrtGetTimeMicroseconds();

struct qrtLocalTime {
  uint16_t year, month, day, hour, minute, second, millisecond;
};
void qrtGetLocalTime(qrtLocalTime* out);

class qrtCTimer {
 public:
  using NowFn = int64_t (*)();  // microseconds, millisecond resolution
  explicit qrtCTimer(NowFn now = &TickMicroseconds) : now_(now), reference_(now()) {}
  virtual ~qrtCTimer() = default;
  // 1 when more than ms milliseconds passed since the last call (or construction); restarts.
  int ElapsedOver(int ms);
  static int64_t TickMicroseconds();

 private:
  NowFn now_;
  int64_t reference_;
};

}  // namespace ns_util
