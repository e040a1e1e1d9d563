#pragma once
// Calls an engine operation with host values: each value becomes the operation's parameter type
// (pointers and integers as they are, a float from its bits).

#include <cstddef>
#include <type_traits>
#include <utility>

#include "engine/veneer/veneer_types.h"

namespace Veneer {

template <class T>
T FromValue(Value v) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return ValueFloat(v);
  } else {
    return static_cast<T>(v);
  }
}

template <class T>
Value ToValue(T t) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<Value>(t);
  } else if constexpr (std::is_same_v<T, float>) {
    return FloatValue(t);
  } else {
    return static_cast<Value>(t);
  }
}

// MemberCall<&C::Op>: the operation's class and parameter count, and a call that takes the
// object as void* and the parameters as values; parameters beyond the values given get 0.
template <auto M>
struct MemberCall;

template <class C, class R, class... P, R (C::*M)(P...)>
struct MemberCall<M> {
  using Class = C;
  static constexpr size_t kArgs = sizeof...(P);
  static int32_t Call(void* object, const Value* a, size_t n) {
    return Invoke(static_cast<C*>(object), a, n, std::index_sequence_for<P...>{});
  }

 private:
  template <size_t... I>
  static int32_t Invoke(C* c, [[maybe_unused]] const Value* a, [[maybe_unused]] size_t n,
                        std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
      (c->*M)(FromValue<P>(I < n ? a[I] : 0)...);
      return 0;
    } else {
      return int32_t((c->*M)(FromValue<P>(I < n ? a[I] : 0)...));
    }
  }
};

}  // namespace Veneer
