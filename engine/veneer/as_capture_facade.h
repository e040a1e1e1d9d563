/*
 * Declares the capture facade, in which the numbered operations are thin wrappers: each packs its
 * arguments into a list and passes its own number to the private Forward, which finds the matching
 * table row and runs it on the unit's capturer. Creating, destroying and connecting units have
 * methods of their own, because they change the unit's chain and not just the capturer. A handle
 * from Create is what all the other calls take as `unit`.
 */
#pragma once
// The AS capture facade: screen capture units, their data callback and their connections.

#include <initializer_list>

#include "engine/veneer/as_facades.h"
#include "engine/veneer/shared_data.h"

namespace Veneer {

// The shared data is a virtual base, so an object that combines several facades deriving from it
// this way has a single copy of it.
class CVeneer_ASCapture : public ASCapture, public virtual CVeneer_ASSharedData {
 public:
  // `parameter` is handed on as an untyped pointer to the content object that makes the capturer.
  // Without a content object the call fails with kErrFail.
  int32_t Create(Value parameter, Handle* out) override;
  int32_t Destroy(Handle unit) override;
  // Can be called before or after connecting: an existing link is carried over when the grabber
  // goes in or out.
  int32_t SetDataCallback(Handle unit, Value on) override;
  // The three connect calls share one output, the unit's tail, and return kErrInvalidArg for a
  // null handle on either side.
  int32_t ConnectSend(Handle unit, Handle send) override;
  int32_t ConnectView(Handle unit, Handle view) override;
  int32_t ConnectVideoSend(Handle unit, Handle send) override;
  // `value` must be nonzero or the call returns kErrInvalidArg and the link stays.
  int32_t Disconnect(Handle unit, Value value) override;
  int32_t DisconnectView(Handle unit, Value value) override;
  int32_t DisconnectVideoSend(Handle unit, Value value) override;
  // The number in the name, the number passed to Forward and the table row must agree, and so must
  // the argument count: Op2 passes one value, and row 2 has a count of 1. Ops 2 to 14 go to
  // IASCapturer directly.
  int32_t Op2(Handle unit, Value a0) override { return Forward(2, unit, {a0}); }
  int32_t Op3(Handle unit, Value a0, Value a1, Value a2) override {
    return Forward(3, unit, {a0, a1, a2});
  }
  // Empty braces make an empty list, for rows with a count of 0.
  int32_t Op4(Handle unit) override { return Forward(4, unit, {}); }
  int32_t Op5(Handle unit) override { return Forward(5, unit, {}); }
  int32_t Op6(Handle unit, Value a0) override { return Forward(6, unit, {a0}); }
  int32_t Op7(Handle unit) override { return Forward(7, unit, {}); }
  int32_t Op8(Handle unit) override { return Forward(8, unit, {}); }
  int32_t Op9(Handle unit, Value a0) override { return Forward(9, unit, {a0}); }
  int32_t Op10(Handle unit, Value a0) override { return Forward(10, unit, {a0}); }
  int32_t Op11(Handle unit, Value a0) override { return Forward(11, unit, {a0}); }
  int32_t Op12(Handle unit, Value a0) override { return Forward(12, unit, {a0}); }
  int32_t Op13(Handle unit, Value a0) override { return Forward(13, unit, {a0}); }
  int32_t Op14(Handle unit, Value a0, Value a1, Value a2) override {
    return Forward(14, unit, {a0, a1, a2});
  }
  // Ops 15 to 19 go to IASCapturer_ExternalSource, which is asked for by its interface id. Op15
  // passes four values, the other four pass five.
  int32_t Op15(Handle unit, Value a0, Value a1, Value a2, Value a3) override {
    return Forward(15, unit, {a0, a1, a2, a3});
  }
  int32_t Op16(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override {
    return Forward(16, unit, {a0, a1, a2, a3, a4});
  }
  int32_t Op17(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override {
    return Forward(17, unit, {a0, a1, a2, a3, a4});
  }
  int32_t Op18(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override {
    return Forward(18, unit, {a0, a1, a2, a3, a4});
  }
  int32_t Op19(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override {
    return Forward(19, unit, {a0, a1, a2, a3, a4});
  }
  // Ops 20 to 24 go to IASControlPlayer. Op20 takes nothing from the caller, but its row names a
  // sink, so Forward adds the unit as control player observer.
  int32_t Op20(Handle unit) override { return Forward(20, unit, {}); }
  int32_t Op21(Handle unit) override { return Forward(21, unit, {}); }
  int32_t Op22(Handle unit) override { return Forward(22, unit, {}); }
  int32_t Op23(Handle unit) override { return Forward(23, unit, {}); }
  int32_t Op24(Handle unit, Value a0, Value a1) override { return Forward(24, unit, {a0, a1}); }
  // Ops 25 to 45 get their rows from VENEER_ANNOTER_ROWS, so a changed argument list here needs
  // the same change in that macro.
  int32_t Op25(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override {
    return Forward(25, unit, {a0, a1, a2, a3, a4});
  }
  int32_t Op26(Handle unit) override { return Forward(26, unit, {}); }
  int32_t Op27(Handle unit, Value a0, Value a1) override { return Forward(27, unit, {a0, a1}); }
  int32_t Op28(Handle unit, Value a0) override { return Forward(28, unit, {a0}); }
  int32_t Op29(Handle unit, Value a0) override { return Forward(29, unit, {a0}); }
  int32_t Op30(Handle unit, Value a0, Value a1) override { return Forward(30, unit, {a0, a1}); }
  int32_t Op31(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override {
    return Forward(31, unit, {a0, a1, a2, a3, a4});
  }
  int32_t Op32(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override {
    return Forward(32, unit, {a0, a1, a2, a3, a4});
  }
  int32_t Op33(Handle unit, Value a0, Value a1) override { return Forward(33, unit, {a0, a1}); }
  int32_t Op34(Handle unit) override { return Forward(34, unit, {}); }
  int32_t Op35(Handle unit) override { return Forward(35, unit, {}); }
  int32_t Op36(Handle unit) override { return Forward(36, unit, {}); }
  int32_t Op37(Handle unit, Value a0) override { return Forward(37, unit, {a0}); }
  int32_t Op38(Handle unit, Value a0) override { return Forward(38, unit, {a0}); }
  int32_t Op39(Handle unit, Value a0, Value a1, Value a2, Value a3) override {
    return Forward(39, unit, {a0, a1, a2, a3});
  }
  int32_t Op40(Handle unit, Value a0, Value a1, Value a2, Value a3) override {
    return Forward(40, unit, {a0, a1, a2, a3});
  }
  int32_t Op41(Handle unit, Value a0, Value a1, Value a2, Value a3) override {
    return Forward(41, unit, {a0, a1, a2, a3});
  }
  int32_t Op42(Handle unit, Value a0, Value a1, Value a2) override {
    return Forward(42, unit, {a0, a1, a2});
  }
  int32_t Op43(Handle unit, Value a0, Value a1, Value a2) override {
    return Forward(43, unit, {a0, a1, a2});
  }
  int32_t Op44(Handle unit, Value a0) override { return Forward(44, unit, {a0}); }
  int32_t Op45(Handle unit, Value a0) override { return Forward(45, unit, {a0}); }
  // Ops 46 to 48 are annoter calls with rows written out in the table. Op46 also hands over the
  // unit, as annoter observer.
  int32_t Op46(Handle unit, Value a0, Value a1, Value a2, Value a3) override {
    return Forward(46, unit, {a0, a1, a2, a3});
  }
  int32_t Op47(Handle unit) override { return Forward(47, unit, {}); }
  int32_t Op48(Handle unit, Value a0, Value a1) override { return Forward(48, unit, {a0, a1}); }
  // Ops 49 to 63 go to IASCapturer_MirrorServer. Op49 starts it with the unit as mirror observer;
  // the others in this range name no sink.
  int32_t Op49(Handle unit) override { return Forward(49, unit, {}); }
  int32_t Op50(Handle unit) override { return Forward(50, unit, {}); }
  int32_t Op51(Handle unit, Value a0) override { return Forward(51, unit, {a0}); }
  int32_t Op52(Handle unit) override { return Forward(52, unit, {}); }
  int32_t Op53(Handle unit, Value a0) override { return Forward(53, unit, {a0}); }
  int32_t Op54(Handle unit, Value a0) override { return Forward(54, unit, {a0}); }
  int32_t Op55(Handle unit, Value a0) override { return Forward(55, unit, {a0}); }
  int32_t Op56(Handle unit, Value a0, Value a1) override { return Forward(56, unit, {a0, a1}); }
  int32_t Op57(Handle unit, Value a0) override { return Forward(57, unit, {a0}); }
  int32_t Op58(Handle unit, Value a0) override { return Forward(58, unit, {a0}); }
  int32_t Op59(Handle unit, Value a0) override { return Forward(59, unit, {a0}); }
  int32_t Op60(Handle unit, Value a0, Value a1) override { return Forward(60, unit, {a0, a1}); }
  int32_t Op61(Handle unit, Value a0) override { return Forward(61, unit, {a0}); }
  int32_t Op62(Handle unit, Value a0) override { return Forward(62, unit, {a0}); }
  int32_t Op63(Handle unit, Value a0, Value a1) override { return Forward(63, unit, {a0, a1}); }
  // Ops 64 and 65 each ask for a different interface, IASCapturerWin and IASCapturer_Misc.
  int32_t Op64(Handle unit, Value a0) override { return Forward(64, unit, {a0}); }
  int32_t Op65(Handle unit, Value a0) override { return Forward(65, unit, {a0}); }
  // The rows for ops 66 and 67 carry an interface id and a count but no method to call.
  int32_t Op66(Handle unit, Value a0) override { return Forward(66, unit, {a0}); }
  int32_t Op67(Handle unit, Value a0) override { return Forward(67, unit, {a0}); }

 private:
  // The values in `args` live only until the calling OpN's return statement ends, so they have to
  // be used during the call and the list must not be stored. A new op needs both a wrapper above
  // and a table row; without the row the answer is kErrNotImpl.
  int32_t Forward(uint8_t op, Handle unit, std::initializer_list<Value> args);
};

}  // namespace Veneer
