// CABAC arithmetic decoding engine: context init, decision, bypass and terminate bins.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ns_avc {

class qrtCCabacEngine {
 public:
  static constexpr int kNumContexts = 1024;

  // Contexts from the (m, n) pairs of the slice type (init_idc -1 for I slices) at slice QP.
  void InitContexts(int init_idc, int slice_qp);
  // Starts decoding at data[0..length); the reader never reads past length.
  void Start(const uint8_t* data, size_t length);

  __attribute__((always_inline)) int Decision(int ctx_idx) {
    uint8_t& st = state_[ctx_idx];
    const uint32_t lps = t_->range_lps[st >> 1][(range_ >> 6) & 3];
    range_ -= lps;
    const uint64_t scaled = static_cast<uint64_t>(range_) << ahead_;
    if (value_ < scaled) {
      const int bin = st & 1;
      st = t_->next_mps[st];
      if (range_ < 256) {
        range_ <<= 1;
        --ahead_;
      }
      if (ahead_ < 16) Refill();
      return bin;
    }
    value_ -= scaled;
    const int bin = !(st & 1);
    st = t_->next_lps[st];
    const int shift = __builtin_clz(lps) - 23;
    range_ = lps << shift;
    ahead_ -= shift;
    if (ahead_ < 16) Refill();
    return bin;
  }

  void SetState(int ctx_idx, uint8_t state) { state_[ctx_idx] = state; }

  int Bypass() {
    --ahead_;
    const uint64_t scaled = static_cast<uint64_t>(range_) << ahead_;
    int bin = 0;
    if (value_ >= scaled) {
      value_ -= scaled;
      bin = 1;
    }
    if (ahead_ < 16) Refill();
    return bin;
  }

  int Terminate() {
    range_ -= 2;
    if (value_ >= static_cast<uint64_t>(range_) << ahead_) return 1;
    if (range_ < 256) {
      range_ <<= 1;
      --ahead_;
      if (ahead_ < 16) Refill();
    }
    return 0;
  }

  // Byte position following the bits consumed so far, rounded up (I_PCM samples start there).
  size_t AlignedBytePosition() const { return (BitsConsumed() + 7) >> 3; }
  uint64_t BitsConsumed() const { return static_cast<uint64_t>(pos_) * 8 - static_cast<uint64_t>(ahead_); }
  bool Overrun() const { return BitsConsumed() > static_cast<uint64_t>(length_) * 8; }
  const uint8_t* Data() const { return data_; }
  size_t Length() const { return length_; }

 private:
  // Contexts hold (pStateIdx << 1) | valMPS; the transitions map such bytes to bytes.
  struct Tabs {
    uint8_t range_lps[64][4];
    uint8_t next_lps[128];
    uint8_t next_mps[128];
  };
  static const Tabs& Tables();

  // The 9-bit offset of the standard sits above ahead_ bits read in advance.
  void Refill() {
    uint32_t word = 0;
    if (pos_ + 4 <= length_) {
      std::memcpy(&word, data_ + pos_, 4);
      word = __builtin_bswap32(word);
      pos_ += 4;
    } else {
      for (int i = 0; i < 4; ++i, ++pos_) word = (word << 8) | (pos_ < length_ ? data_[pos_] : 0u);
    }
    value_ = (value_ << 32) | word;
    ahead_ += 32;
  }

  const Tabs* t_ = &Tables();
  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
  size_t pos_ = 0;  // may run past length_: counted so Overrun() can tell
  uint64_t value_ = 0;
  int ahead_ = 0;
  uint32_t range_ = 0;
  uint8_t state_[kNumContexts] = {};
};

}  // namespace ns_avc
