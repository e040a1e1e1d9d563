/*
 * Shrinks a picture by validating it, laying out its planes at the visible origin and then
 * choosing between two paths. Process first offers plain I420 to ProcessRatio, which handles exact
 * fixed ratios in whole blocks; if that declines, fixed-point bilinear kernels do the work plane
 * by plane. Positions are computed from the target's visible origin rather than from the region,
 * so separately processed bands sample the same grid. All checks come before the first write, so a
 * failing status leaves the target pixels untouched.
 */
#include "codec/vpp/filters/qrt_bilinear.h"
#include "codec/base/qrt_status_codes.h"

#include <cstddef>
#include <new>

#include "codec/vpp/filters/qrt_plane_check.h"

namespace ns_vpp {

namespace {

// Fixed-point format of a plane kind: fraction bits per axis, the value of one whole sample (1 <<
// bits), and bytes per horizontal sample. The same kind indexes kKinds and the kernel table, so
// their orders must agree.
struct KindConstants {
  int x_bits, y_bits;
  int64_t x_one, y_one;
  int bytes;
};

constexpr KindConstants kKinds[3] = {
    {16, 15, 65536, 32768, 1},
    {15, 15, 32768, 32768, 1},
    {15, 15, 32768, 32768, 4},
};

}  // namespace

// A picture's planes at its visible origin.
struct qrtCBilinear::Layout {
  uint8_t* p[3] = {nullptr, nullptr, nullptr};
  ptrdiff_t s[3] = {0, 0, 0};
  int planes = 0;
  bool i420 = false;
  int kind[3] = {0, 0, 0};
  int w = 0, h = 0;  // visible size
};

std::unique_ptr<qrtCBilinear> qrtCBilinear::Create(uint32_t features) {
  return std::unique_ptr<qrtCBilinear>(new (std::nothrow) qrtCBilinear(features));
}

qrtCBilinear::qrtCBilinear(uint32_t features) : qrtIVppAlgoBase(kId) {
  qrtInitBilinearKernels(&k_, features);
}

namespace {

// Lays out pic's planes at its visible origin for the layout of code; false when a plane is
// missing, a stride is shorter than its row or a plane does not hold the visible rows.
bool Lay(const qrtPicture& pic, uint32_t code, uint8_t* p[3], ptrdiff_t s[3], int* planes,
         bool* i420, int kind[3]) {
  const int64_t w = pic.width, cx = pic.crop_x, cy = pic.crop_y;
  const int64_t rows = pic.crop_height;
  if (code == 5 || code == 6 || code == 10 || code == 11) {
    *planes = 1, kind[0] = kQrtBilinearPacked;
    if (!pic.plane[0] || !qrtPlaneHolds(pic.size[0], pic.stride[0], w * 4, cy, rows)) return false;
    p[0] = pic.plane[0] + cy * pic.stride[0] + cx * 4, s[0] = pic.stride[0];
    return true;
  }
  *planes = 3;
  *i420 = code == kQrtI420;
  const int sh = *i420 ? 1 : 0;
  for (int i = 0; i < 3; ++i) {
    kind[i] = i > 0 && *i420 ? kQrtBilinearChroma : kQrtBilinearLuma;
    const int64_t stride = pic.stride[i == 0 ? 0 : 1];
    const int64_t row = i == 0 ? w : (w + sh) >> sh;
    const int64_t first = i == 0 ? cy : cy >> sh;
    // Counts chroma rows from the rounded-down first to the rounded-up end, covering half-used
    // rows: cy 2 with 5 rows gives (2 + 5 + 1) / 2 - 1 = 3.
    const int64_t n = i == 0 ? rows : ((cy + rows + sh) >> sh) - first;
    if (!pic.plane[i] || !qrtPlaneHolds(pic.size[i], stride, row, first, n)) return false;
    p[i] = pic.plane[i] + first * stride + (i == 0 ? cx : cx >> sh);
    s[i] = static_cast<ptrdiff_t>(stride);
  }
  return true;
}

}  // namespace

qrtStatus qrtCBilinear::Process(const qrtPicture& src, qrtPicture& dst) {
  // The region is four 32-bit integers, x, y, width and height, in target picture coordinates with
  // the crop offset included.
  if (!dst.aux || dst.aux_size != 16) return ns_status::kBilinearNoRegion;
  const int sw = src.crop_width, sh = src.crop_height, tw = dst.crop_width, th = dst.crop_height;
  if (sw < 1 || sh < 1 || tw < 1 || th < 1 || sw <= tw || sh <= th) return ns_status::kBilinearSize;
  if (src.format != dst.format) return ns_status::kBilinearFormatsDiffer;
  const int32_t* region = static_cast<const int32_t*>(dst.aux);
  const int64_t x = region[0], y = region[1], rw = region[2], rh = region[3];
  // Sums are 64-bit so that large values cannot wrap past the bounds. The OR tests all four for
  // evenness at once, which lets the chroma planes halve them exactly.
  if (x < dst.crop_x || y < dst.crop_y || x + rw > int64_t{dst.crop_x} + tw ||
      y + rh > int64_t{dst.crop_y} + th || ((x | y | rw | rh) & 1) || rw < 0 || rh < 0)
    return ns_status::kBilinearRegion;
  const uint32_t code = src.format & ~kQrtFormatBottomUp;
  if (code != 5 && code != 6 && code != 10 && code != 11 && code != 13 && code != kQrtI420 &&
      code != kQrtI444)
    return ns_status::kBilinearFormat;
  // Records with a crop outside the picture, oversized pictures, short strides or planes too small
  // for the visible rows are refused before anything is read.
  if (!qrtCropInside(src) || !qrtCropInside(dst)) return ns_status::kBilinearSize;
  Layout s, d;
  s.w = sw, s.h = sh, d.w = tw, d.h = th;
  if (!Lay(src, code, s.p, s.s, &s.planes, &s.i420, s.kind) ||
      !Lay(dst, code, d.p, d.s, &d.planes, &d.i420, d.kind))
    return ns_status::kBilinearSize;
  const int rel[4] = {static_cast<int>(x - dst.crop_x), static_cast<int>(y - dst.crop_y),
                      static_cast<int>(rw), static_cast<int>(rh)};
  if (rw == 0 || rh == 0) return 0;
  // Compares the unmasked format, so I420 with the bottom-up flag takes the general path. A
  // failure here means only that no fixed ratio applies, and is not returned.
  if (src.format == kQrtI420 && qrtSucceeded(ProcessRatio(s, d, rel))) return 0;

  const float ratio_x = static_cast<float>(sw) / static_cast<float>(tw);
  const float ratio_y = static_cast<float>(sh) / static_cast<float>(th);
  struct Job {
    int plane, kind;
    int px, py, pw, ph;
    int64_t src_w, src_h;
  } jobs[3];
  int n = 0;
  for (int i = 0; i < s.planes; ++i) {
    const bool half = s.i420 && i > 0;
    const int dv = half ? 2 : 1;
    jobs[n++] = {i,
                 s.kind[i],
                 rel[0] / dv,
                 rel[1] / dv,
                 rel[2] / dv,
                 rel[3] / dv,
                 half ? (sw + 1) >> 1 : sw,
                 half ? (sh + 1) >> 1 : sh};
  }
  int64_t x0[3], y0[3], step_x[3], step_y[3];
  for (int j = 0; j < n; ++j) {
    const KindConstants& kc = kKinds[jobs[j].kind];
    step_x[j] = static_cast<int64_t>(static_cast<float>(kc.x_one) * ratio_x);
    step_y[j] = static_cast<int64_t>(static_cast<float>(kc.y_one) * ratio_y);
    // Aligns sample centres: the extra (step - one) / 2 is half the growth in sample size. At 64
    // to 32 luma columns the step is 131072, so target column 0 starts at 32768, or source 0.5,
    // midway between columns 0 and 1.
    x0[j] = step_x[j] * jobs[j].px + (step_x[j] - kc.x_one) / 2;
    y0[j] = step_y[j] * jobs[j].py + (step_y[j] - kc.y_one) / 2;
    // The kernels read the column to the right and the row below the last position; the float
    // ratio of nearly equal sizes could round that one sample past the visible area.
    if (jobs[j].pw > 0 && jobs[j].ph > 0) {
      const int64_t last_x = (x0[j] + step_x[j] * (jobs[j].pw - 1)) >> kc.x_bits;
      const int64_t last_y = (y0[j] + step_y[j] * (jobs[j].ph - 1)) >> kc.y_bits;
      // Tested for every plane before any kernel runs. In the 64 to 32 case the last luma position
      // is 62.5, so columns 62 and 63 are read and 63 is still inside.
      if (x0[j] < 0 || y0[j] < 0 || last_x + 1 >= jobs[j].src_w || last_y + 1 >= jobs[j].src_h)
        return ns_status::kBilinearSize;
    }
  }
  for (int j = 0; j < n; ++j) {
    const Job& jb = jobs[j];
    if (jb.pw <= 0 || jb.ph <= 0) continue;
    const KindConstants& kc = kKinds[jb.kind];
    // The whole part of the start position moves the pointer and the fraction goes to the kernel;
    // the mask works because one is a power of two.
    const uint8_t* sp =
        s.p[jb.plane] + (x0[j] >> kc.x_bits) * kc.bytes + (y0[j] >> kc.y_bits) * s.s[jb.plane];
    uint8_t* dp = d.p[jb.plane] + static_cast<ptrdiff_t>(jb.px) * kc.bytes +
                  static_cast<ptrdiff_t>(jb.py) * d.s[jb.plane];
    k_.bilinear[jb.kind](sp, s.s[jb.plane], dp, d.s[jb.plane], jb.pw, jb.ph, x0[j] & (kc.x_one - 1),
                         y0[j] & (kc.y_one - 1), step_x[j], step_y[j]);
  }
  return 0;
}

// Takes integer cross products, so only exact ratios match: 64 to 48 fits 4/3 as 3 * 64 = 4 * 48,
// while 640 to 426 misses 3/2 because 1280 is not 1278. The ratios differ, so at most one can
// match and the order of tests is irrelevant.
qrtStatus qrtCBilinear::ProcessRatio(const Layout& s, const Layout& d, const int r[4]) const {
  int match = -1;
  const auto both = [&](int64_t a, int64_t b) {
    return a * s.w == b * d.w && a * s.h == b * d.h;  // a x source = b x target on both axes
  };
  if (both(1, 3)) match = kQrtRatio3;
  if (both(1, 4)) match = kQrtRatio4;
  if (both(1, 2)) match = kQrtRatio2;
  if (both(3, 4)) match = kQrtRatio4To3;
  if (both(2, 3)) match = kQrtRatio3To2;
  if (both(1, 8)) match = kQrtRatio8;
  if (both(1, 5)) match = kQrtRatio5;
  if (match < 0) return ns_status::kBilinearNoRatio;
  if (!(k_.ratio_mask & (1u << match))) return ns_status::kBilinearRatioMasked;
  const int n = kQrtRatioSourceBlock[match], e = kQrtRatioTargetBlock[match];
  const auto run = [&](int plane, int rx, int ry, int rw, int rh) {
    // Rounds both start and end down to target blocks, so a block belongs to the band in which it
    // ends. With 3-row blocks, rows 16 to 31 become 15 to 29 and the next band begins at 30,
    // leaving neither gap nor overlap. A band in which no block ends writes nothing.
    const int bx = e * (rx / e), by = e * (ry / e);
    const int blocks_x = (e * ((rx + rw) / e) - bx) / e, blocks_y = (e * ((ry + rh) / e) - by) / e;
    if (blocks_x <= 0 || blocks_y <= 0) return;
    const uint8_t* sp = s.p[plane] + static_cast<ptrdiff_t>(by / e) * n * s.s[plane] +
                        static_cast<ptrdiff_t>(bx / e) * n;
    uint8_t* dp = d.p[plane] + static_cast<ptrdiff_t>(by) * d.s[plane] + bx;
    k_.ratio[match](sp, s.s[plane], dp, d.s[plane], blocks_x, blocks_y);
  };
  run(0, r[0], r[1], r[2], r[3]);
  // Chroma rounds to blocks on its own halved coordinates, so its rows need not line up with the
  // luma rows written: the same band gives chroma rows 6 to 14.
  run(1, r[0] / 2, r[1] / 2, r[2] / 2, r[3] / 2);
  run(2, r[0] / 2, r[1] / 2, r[2] / 2, r[3] / 2);
  return 0;
}

}  // namespace ns_vpp
