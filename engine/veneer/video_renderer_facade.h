/*
 * Gives callers a renderer interface in which a handle stands for one renderer and the numbered
 * operations share a single route. Create writes the handle out, and the other methods take it as
 * their first argument. Each numbered operation packs its remaining arguments into a list and
 * passes them, with its own number, to Forward, which runs the forwarder row for that number. An
 * operation added here therefore has to carry the same number in its name and in its Forward call.
 */
#pragma once
// The video engine's renderer facade: the handle is the renderer itself.

#include <initializer_list>

#include "engine/veneer/forwarder_table.h"
#include "engine/veneer/shared_data.h"
#include "engine/veneer/video_facades.h"

namespace Veneer {

// The shared data is a virtual base, so a class that joins several such facades holds one copy of
// it, not one per facade.
class CVeneer_VideoRenderer : public VideoRenderer, public virtual CVeneer_VideoSharedData {
 public:
  int32_t Create(Value window, Handle* out) override;
  int32_t Release(Handle renderer) override;
  // The braces build a temporary array that lives until Forward returns: Forward may read args
  // during the call but must not keep the list. A wrong number here would still compile and would
  // run another operation's row.
  int32_t Op2(Handle renderer, Value a0, Value a1) override { return Forward(2, renderer, {a0, a1}); }
  int32_t Op3(Handle renderer, Value a0) override { return Forward(3, renderer, {a0}); }
  int32_t Op4(Handle renderer, Value a0, Value a1) override { return Forward(4, renderer, {a0, a1}); }
  // With no further arguments the list is empty, and the row has only the handle to work on.
  int32_t Op5(Handle renderer) override { return Forward(5, renderer, {}); }
  int32_t Op6(Handle renderer) override { return Forward(6, renderer, {}); }
  int32_t Op7(Handle renderer) override { return Forward(7, renderer, {}); }
  int32_t Op8(Handle renderer) override { return Forward(8, renderer, {}); }
  int32_t Op9(Handle renderer, Value a0) override { return Forward(9, renderer, {a0}); }
  int32_t Op10(Handle renderer, Value a0) override { return Forward(10, renderer, {a0}); }
  int32_t Op11(Handle renderer, Value a0) override { return Forward(11, renderer, {a0}); }
  int32_t Op12(Handle renderer, Value a0) override { return Forward(12, renderer, {a0}); }
  int32_t Op13(Handle renderer, Value a0, Value a1) override { return Forward(13, renderer, {a0, a1}); }
  int32_t Op14(Handle renderer, Value a0, Value a1) override { return Forward(14, renderer, {a0, a1}); }
  int32_t Op15(Handle renderer, Value a0) override { return Forward(15, renderer, {a0}); }
  int32_t Op16(Handle renderer) override { return Forward(16, renderer, {}); }
  int32_t Op17(Handle renderer) override { return Forward(17, renderer, {}); }
  int32_t Op18(Handle renderer, Value a0) override { return Forward(18, renderer, {a0}); }
  int32_t Op19(Handle renderer, Value a0) override { return Forward(19, renderer, {a0}); }
  int32_t Op20(Handle renderer, Value a0) override { return Forward(20, renderer, {a0}); }
  int32_t Op21(Handle renderer, Value a0) override { return Forward(21, renderer, {a0}); }
  int32_t Op22(Handle renderer) override { return Forward(22, renderer, {}); }
  int32_t Op23(Handle renderer) override { return Forward(23, renderer, {}); }
  int32_t Op24(Handle renderer) override { return Forward(24, renderer, {}); }
  int32_t Op25(Handle renderer) override { return Forward(25, renderer, {}); }
  int32_t Op26(Handle renderer) override { return Forward(26, renderer, {}); }
  int32_t Op27(Handle renderer) override { return Forward(27, renderer, {}); }
  int32_t Op28(Handle renderer, Value a0, Value a1) override { return Forward(28, renderer, {a0, a1}); }
  int32_t Op29(Handle renderer, Value a0, Value a1, Value a2, Value a3) override { return Forward(29, renderer, {a0, a1, a2, a3}); }
  int32_t Op30(Handle renderer) override { return Forward(30, renderer, {}); }
  int32_t Op31(Handle renderer, Value a0, Value a1, Value a2, Value a3, Value a4) override { return Forward(31, renderer, {a0, a1, a2, a3, a4}); }
  int32_t Op32(Handle renderer) override { return Forward(32, renderer, {}); }
  int32_t GetExtensionRenderer(Handle renderer, Value out) override;
  int32_t ReleaseWithExtension(Handle renderer, Value object) override;

  // Runs the forwarder row of operation op (0x80000004 for an op without one).
  int32_t Forward(uint8_t op, Handle handle, std::initializer_list<Value> args);
};

// Op2 to Op32 make 32 - 2 + 1 = 31 operations, which is the size of this table; Create, Release
// and the two extension methods are not counted. The bound here and the one in the definition have
// to change together.
extern const ForwarderRow kVideoRendererForwarders[31];

}  // namespace Veneer
