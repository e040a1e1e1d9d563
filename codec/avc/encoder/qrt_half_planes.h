#pragma once
// Half-sample planes of reference pictures for the motion searches: the horizontal (b), vertical
// (h) and centre (j) 6-tap samples of a padded luma plane, laid out like that plane (same stride
// and margins), so the samples of any position sit at the same offset from each plane's origin as
// its integer sample does from the luma origin. Every quarter sample is one of these or the
// rounding-up average of two of them or of one and the integer samples.
//
// The planes are built in tiles of 32 x 16 when a search or prediction first asks for them (much
// of a still picture never refines a vector, and the centre samples serve only some quarter
// positions: their tiles are built apart); several threads may ask at once. The tiles cover the
// margins as far as the filter reads stay inside them; blocks reaching beyond are interpolated
// by the caller.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/base/qrt_status.h"
#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_avc {

// Whether the quarter position (xf, yf) reads the centre samples.
constexpr bool qrtNeedsCentre(int xf, int yf) {
  return (xf == 2 && (yf & 1)) || (yf == 2 && (xf & 1)) || (xf == 2 && yf == 2);
}

// The w x hgt block at the integer sample full plus the quarter fractions (xf, yf), from the b, h
// and j planes at full's offset (all at stride s): the samples the 6-tap interpolation gives. A
// block of one plane is returned as it is (*out_stride = s); otherwise dst (stride ds) receives
// the average of two and is returned.
const uint8_t* qrtPredictFromHalfPlanes(const qrtH264Kernels& k, const uint8_t* full,
                                        const uint8_t* b, const uint8_t* h, const uint8_t* j,
                                        int s, int xf, int yf, uint8_t* dst, int ds, int w,
                                        int hgt, int* out_stride);

// The b, h and j planes of one picture.
class qrtCHalfPlanes {
 public:
  // Planes of the width x height luma at y whose margin samples on each side are readable, with
  // no tile built yet; k must outlive them. False when memory is short.
  bool Build(const qrtH264Kernels& k, const uint8_t* y, int stride, int width, int height,
             int margin);
  static constexpr int kTileW = 32, kTileH = 16;
  // Builds the tiles holding the b and h samples (and with centre the j samples too) of positions
  // [x0, x1) x [y0, y1) (relative to the luma origin) that are not built yet; false when they
  // reach beyond the tiles.
  bool Ensure(int x0, int y0, int x1, int y1, bool centre = false) const {
    if (x0 < first_ || y0 < first_ || x1 > end_x_ || y1 > end_y_ || x0 >= x1 || y0 >= y1)
      return false;
    const int tx0 = (x0 - first_) / kTileW, tx1 = (x1 - 1 - first_) / kTileW;
    const int ty0 = (y0 - first_) / kTileH, ty1 = (y1 - 1 - first_) / kTileH;
    for (int ty = ty0; ty <= ty1; ++ty)
      for (int tx = tx0; tx <= tx1; ++tx) {
        const size_t index = static_cast<size_t>(ty) * static_cast<size_t>(tiles_x_) + tx;
        if (state_[index].load(std::memory_order_acquire) != 2) BuildTile(index, 0);
        if (centre && state_[tiles_ + index].load(std::memory_order_acquire) != 2)
          BuildTile(index, 1);
      }
    return true;
  }
  // The first position of the tiles on each axis and the count of tiles across and down.
  int First() const { return first_; }
  int TilesX() const { return tiles_x_; }
  int TilesY() const { return tiles_y_; }
  // Plane 0 b, 1 h, 2 j at the position of the luma origin.
  const uint8_t* Plane(int index) const { return origin_[index]; }
  const uint8_t* Source() const { return source_; }
  int Stride() const { return stride_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void Forget() { source_ = nullptr; }

 private:
  // Builds the b and h (part 0) or j (part 1) samples of a tile unless another thread does;
  // returns once they are built.
  void BuildTile(size_t index, int part) const;

  std::unique_ptr<uint8_t[]> buffer_;
  size_t size_ = 0;
  const qrtH264Kernels* k_ = nullptr;
  uint8_t* origin_[3] = {};
  // Tile states, the b and h parts of every tile and then their j parts: 0 not built, 1 being
  // built, 2 built.
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  size_t tiles_ = 0;
  int first_ = 0, tiles_x_ = 0, tiles_y_ = 0, end_x_ = 0, end_y_ = 0;
  const uint8_t* source_ = nullptr;  // the luma origin built from, null: nothing valid
  int stride_ = 0, width_ = 0, height_ = 0;
};

// The planes of the pictures a coder predicts from, kept while their luma stays unwritten: the
// owner forgets a luma plane before anything writes it again.
class qrtCHalfPlaneCache {
 public:
  explicit qrtCHalfPlaneCache(uint32_t cpu);

  // The planes of the luma at y (built now unless kept); keep lists the luma origins of the
  // other pictures in use, whose planes are not reused for this one. Null when memory is short.
  const qrtCHalfPlanes* Get(const uint8_t* y, int stride, int width, int height, int margin,
                            const uint8_t* const* keep, int keep_count);
  // The planes of the luma at y are stale (it is written again).
  void Forget(const uint8_t* y);
  void Clear();

 private:
  qrtH264Kernels k_{};
  std::vector<std::unique_ptr<qrtCHalfPlanes>> entries_;
};

}  // namespace ns_avc
