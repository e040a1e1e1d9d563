#pragma once
// Pictures the transcoder lays over its output (opaque ones, and alpha-blended ones appended
// one at a time), the per-macroblock region map that records the composition, and the slice
// layouts of pictures produced on request.

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/base/qrt_picture.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

// Positions and sizes in macroblocks; width and height in pixels (the valid part).
struct qrtTrcOverlay {
  const uint8_t* plane[3] = {};
  const uint8_t* alpha = nullptr;  // null: opaque
  int width = 0, height = 0;
  int luma_stride = 0, chroma_stride = 0;
  int x = 0, y = 0, w = 0, h = 0;
};

// Flags of the overlay option.
enum : int {
  kQrtTrcOverlayOpaque = 1,
  kQrtTrcOverlayAlpha = 2,
  kQrtTrcOverlayRelative = 256,
};

class qrtCTrcOverlayList {
 public:
  static constexpr int kCapacity = 5;  // up to 4 opaque overlays and alpha ones appended
  static constexpr int kMaxOpaque = 4;

  // Sets up to 4 opaque overlays (the list must be empty: a non-empty list is cleared and the
  // call fails, so replacing takes two calls) or appends one alpha overlay. Position, size and
  // plane geometry come from each picture's crop fields (macroblocks), plane addresses and
  // strides; the alpha plane is its aux pointer. out_w, out_h: the output size in macroblocks.
  qrtStatus Set(const qrtPicture* pics, int count, int flags, int out_w, int out_h);
  void Clear() {
    count_ = 0;
    relative_ = false;
  }
  int Count() const { return count_; }
  bool Relative() const { return relative_; }
  const qrtTrcOverlay& At(int i) const { return list_[static_cast<size_t>(i)]; }

  // Fills the region map of a W x H output (0 margin, 1 the placed decoded picture, j + 2
  // overlay j) with the decoded picture (dec_w x dec_h macroblocks) at (left, top). Alpha
  // overlays reaching beyond the decoded picture are dropped; the others are moved into the
  // output (alpha ones by the placement, opaque ones too when relative, then pulled inside).
  void BuildRegionMap(uint8_t* map, int W, int H, int left, int top, int dec_w, int dec_h);

 private:
  std::array<qrtTrcOverlay, kCapacity> list_{};
  int count_ = 0;
  bool relative_ = false;
};

// Slice tables: first macroblock of each slice, then the macroblock count; the slice count is
// returned (at most 16).
// Repeat and intra-refresh pictures: min(threads, 16) slices of H / k rows, the first H mod k
// one row more; one slice when that gives fewer than 2 or H < k.
int qrtTrcUniformLayout(int threads, int W, int H, std::array<int, 17>* table);
// Overlay refresh: split between the opaque overlays' top and bottom rows when that leaves
// two parts, else one slice.
int qrtTrcOverlaySplitLayout(int threads, int W, int H, const qrtCTrcOverlayList& overlays,
                             std::array<int, 17>* table);

}  // namespace ns_avc
