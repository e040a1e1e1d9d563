// Fixed-point primitives of the SILK arithmetic. Sums and shifts wrap modulo 2^32 the way the
// codec's 32-bit arithmetic does, so corrupt streams never reach undefined behaviour.
#pragma once

#include <cstdint>

namespace silk {

inline int32_t add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t lshift32(int32_t a, int s) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) << s);
}

// (a x low 16 bits of b) >> 16, exact.
inline int32_t smulwb(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * static_cast<int16_t>(b)) >> 16);
}
inline int32_t smlawb(int32_t acc, int32_t a, int32_t b) { return add32(acc, smulwb(a, b)); }
// (a x b) >> 16 on the full 32-bit operands.
inline int32_t smulww(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint64_t>((static_cast<int64_t>(a) * b) >> 16));
}
inline int32_t smlaww(int32_t acc, int32_t a, int32_t b) { return add32(acc, smulww(a, b)); }
inline int32_t smulbb(int32_t a, int32_t b) {
  return static_cast<int16_t>(a) * static_cast<int32_t>(static_cast<int16_t>(b));
}
inline int32_t smmul(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 32);
}

inline int32_t rshift_round(int32_t a, int s) {
  return s == 1 ? (a >> 1) + (a & 1) : ((a >> (s - 1)) + 1) >> 1;
}
inline int64_t rshift_round64(int64_t a, int s) { return ((a >> (s - 1)) + 1) >> 1; }

inline int16_t sat16(int32_t a) {
  return static_cast<int16_t>(a > 32767 ? 32767 : (a < -32768 ? -32768 : a));
}
inline int32_t add_sat32(int32_t a, int32_t b) {
  const int64_t s = static_cast<int64_t>(a) + b;
  return static_cast<int32_t>(s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : s));
}
inline int32_t lshift_sat32(int32_t a, int s) {
  const int64_t v = static_cast<int64_t>(a) * (int64_t{1} << s);
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
}
inline int32_t abs32(int32_t a) {
  return a < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(a)) : a;
}

// The codec's linear congruential generator.
inline int32_t rand_next(int32_t seed) { return add32(mul32(seed, 196314165), 907633515); }

}  // namespace silk
