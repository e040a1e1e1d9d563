/*
 * Fills half-sample planes on demand and forms quarter-sample predictions from them. The cache
 * finds or recycles an entry for a picture, and Build sizes its memory and marks the tiles as not
 * built. BuildTile then filters single tiles, with an atomic state per tile part deciding which
 * thread does the work. A null source marks an entry as holding nothing valid.
 */
#include "codec/avc/encoder/qrt_half_planes.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

namespace ns_avc {

bool qrtCHalfPlanes::Build(const qrtH264Kernels& k, const uint8_t* y, int stride, int width,
                           int height, int margin) {
  // Cleared before anything can fail, so an entry whose allocation fails matches no later lookup.
  source_ = nullptr;
  const size_t plane = static_cast<size_t>(stride) * static_cast<size_t>(height + 2 * margin);
  if (!buffer_ || size_ != 3 * plane) {
    buffer_.reset(new (std::nothrow) uint8_t[3 * plane]);
    size_ = buffer_ ? 3 * plane : 0;
    if (!buffer_) return false;
  }
  // Tiles from the first position whose filter reads (2 before, 3 after on each axis) stay
  // inside the margins, as many whole tiles as fit.
  first_ = 2 - margin;
  tiles_x_ = (width + 2 * margin - 5) / kTileW;
  tiles_y_ = (height + 2 * margin - 5) / kTileH;
  end_x_ = first_ + kTileW * tiles_x_;
  end_y_ = first_ + kTileH * tiles_y_;
  const size_t tiles = static_cast<size_t>(tiles_x_) * static_cast<size_t>(tiles_y_);
  if (!state_ || tiles_ != tiles) {
    state_.reset(new (std::nothrow) std::atomic<uint8_t>[2 * tiles]);
    tiles_ = state_ ? tiles : 0;
    if (!state_) return false;
  }
  // Relaxed order is enough only because no other thread may use the planes during Build.
  for (size_t i = 0; i < 2 * tiles; ++i) state_[i].store(0, std::memory_order_relaxed);
  const ptrdiff_t origin = static_cast<ptrdiff_t>(margin) * stride + margin;
  for (int p = 0; p < 3; ++p) origin_[p] = buffer_.get() + p * plane + origin;
  k_ = &k;
  source_ = y;
  stride_ = stride;
  width_ = width;
  height_ = height;
  return true;
}

void qrtCHalfPlanes::BuildTile(size_t index, int part) const {
  std::atomic<uint8_t>& st = state_[static_cast<size_t>(part) * tiles_ + index];
  uint8_t expected = 0;
  // Exactly one thread moves the state from 0 to 1 and filters the tile; the others wait for state
  // 2 below.
  if (st.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
    const int tx = static_cast<int>(index % static_cast<size_t>(tiles_x_)),
              ty = static_cast<int>(index / static_cast<size_t>(tiles_x_));
    // Negative for tiles in the top or left margin, hence the signed type.
    const ptrdiff_t at =
        static_cast<ptrdiff_t>(first_ + kTileH * ty) * stride_ + first_ + kTileW * tx;
    if (part == 0) {
      k_->half_planes(source_ + at, stride_, origin_[0] + at, origin_[1] + at, stride_, kTileW,
                      kTileH);
    } else {
      // The centre filter is called in columns of 16, twice for each tile.
      for (int x = 0; x < kTileW; x += 16)
        k_->luma_c(source_ + at + x, stride_, origin_[2] + at + x, stride_, 16, kTileH);
    }
    // Pairs with the acquire loads here and in Ensure: a thread that sees 2 also sees the finished
    // samples.
    st.store(2, std::memory_order_release);
  } else {
    while (st.load(std::memory_order_acquire) != 2) std::this_thread::yield();
  }
}

const uint8_t* qrtPredictFromHalfPlanes(const qrtH264Kernels& k, const uint8_t* full,
                                        const uint8_t* b, const uint8_t* h, const uint8_t* j,
                                        int s, int xf, int yf, uint8_t* dst, int ds, int w,
                                        int hgt, int* out_stride) {
  const uint8_t* first = nullptr;
  const uint8_t* second = nullptr;
  // A fraction of 3 lies next to the following integer position, so the shifts turn 1 into offset
  // 0 and 3 into offset 1. For xf = 3, yf = 1 the key is 7: b is taken in place and h one column
  // to the right. The planes must therefore be built one column or row beyond the block in such
  // cases.
  switch (yf * 4 + xf) {
    case 0:
      first = full;
      break;
    case 2:
      first = b;
      break;
    case 8:
      first = h;
      break;
    case 10:
      first = j;
      break;
    case 1:
    case 3:
      first = b, second = full + (xf >> 1);
      break;
    case 4:
    case 12:
      first = h, second = full + (yf >> 1) * s;
      break;
    case 6:
    case 14:
      first = j, second = b + (yf >> 1) * s;
      break;
    case 9:
    case 11:
      first = j, second = h + (xf >> 1);
      break;
    default:  // both fractions odd
      first = b + (yf >> 1) * s, second = h + (xf >> 1);
      break;
  }
  *out_stride = s;
  if (!second) return first;
  k.average(dst, ds, first, s, second, s, w, hgt);
  *out_stride = ds;
  return dst;
}

qrtCHalfPlaneCache::qrtCHalfPlaneCache(uint32_t cpu) { qrtInitH264Kernels(&k_, cpu); }

const qrtCHalfPlanes* qrtCHalfPlaneCache::Get(const uint8_t* y, int stride, int width, int height,
                                              int margin, const uint8_t* const* keep,
                                              int keep_count) {
  // Width 32 with margin 32 needs a stride of at least 96, for example.
  if (!y || width < 16 || height < 16 || margin < 8 || stride < width + 2 * margin) return nullptr;
  for (const auto& e : entries_)
    if (e->Source() == y && e->Stride() == stride && e->Width() == width && e->Height() == height)
      return e.get();
  // Planes of a picture no longer in use, or new ones.
  qrtCHalfPlanes* slot = nullptr;
  // Taking over an entry changes the planes behind pointers that Get returned for its former
  // picture.
  for (const auto& e : entries_) {
    const bool in_use =
        e->Source() && std::find(keep, keep + keep_count, e->Source()) != keep + keep_count;
    if (!in_use) {
      slot = e.get();
      break;
    }
  }
  if (!slot) {
    auto fresh = std::unique_ptr<qrtCHalfPlanes>(new (std::nothrow) qrtCHalfPlanes());
    if (!fresh) return nullptr;
    slot = fresh.get();
    // Added before Build runs; if that fails, the entry stays with a null source and is taken
    // again by a later call.
    entries_.push_back(std::move(fresh));
  }
  return slot->Build(k_, y, stride, width, height, margin) ? slot : nullptr;
}

// The memory is kept, so a rebuild of the same size allocates nothing.
void qrtCHalfPlaneCache::Forget(const uint8_t* y) {
  for (const auto& e : entries_)
    if (e->Source() == y) e->Forget();
}

// Frees the planes, so pointers returned by Get are invalid afterwards.
void qrtCHalfPlaneCache::Clear() { entries_.clear(); }

}  // namespace ns_avc
