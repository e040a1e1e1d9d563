#pragma once
// The one form of the relay map: each row says which observer operation a unit's callback
// reaches, from which source interface and operation, with how many values. Units relay through
// the rows (a row's counts are checked against the call at compile time) and the tests walk the
// same rows.

#include <cstddef>
#include <cstdint>

#include "engine/veneer/value_calls.h"

namespace Veneer {

enum class UnitKind : uint8_t {
  kEngine,  // the engine's own transport and notifications: no prefix
  kASCapture,
  kASView,
  kASSend,
  kASVideoSend,
  kASRecv,
  kASVideoRecv,
  kASParse,
  kASVideoParse,
  kVideoCapture,
  kVideoSend,
  kVideoRecv,
  kVideoParse,
  kVideoRecv2,
};

enum class Source : uint8_t {
  kTransport,           // Morvia::IRtpTransport of the engine
  kDeviceNotification,  // the capture facade's device-change observer
  kViewObserver,
  kControlSink,
  kAnnoSink,
  kChannelObserver,   // the channel's own observer interface
  kEncryptionFilter,  // operations 0, 1 (senders), 2, 3 (receivers)
  kBitstreamObserver,
  kCapturerObserver,
  kControlPlayerSink,
  kMirrorServerSink,
  kDataCallback,  // share or video data callback of a grabber
  kLiteRender,
  kDeviceSink,
  kCaptureFrame,  // the capture unit's converted frames
};

struct RelayRow {
  uint8_t op;  // observer operation
  UnitKind unit;
  Source source;
  uint8_t source_op;
  uint8_t source_argc;
  uint8_t argc;             // values after the prefix
  uint8_t observer_params;  // parameters of the observer operation (prefix included)
  int32_t (*call)(void* observer, const Value* values, size_t n);  // prefix (if any), argc
};

template <auto M>
constexpr RelayRow Row(uint8_t op, UnitKind unit, Source source, uint8_t source_op,
                       uint8_t source_argc, uint8_t argc) {
  return {op,
          unit,
          source,
          source_op,
          source_argc,
          argc,
          uint8_t(MemberCall<M>::kArgs),
          &MemberCall<M>::Call};
}

template <size_t N>
constexpr size_t FindRelay(const RelayRow (&table)[N], uint8_t op, UnitKind unit, Source source,
                           uint8_t source_op) {
  for (size_t i = 0; i < N; ++i) {
    const RelayRow& r = table[i];
    if (r.op == op && r.unit == unit && r.source == source && r.source_op == source_op) return i;
  }
  return N;
}

// Relays one callback: the row is found at compile time and its counts checked against the
// values given; without an observer the result is 0.
template <const auto& Table, uint8_t Op, UnitKind U, Source S, uint8_t SourceOp, class Observer,
          class... A>
int32_t Relay(Observer* observer, Value prefix, A... args) {
  constexpr size_t i = FindRelay(Table, Op, U, S, SourceOp);
  static_assert(i < std::size(Table), "no such relay");
  static_assert(Table[i].argc == sizeof...(A), "relay argument count");
  if (!observer) return 0;
  const Value values[] = {prefix, ToValue(args)...};
  return Table[i].call(observer, values, std::size(values));
}

template <const auto& Table, uint8_t Op, Source S, uint8_t SourceOp, class Observer, class... A>
int32_t RelayPlain(Observer* observer, A... args) {
  constexpr size_t i = FindRelay(Table, Op, UnitKind::kEngine, S, SourceOp);
  static_assert(i < std::size(Table), "no such relay");
  static_assert(Table[i].argc == sizeof...(A), "relay argument count");
  if (!observer) return 0;
  const Value values[] = {ToValue(args)...};
  return Table[i].call(observer, values, std::size(values));
}

}  // namespace Veneer
