/*
 * Holds the overlays laid over the output picture, marks which macroblocks they cover, and divides
 * the picture into slices. Positions and sizes are in macroblocks, while the planes are measured
 * in samples. Opaque overlays are set first, on an empty list, and alpha ones are appended one by
 * one. Building the region map then rewrites the list with final positions, and the overlay split
 * reads those, so it belongs after the map.
 */
#include "codec/avc/screen/trc_overlay.h"

#include <algorithm>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace st = ns_status;

namespace {

// Takes over plane pointers, not samples, so the picture's buffers must outlive the list's use of
// them.
qrtTrcOverlay FromPicture(const qrtPicture& p) {
  qrtTrcOverlay o;
  for (int i = 0; i < 3; ++i) o.plane[i] = p.plane[i];
  o.alpha = static_cast<const uint8_t*>(p.aux);
  o.width = p.width;
  o.height = p.height;
  o.luma_stride = p.stride[0];
  o.chroma_stride = p.stride[1];
  o.x = p.crop_x;
  o.y = p.crop_y;
  o.w = p.crop_width;
  o.h = p.crop_height;
  return o;
}

// The planes must hold the 16w x 16h samples the coder reads.
bool PlanesFit(const qrtTrcOverlay& o) {
  // A picture may be narrower than its macroblocks, but its stride may not: 30 pixels in 2
  // macroblocks still need strides of 32 and 16.
  return o.plane[0] && o.plane[1] && o.plane[2] && o.luma_stride >= 16 * o.w &&
         o.chroma_stride >= 8 * o.w && o.width >= 1 && o.height >= 1 && o.width <= 16 * o.w &&
         o.height <= 16 * o.h;
}

}  // namespace

qrtStatus qrtCTrcOverlayList::Set(const qrtPicture* pics, int count, int flags, int out_w,
                                  int out_h) {
  if (!pics) return st::kTrcOverlayNullArray;
  if (flags & kQrtTrcOverlayAlpha) {
    if (count != 1) return st::kTrcOverlayAlphaCount;
    const qrtTrcOverlay o = FromPicture(pics[0]);
    if (o.x < 0 || o.y < 0 || o.w < 1 || o.h < 1 || !PlanesFit(o))
      return st::kTrcOverlayAlphaGeometry;
    if (!o.alpha) return st::kTrcOverlayAlphaPlane;
    if (count_ >= kCapacity) return st::kTrcOverlayListFull;
    list_[static_cast<size_t>(count_++)] = o;
    return 0;
  }
  if (!(flags & kQrtTrcOverlayOpaque)) return st::kTrcOverlayFlags;
  // A filled list is emptied even though the call fails, so a repeated call can succeed.
  if (count_ > 0) {
    Clear();
    return st::kTrcOverlayNotEmpty;
  }
  if (count < 0 || count > kMaxOpaque) return st::kTrcOverlayCount;
  // All pictures are checked before any is stored, so a bad one leaves the list empty.
  for (int i = 0; i < count; ++i) {
    qrtTrcOverlay o = FromPicture(pics[i]);
    if (o.x < 0 || o.y < 0 || o.w < 1 || o.w > out_w || o.h < 1 || o.h > out_h || !PlanesFit(o))
      return st::kTrcOverlayGeometry;
  }
  for (int i = 0; i < count; ++i) {
    list_[static_cast<size_t>(i)] = FromPicture(pics[i]);
    // Later code tells opaque from alpha by this pointer alone, so any aux data is dropped.
    list_[static_cast<size_t>(i)].alpha = nullptr;
  }
  count_ = count;
  relative_ = (flags & kQrtTrcOverlayRelative) != 0;
  return 0;
}

// Cells become 0 for margin, 1 for decoded picture and j + 2 for overlay j of the rewritten list.
// Run it once per filled list: a second run would add left and top again to alpha and relative
// overlays.
void qrtCTrcOverlayList::BuildRegionMap(uint8_t* map, int W, int H, int left, int top, int dec_w,
                                        int dec_h) {
  std::fill_n(map, W * H, uint8_t{0});
  for (int r = std::max(top, 0); r < std::min(top + dec_h, H); ++r)
    for (int c = std::max(left, 0); c < std::min(left + dec_w, W); ++c) map[r * W + c] = 1;
  int kept = 0;
  for (int j = 0; j < count_; ++j) {
    qrtTrcOverlay o = list_[static_cast<size_t>(j)];
    if (o.alpha) {
      // Skipping without counting closes the gap, keeping cell values in step with list indices.
      if (o.x + o.w > dec_w || o.y + o.h > dec_h) continue;  // dropped
      o.x += left;
      o.y += top;
    } else {
      if (relative_) o.x += left, o.y += top;
      // Pushed back inside rather than cut: 10 columns at 75 in a width of 80 move to 70.
      if (o.x + o.w > W) o.x = W - o.w;
      if (o.y + o.h > H) o.y = H - o.h;
    }
    const uint8_t v = static_cast<uint8_t>(kept + 2);
    for (int r = std::max(o.y, 0); r < std::min(o.y + o.h, H); ++r)
      for (int c = std::max(o.x, 0); c < std::min(o.x + o.w, W); ++c) {
        uint8_t& cell = map[r * W + c];
        // Opaque overlays replace whatever is there, later over earlier; alpha ones take only
        // cells still showing the decoded picture.
        if (!o.alpha || cell == 1) cell = v;
      }
    list_[static_cast<size_t>(kept++)] = o;  // the positions the coder uses
  }
  count_ = kept;
}

int qrtTrcUniformLayout(int threads, int W, int H, std::array<int, 17>* table) {
  const int k = std::min(threads, 16);
  if (k < 2 || H < k) {
    (*table)[0] = 0;
    (*table)[1] = W * H;
    return 1;
  }
  // The first H % k slices get one extra row: 45 rows in 4 slices give 12, 11, 11, 11.
  int row = 0;
  for (int i = 0; i < k; ++i) {
    (*table)[static_cast<size_t>(i)] = row * W;
    row += H / k + (i < H % k ? 1 : 0);
  }
  (*table)[static_cast<size_t>(k)] = W * H;
  return k;
}

int qrtTrcOverlaySplitLayout(int threads, int W, int H, const qrtCTrcOverlayList& overlays,
                             std::array<int, 17>* table) {
  (*table)[0] = 0;
  (*table)[1] = W * H;
  if (threads <= 1 || H <= 1 || overlays.Count() == 0) return 1;
  int t = H, b = 0;
  for (int j = 0; j < overlays.Count(); ++j) {
    const qrtTrcOverlay& o = overlays.At(j);
    if (o.alpha) continue;
    t = std::min(t, o.y);
    b = std::max(b, o.y + o.h);
  }
  // Cuts midway through the rows the opaque overlays span: rows 30 to 43 give t = 30, b = 44 and a
  // cut at 37. With alpha overlays only, t = H and b = 0 halve the picture.
  const int m = (t + b) >> 1;
  // A cut at either edge would leave one slice empty.
  if (t + b <= 1 || m >= H || m <= 0) return 1;
  (*table)[1] = m * W;
  (*table)[2] = W * H;
  return 2;
}

}  // namespace ns_avc
