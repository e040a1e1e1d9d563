#pragma once
// The one form of a facade's forwarder table: each row names the facade operation, the target
// (the unit's main engine object, or an interface queried from it), the target's operation and
// the number of values after the handle. The facades dispatch through these rows and the tests
// read the same rows.

#include <cstdint>
#include <initializer_list>

#include "engine/core/wdn_unknown.h"
#include "engine/veneer/value_calls.h"

namespace Veneer {

struct ForwarderRow {
  uint8_t op;                 // facade operation
  const Morvia::WdNIID* iid;  // null: the main object itself; else the interface queried
  const char* target;         // the target interface's name
  uint8_t target_op;          // its operation
  uint8_t argc;               // values after the handle
  int32_t (*call)(void* target, const Value* args);
  void (*release)(void* target);  // releases a queried interface
};

template <class C>
void ReleaseAs(void* p) {
  static_cast<C*>(p)->Release();
}

// A row whose target operation takes exactly the facade's values.
template <uint8_t Op, uint8_t TargetOp, uint8_t Argc, auto M>
constexpr ForwarderRow Direct(const char* target) {
  static_assert(MemberCall<M>::kArgs == Argc, "forwarder argument count");
  return {Op, nullptr, target, TargetOp, Argc, &MemberCall<M>::Call, nullptr};
}

template <uint8_t Op, uint8_t TargetOp, uint8_t Argc, auto M>
constexpr ForwarderRow Queried(const Morvia::WdNIID* iid, const char* target) {
  static_assert(MemberCall<M>::kArgs == Argc, "forwarder argument count");
  using C = typename MemberCall<M>::Class;
  return {Op, iid, target, TargetOp, Argc, &MemberCall<M>::Call, &ReleaseAs<C>};
}

// A queried row for an interface no engine object answers: the query fails, so the row is never
// called.
constexpr ForwarderRow Unanswered(uint8_t op, const Morvia::WdNIID* iid, const char* target,
                                  uint8_t target_op, uint8_t argc) {
  return {op, iid, target, target_op, argc, nullptr, nullptr};
}

template <size_t N>
constexpr const ForwarderRow* FindRow(const ForwarderRow (&table)[N], uint8_t op) {
  for (const ForwarderRow& r : table) {
    if (r.op == op) return &r;
  }
  return nullptr;
}

// Runs a row. main is the unit's main object (null: 0x80000003); a failed query gives
// 0x80000004.
int32_t RunForwarder(const ForwarderRow& row, Morvia::IWdNUnknown* main, void* main_typed,
                     std::initializer_list<Value> args);

}  // namespace Veneer
