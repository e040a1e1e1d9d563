/*
 * Declares two facades that present parse channels as opaque handles plus numbered operations.
 * Create hands out a handle, the other methods take it back as their first argument, and Destroy
 * ends it. The OpN methods hold no logic: they pack their values into a list and pass it with
 * their own number to the private Forward, which finds the matching table row.
 */
#pragma once
// The AS and AS-video parse channel facades.

#include <initializer_list>

#include "engine/veneer/as_facades.h"
#include "engine/veneer/shared_data.h"

namespace Veneer {

// The shared data is a virtual base, so an object that combines several facades holds one copy of
// the session and content pointers they all use.
class CVeneer_ASParseChannel : public ASParseChannel, public virtual CVeneer_ASSharedData {
 public:
  int32_t Create(Value channel_id, Handle* out) override;
  int32_t Destroy(Handle unit) override;
  // Turns on for the value 1 alone; repeating the current state returns kOk and changes nothing.
  int32_t SetDataCallback(Handle unit, Value on) override;
  // Turns on for any nonzero value.
  int32_t SetBitstreamObserver(Handle unit, Value on) override;
  // The number here must equal the first template argument of a row in the .cpp table, and the
  // list length its third: 2 and one value for this op.
  int32_t Op2(Handle unit, Value a0) override { return Forward(2, unit, {a0}); }
  int32_t Op5(Handle unit, Value a0, Value a1) override { return Forward(5, unit, {a0, a1}); }
  int32_t Op6(Handle unit, Value a0, Value a1, Value a2) override {
    return Forward(6, unit, {a0, a1, a2});
  }
  int32_t Op7(Handle unit, Value a0, Value a1) override { return Forward(7, unit, {a0, a1}); }
  int32_t Op8(Handle unit, Value a0, Value a1) override { return Forward(8, unit, {a0, a1}); }
  int32_t Op9(Handle unit, Value a0, Value a1) override { return Forward(9, unit, {a0, a1}); }
  int32_t Op10(Handle unit, Value a0, Value a1, Value a2) override {
    return Forward(10, unit, {a0, a1, a2});
  }
  int32_t Op11(Handle unit, Value a0, Value a1) override { return Forward(11, unit, {a0, a1}); }
  int32_t Op12(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override {
    return Forward(12, unit, {a0, a1, a2, a3, a4});
  }
  int32_t Op13(Handle unit) override { return Forward(13, unit, {}); }

 private:
  // Returns kErrNotImpl for an op without a row and kErrInvalidArg for a null unit, in that order.
  int32_t Forward(uint8_t op, Handle unit, std::initializer_list<Value> args);
};

// Has the AS facade's operations plus Op14, and runs them through its own table.
class CVeneer_ASVideoParseChannel : public ASVideoParseChannel,
                                    public virtual CVeneer_ASSharedData {
 public:
  int32_t Create(Value channel_id, Handle* out) override;
  int32_t Destroy(Handle unit) override;
  int32_t SetDataCallback(Handle unit, Value on) override;
  int32_t SetBitstreamObserver(Handle unit, Value on) override;
  int32_t Op2(Handle unit, Value a0) override { return Forward(2, unit, {a0}); }
  int32_t Op5(Handle unit, Value a0, Value a1) override { return Forward(5, unit, {a0, a1}); }
  int32_t Op6(Handle unit, Value a0, Value a1, Value a2) override {
    return Forward(6, unit, {a0, a1, a2});
  }
  int32_t Op7(Handle unit, Value a0, Value a1) override { return Forward(7, unit, {a0, a1}); }
  int32_t Op8(Handle unit, Value a0, Value a1) override { return Forward(8, unit, {a0, a1}); }
  int32_t Op9(Handle unit, Value a0, Value a1) override { return Forward(9, unit, {a0, a1}); }
  int32_t Op10(Handle unit, Value a0, Value a1, Value a2) override {
    return Forward(10, unit, {a0, a1, a2});
  }
  int32_t Op11(Handle unit, Value a0, Value a1) override { return Forward(11, unit, {a0, a1}); }
  int32_t Op12(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4) override {
    return Forward(12, unit, {a0, a1, a2, a3, a4});
  }
  int32_t Op13(Handle unit) override { return Forward(13, unit, {}); }
  int32_t Op14(Handle unit, Value a0) override { return Forward(14, unit, {a0}); }

 private:
  // Kept separate from the AS version because the unit type and the table both differ.
  int32_t Forward(uint8_t op, Handle unit, std::initializer_list<Value> args);
};

}  // namespace Veneer
