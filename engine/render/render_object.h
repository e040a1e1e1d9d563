#pragma once
// A render object draws pictures into one window. CRenderObject is the interface the video
// renderer calls; CRenderObjectBaseImp holds what every back end shares: viewport, background,
// scale modes, mirroring, layers, cursor and the dirty region, and computes where the picture
// goes (placement, rotation, layer anchors).
//
// Threads: a render object takes no lock; its owner serialises every call under its own lock.
// Objects whose NeedsWindowThread answers true are destroyed on the window's owner thread.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/render/frame_convert.h"
#include "engine/render/render_types.h"

namespace Morvia {

// A back end's resource for a layer or the cursor image.
struct BackendResource {
  virtual ~BackendResource() = default;
};

struct LayerEntry {
  RenderLayer layer;
  std::unique_ptr<BackendResource> cache;
};

struct CursorEntry {
  RenderCursor desc;  // the pointers are not kept valid: image holds the converted shape
  RRect position;     // in cursor-space coordinates
  std::shared_ptr<bd_ui::Image> image;  // premultiplied BGRA, null when the shape is unusable
  std::unique_ptr<BackendResource> cache;
};

// 2-D affine transform (x' = x m11 + y m21 + dx, y' = x m12 + y m22 + dy).
struct Affine {
  float m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
};

class CRenderObject {
 public:
  virtual ~CRenderObject() = default;
  // 1 when done (also when nothing could be drawn now), 0 on failure: the owner then moves to
  // another render object.
  virtual int32_t DrawFrame(const RenderFrame& frame, const RRect* changed, int32_t count,
                            const RSize* cursor_space) = 0;
  virtual int32_t Redraw() = 0;
  virtual void Reset() = 0;
  virtual void SetBackgroundColor(uint32_t colorref) = 0;  // byte 0 red, 1 green, 2 blue
  virtual void SetScaleMode(int32_t small_mode, int32_t large_mode) = 0;
  virtual void SetScrollOffset(const int32_t offset[2]) = 0;
  virtual void SetLayoutCallback(LayoutCallback callback, void* context) = 0;
  virtual void SetMirror(bool vertical, bool horizontal) = 0;
  virtual void SetLayer(uint32_t key, const RenderLayer& layer) = 0;
  virtual void RemoveLayer(uint32_t key) = 0;
  virtual void SetCursor(const RenderCursor& cursor, const RRect& position) = 0;
  virtual void RemoveCursor() = 0;
  virtual void EnableBicubicFilter(bool enable) = 0;
  virtual int32_t SetViewport(const RRect& viewport) = 0;
  virtual bool NeedsWindowThread() const = 0;
  virtual RSize GetMaxTextureSize() const = 0;
  virtual bool ComputeLayout(const RSize& source, RSize* viewport, RRect* source_rect,
                             RRect* destination) = 0;
  // Conversion of a frame rectangle into 32-bit pixels with the owner's colour converter.
  virtual bool ConvertToRGB32(const RenderFrame& frame, int32_t x, int32_t y, int32_t width,
                              int32_t height, const ConvertTarget& dst, int32_t* fail) = 0;
};

// Changed areas of the current picture that must be converted again.
class DirtyRegion {
 public:
  void SetBounds(const RRect& bounds);
  void Add(const RRect* rects, int32_t count);
  // The rectangles to convert and their bounding rectangle; false when there are none.
  bool Get(std::vector<RRect>* rects, RRect* bounds) const;
  void Reset();
  bool HasRegion() const { return has_region_; }

 private:
  bool Clip(RRect* r) const;
  RRect bounds_;
  RRect pending_;
  bool has_region_ = false;
  std::vector<RRect> region_;
};

class CRenderObjectBaseImp : public CRenderObject {
 public:
  CRenderObjectBaseImp(bd_ui::Window* window, CCscHelper* csc) : window_(window), csc_(csc) {}
  ~CRenderObjectBaseImp() override;

  void Reset() override { region_.Reset(); }
  void SetBackgroundColor(uint32_t colorref) override { background_ = colorref; }
  void SetScaleMode(int32_t small_mode, int32_t large_mode) override {
    scale_small_ = small_mode;
    scale_large_ = large_mode;
  }
  void SetScrollOffset(const int32_t offset[2]) override {
    scroll_x_ = offset[0];
    scroll_y_ = offset[1];
  }
  void SetLayoutCallback(LayoutCallback callback, void* context) override {
    layout_callback_ = callback;
    layout_context_ = context;
  }
  void SetMirror(bool vertical, bool horizontal) override {
    flip_vertical_ = vertical;
    flip_horizontal_ = horizontal;
  }
  void SetLayer(uint32_t key, const RenderLayer& layer) override;
  void RemoveLayer(uint32_t key) override;
  void SetCursor(const RenderCursor& cursor, const RRect& position) override;
  void RemoveCursor() override;
  void EnableBicubicFilter(bool) override {}
  int32_t SetViewport(const RRect& viewport) override {
    viewport_ = viewport;
    return 1;
  }
  bool NeedsWindowThread() const override { return false; }
  RSize GetMaxTextureSize() const override { return RSize{-1, -1}; }
  bool ComputeLayout(const RSize& source, RSize* viewport, RRect* source_rect,
                     RRect* destination) override;
  bool ConvertToRGB32(const RenderFrame& frame, int32_t x, int32_t y, int32_t width, int32_t height,
                      const ConvertTarget& dst, int32_t* fail) override {
    return ConvertFrameRect(csc_, ConvertTo::kRgb32, frame, x, y, width, height, dst, fail);
  }

  // Placement of a source rectangle in a viewport by the scale modes.
  void ComputePlacement(const RRect& source, const RRect& viewport, RRect* src, RRect* dst) const;
  // For quarter turns the picture's axes are exchanged before placement and the source
  // rectangle exchanged back; the destination stays in rotated space.
  void ComputeRotatedPlacement(const RRect& picture, int32_t rotation, const RRect& viewport,
                               RRect* src, RRect* dst) const;
  RRect MirrorRect(const RRect& r) const;
  // Rotation followed by the mirror, translations in unit values. The second form (for
  // coordinate transforms) builds quarter turns as the other quarter turn with the flags
  // exchanged.
  static Affine BuildRotationTransform(int32_t rotation, bool horizontal, bool vertical,
                                       bool second_form = false);
  static RRect AnchorLayerRect(const RRect& viewport, const RenderLayer& layer);
  // Scales a cursor rectangle from cursor space to a picture size; zero without a positive
  // space (no cursor is drawn then).
  static RRect ScaleRectToSpace(const RSize& space, const RSize& size, const RRect& rect);
  // The map from destination pixels to source pixels of a picture drawn into dst from src with
  // the rotation (quarter turns clockwise) and the mirrors applied after it.
  static Affine DestinationToSource(const RRect& src, const RRect& dst, int32_t rotation,
                                    bool horizontal, bool vertical);
  // Converts a cursor shape into premultiplied BGRA (null for unusable shapes).
  static std::shared_ptr<bd_ui::Image> BuildCursorImage(const RenderCursor& cursor);

  const RRect& viewport() const { return viewport_; }
  uint32_t background() const { return background_; }
  const std::map<uint32_t, LayerEntry>& layers() const { return layers_; }
  DirtyRegion& region() { return region_; }

 protected:
  virtual void ReleaseLayerResource(LayerEntry& entry) { entry.cache.reset(); }
  virtual void ReleaseCursorResource(CursorEntry& entry) { entry.cache.reset(); }
  void ReleaseAllLayers(bool erase);

  bd_ui::Window* window_;
  CCscHelper* csc_;
  DirtyRegion region_;
  std::map<uint32_t, LayerEntry> layers_;
  RRect viewport_;
  uint32_t background_ = 0;
  int32_t scale_small_ = 0;
  int32_t scale_large_ = 0;
  int32_t scroll_x_ = 0;
  int32_t scroll_y_ = 0;
  LayoutCallback layout_callback_ = nullptr;
  void* layout_context_ = nullptr;
  bool flip_vertical_ = false;
  bool flip_horizontal_ = false;
  std::unique_ptr<CursorEntry> cursor_;
};

}  // namespace Morvia
