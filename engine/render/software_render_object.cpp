/*
 * Draws pictures without a graphics device by converting them to 32-bit pixels for the window's
 * back buffer. DrawFrame adds the changed rectangles to a pending region and takes one of two
 * paths: DrawDirect converts straight into the back buffer, while the composed path converts into
 * a frame surface and lets cairo combine it with background, cursor and layers. Each path
 * invalidates what the other kept, so a switch between them starts with a full conversion. A draw
 * clears the pending region only after its conversion succeeded.
 */
#include "engine/render/software_render_object.h"

#include <algorithm>
#include <vector>

namespace Morvia {
namespace {

// A layer's image as a cairo surface over its own pixels.
struct LayerSurface final : BackendResource {
  explicit LayerSurface(std::shared_ptr<const bd_ui::Image> img) : image(std::move(img)) {
    surface = cairo_image_surface_create_for_data(const_cast<uint8_t*>(image->data()),
                                                  CAIRO_FORMAT_ARGB32, image->width(),
                                                  image->height(), image->stride());
  }
  // Runs before the image member is released, so the surface never outlives the pixels it points
  // to.
  ~LayerSurface() override { cairo_surface_destroy(surface); }
  std::shared_ptr<const bd_ui::Image> image;
  cairo_surface_t* surface;
};

cairo_matrix_t ToCairo(const Affine& a) {
  cairo_matrix_t m;
  // cairo takes the factors in the order xx, yx, xy, yy, so m12 is what x contributes to y.
  cairo_matrix_init(&m, a.m11, a.m12, a.m21, a.m22, a.dx, a.dy);
  return m;
}

// Draws src of a surface into dst (either may be negative: mirrored) with nearest sampling.
void DrawSurface(cairo_t* cr, cairo_surface_t* s, RRect src, RRect dst, int32_t rotation,
                 bool horizontal, bool vertical, cairo_operator_t op, double alpha) {
  // With a negative size the origin is the last pixel covered, hence the + 1: x 9 with width -10
  // becomes x 0 with width 10. Each such change toggles the mirror flag, so a negative source and
  // a negative destination cancel out.
  if (src.width < 0) {
    src.x = src.x + src.width + 1;
    src.width = -src.width;
    horizontal = !horizontal;
  }
  if (src.height < 0) {
    src.y = src.y + src.height + 1;
    src.height = -src.height;
    vertical = !vertical;
  }
  if (dst.width < 0) {
    dst.x = dst.x + dst.width + 1;
    dst.width = -dst.width;
    horizontal = !horizontal;
  }
  if (dst.height < 0) {
    dst.y = dst.y + dst.height + 1;
    dst.height = -dst.height;
    vertical = !vertical;
  }
  if (src.width == 0 || src.height == 0 || dst.width == 0 || dst.height == 0) return;
  cairo_pattern_t* p = cairo_pattern_create_for_surface(s);
  // A cairo pattern matrix maps from the drawing to the pattern, so the mapping runs from
  // destination to source.
  cairo_matrix_t m =
      ToCairo(CRenderObjectBaseImp::DestinationToSource(src, dst, rotation, horizontal, vertical));
  cairo_pattern_set_matrix(p, &m);
  cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
  // Samples that rounding puts just outside the surface take the nearest edge pixel instead of
  // transparent black. A padded pattern has no end, so the clip below is what limits the drawing
  // to dst.
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  cairo_save(cr);
  cairo_set_operator(cr, op);
  cairo_rectangle(cr, dst.x, dst.y, dst.width, dst.height);
  cairo_clip(cr);
  cairo_set_source(cr, p);
  if (alpha >= 1.0) {
    cairo_paint(cr);
  } else {
    cairo_paint_with_alpha(cr, alpha);
  }
  cairo_restore(cr);
  cairo_pattern_destroy(p);
}

}  // namespace

CRenderObjectSoftware::CRenderObjectSoftware(bd_ui::Window* window, CCscHelper* csc)
    : CRenderObjectBaseImp(window, csc) {}

CRenderObjectSoftware::~CRenderObjectSoftware() {
  // The layers are released here and not left to the base destructor, because by then virtual
  // calls would no longer reach this class's ReleaseLayerResource.
  RemoveCursor();
  ReleaseAllLayers(true);
  DropFrameSurface();
  if (back_surface_) cairo_surface_destroy(back_surface_);
  back_.reset();
}

// Destroys the cairo surface and drops its share of the image; DrawLayers builds a new one when
// the layer is next drawn.
void CRenderObjectSoftware::ReleaseLayerResource(LayerEntry& entry) { entry.cache.reset(); }

void CRenderObjectSoftware::DropFrameSurface() {
  if (frame_surface_) cairo_surface_destroy(frame_surface_);
  frame_surface_ = nullptr;
  frame_size_ = RSize{};
}

// Forgets the kept picture on both paths, so the next DrawFrame converts the whole crop. The
// drawing code calls the base version directly when it wants to keep that picture.
void CRenderObjectSoftware::Reset() {
  DropFrameSurface();
  direct_valid_ = false;
  CRenderObjectBaseImp::Reset();
}

bool CRenderObjectSoftware::EnsureBackBuffer() {
  if (!window_ || viewport_.width <= 0 || viewport_.height <= 0) return false;
  if (back_ && back_->width() == viewport_.width && back_->height() == viewport_.height) {
    return true;
  }
  // The cairo surface points into the old buffer's pixels, so it goes before the buffer is
  // replaced. The new buffer holds no picture, which direct_valid_ must reflect.
  if (back_surface_) cairo_surface_destroy(back_surface_);
  back_surface_ = nullptr;
  direct_valid_ = false;
  back_ = window_->CreateBackBuffer(viewport_.width, viewport_.height);
  if (!back_) return false;
  // Only a buffer with the row length cairo computes for this width is accepted; otherwise drawing
  // fails here and the next call tries again.
  if (back_->stride() != cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, back_->width())) {
    back_.reset();
    return false;
  }
  back_surface_ = cairo_image_surface_create_for_data(
      back_->data(), CAIRO_FORMAT_RGB24, back_->width(), back_->height(), back_->stride());
  return cairo_surface_status(back_surface_) == CAIRO_STATUS_SUCCESS;
}

// Keeps the surface while the aligned size is the same. A new one has no picture yet, so it sets
// *full to ask for the whole crop; *full is left alone otherwise.
bool CRenderObjectSoftware::EnsureFrameSurface(const RSize& aligned, bool* full) {
  if (frame_surface_ && frame_size_ == aligned) return true;
  DropFrameSurface();
  frame_surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, aligned.width, aligned.height);
  if (cairo_surface_status(frame_surface_) != CAIRO_STATUS_SUCCESS) {
    DropFrameSurface();
    return false;
  }
  frame_size_ = aligned;
  *full = true;
  return true;
}

void CRenderObjectSoftware::FillBackground(cairo_t* cr) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // background_ has red in its low byte: 0x302010 means red 0x10, green 0x20, blue 0x30.
  // DrawDirect swaps the same value into 0xFF102030 for its pixels.
  cairo_set_source_rgb(cr, (background_ & 0xFF) / 255.0, ((background_ >> 8) & 0xFF) / 255.0,
                       ((background_ >> 16) & 0xFF) / 255.0);
  cairo_paint(cr);
  cairo_restore(cr);
}

void CRenderObjectSoftware::DrawLayers(cairo_t* cr) {
  for (auto& [key, entry] : layers_) {
    const RenderLayer& l = entry.layer;
    if ((l.anchors & kLayerHidden) || !l.image || l.image->empty()) continue;
    // The surface is made at the first visible draw and reused until the entry's cache is
    // released.
    if (!entry.cache) entry.cache = std::make_unique<LayerSurface>(l.image);
    auto* s = static_cast<LayerSurface*>(entry.cache.get());
    RRect dst = AnchorLayerRect(viewport_, l);
    // Layers are placed in window coordinates, but the back buffer starts at the viewport's
    // corner.
    dst.x -= viewport_.x;
    dst.y -= viewport_.y;
    DrawSurface(cr, s->surface, RRect{0, 0, l.image->width(), l.image->height()}, dst, 0, false,
                false, CAIRO_OPERATOR_OVER, (l.opacity & 0xFF) / 255.0);
  }
}

void CRenderObjectSoftware::Present() {
  // Finishes cairo's pending drawing, since the back buffer is shown without going through cairo.
  cairo_surface_flush(back_surface_);
  back_->Present(viewport_.x, viewport_.y);
}

bool CRenderObjectSoftware::ConvertRects(const RenderFrame& f, const std::vector<RRect>& rects,
                                         uint8_t* bits, int32_t pitch, int32_t rows, int32_t base_x,
                                         int32_t base_y) {
  const uint64_t extent = uint64_t(pitch) * uint64_t(rows);
  for (const RRect& r : rects) {
    RSize size{r.width, r.height};
    // Rectangles are relative to the crop: the source adds the crop's place in the picture, the
    // destination the crop's place in the target. Alignment then moves both, so the limits below
    // use the aligned source position.
    int32_t sx = f.crop_x + r.x, sy = f.crop_y + r.y, dx = base_x + r.x, dy = base_y + r.y;
    AlignConvertRect(&size, &dx, &dy, &sx, &sy, f.format, kRenderRgb32);
    // Rounding up may pass the picture's last row or column (odd 4:2:2 heights): stop there.
    size.width = std::min(size.width, f.width - sx);
    size.height = std::min(size.height, f.height - sy);
    if (!bits || dx < 0 || dy < 0) return false;
    ConvertTarget t;
    t.plane[0] = bits + int64_t(dy) * pitch + 4 * int64_t(dx);
    t.pitch[0] = pitch;
    // Bytes left from the first target pixel to the end of the buffer. With pitch 1280, 180 rows
    // and a start at (2, 1), that is 230400 - 1288 = 229112.
    t.size[0] = extent - (uint64_t(dy) * pitch + 4 * uint64_t(dx));
    int32_t fail = 0;
    ConvertToRGB32(f, sx, sy, size.width, size.height, t, &fail);
    ++converted_rects_;
    if (fail) return false;
  }
  return true;
}

bool CRenderObjectSoftware::CanDrawDirect(const RenderFrame& f, const RRect& dst,
                                          const RSize* cursor_space) const {
  // Direct drawing can only copy pixels one to one, so a turn, a mirror or a different size needs
  // the composed path.
  if (f.rotation != 0 || flip_horizontal_ || flip_vertical_) return false;
  if (dst.width != f.crop_width || dst.height != f.crop_height) return false;
  // The picture must lie wholly inside the viewport, as the conversion does no clipping against
  // it. The sums use 64 bits so that large coordinates can't overflow.
  if (dst.x < viewport_.x || dst.y < viewport_.y ||
      int64_t(dst.x) + dst.width > int64_t(viewport_.x) + viewport_.width ||
      int64_t(dst.y) + dst.height > int64_t(viewport_.y) + viewport_.height) {
    return false;
  }
  // Conversions of subsampled pictures widen rectangles to even edges: those must stay inside
  // the picture's place in the back buffer.
  if ((IsSubsampled420(f.format) || IsSubsampled422(f.format)) &&
      ((f.crop_x | f.crop_y | f.crop_width | f.crop_height) & 1)) {
    return false;
  }
  // The cursor and layers are blended over the picture, and later partial conversions would not
  // restore the pixels beneath them.
  if (cursor_ && cursor_space && cursor_->image) return false;
  for (const auto& [key, entry] : layers_) {
    const RenderLayer& l = entry.layer;
    if (!(l.anchors & kLayerHidden) && l.image && !l.image->empty()) return false;
  }
  return true;
}

int32_t CRenderObjectSoftware::DrawDirect(const RenderFrame& f, const RRect& dst) {
  const RRect at{dst.x - viewport_.x, dst.y - viewport_.y, dst.width, dst.height};
  // Only the changed rectangles are converted while the back buffer still holds the picture at the
  // same place over the same background. Otherwise the bars and the whole crop are written again.
  const bool full = !direct_valid_ || !(direct_dst_ == at) || direct_background_ != background_;
  std::vector<RRect> rects;
  if (full) {
    rects.push_back(RRect{0, 0, f.crop_width, f.crop_height});
  } else {
    region_.Get(&rects, nullptr);
  }
  cairo_surface_flush(back_surface_);
  if (full) {
    // The bars around the picture get the background.
    const uint32_t bg = 0xFF000000u | (background_ & 0xFF) << 16 | (background_ & 0xFF00) |
                        ((background_ >> 16) & 0xFF);
    // For a 320 x 240 picture at (160, 120) in a 640 x 480 buffer, rows 0 to 119 and 360 to 479
    // are filled whole, and the rows between them in columns 0 to 159 and 480 to 639.
    for (int32_t y = 0; y < back_->height(); ++y) {
      uint32_t* row = reinterpret_cast<uint32_t*>(back_->data() + int64_t(y) * back_->stride());
      if (y < at.y || y >= at.y + at.height) {
        std::fill_n(row, back_->width(), bg);
      } else {
        std::fill_n(row, at.x, bg);
        std::fill(row + at.x + at.width, row + back_->width(), bg);
      }
    }
  }
  // The frame surface no longer holds the picture; the back buffer does.
  DropFrameSurface();
  // Cleared before the conversion, so that a failure part way makes the next direct draw a full
  // one.
  direct_valid_ = false;
  const bool ok =
      ConvertRects(f, rects, back_->data(), back_->stride(), back_->height(), at.x, at.y);
  cairo_surface_mark_dirty(back_surface_);
  if (!ok) return 1;  // nothing is shown; the dirty rectangles stay for the next draw
  direct_valid_ = true;
  direct_dst_ = at;
  direct_background_ = background_;
  CRenderObjectBaseImp::Reset();
  Present();
  return 1;
}

int32_t CRenderObjectSoftware::DrawFrame(const RenderFrame& f, const RRect* changed, int32_t count,
                                         const RSize* cursor_space) {
  converted_rects_ = 0;
  region_.SetBounds(RRect{0, 0, f.crop_width, f.crop_height});
  // Recorded before the early returns, so changes that arrive while nothing can be drawn are not
  // lost.
  region_.Add(changed, count);
  if (viewport_.width <= 0 || viewport_.height <= 0) return 1;
  if (!EnsureBackBuffer()) return 1;

  RSize aligned;
  int32_t ox = 0, oy = 0;
  AlignCropForChroma(f.format, RRect{f.crop_x, f.crop_y, f.crop_width, f.crop_height}, &ox, &oy,
                     &aligned);
  RRect src, dst;
  // The source rectangle starts at (ox, oy) because the surface holds the aligned crop, which can
  // begin before the real one.
  ComputeRotatedPlacement(RRect{ox, oy, f.crop_width, f.crop_height}, f.rotation, viewport_, &src,
                          &dst);
  if (CanDrawDirect(f, dst, cursor_space)) return DrawDirect(f, dst);
  direct_valid_ = false;

  bool full = false;
  if (!EnsureFrameSurface(aligned, &full)) return 1;
  // Two crop sizes can share one aligned size, so the surface may be kept although the crop has
  // changed.
  if (!(frame_crop_ == RSize{f.crop_width, f.crop_height})) full = true;
  offset_x_ = ox;
  offset_y_ = oy;
  frame_crop_ = RSize{f.crop_width, f.crop_height};

  std::vector<RRect> rects;
  if (full) {
    rects.push_back(RRect{0, 0, f.crop_width, f.crop_height});
  } else {
    region_.Get(&rects, nullptr);
  }
  cairo_surface_flush(frame_surface_);
  const bool ok =
      ConvertRects(f, rects, cairo_image_surface_get_data(frame_surface_),
                   cairo_image_surface_get_stride(frame_surface_), frame_size_.height, ox, oy);
  cairo_surface_mark_dirty(frame_surface_);
  // Nothing is shown; the dirty rectangles stay for the next draw.
  if (!ok) return 1;
  // The base version is enough here: this class's Reset would also drop the frame surface that was
  // just filled. It must run before the cursor's rectangle is added below.
  CRenderObjectBaseImp::Reset();

  if (cursor_ && cursor_space && cursor_->image) {
    // The cursor's position is given in cursor_space and is scaled to the crop. Drawing it into
    // the frame surface makes it turn, mirror and scale with the picture.
    RRect c =
        ScaleRectToSpace(*cursor_space, RSize{f.crop_width, f.crop_height}, cursor_->position);
    if (c.width > 0 && c.height > 0) {
      cairo_surface_t* img = cairo_image_surface_create_for_data(
          cursor_->image->data(), CAIRO_FORMAT_ARGB32, cursor_->image->width(),
          cursor_->image->height(), cursor_->image->stride());
      cairo_t* fc = cairo_create(frame_surface_);
      DrawSurface(fc, img, RRect{0, 0, cursor_->image->width(), cursor_->image->height()},
                  RRect{ox + c.x, oy + c.y, c.width, c.height}, 0, false, false,
                  CAIRO_OPERATOR_OVER, 1.0);
      cairo_destroy(fc);
      cairo_surface_destroy(img);
      // The picture under the cursor is converted again at the next draw.
      region_.Add(&c, 1);
    }
  }

  dst.x -= viewport_.x;
  dst.y -= viewport_.y;
  cairo_t* cr = cairo_create(back_surface_);
  // The background is needed only where the picture leaves part of the viewport uncovered; a 50
  // pixel wide picture at x 75 in a 200 pixel viewport has such bars.
  if (dst.x > 0 || dst.y > 0 || int64_t(dst.x) + dst.width < viewport_.width ||
      int64_t(dst.y) + dst.height < viewport_.height) {
    FillBackground(cr);
  }
  // SOURCE replaces what an earlier draw left in the back buffer, while the layers drawn next are
  // blended over the picture.
  DrawSurface(cr, frame_surface_, src, dst, f.rotation & 3, flip_horizontal_, flip_vertical_,
              CAIRO_OPERATOR_SOURCE, 1.0);
  DrawLayers(cr);
  cairo_destroy(cr);
  Present();
  return 1;
}

// Shows the background and the layers without a picture. The directly drawn picture is
// overwritten, so direct_valid_ is cleared.
int32_t CRenderObjectSoftware::Redraw() {
  if (viewport_.width <= 0 || viewport_.height <= 0 || !EnsureBackBuffer()) return 1;
  direct_valid_ = false;
  cairo_t* cr = cairo_create(back_surface_);
  FillBackground(cr);
  DrawLayers(cr);
  cairo_destroy(cr);
  Present();
  return 1;
}

}  // namespace Morvia
