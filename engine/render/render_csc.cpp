/*
 * Converts YUV pictures to RGB by setting the library to the picture's range and matrix, and
 * copies the source only when the library cannot read it in place. CscConvert decodes the op,
 * configures process_, decides on a copy, and then points the source planes at either the caller's
 * memory or scratch_. An odd height also detours the output through out_. The buffers and the
 * library's state live between calls until ReleaseBuffers drops them.
 */
#include "engine/render/render_csc.h"

#include <cstring>

namespace Morvia {
namespace {

// CscConvert casts op % 5 to this type, so the order must follow that of the ops.
enum class Kind { kI444, kI420, kYuy2, kUyvy, kNv12 };

// Copies rows (any pitch sign) into a packed scratch area.
void CopyRows(const uint8_t* s, int64_t sp, uint8_t* d, int64_t dp, int64_t bytes, int32_t rows) {
  // With a negative sp, s is the top row and the reads step back through memory, while the copy
  // comes out top-down.
  for (int32_t r = 0; r < rows; ++r) std::memcpy(d + r * dp, s + r * sp, size_t(bytes));
}

}  // namespace

bool CRenderCsc::CscConvert(Op op, const CscSource& s, uint8_t* dst, int32_t dst_pitch, int32_t w,
                            int32_t h, int32_t* fail) {
  if (fail) *fail = 0;
  if (w <= 0 || h <= 0 || (w & 1)) return false;
  // These ops stay in YUV and return before the range and matrix are set.
  if (op == kI420ToYuy2 || op == kI420ToUyvy) {
    // 4:2:0 has one chroma row for two luma rows, so an odd height is refused here and for the
    // I420 and NV12 sources below.
    if (h & 1) return false;
    PlaneSet src, out;
    for (int i = 0; i < 3; ++i) src.plane[i] = const_cast<uint8_t*>(s.plane[i]);
    src.stride[0] = s.pitch[0];
    src.stride[1] = s.pitch[1];
    out.plane[0] = dst;
    out.stride[0] = dst_pitch;
    return process_.Convert(kVppI420, src, op == kI420ToYuy2 ? kVppYuy2 : kVppUyvy, out, w, h);
  }
  static constexpr uint32_t kTargets[4] = {kVppBgrx32, kVppBgr24, kVppRgb555, kVppRgb565};
  // For example, 13 is group 2 (kVppRgb555) and kind 3 (kUyvy).
  const int group = op / 5;
  if (group > 3) return false;
  const uint32_t target = kTargets[group];
  const int bpp = group == 0 ? 4 : group == 1 ? 3 : 2;
  const Kind kind = Kind(op % 5);
  if ((kind == Kind::kI420 || kind == Kind::kNv12) && (h & 1)) return false;
  // The library reads the YUV in the picture's range and matrix itself: no pass over the source
  // first.
  if (!process_.SetColourRange(!(s.colour & kColourFullRange)) ||
      !process_.SetColourMatrix((s.colour & kColourBt709) != 0)) {
    // process_ keeps its settings between pictures, so both are set each time; converting after a
    // failed call could use the previous picture's colours.
    return false;
  }

  // The library converts even sizes from planes with positive pitches (NV12: one pitch for both
  // planes). Anything else is first copied into scratch, an odd height repeating its last row.
  const bool negative = s.pitch[0] < 0 || s.pitch[1] < 0;
  // An even NV12 picture with pitches 640 and 640 is read in place; with 640 and 704 it is copied
  // so that both planes share one pitch.
  const bool copy = (h & 1) || negative || (kind == Kind::kNv12 && s.pitch[1] != s.pitch[0]);
  const int32_t eh = (h + 1) & ~1;
  const int64_t W = w, H = eh;
  PlaneSet src;
  // Start from the caller's planes; the cases below replace them only when copying.
  for (int i = 0; i < 3; ++i) src.plane[i] = const_cast<uint8_t*>(s.plane[i]);
  src.stride[0] = s.pitch[0];
  src.stride[1] = s.pitch[1];
  uint32_t code = 0;
  switch (kind) {
    case Kind::kI444:
      code = kVppI444;
      if (copy) {
        // The resize comes first because it may move the buffer that the plane pointers refer to.
        scratch_.resize(size_t(3 * W * H));
        for (int p = 0; p < 3; ++p) {
          uint8_t* d = scratch_.data() + p * W * H;
          CopyRows(s.plane[p], s.pitch[0], d, W, W, h);
          // Fills the row added by rounding up: for h = 7, row 6 is copied to row 7.
          if (eh != h) std::memcpy(d + (H - 1) * W, d + (H - 2) * W, size_t(W));
          src.plane[p] = d;
        }
        src.stride[0] = w;
      }
      break;
    case Kind::kI420:
      code = kVppI420;
      if (copy) {
        scratch_.resize(size_t(W * H * 3 / 2));
        src.plane[0] = scratch_.data();
        src.plane[1] = src.plane[0] + W * H;
        // The second chroma plane follows the first, which takes W / 2 * H / 2 bytes.
        src.plane[2] = src.plane[1] + W * H / 4;
        CopyRows(s.plane[0], s.pitch[0], src.plane[0], W, W, h);
        CopyRows(s.plane[1], s.pitch[1], src.plane[1], W / 2, W / 2, h / 2);
        CopyRows(s.plane[2], s.pitch[1], src.plane[2], W / 2, W / 2, h / 2);
        src.stride[0] = w;
        src.stride[1] = w / 2;
      }
      break;
    case Kind::kYuy2:
    case Kind::kUyvy:
      code = kind == Kind::kYuy2 ? kVppYuy2 : kVppUyvy;
      if (copy) {
        // Packed 4:2:2 takes two bytes per pixel, so a row is 2 * W bytes.
        scratch_.resize(size_t(2 * W * H));
        CopyRows(s.plane[0], s.pitch[0], scratch_.data(), 2 * W, 2 * W, h);
        if (eh != h) {
          std::memcpy(scratch_.data() + (H - 1) * 2 * W, scratch_.data() + (H - 2) * 2 * W,
                      size_t(2 * W));
        }
        src.plane[0] = scratch_.data();
        src.stride[0] = 2 * w;
      }
      break;
    case Kind::kNv12:
      code = kVppNv12;
      if (copy) {
        scratch_.resize(size_t(W * H * 3 / 2));
        src.plane[0] = scratch_.data();
        src.plane[1] = src.plane[0] + W * H;
        CopyRows(s.plane[0], s.pitch[0], src.plane[0], W, W, h);
        // A chroma row holds W / 2 pairs, again W bytes, and there are h / 2 of them.
        CopyRows(s.plane[1], s.pitch[1], src.plane[1], W, W, h / 2);
        src.stride[0] = w;
      }
      break;
  }
  PlaneSet out;
  if (eh == h) {
    out.plane[0] = dst;
    out.stride[0] = dst_pitch;
    return process_.Convert(code, src, target, out, w, eh);
  }
  // The library writes eh rows, one more than dst has room for when h is odd, so it writes here
  // first.
  out_.resize(size_t(int64_t(bpp) * W * H));
  out.plane[0] = out_.data();
  out.stride[0] = bpp * w;
  if (!process_.Convert(code, src, target, out, w, eh)) return false;
  for (int32_t r = 0; r < h; ++r) {
    // Only the pixels of each row are written; padding in the caller's pitch is left alone.
    std::memcpy(dst + int64_t(r) * dst_pitch, out_.data() + int64_t(r) * bpp * W, size_t(bpp * W));
  }
  return true;
}

void CRenderCsc::ReleaseBuffers() {
  process_.Uninit();
  // Swapping with an empty vector frees the memory, whereas clear() would keep the capacity.
  std::vector<uint8_t>().swap(scratch_);
  std::vector<uint8_t>().swap(out_);
}

}  // namespace Morvia
