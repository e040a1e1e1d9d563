#include "codec/avc/encoder/qrt_cabac_enc_engine.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "codec/avc/tables/h264_tables.h"

namespace ns_avc {

const uint8_t* qrtCabacInitTable(int set, int slice_qp) {
  // Context sets 0..2 (cabac_init_idc) and 3 (I slices) for QP 0..51, built once: a slice start
  // is then one copy.
  struct Table {
    uint8_t t[4][52][kQrtCabacContexts];
  };
  static const Table table = [] {
    Table tb;
    auto& t = tb.t;
    for (int set = 0; set < 4; ++set) {
      const int col = set == 3 ? 1 : 3 + 2 * set;
      for (int qp = 0; qp < 52; ++qp)
        for (int i = 0; i < kQrtCabacContexts; ++i) {
          const int m = tab::kCabacInitMn[i][col], n = tab::kCabacInitMn[i][col + 1];
          const int pre = std::clamp(((m * qp) >> 4) + n, 1, 126);
          t[set][qp][i] = static_cast<uint8_t>(pre <= 63 ? 2 * (63 - pre) : 2 * (pre - 64) + 1);
        }
    }
    return tb;
  }();
  return table.t[std::clamp(set, 0, 3)][std::clamp(slice_qp, 0, 51)];
}

void qrtCabacInitStates(uint8_t* states, int init_idc, int slice_qp) {
  std::memcpy(states, qrtCabacInitTable(init_idc < 0 ? 3 : init_idc, slice_qp), kQrtCabacContexts);
}

void qrtCCabacEncEngine::Start(qrtCEncBitstream* bs) {
  bs_ = bs;
  low_ = 0;
  range_ = 510;
  outstanding_ = 0;
  first_ = true;
  rolled_back_ = false;
}

void qrtCCabacEncEngine::PutBit(int b) {
  if (first_)
    first_ = false;
  else
    bs_->PutBits(1, static_cast<uint32_t>(b));
  // Outstanding bits go out in words of up to 32.
  const uint32_t fill = b ? 0u : 0xffffffffu;
  while (outstanding_ > 0) {
    const int n = static_cast<int>(std::min<uint32_t>(outstanding_, 32));
    bs_->PutBits(n, n == 32 ? fill : fill & ((1u << n) - 1));
    outstanding_ -= static_cast<uint32_t>(n);
  }
}

void qrtCCabacEncEngine::Renorm() {
  while (range_ < 256) {
    if (low_ < 256) {
      PutBit(0);
    } else if (low_ >= 512) {
      low_ -= 512;
      PutBit(1);
    } else {
      low_ -= 256;
      ++outstanding_;
    }
    range_ <<= 1;
    low_ <<= 1;
  }
}

void qrtCCabacEncEngine::Decision(uint8_t* state, int bin) {
  assert(!rolled_back_ && "after a rollback only the slice end may follow");
  const int s = *state >> 1, mps = *state & 1;
  const uint32_t lps = tab::kCabacRangeTabLps[s][1 + ((range_ >> 6) & 3)];
  range_ -= lps;
  if (bin != mps) {
    low_ += range_;
    range_ = lps;
    const int next_mps = s == 0 ? 1 - mps : mps;
    *state = static_cast<uint8_t>(2 * tab::kCabacStateTransition[s][1] + next_mps);
  } else {
    *state = static_cast<uint8_t>(2 * tab::kCabacStateTransition[s][2] + mps);
  }
  Renorm();
}

void qrtCCabacEncEngine::Bypass(int bin) {
  assert(!rolled_back_ && "after a rollback only the slice end may follow");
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

void qrtCCabacEncEngine::Terminate(int bin) {
  assert((bin || !rolled_back_) && "after a rollback only the slice end may follow");
  rolled_back_ = false;
  range_ -= 2;
  if (!bin) {
    Renorm();
    return;
  }
  low_ += range_;
  range_ = 2;
  Renorm();
  PutBit((low_ >> 9) & 1);
  bs_->PutBits(2, ((low_ >> 7) & 3) | 1);
}

void qrtCCabacEncEngine::Restore(const State& s) {
  bs_->Rewind(s.bit_position);
  low_ = s.low;
  range_ = s.range;
  outstanding_ = s.outstanding;
  first_ = s.first;
  rolled_back_ = true;
}

}  // namespace ns_avc
