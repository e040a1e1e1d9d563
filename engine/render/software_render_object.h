#pragma once
// The render object that needs no graphics device: each picture is converted to 32-bit pixels
// (only its dirty rectangles), then picture, background and layers are composed with cairo into
// the window's back buffer (nearest sampling, one matrix for placement, rotation and mirroring;
// OVER for layers and the cursor) and shown with XShmPutImage (XPutImage without MIT-SHM).
// A picture shown at its own size, unturned, inside the window and with nothing drawn over it is
// converted straight into the back buffer instead, skipping the composition.
// Its drawing operations always answer 1, which ends the owners' fall-back loops.

#include <cairo.h>

#include <memory>
#include <vector>

#include "engine/render/render_object.h"

namespace Morvia {

class CRenderObjectSoftware final : public CRenderObjectBaseImp {
 public:
  CRenderObjectSoftware(bd_ui::Window* window, CCscHelper* csc);
  ~CRenderObjectSoftware() override;

  int32_t DrawFrame(const RenderFrame& frame, const RRect* changed, int32_t count,
                    const RSize* cursor_space) override;
  int32_t Redraw() override;
  void Reset() override;

  // Rectangles converted by the last DrawFrame (tests).
  int32_t converted_rects() const { return converted_rects_; }

 protected:
  void ReleaseLayerResource(LayerEntry& entry) override;

 private:
  bool EnsureBackBuffer();
  // Converts rectangles of the crop into 32-bit pixels whose crop origin is at (x, y).
  bool ConvertRects(const RenderFrame& f, const std::vector<RRect>& rects, uint8_t* bits,
                    int32_t pitch, int32_t rows, int32_t x, int32_t y);
  bool CanDrawDirect(const RenderFrame& f, const RRect& dst, const RSize* cursor_space) const;
  int32_t DrawDirect(const RenderFrame& f, const RRect& dst);
  bool EnsureFrameSurface(const RSize& aligned, bool* full);
  void FillBackground(cairo_t* cr);
  void DrawLayers(cairo_t* cr);
  void Present();
  void DropFrameSurface();

  std::unique_ptr<bd_ui::BackBuffer> back_;
  cairo_surface_t* back_surface_ = nullptr;
  cairo_surface_t* frame_surface_ = nullptr;  // aligned crop, 32-bit
  RSize frame_size_;
  RSize frame_crop_;
  int32_t offset_x_ = 0;
  int32_t offset_y_ = 0;
  int32_t converted_rects_ = 0;
  // The back buffer holds the last directly drawn picture at direct_dst_ (viewport
  // coordinates) over direct_background_.
  bool direct_valid_ = false;
  RRect direct_dst_;
  uint32_t direct_background_ = 0;
};

}  // namespace Morvia
