#pragma once
// Half-sample planes of reference pictures for the motion searches: the horizontal (b) and
// vertical (h) 6-tap samples of a padded luma plane, laid out like that plane (same stride and
// margins), so the samples of any position sit at the same offset from each plane's origin as its
// integer sample does from the luma origin. Most quarter samples are the rounding-up averages of
// two of these planes or of one and the integer samples. The centre samples (j) are not kept: the
// searches need few of them and a centre plane costs more to build than they do.
//
// The planes are built in tiles of 16 x 16 when a search or prediction first asks for them (most
// macroblocks of a picture never refine a vector); several threads may ask at once. The tiles
// cover the margins as far as the filter reads stay inside them; blocks reaching beyond are
// interpolated by the caller.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/base/qrt_status.h"
#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_avc {

// The w x hgt block at the integer sample full plus the quarter fractions (xf, yf), from the b and
// h planes at full's offset (all at stride s): the samples the 6-tap interpolation gives. A block
// of one plane is returned as it is (*out_stride = s); otherwise dst (stride ds) receives the
// average of two, centre samples filtered on demand, and is returned.
const uint8_t* qrtPredictFromHalfPlanes(const qrtH264Kernels& k, const uint8_t* full,
                                        const uint8_t* b, const uint8_t* h, int s, int xf, int yf,
                                        uint8_t* dst, int ds, int w, int hgt, int* out_stride);

// The b and h planes of one picture.
class qrtCHalfPlanes {
 public:
  // Planes of the width x height luma at y whose margin samples on each side are readable, with
  // no tile built yet; k must outlive them. False when memory is short.
  bool Build(const qrtH264Kernels& k, const uint8_t* y, int stride, int width, int height,
             int margin);
  // Builds the tiles holding the samples of positions [x0, x1) x [y0, y1) (relative to the luma
  // origin) that are not built yet; false when they reach beyond the tiles.
  bool Ensure(int x0, int y0, int x1, int y1) const;
  // The first position of the tiles on each axis and the count of tiles across and down.
  int First() const { return first_; }
  int TilesX() const { return tiles_x_; }
  int TilesY() const { return tiles_y_; }
  // Plane 0 b, 1 h at the position of the luma origin.
  const uint8_t* Plane(int index) const { return origin_[index]; }
  const uint8_t* Source() const { return source_; }
  int Stride() const { return stride_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void Forget() { source_ = nullptr; }

 private:
  void BuildTile(int index) const;

  std::unique_ptr<uint8_t[]> buffer_;
  size_t size_ = 0;
  const qrtH264Kernels* k_ = nullptr;
  uint8_t* origin_[2] = {};
  // Tile states: 0 not built, 1 being built, 2 built.
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  size_t tiles_ = 0;
  int first_ = 0, tiles_x_ = 0, tiles_y_ = 0;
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
