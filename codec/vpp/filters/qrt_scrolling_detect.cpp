#include "codec/vpp/filters/qrt_scrolling_detect.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/filters/qrt_plane_check.h"

namespace ns_vpp {

// A rectangle after clipping to the visible area and aligning to even rows and columns.
struct qrtCScrollingDetect::Rect {
  int x0, y0, cw, ch;
};

namespace {

constexpr int kScrollMinSide = 32;
constexpr int kScrollHalfBand = 16;  // the band is 2 * 16 + 1 rows

// Every row and column the search may read lies in the record: the visible rows of the luma
// plane, and the chroma rows and columns under them (the V plane with the U stride).
bool ScrollRecordHolds(const qrtPicture& p) {
  if (!p.plane[0] || !p.plane[1] || !p.plane[2] || !qrtCropInside(p)) return false;
  const int64_t x = p.crop_x, y = p.crop_y, w = p.crop_width, h = p.crop_height;
  const int64_t first = y >> 1, rows = ((y + h - 1) >> 1) - first + 1;
  const int64_t chroma_bytes = (x + w + 1) >> 1;
  return qrtPlaneHolds(p.size[0], p.stride[0], x + w, y, h) &&
         qrtPlaneHolds(p.size[1], p.stride[1], chroma_bytes, first, rows) &&
         qrtPlaneHolds(p.size[2], p.stride[1], chroma_bytes, first, rows);
}

// x0 = 0 below 2, else even; the side ends at min(start + length, limit) and is rounded up to
// even within the limit. 64 bits: start + length may pass the 32-bit range.
void EvenSide(int32_t start, int32_t length, int32_t limit, int* s0, int* side) {
  const int64_t s = start < 2 ? 0 : start & ~int64_t{1};
  const int64_t end = std::min<int64_t>(int64_t{start} + length, limit);
  const int64_t n = (end - s + 1) & ~int64_t{1};
  *s0 = static_cast<int>(std::min<int64_t>(s, limit));
  // Rounding up never reaches past an odd limit.
  *side = static_cast<int>(std::clamp<int64_t>(n, -1, std::max<int64_t>(limit - s, -1)));
}

}  // namespace

std::unique_ptr<qrtCScrollingDetect> qrtCScrollingDetect::Create(uint32_t features) {
  return std::unique_ptr<qrtCScrollingDetect>(new (std::nothrow) qrtCScrollingDetect(features));
}

qrtCScrollingDetect::qrtCScrollingDetect(uint32_t features) : qrtIVppAlgoBase(kId) {
  qrtInitScrollKernels(&k_, features);
}

qrtStatus qrtCScrollingDetect::SetParam(int type, intptr_t value) {
  if (!value) return ns_status::kScrollParamNull;
  if (type == 0) {
    ref_ = reinterpret_cast<const qrtPicture*>(value);
    return 0;
  }
  if (type != 1) return ns_status::kScrollParamType;
  const qrtScrollLists& l = *reinterpret_cast<const qrtScrollLists*>(value);
  if (l.count < 0 || (l.count > 0 && (!l.rects || !l.results))) return ns_status::kScrollParamList;
  lists_ = l;
  return 0;
}

void qrtCScrollingDetect::ClearResults() {
  if (lists_.count > 0)
    std::memset(lists_.results, 0, static_cast<size_t>(lists_.count) * sizeof(lists_.results[0]));
}

qrtStatus qrtCScrollingDetect::Process(const qrtPicture& cur, qrtPicture&) {
  if (lists_.count <= 0) return 0;
  ClearResults();
  // Without a reference nothing has moved.
  if (!ref_) return 0;
  const qrtPicture& ref = *ref_;
  if (cur.crop_x != ref.crop_x || cur.crop_y != ref.crop_y || cur.crop_width != ref.crop_width ||
      cur.crop_height != ref.crop_height)
    return 0;
  if (!ScrollRecordHolds(cur) || !ScrollRecordHolds(ref)) return ns_status::kScrollPicture;
  for (int32_t i = 0; i < lists_.count; ++i) {
    const int32_t* q = lists_.rects[i];
    Rect r;
    EvenSide(q[0], q[2], cur.crop_width, &r.x0, &r.cw);
    EvenSide(q[1], q[3], cur.crop_height, &r.y0, &r.ch);
    if (r.cw < kScrollMinSide || r.ch < kScrollMinSide) continue;
    lists_.results[i][1] = Detect(cur, ref, r);
  }
  return 0;
}

namespace {

struct ScrollStrip {
  const uint8_t* base;
  ptrdiff_t stride;
  int length;
  const uint8_t* Row(int row) const { return base + row * stride; }
};

// The middle half of the rectangle's columns in one plane; rows are numbered in the plane from
// the rectangle's first row (chroma rows are those of the luma row halved).
ScrollStrip LumaStrip(const qrtPicture& p, int x0, int cw, int y0) {
  const ptrdiff_t col = p.crop_x + x0 + cw / 4;
  return {p.plane[0] + (p.crop_y + y0) * static_cast<ptrdiff_t>(p.stride[0]) + col, p.stride[0],
          cw / 2};
}

}  // namespace

int16_t qrtCScrollingDetect::Detect(const qrtPicture& cur, const qrtPicture& ref,
                                    const Rect& r) const {
  const ScrollStrip strip = LumaStrip(cur, r.x0, r.cw, r.y0);
  const int ch = r.ch, mid = ch / 2;
  // The anchor: the textured row nearest the middle, below before above.
  int a = -1;
  for (int k = 0; a < 0 && k <= std::max(ch - mid - 1, mid); ++k) {
    if (mid + k < ch && k_.textured(strip.Row(mid + k), strip.length))
      a = mid + k;
    else if (k > 0 && mid - k >= 0 && k_.textured(strip.Row(mid - k), strip.length))
      a = mid - k;
  }
  if (a < 0) return 0;
  // The nearest reference row that matches, below before above.
  for (int k = 0; k <= std::max(ch - a - 1, a); ++k) {
    if (a + k < ch && Match(cur, ref, r, a, a + k)) return static_cast<int16_t>(k);
    if (k > 0 && a - k >= 0 && Match(cur, ref, r, a, a - k)) return static_cast<int16_t>(-k);
  }
  return 0;
}

bool qrtCScrollingDetect::Match(const qrtPicture& cur, const qrtPicture& ref, const Rect& r,
                                int a, int b) const {
  const ScrollStrip yc = LumaStrip(cur, r.x0, r.cw, r.y0);
  const ScrollStrip yr = LumaStrip(ref, r.x0, r.cw, r.y0);
  if (!k_.rows_equal(yc.Row(a), yr.Row(b), yc.length)) return false;
  const int ch = r.ch;
  if ((a < kScrollHalfBand && ch - b < kScrollHalfBand) ||
      (b < kScrollHalfBand && ch - a < kScrollHalfBand))
    return false;
  const int above = std::min(a, b), below = ch - std::max(a, b) - 1;
  if (above + below < 2 * kScrollHalfBand) return false;
  int first = -kScrollHalfBand, last = kScrollHalfBand;
  if (above < kScrollHalfBand) {
    first = -above;
    last = 2 * kScrollHalfBand - above;
  } else if (below < kScrollHalfBand) {
    first = -(2 * kScrollHalfBand - below);
    last = below;
  }
  for (int j = first; j <= last; ++j)
    if (!k_.rows_equal(yc.Row(a + j), yr.Row(b + j), yc.length)) return false;
  // Chroma rows are those of the picture's luma rows halved, so they are addressed from the
  // plane's start rather than from the rectangle's first row.
  const ptrdiff_t col = (cur.crop_x + r.x0 + r.cw / 4) >> 1;
  const int len = (r.cw / 2) / 2;
  const int top = cur.crop_y + r.y0;
  for (int plane = 1; plane < 3; ++plane) {
    const ptrdiff_t sc = cur.stride[1], sr = ref.stride[1];
    for (int j = first; j <= last; ++j) {
      const uint8_t* pc = cur.plane[plane] + ((top + a + j) >> 1) * sc + col;
      const uint8_t* pr = ref.plane[plane] + ((top + b + j) >> 1) * sr + col;
      if (!k_.rows_equal(pc, pr, len)) return false;
    }
  }
  return true;
}

}  // namespace ns_vpp
