/*
 * Gives the host the send channels as classes of numbered operations. An Op method does no work of
 * its own: it packs its values into a list and calls the private Forward with its number, which is
 * looked up in the class's table in as_send_facades.cpp. Create comes first, since it yields the
 * handle that the other calls take, and Destroy ends the use of that handle. Each class has its
 * own numbering, so the same number can mean another call with another count of values.
 */
#pragma once
// The AS and AS-video send channel facades.

#include <initializer_list>

#include "engine/veneer/as_facades.h"
#include "engine/veneer/shared_data.h"

namespace Veneer {

// The shared data is a virtual base, so a class that joins several facades holds one copy of it,
// with one session and one observer for all of them. Channels created here come from that session,
// and their callbacks go to that observer. Create fails with kErrFail while no session is set.
class CVeneer_ASSendChannel : public ASSendChannel, public virtual CVeneer_ASSharedData {
 public:
  // channel_id is cut to 32 bits and comes back to the host as the first value of the channel's
  // callbacks.
  int32_t Create(Value channel_id, Value parameter, Handle* out) override;
  int32_t Destroy(Handle unit) override;
  // on is a switch and not a pointer: the observer that the channel gets is the unit itself, which
  // passes the data on to the host's observer.
  int32_t SetBitstreamObserver(Handle unit, Value on) override;
  int32_t Op2(Handle unit) override { return Forward(2, unit, {}); }
  int32_t Op3(Handle unit) override { return Forward(3, unit, {}); }
  // Unlike its neighbours, row 4 does not call the send channel interface but goes through
  // IDumpInfo.
  int32_t Op4(Handle unit, Value a0) override { return Forward(4, unit, {a0}); }
  int32_t Op5(Handle unit, Value a0) override { return Forward(5, unit, {a0}); }
  // The numbering jumps from 5 to 7, as it does in the table. The number given to Forward selects
  // the call, so it must change only together with its row.
  int32_t Op7(Handle unit, Value a0, Value a1) override { return Forward(7, unit, {a0, a1}); }
  int32_t Op8(Handle unit, Value a0, Value a1) override { return Forward(8, unit, {a0, a1}); }
  int32_t Op9(Handle unit, Value a0, Value a1) override { return Forward(9, unit, {a0, a1}); }
  int32_t Op10(Handle unit, Value a0, Value a1) override { return Forward(10, unit, {a0, a1}); }
  int32_t Op11(Handle unit) override { return Forward(11, unit, {}); }
  int32_t Op12(Handle unit, Value a0, Value a1) override { return Forward(12, unit, {a0, a1}); }
  int32_t Op13(Handle unit, Value a0, Value a1) override { return Forward(13, unit, {a0, a1}); }
  int32_t Op14(Handle unit, Value a0, Value a1) override { return Forward(14, unit, {a0, a1}); }
  // Five values, to match the 5 in row 15. The array behind the list lives only until the end of
  // this return expression, so Forward has to be done with it when it returns.
  int32_t Op15(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override {
    return Forward(15, unit, {a0, a1, a2, a3, a4});
  }
  int32_t Op16(Handle unit, Value a0, Value a1) override { return Forward(16, unit, {a0, a1}); }
  int32_t Op17(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4, Value a5, Value a6,
               Value a7) override {
    return Forward(17, unit, {a0, a1, a2, a3, a4, a5, a6, a7});
  }
  int32_t Op18(Handle unit, Value a0) override { return Forward(18, unit, {a0}); }
  int32_t Op19(Handle unit, Value a0) override { return Forward(19, unit, {a0}); }
  int32_t Op20(Handle unit, Value a0) override { return Forward(20, unit, {a0}); }
  int32_t Op21(Handle unit, Value a0) override { return Forward(21, unit, {a0}); }

 private:
  // op and the length of args have to agree with a row of kASSendForwarders: Op17 sends 17 with
  // eight values, and its row says 8. A number without a row gives kErrNotImpl.
  int32_t Forward(uint8_t op, Handle unit, std::initializer_list<Value> args);
};

// From Op10 on this class drifts apart from the AS one: Op10 takes no values here and two there,
// Op11 four here and none there, and the numbers run on to 34. Code that drives both kinds by
// number has to choose the number for each class.
class CVeneer_ASVideoSendChannel : public ASVideoSendChannel, public virtual CVeneer_ASSharedData {
 public:
  int32_t Create(Value channel_id, Value parameter, Handle* out) override;
  int32_t Destroy(Handle unit) override;
  int32_t SetBitstreamObserver(Handle unit, Value on) override;
  int32_t Op2(Handle unit) override { return Forward(2, unit, {}); }
  int32_t Op3(Handle unit) override { return Forward(3, unit, {}); }
  int32_t Op4(Handle unit, Value a0) override { return Forward(4, unit, {a0}); }
  int32_t Op5(Handle unit, Value a0) override { return Forward(5, unit, {a0}); }
  int32_t Op7(Handle unit, Value a0, Value a1) override { return Forward(7, unit, {a0, a1}); }
  int32_t Op8(Handle unit, Value a0, Value a1) override { return Forward(8, unit, {a0, a1}); }
  int32_t Op9(Handle unit, Value a0, Value a1) override { return Forward(9, unit, {a0, a1}); }
  int32_t Op10(Handle unit) override { return Forward(10, unit, {}); }
  int32_t Op11(Handle unit, Value a0, Value a1, Value a2, Value a3) override {
    return Forward(11, unit, {a0, a1, a2, a3});
  }
  int32_t Op12(Handle unit, Value a0, Value a1) override { return Forward(12, unit, {a0, a1}); }
  int32_t Op13(Handle unit, Value a0, Value a1) override { return Forward(13, unit, {a0, a1}); }
  int32_t Op14(Handle unit, Value a0, Value a1) override { return Forward(14, unit, {a0, a1}); }
  int32_t Op15(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override {
    return Forward(15, unit, {a0, a1, a2, a3, a4});
  }
  int32_t Op16(Handle unit, Value a0, Value a1) override { return Forward(16, unit, {a0, a1}); }
  int32_t Op17(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4, Value a5, Value a6,
               Value a7) override {
    return Forward(17, unit, {a0, a1, a2, a3, a4, a5, a6, a7});
  }
  int32_t Op18(Handle unit, Value a0) override { return Forward(18, unit, {a0}); }
  int32_t Op19(Handle unit, Value a0) override { return Forward(19, unit, {a0}); }
  int32_t Op20(Handle unit, Value a0) override { return Forward(20, unit, {a0}); }
  // Takes two values, while Op21 of the AS class takes one.
  int32_t Op21(Handle unit, Value a0, Value a1) override { return Forward(21, unit, {a0, a1}); }
  int32_t Op22(Handle unit, Value a0) override { return Forward(22, unit, {a0}); }
  int32_t Op23(Handle unit, Value a0) override { return Forward(23, unit, {a0}); }
  int32_t Op24(Handle unit, Value a0, Value a1) override { return Forward(24, unit, {a0, a1}); }
  int32_t Op25(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override {
    return Forward(25, unit, {a0, a1, a2, a3, a4});
  }
  int32_t Op26(Handle unit, Value a0, Value a1, Value a2) override {
    return Forward(26, unit, {a0, a1, a2});
  }
  int32_t Op27(Handle unit, Value a0) override { return Forward(27, unit, {a0}); }
  int32_t Op28(Handle unit, Value a0, Value a1) override { return Forward(28, unit, {a0, a1}); }
  int32_t Op29(Handle unit, Value a0) override { return Forward(29, unit, {a0}); }
  int32_t Op30(Handle unit, Value a0) override { return Forward(30, unit, {a0}); }
  int32_t Op31(Handle unit, Value a0) override { return Forward(31, unit, {a0}); }
  int32_t Op32(Handle unit, Value a0) override { return Forward(32, unit, {a0}); }
  int32_t Op33(Handle unit, Value a0) override { return Forward(33, unit, {a0}); }
  int32_t Op34(Handle unit, Value a0) override { return Forward(34, unit, {a0}); }

 private:
  // Separate from the AS class's Forward because it searches kASVideoSendForwarders and takes the
  // handle for an AS-video unit.
  int32_t Forward(uint8_t op, Handle unit, std::initializer_list<Value> args);
};

}  // namespace Veneer
