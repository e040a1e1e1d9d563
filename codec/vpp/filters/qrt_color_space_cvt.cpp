/*
 * Converts the crop rectangle of one picture into an equally large crop of another, between RGB
 * and YUV layouts, with I420 as the meeting point for many pairs. Process checks the sizes, makes
 * room in the work buffer, has Address turn each picture into plane pointers and signed strides,
 * and then branches on the source and target families. SetParam sets the range and matrix choices
 * beforehand. The work buffer is a member kept from call to call, so conversions on one object
 * must not run at the same time.
 */
#include "codec/vpp/filters/qrt_color_space_cvt.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_vpp {

namespace {

bool IsRgb(uint32_t c) { return c >= 1 && c <= 15; }
bool IsYuv(uint32_t c) { return (c & 0xf00) != 0 && (c & 0xf) == 0; }
// YV12 may pass as I420 because Address swaps its chroma pointers, so p[1] is U and p[2] is V for
// both.
bool IsI420(uint32_t c) { return c == kQrtI420 || c == kQrtYv12; }
bool IsPacked422(uint32_t c) {
  return c == kQrtYuy2 || c == kQrtYvyu || c == kQrtUyvy || c == kQrtYuy2Alt;
}
bool IsNv(uint32_t c) { return c == kQrtNv12 || c == kQrtNv21; }
int PackedIndex(uint32_t c) { return c == kQrtYvyu ? 1 : c == kQrtUyvy ? 2 : 0; }

// Bytes from one sample to the next within a row. Code 13 keeps its components in three planes, so
// its step is one byte.
int RgbBytes(uint32_t c) {
  switch (c) {
    case 4:
    case 9:
      return 3;
    case 5:
    case 6:
    case 10:
    case 11:
      return 4;
    case 13:
      return 1;
    default:
      return 2;
  }
}

// Index of a format in the rgb_to_i420 pairs, -1 when it has none.
int I420Pair(uint32_t c) {
  for (int i = 0; i < 12; ++i)
    if (kQrtCscI420Formats[i] == static_cast<int>(c)) return i;
  return -1;
}

// The same search for the rgb_to_i444 pairs; -1 makes Process refuse the conversion.
int I444Pair(uint32_t c) {
  for (int i = 0; i < 4; ++i)
    if (kQrtCscI444Formats[i] == static_cast<int>(c)) return i;
  return -1;
}

// Column of i420_to_rgb for a format with a direct vector kernel; -1 sends the caller to the plain
// path.
int DirectEntry(int format) {
  for (int i = 0; i < 6; ++i)
    if (kQrtCscDirectRgbFormats[i] == format) return i;
  return -1;
}

// One memcpy will do only when the rows touch on both sides. Padded rows must leave the target's
// padding alone, and flipped pictures have negative strides, so both go row by row.
void CopyPlane(uint8_t* d, int ds, const uint8_t* s, int ss, int width, int rows) {
  if (ds == ss && ds > 0 && ds == width) {
    std::memcpy(d, s, static_cast<size_t>(width) * static_cast<size_t>(rows));
    return;
  }
  for (int y = 0; y < rows; ++y)
    std::memcpy(d + static_cast<ptrdiff_t>(y) * ds, s + static_cast<ptrdiff_t>(y) * ss,
                static_cast<size_t>(width));
}

}  // namespace

// A picture's planes at its crop origin: Y, U, V for YUV (U and V swapped back for YV12; for
// NV12/NV21 p[1] is the interleaved plane), the packed rows or R, G, B planes for RGB.
struct qrtCColorSpaceCvt::Planes {
  uint8_t* p[3] = {nullptr, nullptr, nullptr};
  int s[3] = {0, 0, 0};
};

namespace {

// Lays out pic's planes at its crop origin, walking rows upwards when flip is set. Refuses a
// missing plane or a stride too small for the crop width.
qrtStatus Address(const qrtPicture& pic, uint32_t code, bool flip, qrtStatus null_status,
                  qrtStatus range_status, uint8_t* p[3], int s[3]) {
  // Strides must hold a whole row of the picture, so no row of the crop reaches into the next.
  const int w = pic.width, cx = pic.crop_x, cy = pic.crop_y;
  auto at = [&](uint8_t* base, int stride, int rows, int y, int64_t x) {
    // Row 0 becomes the last stored row and the stride turns negative. With 4 rows, stride 16 and
    // y 1, the pointer lands at 48 - 16 = 32, and the next row down the picture is at 16.
    if (flip) {
      base += static_cast<ptrdiff_t>(rows - 1) * stride;
      stride = -stride;
    }
    return std::pair<uint8_t*, int>(base + static_cast<ptrdiff_t>(y) * stride + x, stride);
  };
  auto need = [&](int i) { return pic.plane[i] != nullptr; };
  if (IsRgb(code)) {
    if (code > 13) return ns_status::kCscRgbCodeRange;
    const int bpp = RgbBytes(code);
    const int planes = code == 13 ? 3 : 1;
    for (int i = 0; i < planes; ++i) {
      if (!need(i)) return null_status;
      if (pic.stride[0] < int64_t{w} * bpp) return range_status;
      const auto a = at(pic.plane[i], pic.stride[0], pic.height, cy, int64_t{cx} * bpp);
      p[i] = a.first, s[i] = a.second;
    }
    return 0;
  }
  if (!IsYuv(code)) return code == 0 ? ns_status::kCscNoFormat : ns_status::kCscRgbCodeRange;
  if (IsPacked422(code)) {
    if (!need(0)) return null_status;
    if (pic.stride[0] < int64_t{w} * 2) return range_status;
    const auto a = at(pic.plane[0], pic.stride[0], pic.height, cy, int64_t{cx} * 2);
    p[0] = a.first, s[0] = a.second;
    return 0;
  }
  const bool full = code == kQrtI444;
  if (!IsI420(code) && !IsNv(code) && !full) return ns_status::kCscYuvLayoutUnsupported;
  const int chroma_planes = IsNv(code) ? 1 : 2;
  for (int i = 0; i <= chroma_planes; ++i)
    if (!need(i)) return null_status;
  // An NV chroma row holds w / 2 pairs of two bytes, so it is as long as a luma row, while an I420
  // one is half that. For the same reason crop_x 4 moves 4 bytes into an NV chroma row but 2 into
  // an I420 one.
  const int64_t cw = full ? w : IsNv(code) ? w : w / 2;
  if (pic.stride[0] < w || pic.stride[1] < cw) return range_status;
  const auto y = at(pic.plane[0], pic.stride[0], pic.height, cy, cx);
  p[0] = y.first, s[0] = y.second;
  const int crows = full ? pic.height : pic.height / 2;
  const int ccy = full ? cy : cy / 2;
  const int64_t ccx = full ? cx : IsNv(code) ? cx : cx / 2;
  for (int i = 1; i <= chroma_planes; ++i) {
    const auto c = at(pic.plane[i], pic.stride[1], crows, ccy, ccx);
    p[i] = c.first, s[i] = c.second;
  }
  // Both chroma planes share stride[1], so swapping the pointers is enough.
  if (code == kQrtYv12) std::swap(p[1], p[2]);
  if (IsNv(code)) p[2] = p[1] + 1, s[2] = s[1];
  return 0;
}

}  // namespace

std::unique_ptr<qrtCColorSpaceCvt> qrtCColorSpaceCvt::Create(uint32_t features) {
  if ((features & 0xF0000) == ns_util::kQrtCpuX86 && (features & ns_util::kQrtCpuSse2))
    return std::unique_ptr<qrtCColorSpaceCvt>(new (std::nothrow) qrtCColorSpaceCvtX86(features));
  return std::unique_ptr<qrtCColorSpaceCvt>(new (std::nothrow) qrtCColorSpaceCvt(features));
}

qrtCColorSpaceCvt::qrtCColorSpaceCvt(uint32_t) : qrtIVppAlgoBase(kId) { qrtInitCscKernels(&k_, 0); }

qrtCColorSpaceCvt::~qrtCColorSpaceCvt() { ns_util::qrtAlignedFree(work_); }

qrtCColorSpaceCvtX86::qrtCColorSpaceCvtX86(uint32_t features) : qrtCColorSpaceCvt(features) {
  qrtInitCscKernels(&k_, features);
  vector_ = true;
}

qrtStatus qrtCColorSpaceCvt::SetParam(int type, intptr_t value) {
  const int32_t* v = reinterpret_cast<const int32_t*>(value);
  if (!v) return ns_status::kCscSetParamNull;
  if (type != 0 && type != 1) return ns_status::kCscSetParamType;
  // Process adds range_ to a table index, so a value other than 0 or 1 would pick another format's
  // kernel or run past the table. A refused call leaves both settings unchanged.
  if (*v < 0 || *v >= 2) return ns_status::kCscSetParamRange;
  (type == 0 ? range_ : matrix_) = *v;
  return 0;
}

// Keeps a buffer that is large enough; otherwise replaces it and loses its contents, so call this
// before placing anything in it. Pointer and size are cleared first, so after a failure the next
// call starts from an empty buffer.
qrtStatus qrtCColorSpaceCvt::Grow(int64_t bytes) {
  if (bytes <= work_size_) return 0;
  ns_util::qrtAlignedFree(work_);
  work_ = nullptr;
  work_size_ = 0;
  if (bytes > (int64_t{1} << 34)) return ns_status::kCscWorkNoMemory;
  work_ = static_cast<uint8_t*>(ns_util::qrtAlignedMalloc(static_cast<size_t>(bytes)));
  if (!work_) return ns_status::kCscWorkNoMemory;
  work_size_ = bytes;
  return 0;
}

qrtStatus qrtCColorSpaceCvt::PlainI420ToRgb(uint8_t* dst, int ds, int w, int h, int format,
                                            const uint8_t* const pl[3], const int st[2]) {
  if (format < 1 || format > 12) return ns_status::kCscPlainRgbFormatRange;
  // Full-size chroma planes sit at the end of the work buffer.
  const int64_t plane = int64_t{w} * h;
  // The front of the buffer may already hold Process's I420 intermediate or be the target of the
  // 4-byte rows. Asking for no less than the current size keeps Grow from replacing a buffer that
  // has room, and using the last 2 * plane bytes stays clear of both areas.
  const qrtStatus g = Grow(work_size_ > 2 * plane ? work_size_ : 2 * plane);
  if (qrtFailed(g)) return g;
  uint8_t* fu = work_ + (work_size_ - 2 * plane);
  uint8_t* fv = fu + plane;
  qrtUpsampleChroma420To444(pl[1], st[1], fu, w, w, h);
  qrtUpsampleChroma420To444(pl[2], st[1], fv, w, w, h);
  qrtCscYuv444ToRgb(pl[0], fu, fv, st[0], w, dst, ds, w, h, format, Rule());
  return 0;
}

qrtStatus qrtCColorSpaceCvt::ConvertI420ToRgb(uint8_t* dst, int ds, int w, int h, int format,
                                              const uint8_t* const pl[3], const int st[2]) {
  return PlainI420ToRgb(dst, ds, w, h, format, pl, st);
}

qrtStatus qrtCColorSpaceCvtX86::ConvertI420ToRgb(uint8_t* dst, int ds, int w, int h, int format,
                                                 const uint8_t* const pl[3], const int st[2]) {
  if (format < 1 || format > 12) return ns_status::kCscVectorRgbFormatRange;
  const int entry = DirectEntry(format);
  if (entry < 0 || w < 32 || h < 8)
    return qrtCColorSpaceCvt::ConvertI420ToRgb(dst, ds, w, h, format, pl, st);
  const qrtCscFromI420Fn fn = k_.i420_to_rgb[Rule()][entry];
  // With h 36 the kernel is given 34 rows, and the plain path then makes luma rows 34 and 35 from
  // chroma row 17. For a flipped target ds is negative, and the same offset still leads to the
  // right rows.
  fn(dst, ds, pl[0], pl[1], pl[2], w, h - 2, st[0], st[1]);
  // The last two rows take the nearest chroma row, as the plain path gives them.
  const uint8_t* rest[3] = {pl[0] + static_cast<ptrdiff_t>(h - 2) * st[0],
                            pl[1] + static_cast<ptrdiff_t>(h / 2 - 1) * st[1],
                            pl[2] + static_cast<ptrdiff_t>(h / 2 - 1) * st[1]};
  return qrtCColorSpaceCvt::ConvertI420ToRgb(dst + static_cast<ptrdiff_t>(h - 2) * ds, ds, w, 2,
                                             format, rest, st);
}

qrtStatus qrtCColorSpaceCvt::Process(const qrtPicture& src, qrtPicture& dst) {
  // An empty target is a success with nothing to do. This comes before the null checks, so its
  // planes may be null.
  if (dst.crop_width == 0 || dst.crop_height == 0) return 0;
  if (!src.plane[0]) return ns_status::kCscNullSource;
  if (!dst.plane[0]) return ns_status::kCscNullTarget;
  const int w = src.crop_width, h = src.crop_height;
  // Chroma is handled as w / 2 by h / 2 samples, so an odd size would leave the last column or row
  // without any.
  if (w <= 0 || h <= 0 || (w & 1) || (h & 1)) return ns_status::kCscOddSize;
  if (w != dst.crop_width || h != dst.crop_height) return ns_status::kCscSizesDiffer;
  auto inside = [](const qrtPicture& p) {
    return p.crop_x >= 0 && p.crop_y >= 0 && int64_t{p.crop_x} + p.crop_width <= p.width &&
           int64_t{p.crop_y} + p.crop_height <= p.height;
  };
  if (!inside(src)) return ns_status::kCscSourceOutside;
  if (!inside(dst)) return ns_status::kCscTargetOutside;
  const uint32_t sc = src.format & kQrtFormatCodeMask, tc = dst.format & kQrtFormatCodeMask;
  // Set only when exactly one picture is bottom-up. Two bottom-up pictures are read and written in
  // stored order, which keeps them matched.
  const bool flip = ((src.format ^ dst.format) & kQrtFormatBottomUp) != 0;
  const bool src_rgb = IsRgb(sc), dst_rgb = IsRgb(tc);
  const bool src_yuv = IsYuv(sc), dst_yuv = IsYuv(tc);

  const int64_t a = src_yuv && sc != kQrtI444 && dst_rgb;
  const int64_t b = (src_yuv && !IsI420(sc) && sc != kQrtI444 && tc != kQrtI420) ||
                    (dst_yuv && !IsI420(tc) && tc != kQrtI444 && sc != kQrtI420);
  const int64_t c = (sc == 13 && dst_yuv) || (src_yuv && tc == 13);
  const int64_t plane = int64_t{w} * h;
  // Each flag adds its area in units of w * h bytes: a for full-size chroma, b for the I420
  // intermediate, c for the 4-byte one. A 16 x 8 NV12 picture going to format 13 sets all three,
  // 10 * 128 = 1280 bytes. In a new buffer the I420 copy starts at 0, the 4-byte rows fill 384 to
  // 895 and the chroma starts at 1024.
  qrtStatus st = Grow(plane * (3 * a + 3 * b + 4 * c));
  if (qrtFailed(st)) return st;
  // Work areas: the I420 intermediate, then the 4-byte intermediate; the full-size chroma of the
  // plain YUV-to-RGB path uses the end of the buffer.
  // A conversion that needs none has no work buffer yet: the pointers are formed only over one.
  uint8_t* mid[3] = {nullptr, nullptr, nullptr};
  const int mid_s[3] = {w, w / 2, w / 2};
  uint8_t* quad = nullptr;
  if (work_) {
    mid[0] = work_;
    mid[1] = work_ + plane;
    mid[2] = work_ + 2 * plane;
    quad = work_ + 3 * plane * b;
  }

  uint8_t* sp[3];
  int ss[3];
  uint8_t* dp[3];
  int ds[3];
  const bool flip_src = flip && src_yuv && dst_yuv;
  const bool flip_dst_rgb = flip && src_yuv && dst_rgb;
  const bool flip_src_rgb = flip && src_rgb && dst_yuv;
  st = Address(src, sc, flip_src || flip_src_rgb, ns_status::kCscNullSource,
               ns_status::kCscSourceOutside, sp, ss);
  if (qrtFailed(st)) return st;
  st = Address(dst, tc, flip_dst_rgb, ns_status::kCscNullTarget, ns_status::kCscTargetOutside, dp,
               ds);
  if (qrtFailed(st)) return st;

  // Brings a YUV picture to I420 planes (in place when it is I420 already).
  auto to_i420 = [&](uint8_t* const in[3], const int is[3], uint32_t code, uint8_t* out[3],
                     const int os[3]) -> qrtStatus {
    if (IsPacked422(code)) {
      k_.packed_to_i420[PackedIndex(code)](in[0], is[0], out[0], out[1], out[2], w, h, os[0],
                                           os[1]);
    } else if (IsNv(code)) {
      CopyPlane(out[0], os[0], in[0], is[0], w, h);
      const int slot = code == kQrtNv12 ? 0 : 1;
      // c0 is the first U byte and d0 the first V byte: NV12 stores U first in each pair, NV21
      // stores V first.
      uint8_t* c0 = code == kQrtNv12 ? in[1] : in[1] + 1;
      uint8_t* d0 = code == kQrtNv12 ? in[1] + 1 : in[1];
      k_.chroma[slot](out[1], out[2], c0, d0, w / 2, h / 2, os[1], is[1], 0);
    } else if (code == kQrtI444) {
      CopyPlane(out[0], os[0], in[0], is[0], w, h);
      k_.chroma_444_to_420(in[1], is[1], out[1], os[1], w / 2, h / 2);
      k_.chroma_444_to_420(in[2], is[1], out[2], os[1], w / 2, h / 2);
    } else if (IsI420(code)) {
      CopyPlane(out[0], os[0], in[0], is[0], w, h);
      CopyPlane(out[1], os[1], in[1], is[1], w / 2, h / 2);
      CopyPlane(out[2], os[1], in[2], is[1], w / 2, h / 2);
    } else {
      return ns_status::kCscToI420Unsupported;
    }
    return 0;
  };
  // I420 planes to a YUV target other than I420 and 4:4:4.
  auto from_i420 = [&](uint8_t* const in[3], const int is[3]) -> qrtStatus {
    if (IsPacked422(tc)) {
      k_.i420_to_packed[PackedIndex(tc)](dp[0], ds[0], in[0], in[1], in[2], w, h, is[0], is[1]);
    } else if (IsNv(tc)) {
      CopyPlane(dp[0], ds[0], in[0], is[0], w, h);
      uint8_t* p = dp[1];
      const int slot = tc == kQrtNv12 ? 2 : 3;
      k_.chroma[slot](tc == kQrtNv12 ? p : p + 1, tc == kQrtNv12 ? p + 1 : p, in[1], in[2], w / 2,
                      h / 2, ds[1], is[1], 1);
    } else if (IsI420(tc)) {
      CopyPlane(dp[0], ds[0], in[0], is[0], w, h);
      CopyPlane(dp[1], ds[1], in[1], is[1], w / 2, h / 2);
      CopyPlane(dp[2], ds[1], in[2], is[1], w / 2, h / 2);
    } else {
      return ns_status::kCscFromI420Unsupported;
    }
    return 0;
  };

  if (src_yuv && dst_rgb) {
    uint8_t* out = dp[0];
    int out_s = ds[0];
    int format = static_cast<int>(tc);
    if (tc == 13) {
      // For a planar target the picture is first made in quad as 4-byte format 10, which
      // quad_to_planar splits into the three planes at the end.
      out = quad, out_s = 4 * w, format = 10;
    }
    if (sc == kQrtI444) {
      qrtCscYuv444ToRgb(sp[0], sp[1], sp[2], ss[0], ss[1], out, out_s, w, h, format, Rule());
    } else {
      uint8_t* const* yuv = sp;
      const int* ys = ss;
      if (!IsI420(sc)) {
        st = to_i420(sp, ss, sc, mid, mid_s);
        if (qrtFailed(st)) return st;
        yuv = mid, ys = mid_s;
      }
      const uint8_t* const pl[3] = {yuv[0], yuv[1], yuv[2]};
      const int strides[2] = {ys[0], ys[1]};
      st = ConvertI420ToRgb(out, out_s, w, h, format, pl, strides);
      if (qrtFailed(st)) return st;
    }
    if (tc == 13) k_.quad_to_planar(dp[0], dp[1], dp[2], ds[0], quad, 4 * w, w, h);
    return 0;
  }

  if (src_rgb && dst_yuv) {
    uint32_t code = sc;
    const uint8_t* in = sp[0];
    int in_s = ss[0];
    if (sc == 13) {
      k_.planar_to_rgbx(sp[0], sp[1], sp[2], ss[0], quad, 4 * w, w, h);
      // From here on the planar source counts as format 10, so the pair lookups search for 10 and
      // not 13.
      code = 10, in = quad, in_s = 4 * w;
    }
    if (tc == kQrtI444) {
      const int pair = I444Pair(code);
      if (pair < 0) return ns_status::kCscRgbToI444Unsupported;
      // Each format has two neighbouring entries, one for each range_: pair 3 with range_ 1 gives
      // entry 7.
      k_.rgb_to_i444[2 * pair + range_](in, in_s, dp[0], dp[1], dp[2], w, h, ds[0], ds[1]);
      return 0;
    }
    const int pair = I420Pair(code);
    if (pair < 0) return ns_status::kCscRgbToI420Unsupported;
    const qrtCscToYuvFn fn = k_.rgb_to_i420[2 * pair + range_];
    if (IsI420(tc)) {
      fn(in, in_s, dp[0], dp[1], dp[2], w, h, ds[0], ds[1]);
      return 0;
    }
    // The target is neither I420 nor 4:4:4 here, so b was set and mid points into reserved space.
    fn(in, in_s, mid[0], mid[1], mid[2], w, h, mid_s[0], mid_s[1]);
    return from_i420(mid, mid_s);
  }

  if (src_yuv && dst_yuv) {
    // YUV pairs take a single step, so one side must be I420 or YV12, except for 4:4:4 to 4:4:4.
    // NV12 to YUY2, for example, ends at kCscToI420Unsupported, and I420 to 4:4:4 at
    // kCscFromI420Unsupported.
    if (IsI420(sc) && tc != kQrtI444) return from_i420(sp, ss);
    if (IsI420(tc)) return to_i420(sp, ss, sc, dp, ds);
    if (sc == kQrtI444 && tc == kQrtI444) {
      CopyPlane(dp[0], ds[0], sp[0], ss[0], w, h);
      CopyPlane(dp[1], ds[1], sp[1], ss[1], w, h);
      CopyPlane(dp[2], ds[1], sp[2], ss[1], w, h);
      return 0;
    }
    return IsI420(sc) ? ns_status::kCscFromI420Unsupported : ns_status::kCscToI420Unsupported;
  }

  if (src_rgb && dst_rgb && tc == 13) {
    switch (sc) {
      case 4:
        k_.bgr24_to_planar(dp[0], dp[1], dp[2], ds[0], sp[0], ss[0], w, h);
        return 0;
      case 9:
        k_.rgb24_to_planar(dp[0], dp[1], dp[2], ds[0], sp[0], ss[0], w, h);
        return 0;
      case 10:
        k_.quad_to_planar(dp[0], dp[1], dp[2], ds[0], sp[0], ss[0], w, h);
        return 0;
      case 5:
        // Format 5 holds its outer two colour components in the opposite order to format 10, so
        // exchanging the outer target planes lets one kernel serve both.
        k_.quad_to_planar(dp[2], dp[1], dp[0], ds[0], sp[0], ss[0], w, h);
        return 0;
      default:
        return ns_status::kCscRgbToPlanarUnsupported;
    }
  }
  // Only RGB to a packed RGB target comes this far, since Address has refused codes that are
  // neither RGB nor YUV.
  return ns_status::kCscPairUnsupported;
}

}  // namespace ns_vpp
