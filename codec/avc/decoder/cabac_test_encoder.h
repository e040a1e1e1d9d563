// CABAC encoder of the standard's arithmetic coding, for tests of the decoding engine.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "codec/avc/tables/h264_tables.h"

namespace ns_avc {

// Arithmetic encoder of the standard, to feed the decoding engine.
class CabacTestEncoder {
 public:
  void Init(int init_idc, int qp) {
    const int col = init_idc < 0 ? 1 : 3 + 2 * init_idc;
    for (int i = 0; i < 1024; ++i) {
      const int m = tab::kCabacInitMn[i][col], n = tab::kCabacInitMn[i][col + 1];
      const int pre = std::clamp(((m * qp) >> 4) + n, 1, 126);
      // The distance from the middle is the state and the side is the MPS: pre = 70 gives state 6
      // with MPS 1, pre = 60 gives state 3 with MPS 0.
      state_[i] = pre <= 63 ? 63 - pre : pre - 64;
      mps_[i] = pre > 63;
    }
  }
  // One context from its packed form (pStateIdx << 1) | valMPS.
  void SetState(int ctx, uint8_t packed) {
    state_[ctx] = packed >> 1;
    mps_[ctx] = packed & 1;
  }
  void Decision(int ctx, int bin) {
    const int s = state_[ctx];
    const uint32_t lps = tab::kCabacRangeTabLps[s][1 + ((range_ >> 6) & 3)];
    range_ -= lps;
    if (bin != mps_[ctx]) {
      low_ += range_;
      range_ = lps;
      if (s == 0) mps_[ctx] = 1 - mps_[ctx];
      state_[ctx] = tab::kCabacStateTransition[s][1];
    } else {
      state_[ctx] = tab::kCabacStateTransition[s][2];
    }
    Renorm();
  }
  // Doubles low_ instead of halving the range, so the thresholds are twice those in Renorm and
  // range_ stays unchanged.
  void Bypass(int bin) {
    low_ <<= 1;
    if (bin) low_ += range_;
    if (low_ >= 1024) {
      PutBit(1);
      low_ -= 1024;
    } else if (low_ < 512) {
      PutBit(0);
    } else {
      low_ -= 512;
      ++outstanding_;
    }
  }
  // A 1 bin flushes the coder, so Restart must come before further bins.
  void Terminate(int bin) {
    range_ -= 2;
    if (bin) {
      low_ += range_;
      range_ = 2;
      Renorm();
      PutBit((low_ >> 9) & 1);
      // The last flushed bit is forced to 1 and doubles as the RBSP stop bit.
      Bits(((low_ >> 7) & 3) | 1, 2);
    } else {
      Renorm();
    }
  }
  // Starts the engine afresh (after I_PCM samples); contexts are kept.
  void Restart() {
    low_ = 0;
    range_ = 510;
    outstanding_ = 0;
    first_ = true;
  }
  void AlignZero() {
    while (nbits_ & 7) Bits(0, 1);
  }
  void Byte(uint8_t b) { Bits(b, 8); }
  // Only pads to a byte; Terminate(1) must have flushed the coder before.
  std::vector<uint8_t> Finish() {
    while (nbits_ & 7) Bits(0, 1);
    return out_;
  }

 private:
  void Renorm() {
    while (range_ < 256) {
      if (low_ < 256) {
        PutBit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        PutBit(1);
      } else {
        low_ -= 256;
        // The bit is undecided while a carry is possible; PutBit settles it later.
        ++outstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void PutBit(int b) {
    // The first bit out of the 10-bit register carries no information and is dropped.
    if (first_)
      first_ = false;
    else
      Bits(b, 1);
    // Pending bits take the opposite value: b = 1 with two outstanding writes 1, 0, 0.
    for (; outstanding_ > 0; --outstanding_) Bits(1 - b, 1);
  }
  void Bits(int v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if ((nbits_ & 7) == 0) out_.push_back(0);
      out_.back() |= static_cast<uint8_t>(((v >> i) & 1) << (7 - (nbits_ & 7)));
      ++nbits_;
    }
  }
  uint32_t low_ = 0, range_ = 510;
  int outstanding_ = 0;
  bool first_ = true;
  int state_[1024], mps_[1024];
  std::vector<uint8_t> out_;
  size_t nbits_ = 0;
};

}  // namespace ns_avc
