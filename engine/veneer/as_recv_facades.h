/*
 * Declares two facades that run receive channels behind opaque handles. Create builds the whole
 * graph and returns its handle, which the other methods take as their first argument until
 * Destroy. Three groups of calls work on that graph: switches that make or drop nodes and
 * callbacks, attach and detach pairs that link other units to it, and OpN methods that forward
 * numbered operations to the channel.
 */
#pragma once
// The AS and AS-video receive channel facades: the receive graph, its callbacks and attachments.

#include <initializer_list>

#include "engine/veneer/as_facades.h"
#include "engine/veneer/shared_data.h"

namespace Veneer {

// Inherits the shared data virtually, so facades combined in one object see the same session and
// content.
class CVeneer_ASRecvChannel : public ASRecvChannel, public virtual CVeneer_ASSharedData {
 public:
  int32_t Create(Value channel_id, Value parameter0, Value parameter1, Handle* out) override;
  int32_t Destroy(Handle unit) override;
  int32_t SetDataCallback(Handle unit, Value on) override;
  // The value 1 creates the render node and other values drop it, whereas the two methods below
  // just move an existing node off and onto the tee.
  int32_t SetLiteRender(Handle unit, Value on) override;
  int32_t DetachLiteRender(Handle unit) override;
  int32_t AttachLiteRender(Handle unit) override;
  int32_t SetBitstreamObserver(Handle unit, Value on) override;
  // Takes the handle of a second send pipeline, not of a send channel. DetachTranscoder needs the
  // same one, since the pipeline remembers the converter.
  int32_t AttachTranscoder(Handle unit, Handle send2) override;
  // A null unit or a null view returns kErrInvalidArg; the send variants treat their handles
  // alike.
  int32_t AttachView(Handle unit, Handle view) override;
  int32_t AttachSend(Handle unit, Handle send) override;
  int32_t DetachTranscoder(Handle unit, Handle send2) override;
  int32_t DetachView(Handle unit, Handle view) override;
  int32_t DetachSend(Handle unit, Handle send) override;
  // The literal op number and the list length must match a row of the AS receive table, here 2
  // with one value.
  int32_t Op2(Handle unit, Value a0) override { return Forward(2, unit, {a0}); }
  int32_t Op8(Handle unit, Value a0, Value a1, Value a2) override {
    return Forward(8, unit, {a0, a1, a2});
  }
  int32_t Op9(Handle unit, Value a0, Value a1, Value a2, Value a3) override {
    return Forward(9, unit, {a0, a1, a2, a3});
  }
  int32_t Op10(Handle unit, Value a0, Value a1) override { return Forward(10, unit, {a0, a1}); }
  int32_t Op11(Handle unit, Value a0, Value a1) override { return Forward(11, unit, {a0, a1}); }
  int32_t Op12(Handle unit, Value a0, Value a1) override { return Forward(12, unit, {a0, a1}); }
  int32_t Op13(Handle unit, Value a0, Value a1, Value a2) override {
    return Forward(13, unit, {a0, a1, a2});
  }
  int32_t Op14(Handle unit, Value a0, Value a1) override { return Forward(14, unit, {a0, a1}); }
  int32_t Op15(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4, Value a5) override {
    return Forward(15, unit, {a0, a1, a2, a3, a4, a5});
  }
  int32_t Op16(Handle unit, Value a0) override { return Forward(16, unit, {a0}); }
  int32_t Op17(Handle unit) override { return Forward(17, unit, {}); }

 private:
  // Looks the op up first, then checks the unit, so an unknown op is reported ahead of a null
  // handle.
  int32_t Forward(uint8_t op, Handle unit, std::initializer_list<Value> args);
};

// Offers the AS facade's calls with one creation parameter instead of two, and adds
// NotImplemented20, Op18 and Op19.
class CVeneer_ASVideoRecvChannel : public ASVideoRecvChannel, public virtual CVeneer_ASSharedData {
 public:
  int32_t Create(Value channel_id, Value parameter, Handle* out) override;
  int32_t Destroy(Handle unit) override;
  int32_t SetDataCallback(Handle unit, Value on) override;
  int32_t SetLiteRender(Handle unit, Value on) override;
  int32_t DetachLiteRender(Handle unit) override;
  int32_t AttachLiteRender(Handle unit) override;
  int32_t SetBitstreamObserver(Handle unit, Value on) override;
  // Reports an error for every input; a null unit is told apart by kErrInvalidArg.
  int32_t NotImplemented20(Handle unit, Value value) override;
  int32_t AttachTranscoder(Handle unit, Handle send2) override;
  int32_t AttachView(Handle unit, Handle view) override;
  int32_t AttachSend(Handle unit, Handle send) override;
  int32_t DetachTranscoder(Handle unit, Handle send2) override;
  int32_t DetachView(Handle unit, Handle view) override;
  int32_t DetachSend(Handle unit, Handle send) override;
  int32_t Op2(Handle unit, Value a0) override { return Forward(2, unit, {a0}); }
  int32_t Op8(Handle unit, Value a0, Value a1, Value a2) override {
    return Forward(8, unit, {a0, a1, a2});
  }
  int32_t Op9(Handle unit, Value a0, Value a1, Value a2, Value a3) override {
    return Forward(9, unit, {a0, a1, a2, a3});
  }
  int32_t Op10(Handle unit, Value a0, Value a1) override { return Forward(10, unit, {a0, a1}); }
  int32_t Op11(Handle unit, Value a0, Value a1) override { return Forward(11, unit, {a0, a1}); }
  int32_t Op12(Handle unit, Value a0, Value a1) override { return Forward(12, unit, {a0, a1}); }
  int32_t Op13(Handle unit, Value a0, Value a1, Value a2) override {
    return Forward(13, unit, {a0, a1, a2});
  }
  int32_t Op14(Handle unit, Value a0, Value a1) override { return Forward(14, unit, {a0, a1}); }
  int32_t Op15(Handle unit, Value a0, Value a1, Value a2, Value a3, Value a4, Value a5) override {
    return Forward(15, unit, {a0, a1, a2, a3, a4, a5});
  }
  int32_t Op16(Handle unit, Value a0) override { return Forward(16, unit, {a0}); }
  // Reaches a different channel method than Op17 of the AS facade, though the number and the empty
  // list are the same.
  int32_t Op17(Handle unit) override { return Forward(17, unit, {}); }
  int32_t Op18(Handle unit, Value a0) override { return Forward(18, unit, {a0}); }
  int32_t Op19(Handle unit, Value a0, Value a1) override { return Forward(19, unit, {a0, a1}); }

 private:
  // Uses the video table, the one that has rows for 18 and 19.
  int32_t Forward(uint8_t op, Handle unit, std::initializer_list<Value> args);
};

}  // namespace Veneer
