/*
 * Declares the facades that a host uses to make, drive and destroy the second engine's send and
 * receive units. Operations that only pass arguments on are inline and call Forward with their own
 * number, which picks a row of the facade's table; the rest are defined in the source file. The
 * facades keep no state of their own: it lives in the unit behind the handle and in the shared
 * data.
 */
#pragma once
// The second video engine's send and receive channel facades and their forwarder tables.

#include <initializer_list>

#include "engine/veneer/forwarder_table.h"
#include "engine/veneer/shared_data.h"
#include "engine/veneer/video_facades.h"

namespace Veneer {

// The shared data is a virtual base, so a class that derives from both facades holds one copy of
// the session and content.
class CVeneer_VideoSendChannel2 : public VideoSendChannel2, public virtual CVeneer_VideoSharedData2 {
 public:
  int32_t Create(Value p0, Value p1, Value p2, Value p3, Handle* out) override;
  int32_t Destroy(Handle unit) override;
  int32_t Op2(Handle unit, Value a0) override { return Forward(2, unit, {a0}); }
  int32_t Op3(Handle unit, Value a0) override { return Forward(3, unit, {a0}); }
  int32_t Op4(Handle unit) override { return Forward(4, unit, {}); }
  int32_t SetProfile(Handle unit, Value profile, Value option) override;
  int32_t Op6(Handle unit, Value a0) override { return Forward(6, unit, {a0}); }
  int32_t Op7(Handle unit, Value a0) override { return Forward(7, unit, {a0}); }
  int32_t SetEffect(Handle unit, Value id, Value overlay, Value overlay_width, Value overlay_height, Value left, Value top, Value right, Value bottom) override;
  int32_t Op9(Handle unit, Value a0) override { return Forward(9, unit, {a0}); }
  int32_t SendStillPicture(Handle unit, Value picture, Value width, Value height, Value value) override;

  // Runs the forwarder row of operation op (0x80000004 for an op without one).
  int32_t Forward(uint8_t op, Handle handle, std::initializer_list<Value> args);
};

// Without this extern the const table would be private to its source file. The size has to change
// together with the definition.
extern const ForwarderRow kVideoSend2Forwarders[6];

// Unlike the send facade, Create here takes the channel id first, followed by the four channel
// parameters.
class CVeneer_VideoRecvChannel2 : public VideoRecvChannel2, public virtual CVeneer_VideoSharedData2 {
 public:
  int32_t Create(Value channel_id, Value p0, Value p1, Value p2, Value p3, Handle* out) override;
  int32_t Destroy(Handle unit) override;
  int32_t Op2(Handle unit, Value a0) override { return Forward(2, unit, {a0}); }
  int32_t Op3(Handle unit, Value a0, Value a1, Value a2) override { return Forward(3, unit, {a0, a1, a2}); }
  int32_t Op4(Handle unit, Value a0, Value a1) override { return Forward(4, unit, {a0, a1}); }
  int32_t SetDataCallback(Handle unit, Value on) override;
  // These change only the tee's outputs; the channel's own connection stays as it is.
  int32_t AddSend(Handle unit, Handle send) override;
  int32_t RemoveSend(Handle unit, Handle send) override;

  // Runs the forwarder row of operation op (0x80000004 for an op without one).
  int32_t Forward(uint8_t op, Handle handle, std::initializer_list<Value> args);
};

extern const ForwarderRow kVideoRecv2Forwarders[3];

}  // namespace Veneer
