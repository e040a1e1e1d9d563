/*
 * Turns channel calls on opaque unit handles into table-driven forwards. An OpN method packs its
 * arguments, in declaration order, into a list and passes its own number to its class's Forward,
 * which runs the matching row of that facade's table. Methods with descriptive names are only
 * declared here and have no row. A unit's life runs from Create, which hands out the handle that
 * the other calls take, to Destroy. The three facades share one CVeneer_VideoSharedData through
 * virtual inheritance when a single class combines them.
 */
#pragma once
// The video engine's send, receive and parse channel facades and their forwarder tables.

#include <initializer_list>

#include "engine/veneer/forwarder_table.h"
#include "engine/veneer/shared_data.h"
#include "engine/veneer/video_facades.h"

namespace Veneer {

// Operation numbers belong to one facade: Op4 takes one argument here, three on the receive facade
// and two on the parse facade. Forward is a separate non-virtual member in each class, so an
// inline body always reaches its own table, even in a class derived from all three.
class CVeneer_VideoSendChannel : public VideoSendChannel, public virtual CVeneer_VideoSharedData {
 public:
  int32_t Create(Value channel_id, Value parameter, Handle* out) override;
  // The engine refuses to go while a unit lives: VideoLoopTest gets kErrFail from
  // DestroyVideoEngine until the unit has been destroyed.
  int32_t Destroy(Handle unit) override;
  // The braced list's storage lasts only until this call expression ends, so Forward has to
  // consume the arguments before returning and must not keep the list.
  int32_t Op2(Handle unit) override { return Forward(2, unit, {}); }
  int32_t Op3(Handle unit) override { return Forward(3, unit, {}); }
  int32_t Op4(Handle unit, Value a0) override { return Forward(4, unit, {a0}); }
  int32_t SetEncryption(Handle unit, Value mode) override;
  int32_t SetBitstreamObserver(Handle unit, Value on) override;
  int32_t Op7(Handle unit, Value a0, Value a1) override { return Forward(7, unit, {a0, a1}); }
  int32_t Op8(Handle unit, Value a0, Value a1) override { return Forward(8, unit, {a0, a1}); }
  // VideoLoopTest passes a 64-bit NTP time as two halves, the low 32 bits in a0 and the high 32
  // bits in a1.
  int32_t Op9(Handle unit, Value a0, Value a1) override { return Forward(9, unit, {a0, a1}); }
  int32_t Op10(Handle unit) override { return Forward(10, unit, {}); }
  int32_t Op11(Handle unit, Value a0, Value a1) override { return Forward(11, unit, {a0, a1}); }
  int32_t Op12(Handle unit, Value a0, Value a1) override { return Forward(12, unit, {a0, a1}); }
  int32_t Op13(Handle unit, Value a0) override { return Forward(13, unit, {a0}); }
  int32_t Op14(Handle unit, Value a0, Value a1) override { return Forward(14, unit, {a0, a1}); }
  int32_t Op15(Handle unit, Value a0) override { return Forward(15, unit, {a0}); }
  int32_t Op16(Handle unit, Value a0, Value a1) override { return Forward(16, unit, {a0, a1}); }
  int32_t Op17(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override { return Forward(17, unit, {a0, a1, a2, a3, a4}); }
  int32_t Op18(Handle unit, Value a0, Value a1) override { return Forward(18, unit, {a0, a1}); }
  // Pointers travel as Value too: VideoLoopTest passes a level's address, the count 1 and an
  // options address.
  int32_t Op19(Handle unit, Value a0, Value a1, Value a2) override { return Forward(19, unit, {a0, a1, a2}); }
  int32_t Op20(Handle unit, Value a0) override { return Forward(20, unit, {a0}); }
  int32_t Op21(Handle unit, Value a0, Value a1) override { return Forward(21, unit, {a0, a1}); }
  int32_t Op22(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override { return Forward(22, unit, {a0, a1, a2, a3, a4}); }
  int32_t Op23(Handle unit, Value a0, Value a1) override { return Forward(23, unit, {a0, a1}); }
  // Arguments are matched by position alone. VideoLoopTest reads a picture count through a pointer
  // in a5 and passes 0 for the other seven.
  int32_t Op24(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4, Value a5, Value a6, Value a7) override { return Forward(24, unit, {a0, a1, a2, a3, a4, a5, a6, a7}); }
  int32_t Op25(Handle unit, Value a0) override { return Forward(25, unit, {a0}); }
  int32_t Op26(Handle unit, Value a0) override { return Forward(26, unit, {a0}); }
  int32_t Op27(Handle unit, Value a0) override { return Forward(27, unit, {a0}); }
  int32_t Op28(Handle unit, Value a0) override { return Forward(28, unit, {a0}); }
  int32_t Op29(Handle unit, Value a0) override { return Forward(29, unit, {a0}); }
  int32_t Op30(Handle unit, Value a0) override { return Forward(30, unit, {a0}); }

  // Runs the forwarder row of operation op (0x80000004 for an op without one).
  int32_t Forward(uint8_t op, Handle handle, std::initializer_list<Value> args);
};

// One row for each forwarded operation: 2 to 4 and 7 to 30, so 3 + 24 = 27. Numbers 5 and 6 are
// skipped, so an operation number is not a row index. Adding a forwarded operation means changing
// this bound together with the definition.
extern const ForwarderRow kVideoSendForwarders[27];

class CVeneer_VideoRecvChannel : public VideoRecvChannel, public virtual CVeneer_VideoSharedData {
 public:
  int32_t Create(Value channel_id, Value parameter, Handle* out) override;
  int32_t Destroy(Handle unit) override;
  int32_t Op2(Handle unit, Value a0) override { return Forward(2, unit, {a0}); }
  int32_t SetBitstreamObserver(Handle unit, Value on) override;
  // The host glue in VideoLoopTest delivers RTP here as data pointer, length and 0.
  int32_t Op4(Handle unit, Value a0, Value a1, Value a2) override { return Forward(4, unit, {a0, a1, a2}); }
  int32_t Op5(Handle unit, Value a0, Value a1) override { return Forward(5, unit, {a0, a1}); }
  int32_t Op6(Handle unit, Value a0, Value a1) override { return Forward(6, unit, {a0, a1}); }
  int32_t Op7(Handle unit, Value a0, Value a1) override { return Forward(7, unit, {a0, a1}); }
  int32_t Op8(Handle unit, Value a0, Value a1, Value a2) override { return Forward(8, unit, {a0, a1, a2}); }
  int32_t Op9(Handle unit, Value a0, Value a1) override { return Forward(9, unit, {a0, a1}); }
  int32_t Op10(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4, Value a5) override { return Forward(10, unit, {a0, a1, a2, a3, a4, a5}); }
  int32_t Op11(Handle unit, Value a0) override { return Forward(11, unit, {a0}); }
  int32_t Op12(Handle unit, Value a0) override { return Forward(12, unit, {a0}); }
  int32_t Op13(Handle unit, Value a0) override { return Forward(13, unit, {a0}); }
  int32_t Op14(Handle unit) override { return Forward(14, unit, {}); }
  int32_t Op15(Handle unit, Value a0, Value a1) override { return Forward(15, unit, {a0, a1}); }
  int32_t AddMixerPort(Handle unit, Handle mixer, Value port_id) override;
  int32_t AddSend2(Handle unit, Handle send2) override;
  // The input is a pointer carried in a Value; VideoLoopTest keeps the object alive until the unit
  // is destroyed.
  int32_t AddInput(Handle unit, Value input) override;
  int32_t AddSend(Handle unit, Handle send) override;
  // Takes the same mixer and port pair as AddMixerPort.
  int32_t RemoveMixerPort(Handle unit, Handle mixer, Value port_id) override;
  int32_t RemoveSend2(Handle unit, Handle send2) override;
  int32_t RemoveInput(Handle unit, Value input) override;
  int32_t RemoveSend(Handle unit, Handle send) override;
  int32_t SetHold(Handle unit, Value hold) override;
  int32_t SetDataCallback(Handle unit, Value on) override;

  // Runs the forwarder row of operation op (0x80000004 for an op without one).
  int32_t Forward(uint8_t op, Handle handle, std::initializer_list<Value> args);
};

// Operations 2 and 4 to 15, so 1 + 12 = 13 rows; 3 is skipped.
extern const ForwarderRow kVideoRecvForwarders[13];

class CVeneer_VideoParseChannel : public VideoParseChannel, public virtual CVeneer_VideoSharedData {
 public:
  int32_t Create(Value channel_id, Handle* out) override;
  // May be called from inside the unit's own bitstream relay, after which nothing more is relayed.
  // The host must stop using the handle at once; VideoLoopTest clears it under the lock that also
  // guards packet delivery.
  int32_t Destroy(Handle unit) override;
  int32_t Op2(Handle unit, Value a0) override { return Forward(2, unit, {a0}); }
  int32_t SetBitstreamObserver(Handle unit, Value on) override;
  int32_t Op4(Handle unit, Value a0, Value a1) override { return Forward(4, unit, {a0, a1}); }
  int32_t Op5(Handle unit, Value a0, Value a1) override { return Forward(5, unit, {a0, a1}); }
  int32_t Op6(Handle unit, Value a0, Value a1) override { return Forward(6, unit, {a0, a1}); }
  int32_t Op7(Handle unit, Value a0, Value a1) override { return Forward(7, unit, {a0, a1}); }
  int32_t Op8(Handle unit, Value a0, Value a1, Value a2) override { return Forward(8, unit, {a0, a1, a2}); }
  int32_t Op9(Handle unit, Value a0, Value a1) override { return Forward(9, unit, {a0, a1}); }
  int32_t Op10(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override { return Forward(10, unit, {a0, a1, a2, a3, a4}); }
  int32_t Op11(Handle unit, Value a0) override { return Forward(11, unit, {a0}); }
  int32_t Op12(Handle unit) override { return Forward(12, unit, {}); }

  // Runs the forwarder row of operation op (0x80000004 for an op without one).
  int32_t Forward(uint8_t op, Handle handle, std::initializer_list<Value> args);
};

// Operations 2 and 4 to 12, so 1 + 9 = 10 rows; 3 is skipped.
extern const ForwarderRow kVideoParseForwarders[10];

}  // namespace Veneer
