// CABAC arithmetic decoding engine: context init, decision, bypass and terminate bins.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ns_avc {

class qrtCCabacEngine {
 public:
  static constexpr int kNumContexts = 1024;

  // Contexts from the (m, n) pairs of the slice type (init_idc -1 for I slices) at slice QP.
  void InitContexts(int init_idc, int slice_qp);
  // Starts decoding at data[0..length); the reader never reads past length.
  void Start(const uint8_t* data, size_t length);

  int Decision(int ctx_idx) {
    uint8_t& st = state_[ctx_idx];
    const int s = st >> 1;
    int mps = st & 1;
    const uint32_t lps = Tables().range_lps[s][(range_ >> 6) & 3];
    range_ -= lps;
    if (offset_ < range_) {
      st = static_cast<uint8_t>((Tables().next_mps[s] << 1) | mps);
      if (range_ < 256) {
        range_ <<= 1;
        offset_ = (offset_ << 1) | ReadBits(1);
      }
      return mps;
    }
    offset_ -= range_;
    range_ = lps;
    const int bin = !mps;
    if (s == 0) mps = 1 - mps;
    st = static_cast<uint8_t>((Tables().next_lps[s] << 1) | mps);
    const int shift = __builtin_clz(range_) - 23;
    range_ <<= shift;
    offset_ = (offset_ << shift) | ReadBits(shift);
    return bin;
  }

  int Bypass() {
    offset_ = (offset_ << 1) | ReadBits(1);
    if (offset_ >= range_) {
      offset_ -= range_;
      return 1;
    }
    return 0;
  }

  int Terminate() {
    range_ -= 2;
    if (offset_ >= range_) return 1;
    if (range_ < 256) {
      range_ <<= 1;
      offset_ = (offset_ << 1) | ReadBits(1);
    }
    return 0;
  }

  // Byte position following the bits consumed so far, rounded up (I_PCM samples start there).
  size_t AlignedBytePosition() const { return (BitsConsumed() + 7) >> 3; }
  uint64_t BitsConsumed() const { return static_cast<uint64_t>(pos_) * 8 - static_cast<uint64_t>(bits_); }
  bool Overrun() const { return BitsConsumed() > static_cast<uint64_t>(length_) * 8; }
  const uint8_t* Data() const { return data_; }
  size_t Length() const { return length_; }

 private:
  struct Tabs {
    uint8_t range_lps[64][4];
    uint8_t next_lps[64];
    uint8_t next_mps[64];
  };
  static const Tabs& Tables();

  uint32_t ReadBits(int n) {
    if (n == 0) return 0;
    if (bits_ < n) Refill();
    const uint32_t v = static_cast<uint32_t>(cache_ >> (64 - n));
    cache_ <<= n;
    bits_ -= n;
    return v;
  }
  void Refill() {
    while (bits_ <= 56) {
      const uint64_t byte = pos_ < length_ ? data_[pos_] : 0;
      ++pos_;  // may run past length_: counted so Overrun() can tell
      cache_ |= byte << (56 - bits_);
      bits_ += 8;
    }
  }

  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
  size_t pos_ = 0;
  uint64_t cache_ = 0;
  int bits_ = 0;
  uint32_t range_ = 0;
  uint32_t offset_ = 0;
  uint8_t state_[kNumContexts] = {};
};

}  // namespace ns_avc
