/*
 * Holds what the render back ends share: the dirty region, the layer and cursor tables, and the
 * geometry that places a picture in a viewport. DirtyRegion collects changed rectangles until
 * Reset. The layer and cursor methods keep descriptions beside back-end resources and release a
 * resource when its image is replaced or removed. The placement methods start from
 * ComputePlacement, which ComputeLayout and ComputeRotatedPlacement wrap, while the transform
 * builders turn rotation and mirroring into affine matrices.
 */
#include "engine/render/render_object.h"

#include <algorithm>

namespace Morvia {
namespace {

// The far edges are summed in 64 bits, as x + width may exceed int32. Equal rectangles contain
// each other.
bool Contains(const RRect& outer, const RRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         int64_t(inner.x) + inner.width <= int64_t(outer.x) + outer.width &&
         int64_t(inner.y) + inner.height <= int64_t(outer.y) + outer.height;
}

// Points are row vectors: x' = x * m11 + y * m21 + dx. So a's translation passes through b's
// matrix before b's own is added.
Affine Compose(const Affine& a, const Affine& b) {  // a first, then b
  Affine c;
  c.m11 = a.m11 * b.m11 + a.m12 * b.m21;
  c.m12 = a.m11 * b.m12 + a.m12 * b.m22;
  c.m21 = a.m21 * b.m11 + a.m22 * b.m21;
  c.m22 = a.m21 * b.m12 + a.m22 * b.m22;
  c.dx = a.dx * b.m11 + a.dy * b.m21 + b.dx;
  c.dy = a.dx * b.m12 + a.dy * b.m22 + b.dy;
  return c;
}

// Offset into a picture of size p shown in a viewport of size v, clamped to the picture.
int32_t ClampScroll(int32_t offset, int32_t p, int32_t v) {
  // For a picture of 1000 in a viewport of 400, offset 700 becomes 600, the last one that still
  // fills the viewport. A negative offset, or a picture smaller than the viewport, gives 0.
  if (offset < 0 || p < v) return 0;
  if (int64_t(offset) + v > p) return p - v;
  return offset;
}

}  // namespace

// ---- dirty region ----

void DirtyRegion::SetBounds(const RRect& bounds) {
  // Setting the same bounds keeps what was collected. New bounds discard it, because those
  // rectangles were clipped to the old ones.
  if (bounds == bounds_) return;
  Reset();
  bounds_ = bounds;
}

// Cuts r to the bounds and returns false, leaving r as it was, when nothing remains. With bounds
// {0, 0, 10, 10}, {-5, 0, 20, 10} becomes {0, 0, 10, 10}.
bool DirtyRegion::Clip(RRect* r) const {
  if (r->width <= 0 || r->height <= 0) return false;
  // Empty bounds mean no limit, not an empty area.
  if (bounds_.Empty()) return true;
  int64_t l = std::max(r->x, bounds_.x), t = std::max(r->y, bounds_.y);
  int64_t rr = std::min(int64_t(r->x) + r->width, int64_t(bounds_.x) + bounds_.width);
  int64_t b = std::min(int64_t(r->y) + r->height, int64_t(bounds_.y) + bounds_.height);
  if (rr <= l || b <= t) return false;
  *r = RRect{int32_t(l), int32_t(t), int32_t(rr - l), int32_t(b - t)};
  return true;
}

void DirtyRegion::Add(const RRect* rects, int32_t count) {
  if (!rects || count <= 0) return;
  // One rectangle is held in pending_ for as long as each new one contains it or lies inside it,
  // which avoids building a list. The first that does neither falls through to the region.
  if (count == 1 && !has_region_) {
    RRect r = rects[0];
    if (!Clip(&r)) return;
    if (pending_.Empty() || Contains(r, pending_)) {
      pending_ = r;
      return;
    }
    if (Contains(pending_, r)) return;
  }
  std::vector<RRect> add;
  for (int32_t i = 0; i < count; ++i) {
    RRect r = rects[i];
    if (Clip(&r)) add.push_back(r);
  }
  // The pending rectangle moves into the region, so pending_ and region_ are never both filled.
  // Once has_region_ is set, single rectangles take this path too, until Reset.
  if (!pending_.Empty()) add.push_back(pending_);
  pending_ = RRect{};
  has_region_ = true;
  for (const RRect& r : add) {
    // Keeps the rule that no rectangle in region_ contains another. A covered newcomer is skipped,
    // and one that covers older entries replaces them; partial overlaps stay as they are.
    bool covered = false;
    for (const RRect& e : region_) covered = covered || Contains(e, r);
    if (covered) continue;
    region_.erase(std::remove_if(region_.begin(), region_.end(),
                                 [&](const RRect& e) { return Contains(r, e); }),
                  region_.end());
    region_.push_back(r);
  }
}

// Leaves the region unchanged; the caller uses Reset to start afresh. When nothing is dirty it
// returns false with rects empty and bounds unwritten.
bool DirtyRegion::Get(std::vector<RRect>* rects, RRect* bounds) const {
  rects->clear();
  if (!pending_.Empty()) {
    rects->push_back(pending_);
  } else if (has_region_) {
    *rects = region_;
  }
  if (rects->empty()) return false;
  // The limits start inverted so that the first rectangle sets all four. {0, 0, 10, 10} and {20,
  // 5, 10, 10} give {0, 0, 30, 15}.
  int64_t l = INT32_MAX, t = INT32_MAX, r = INT32_MIN, b = INT32_MIN;
  for (const RRect& e : *rects) {
    l = std::min<int64_t>(l, e.x);
    t = std::min<int64_t>(t, e.y);
    r = std::max<int64_t>(r, int64_t(e.x) + e.width);
    b = std::max<int64_t>(b, int64_t(e.y) + e.height);
  }
  if (bounds) *bounds = RRect{int32_t(l), int32_t(t), int32_t(r - l), int32_t(b - t)};
  return true;
}

void DirtyRegion::Reset() {
  pending_ = RRect{};
  has_region_ = false;
  region_.clear();
}

// ---- base ----

CRenderObjectBaseImp::~CRenderObjectBaseImp() = default;

void CRenderObjectBaseImp::SetLayer(uint32_t key, const RenderLayer& layer) {
  auto it = layers_.find(key);
  if (it == layers_.end()) {
    layers_[key].layer = layer;
    return;
  }
  // The resource belongs to the image, so a layer that only moves keeps it. It is released before
  // the description is overwritten.
  if (it->second.layer.image != layer.image) ReleaseLayerResource(it->second);
  it->second.layer = layer;
}

void CRenderObjectBaseImp::RemoveLayer(uint32_t key) {
  auto it = layers_.find(key);
  if (it == layers_.end()) return;
  ReleaseLayerResource(it->second);
  layers_.erase(it);
}

// With erase false the descriptions stay, so the layers survive the loss of their back-end
// resources.
void CRenderObjectBaseImp::ReleaseAllLayers(bool erase) {
  for (auto& [key, entry] : layers_) ReleaseLayerResource(entry);
  if (erase) layers_.clear();
}

void CRenderObjectBaseImp::SetCursor(const RenderCursor& cursor, const RRect& position) {
  if (!cursor_) {
    cursor_ = std::make_unique<CursorEntry>();
    cursor_->desc = cursor;
    cursor_->image = BuildCursorImage(cursor);
  } else if (cursor_->desc.identity != cursor.identity) {
    ReleaseCursorResource(*cursor_);
    cursor_->desc = cursor;
    cursor_->image = BuildCursorImage(cursor);
  }
  // The bits belong to the caller and are needed only by BuildCursorImage above, so no pointer to
  // them is kept after the call.
  cursor_->desc.and_mask = nullptr;
  cursor_->desc.color_bits = nullptr;
  cursor_->position = position;
}

void CRenderObjectBaseImp::RemoveCursor() {
  if (!cursor_) return;
  ReleaseCursorResource(*cursor_);
  cursor_.reset();
}

// Turns cursor bits into an image with alpha. Null means there is nothing to draw: a size outside
// 1..1024, missing bits, or a depth other than 1 or 32.
std::shared_ptr<bd_ui::Image> CRenderObjectBaseImp::BuildCursorImage(const RenderCursor& c) {
  if (c.width <= 0 || c.height <= 0 || c.width > 1024 || c.height > 1024) return nullptr;
  auto img = std::make_shared<bd_ui::Image>(c.width, c.height);
  if (c.bits_per_pixel == 32 && c.color_bits) {
    // 32-bit rows are taken as tightly packed; mask_pitch applies to the 1-bit form only.
    const int32_t pitch = c.width * 4;
    for (int32_t y = 0; y < c.height; ++y) {
      const uint8_t* s = c.color_bits + int64_t(y) * pitch;
      uint8_t* d = img->row(y);
      for (int32_t x = 0; x < c.width; ++x) {
        uint32_t a = s[4 * x + 3];
        // Multiplies the colour by alpha, with >> 8 in place of a division by 255: 200 at alpha
        // 128 gives 100, and 255 at alpha 255 gives 254.
        for (int k = 0; k < 3; ++k) d[4 * x + k] = uint8_t((s[4 * x + k] * a) >> 8);
        d[4 * x + 3] = uint8_t(a);
      }
    }
    return img;
  }
  // The pitch test keeps x >> 3 inside the row.
  if (c.bits_per_pixel == 1 && c.and_mask && c.color_bits && c.mask_pitch * 8 >= c.width) {
    for (int32_t y = 0; y < c.height; ++y) {
      const uint8_t* m = c.and_mask + int64_t(y) * c.mask_pitch;
      const uint8_t* p = c.color_bits + int64_t(y) * c.mask_pitch;
      for (int32_t x = 0; x < c.width; ++x) {
        // The leftmost pixel is the highest bit: x = 10 is bit 5 of byte 1.
        bool mask = (m[x >> 3] >> (7 - (x & 7))) & 1;
        bool bit = (p[x >> 3] >> (7 - (x & 7))) & 1;
        // Mask 1 with bit 0 is transparent, and mask 0 with bit 1 is white. The other two are
        // opaque black, including mask 1 with bit 1, which classically inverts the screen.
        uint32_t v = mask && !bit ? 0u : (!mask && bit ? 0xFFFFFFFFu : 0xFF000000u);
        img->set_pixel(x, y, v);
      }
    }
    return img;
  }
  return nullptr;
}

bool CRenderObjectBaseImp::ComputeLayout(const RSize& source, RSize* viewport, RRect* source_rect,
                                         RRect* destination) {
  // Without a viewport there is no layout, and the outputs are not written.
  if (viewport_.width == 0 || viewport_.height == 0) return false;
  *viewport = RSize{viewport_.width, viewport_.height};
  ComputePlacement(RRect{0, 0, source.width, source.height},
                   RRect{0, 0, viewport_.width, viewport_.height}, source_rect, destination);
  return true;
}

void CRenderObjectBaseImp::ComputePlacement(const RRect& source, const RRect& vp, RRect* src,
                                            RRect* dst) const {
  *src = source;
  const int32_t dw = vp.width - source.width, dh = vp.height - source.height;
  // A picture counts as small only if it is smaller on both axes. 640x480 in 640x600 has dw = 0
  // and so uses scale_large_.
  const bool small = dw >= 1 && dh >= 1;
  const int32_t mode = small ? scale_small_ : scale_large_;
  *dst = vp;
  switch (mode) {
    // Unscaled. A small picture is centred; otherwise each axis is centred if it has room and
    // scrolled if not, which can put the origin left of or above the viewport.
    case 1:
      dst->width = source.width;
      dst->height = source.height;
      if (small) {
        dst->x = vp.x + dw / 2;
        dst->y = vp.y + dh / 2;
      } else {
        dst->x = dw > 0 ? vp.x + dw / 2 : vp.x - ClampScroll(scroll_x_, source.width, vp.width);
        dst->y = dh > 0 ? vp.y + dh / 2 : vp.y - ClampScroll(scroll_y_, source.height, vp.height);
      }
      break;
    case 2:
    // Both modes keep the aspect ratio: 2 shows the whole picture with bars, 3 fills the viewport
    // and overflows it. A 200x100 picture in 100x100 becomes 100x50 at y = 25 in mode 2, and
    // 200x100 at x = -50 in mode 3.
    case 3: {
      if (vp.height == 0 || source.height == 0) break;
      const float rv = float(vp.width) / float(vp.height);
      const float rs = float(source.width) / float(source.height);
      const bool fit = mode == 2;
      // The name fits mode 2. In mode 3 the same sums give a height above the viewport's and a y
      // before its top.
      auto bars_top_bottom = [&] {
        dst->x = vp.x;
        dst->width = vp.width;
        dst->height = int32_t(float(vp.width) / rs);
        dst->y = vp.y + (vp.height - dst->height) / 2;
      };
      auto bars_left_right = [&] {
        dst->width = int32_t(rs * float(vp.height));
        dst->x = vp.x + (vp.width - dst->width) / 2;
        dst->y = vp.y;
        dst->height = vp.height;
      };
      // Equal ratios match neither branch and keep the full viewport set above.
      if (rv < rs) {
        fit ? bars_top_bottom() : bars_left_right();
      } else if (rv > rs) {
        fit ? bars_left_right() : bars_top_bottom();
      }
      break;
    }
    case 4:
      // The callback finds the viewport already in dst, which is also the result if no callback is
      // set. It gets copies of the sizes.
      if (layout_callback_) {
        RSize s{source.width, source.height}, v{vp.width, vp.height};
        layout_callback_(layout_context_, &s, &v, dst);
      }
      break;
    // Other modes stretch the picture over the whole viewport.
    default:
      break;
  }
}

void CRenderObjectBaseImp::ComputeRotatedPlacement(const RRect& picture, int32_t rotation,
                                                   const RRect& viewport, RRect* src,
                                                   RRect* dst) const {
  const bool quarter = rotation == 1 || rotation == 3;
  RRect p = picture;
  // A quarter turn shows a 1920x1080 picture as 1080x1920, so the placement must compare that
  // shape with the viewport. The source rectangle is then swapped back into the picture's own
  // axes.
  if (quarter) p = RRect{picture.y, picture.x, picture.height, picture.width};
  ComputePlacement(p, viewport, src, dst);
  if (quarter) *src = RRect{src->y, src->x, src->height, src->width};
}

RRect CRenderObjectBaseImp::MirrorRect(const RRect& r) const {
  RRect m = r;
  if (flip_horizontal_) {
    // A mirrored axis starts at its last pixel and runs backwards: x = 10, width = 100 becomes x =
    // 109, width = -100.
    m.x = r.x + r.width - 1;
    m.width = -r.width;
  }
  if (flip_vertical_) {
    m.y = r.y + r.height - 1;
    m.height = -r.height;
  }
  return m;
}

// Builds a map of the unit square onto itself, rotation first and mirrors second. Rotation 1 sends
// (x, y) to (1 - y, x), so the corner (0, 0) lands on (1, 0).
Affine CRenderObjectBaseImp::BuildRotationTransform(int32_t rotation, bool horizontal,
                                                    bool vertical, bool second_form) {
  // The second form is the inverse of the first. Undoing a quarter turn takes the opposite turn,
  // and moving the mirror past it exchanges its axes; the other rotations with their mirrors are
  // already their own inverses.
  if (second_form && (rotation == 1 || rotation == 3)) {
    rotation = 4 - rotation;
    std::swap(horizontal, vertical);
  }
  Affine r;
  switch (rotation) {
    case 1:
      r = Affine{0, 1, -1, 0, 1, 0};
      break;
    case 2:
      r = Affine{-1, 0, 0, -1, 1, 1};
      break;
    case 3:
      r = Affine{0, -1, 1, 0, 0, 1};
      break;
    default:
      break;
  }
  Affine m;
  if (horizontal) {
    // x becomes 1 - x; the translation brings the flipped square back onto 0..1.
    m.m11 = -1;
    m.dx = 1;
  }
  if (vertical) {
    m.m22 = -1;
    m.dy = 1;
  }
  return Compose(r, m);
}

// Places a layer by offsets from the viewport's edges, each measured from the near or the far edge
// as its flag says. R and B are the last pixels inside, not one past them.
RRect CRenderObjectBaseImp::AnchorLayerRect(const RRect& vp, const RenderLayer& layer) {
  const int64_t L = vp.x, T = vp.y, R = int64_t(vp.x) + vp.width - 1,
                B = int64_t(vp.y) + vp.height - 1;
  const uint32_t f = layer.anchors;
  int64_t left = (f & kAnchorLeftFromRight) ? R - layer.left : L + layer.left;
  int64_t right = (f & kAnchorRightFromRight) ? R - layer.right : L + layer.right;
  int64_t top = (f & kAnchorTopFromBottom) ? B - layer.top : T + layer.top;
  int64_t bottom = (f & kAnchorBottomFromBottom) ? B - layer.bottom : T + layer.bottom;
  int64_t w = right - left, h = bottom - top;
  // Both edges are inclusive, so the extent is one more than their difference. In a viewport 100
  // wide, left 10 and right 10 from the right give 10..89, a width of 80. Reversed edges give a
  // negative width, in the form MirrorRect uses.
  w += w >= 0 ? 1 : -1;
  h += h >= 0 ? 1 : -1;
  return RRect{int32_t(left), int32_t(top), int32_t(w), int32_t(h)};
}

RRect CRenderObjectBaseImp::ScaleRectToSpace(const RSize& space, const RSize& size,
                                             const RRect& r) {
  // A space of 0 would divide by zero: no cursor then.
  if (space.width <= 0 || space.height <= 0) return RRect{};
  // Scales r by size / space, cutting fractions toward zero: x = 30 in a space 200 wide becomes 15
  // for a size of 100.
  const float sx = float(size.width) / float(space.width);
  const float sy = float(size.height) / float(space.height);
  return RRect{int32_t(float(r.x) * sx), int32_t(float(r.y) * sy), int32_t(float(r.width) * sx),
               int32_t(float(r.height) * sy)};
}

// Gives the matrix that takes a destination point to the source point shown there. dst needs a
// nonzero width and height, as both are divisors.
Affine CRenderObjectBaseImp::DestinationToSource(const RRect& src, const RRect& dst,
                                                 int32_t rotation, bool horizontal, bool vertical) {
  auto map = [&](double X, double Y, double* sx, double* sy) {
    double u = (X - dst.x) / dst.width, v = (Y - dst.y) / dst.height;
    // The mirrors are undone before the rotation, the reverse of the order in
    // BuildRotationTransform. Case 1 below inverts its (1 - y, x).
    if (horizontal) u = 1 - u;
    if (vertical) v = 1 - v;
    double a = u, b = v;
    switch (rotation) {
      case 1:
        a = v, b = 1 - u;
        break;
      case 2:
        a = 1 - u, b = 1 - v;
        break;
      case 3:
        a = 1 - v, b = u;
        break;
      default:
        break;
    }
    *sx = src.x + a * src.width;
    *sy = src.y + b * src.height;
  };
  // Three points determine an affine map: the image of (0, 0) is the translation, and the steps to
  // the images of (1, 0) and (0, 1) are the matrix rows. A source 200 wide shown 100 wide without
  // rotation gives m11 = 2.
  double x0, y0, x1, y1, x2, y2;
  map(0, 0, &x0, &y0);
  map(1, 0, &x1, &y1);
  map(0, 1, &x2, &y2);
  Affine t;
  t.m11 = float(x1 - x0);
  t.m12 = float(y1 - y0);
  t.m21 = float(x2 - x0);
  t.m22 = float(y2 - y0);
  t.dx = float(x0);
  t.dy = float(y0);
  return t;
}

}  // namespace Morvia
