// Neighbour access for the macroblock being decoded: neighbouring macroblocks A (left), B (top),
// C (top-right), D (top-left) when they exist in the current slice, and neighbouring 4x4 blocks.
#pragma once
#include "codec/avc/decoder/dec_types.h"

namespace ns_avc {

class qrtCMbAccess {
 public:
  void SetPicture(qrtDecMb* mbs, int width_mbs, int height_mbs) {
    mbs_ = mbs;
    width_ = width_mbs;
    height_ = height_mbs;
  }

  void SetCurrent(int addr, int slice_num) {
    SetCurrent(addr, addr % width_, addr / width_, slice_num);
  }
  // The same with the macroblock's column and row already known (the slice loop counts them).
  void SetCurrent(int addr, int x, int y, int slice_num) {
    addr_ = addr;
    x_ = x;
    y_ = y;
    cur_ = &mbs_[addr];
    auto same = [&](int a) { return mbs_[a].slice_num == slice_num ? &mbs_[a] : nullptr; };
    a_ = x_ > 0 ? same(addr - 1) : nullptr;
    b_ = y_ > 0 ? same(addr - width_) : nullptr;
    c_ = (y_ > 0 && x_ + 1 < width_) ? same(addr - width_ + 1) : nullptr;
    d_ = (y_ > 0 && x_ > 0) ? same(addr - width_ - 1) : nullptr;
  }

  qrtDecMb* Cur() const { return cur_; }
  const qrtDecMb* A() const { return a_; }
  const qrtDecMb* B() const { return b_; }
  const qrtDecMb* C() const { return c_; }
  const qrtDecMb* D() const { return d_; }
  int X() const { return x_; }
  int Y() const { return y_; }
  int Addr() const { return addr_; }
  int WidthMbs() const { return width_; }

  // The 4x4 block left of (or above) raster block r of the current macroblock: the macroblock
  // holding it (null when unavailable) and its raster index there.
  const qrtDecMb* LeftBlock(int r, int* nr) const {
    if (r & 3) {
      *nr = r - 1;
      return cur_;
    }
    *nr = r + 3;
    return a_;
  }
  const qrtDecMb* TopBlock(int r, int* nr) const {
    if (r >= 4) {
      *nr = r - 4;
      return cur_;
    }
    *nr = r + 12;
    return b_;
  }

 private:
  qrtDecMb* mbs_ = nullptr;
  qrtDecMb* cur_ = nullptr;
  const qrtDecMb *a_ = nullptr, *b_ = nullptr, *c_ = nullptr, *d_ = nullptr;
  int width_ = 0, height_ = 0;
  int addr_ = 0, x_ = 0, y_ = 0;
};

// 4x4 block decoding order (blkIdx) to raster index 4 * y + x, and back.
inline constexpr uint8_t kBlkToRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
inline constexpr uint8_t kRasterToBlk[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

}  // namespace ns_avc
