#pragma once
// The one form of a facade's forwarder table: each row names the facade operation, the target
// (the unit's main engine object, or an interface queried from it), the target's operation and
// the number of values after the handle. The facades dispatch through these rows and the tests
// read the same rows.
//
// Where this engine's operation takes a parameter more than the host gives, the row says so:
// the unit's own sink interface of that kind is passed last (the engine calls it back), or a
// missing plain parameter is 0. Values the operation has no parameter for are dropped.

#include <cstdint>
#include <initializer_list>

#include "engine/core/wdn_unknown.h"
#include "engine/veneer/value_calls.h"

namespace Veneer {

// The unit's sink that a row passes as the operation's last parameter.
enum class UnitSink : uint8_t { kNone, kAnnoter, kControlPlayer, kMirror, kEncryption };

struct ForwarderRow {
  uint8_t op;                 // facade operation
  const Morvia::WdNIID* iid;  // null: the main object itself; else the interface queried
  const char* target;         // the target interface's name
  uint8_t target_op;          // its operation
  uint8_t argc;               // values after the handle
  UnitSink sink;
  int32_t (*call)(void* target, const Value* values, size_t n);
  void (*release)(void* target);  // releases a queried interface
};

template <class C>
void ReleaseAs(void* p) {
  static_cast<C*>(p)->Release();
}

// A row whose target operation takes exactly the facade's values (and the sink, if any).
template <uint8_t Op, uint8_t TargetOp, uint8_t Argc, auto M, UnitSink Sink = UnitSink::kNone>
constexpr ForwarderRow Direct(const char* target) {
  static_assert(MemberCall<M>::kArgs == Argc + (Sink != UnitSink::kNone ? 1 : 0),
                "forwarder argument count");
  return {Op, nullptr, target, TargetOp, Argc, Sink, &MemberCall<M>::Call, nullptr};
}

template <uint8_t Op, uint8_t TargetOp, uint8_t Argc, auto M, UnitSink Sink = UnitSink::kNone>
constexpr ForwarderRow Queried(const Morvia::WdNIID* iid, const char* target) {
  static_assert(MemberCall<M>::kArgs == Argc + (Sink != UnitSink::kNone ? 1 : 0),
                "forwarder argument count");
  using C = typename MemberCall<M>::Class;
  return {Op, iid, target, TargetOp, Argc, Sink, &MemberCall<M>::Call, &ReleaseAs<C>};
}

// A queried row whose operation takes a different number of parameters than the host gives.
template <uint8_t Op, uint8_t TargetOp, uint8_t Argc, auto M>
constexpr ForwarderRow QueriedLoose(const Morvia::WdNIID* iid, const char* target) {
  using C = typename MemberCall<M>::Class;
  return {Op, iid, target, TargetOp, Argc, UnitSink::kNone, &MemberCall<M>::Call, &ReleaseAs<C>};
}

template <uint8_t Op, uint8_t TargetOp, uint8_t Argc, auto M>
constexpr ForwarderRow DirectLoose(const char* target) {
  return {Op, nullptr, target, TargetOp, Argc, UnitSink::kNone, &MemberCall<M>::Call, nullptr};
}

// A queried row for an interface no engine object of this system answers.
constexpr ForwarderRow Unanswered(uint8_t op, const Morvia::WdNIID* iid, const char* target,
                                  uint8_t target_op, uint8_t argc) {
  return {op, iid, target, target_op, argc, UnitSink::kNone, nullptr, nullptr};
}

template <size_t N>
constexpr const ForwarderRow* FindRow(const ForwarderRow (&table)[N], uint8_t op) {
  for (const ForwarderRow& r : table) {
    if (r.op == op) return &r;
  }
  return nullptr;
}

// Runs a row. main is the unit's main object (null: 0x80000003); a failed query gives
// 0x80000004. sink is the unit's interface for rows that pass one.
int32_t RunForwarder(const ForwarderRow& row, Morvia::IWdNUnknown* main, void* main_typed,
                     std::initializer_list<Value> args, Value sink = 0);

}  // namespace Veneer
