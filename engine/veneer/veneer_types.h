#pragma once
// Values that cross the facade: every argument of a facade or observer operation is one
// pointer-sized value (an integer, a pointer, or a 32-bit float's bits), and every handle is an
// opaque unit pointer. A 64-bit quantity is one value, not two words.

#include <bit>
#include <cstdint>

#include "engine/core/wdn_unknown.h"

namespace Veneer {

using Value = uintptr_t;
using Handle = void*;

inline Value FloatValue(float f) { return std::bit_cast<uint32_t>(f); }
inline float ValueFloat(Value v) { return std::bit_cast<float>(uint32_t(v)); }
template <class T>
inline Value PtrValue(T* p) {
  return reinterpret_cast<Value>(p);
}

// Results: the engine's codes.
inline constexpr int32_t kOk = Morvia::kOk;
inline constexpr int32_t kErrFail = Morvia::kErrFail;
inline constexpr int32_t kErrOutOfMemory = Morvia::kErrOutOfMemory;
inline constexpr int32_t kErrInvalidArg = Morvia::kErrInvalidArg;
inline constexpr int32_t kErrNotImpl = Morvia::kErrNotImpl;

}  // namespace Veneer
