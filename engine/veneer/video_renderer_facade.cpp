/*
 * Carries out the renderer operations on reference-counted objects, using the object's interface
 * pointer as the handle. Operations 2 to 32 go through Forward, which finds the number's row in
 * one table and lets RunForwarder act on it. A row leads to IVideoRenderer itself, to an interface
 * queried from it, or to an extension that is not answered. Create hands a reference to the host
 * and Release gives it back.
 */
#include "engine/veneer/video_renderer_facade.h"

#include "engine/core/engine_iids.h"
#include "engine/render/video_renderer.h"

namespace Veneer {

using namespace Morvia;

namespace {
// Renderer extensions that no renderer of this engine answers.
constexpr WdNIID kRendererExtensionG = {
    0x30385279, 0xB4B2, 0x45D9, {0xBD, 0xA4, 0x90, 0xE6, 0x54, 0x7F, 0x7E, 0x24}};
constexpr WdNIID kRendererExtensionH = {
    0x3CB47062, 0xA4F4, 0x4ED2, {0x80, 0xAC, 0xB0, 0xB0, 0x85, 0xA7, 0x83, 0xD3}};
// Besides rows 28 to 32, this id gates GetExtensionRenderer and ReleaseWithExtension, so a
// renderer that began to answer it would change those two as well.
constexpr WdNIID kRendererExtensionI = {
    0x6F291C44, 0x9914, 0x4FD7, {0xAF, 0xB0, 0xBF, 0x3A, 0x20, 0x51, 0x7A, 0x8D}};
}  // namespace

// One row for each operation from 2 to 32, hence 31. The leading numbers are the operation, the
// method's position in its interface and the argument count: Direct<2, 4, 2> is operation 2,
// position 4, two values, matching Op2's two Values. Positions run two ahead of the operation in
// the direct rows and restart at 3 for each other interface.
const ForwarderRow kVideoRendererForwarders[31] = {
    Direct<2, 4, 2, &IVideoRenderer::SetLayer>("IVideoRenderer"),
    Direct<3, 5, 1, &IVideoRenderer::RemoveLayer>("IVideoRenderer"),
    Direct<4, 6, 2, &IVideoRenderer::GetLayer>("IVideoRenderer"),
    Direct<5, 7, 0, &IVideoRenderer::Clear>("IVideoRenderer"),
    Direct<6, 8, 0, &IVideoRenderer::LockObject>("IVideoRenderer"),
    Direct<7, 9, 0, &IVideoRenderer::UnlockObject>("IVideoRenderer"),
    Direct<8, 10, 0, &IVideoRenderer::DrawPending>("IVideoRenderer"),
    Direct<9, 11, 1, &IVideoRenderer::SetBackgroundColor>("IVideoRenderer"),
    Direct<10, 12, 1, &IVideoRenderer::GetBackgroundColor>("IVideoRenderer"),
    Direct<11, 13, 1, &IVideoRenderer::SetScaleMode>("IVideoRenderer"),
    Direct<12, 14, 1, &IVideoRenderer::GetScaleMode>("IVideoRenderer"),
    Direct<13, 15, 2, &IVideoRenderer::SetMirror>("IVideoRenderer"),
    Direct<14, 16, 2, &IVideoRenderer::GetMirror>("IVideoRenderer"),
    Queried<15, 3, 1, &IVideoSnapshot::TakeSnapshot>(&IID_IVideoSnapshot, "IVideoSnapshot"),
    Queried<16, 3, 0, &IVideoRendererWin::Recreate>(&IID_IVideoRendererWin, "IVideoRendererWin"),
    Queried<17, 4, 0, &IVideoRendererWin::OnSize>(&IID_IVideoRendererWin, "IVideoRendererWin"),
    Queried<18, 5, 1, &IVideoRendererWin::SetRenderMethod>(&IID_IVideoRendererWin,
                                                           "IVideoRendererWin"),
    Queried<19, 6, 1, &IVideoRendererWin::GetRenderMethod>(&IID_IVideoRendererWin,
                                                           "IVideoRendererWin"),
    Queried<20, 7, 1, &IVideoRendererWin::SetDeliveryMode>(&IID_IVideoRendererWin,
                                                           "IVideoRendererWin"),
    Queried<21, 8, 1, &IVideoRendererWin::GetDeliveryMode>(&IID_IVideoRendererWin,
                                                           "IVideoRendererWin"),
    Unanswered(22, &kRendererExtensionG, "renderer extension G", 3, 0),
    Unanswered(23, &kRendererExtensionG, "renderer extension G", 4, 0),
    Unanswered(24, &kRendererExtensionG, "renderer extension G", 5, 0),
    Unanswered(25, &kRendererExtensionH, "renderer extension H", 3, 0),
    Unanswered(26, &kRendererExtensionH, "renderer extension H", 4, 0),
    Unanswered(27, &kRendererExtensionH, "renderer extension H", 5, 0),
    Unanswered(28, &kRendererExtensionI, "renderer extension I", 3, 2),
    Unanswered(29, &kRendererExtensionI, "renderer extension I", 4, 4),
    Unanswered(30, &kRendererExtensionI, "renderer extension I", 5, 0),
    Unanswered(31, &kRendererExtensionI, "renderer extension I", 6, 5),
    Unanswered(32, &kRendererExtensionI, "renderer extension I", 7, 0),
};

int32_t CVeneer_VideoRenderer::Forward(uint8_t op, Handle handle,
                                       std::initializer_list<Value> args) {
  const ForwarderRow* row = FindRow(kVideoRendererForwarders, op);
  // Operations 0, 1, 33 and 34 have no row, so asking for them here ends in kErrNotImpl.
  if (!row) return kErrNotImpl;
  // Relies on the handle being the pointer Create stored.
  auto* renderer = static_cast<IVideoRenderer*>(handle);
  return RunForwarder(*row, renderer, renderer, args);
}

int32_t CVeneer_VideoRenderer::Create(Value window, Handle* out) {
  // Checked before anything is created, since a renderer without a place to store it could not be
  // released by the host.
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  IWdNUnknown* renderer = nullptr;
  const int32_t r = content->CreateVideoRenderer(FromValue<void*>(window), &renderer);
  // Only negative codes are failures. An object delivered along with a failure is released here,
  // because the host sees a null handle and could not do it.
  if (r < 0) {
    if (renderer) renderer->Release();
    return r;
  }
  *out = renderer;
  // Returns r and not kOk, so a positive success code reaches the host.
  return r;
}

int32_t CVeneer_VideoRenderer::Release(Handle renderer) {
  if (!renderer) return kErrInvalidArg;
  // Drops one reference; the object lives on if others still hold it.
  static_cast<IWdNUnknown*>(renderer)->Release();
  return kOk;
}

int32_t CVeneer_VideoRenderer::GetExtensionRenderer(Handle renderer, Value out) {
  if (!renderer) return kErrInvalidArg;
  IWdNUnknown* extension = nullptr;
  auto* r = static_cast<IWdNUnknown*>(renderer);
  // Both a failing code and a null pointer count as no extension. As this engine's renderers do
  // not answer the id, the call stops here and out stays unwritten.
  if (r->QueryInterface(&kRendererExtensionI, reinterpret_cast<void**>(&extension)) < 0 ||
      !extension) {
    return kErrNotImpl;
  }
  const int32_t result = extension->QueryInterface(&IID_IVideoRenderer, FromValue<void**>(out));
  // The extension was needed only for the query above; the interface written to out holds its own
  // reference.
  extension->Release();
  return result;
}

int32_t CVeneer_VideoRenderer::ReleaseWithExtension(Handle renderer, Value object) {
  if (!renderer || !object) return kErrInvalidArg;
  IWdNUnknown* extension = nullptr;
  auto* r = static_cast<IWdNUnknown*>(renderer);
  if (r->QueryInterface(&kRendererExtensionI, reinterpret_cast<void**>(&extension)) < 0 ||
      !extension) {
    return kErrNotImpl;
  }
  // The query serves only as a test for the extension, so its reference goes back at once. When
  // the test fails, object is not released and its reference remains the caller's.
  extension->Release();
  FromValue<IWdNUnknown*>(object)->Release();
  return kOk;
}

}  // namespace Veneer
