#pragma once
// Values that cross the facade: every argument of a facade or observer operation is one
// pointer-sized value (an integer, a pointer, or a 32-bit float's bits), and every handle is an
// opaque unit pointer. A 64-bit quantity is one value, not two words.

#include <bit>
#include <cstdint>

namespace Veneer {

using Value = uintptr_t;
using Handle = void*;

inline Value FloatValue(float f) { return std::bit_cast<uint32_t>(f); }
inline float ValueFloat(Value v) { return std::bit_cast<float>(uint32_t(v)); }
template <class T>
inline Value PtrValue(T* p) {
  return reinterpret_cast<Value>(p);
}

// Results (the engine's codes).
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kErrFail = int32_t(0x80000001);
inline constexpr int32_t kErrOutOfMemory = int32_t(0x80000002);
inline constexpr int32_t kErrInvalidArg = int32_t(0x80000003);
inline constexpr int32_t kErrNotImpl = int32_t(0x80000004);

}  // namespace Veneer
