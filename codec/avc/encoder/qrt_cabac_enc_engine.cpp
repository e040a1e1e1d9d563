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

const qrtCabacEncTables kQrtCabacEncTables = [] {
  qrtCabacEncTables t{};
  for (int s = 0; s < 64; ++s)
    for (int mps = 0; mps < 2; ++mps) {
      const int packed = 2 * s + mps;
      t.next_mps[packed] = static_cast<uint8_t>(2 * tab::kCabacStateTransition[s][2] + mps);
      const int next_mps = s == 0 ? 1 - mps : mps;
      t.next_lps[packed] = static_cast<uint8_t>(2 * tab::kCabacStateTransition[s][1] + next_mps);
      t.next[packed][mps] = t.next_mps[packed];
      t.next[packed][1 - mps] = t.next_lps[packed];
      for (int q = 0; q < 4; ++q) t.lps[packed][q] = tab::kCabacRangeTabLps[s][1 + q];
    }
  return t;
}();

void qrtCCabacEncEngine::Start(qrtCEncBitstream* bs) {
  bs_ = bs;
  low_ = 0;
  range_ = 510;
  queued_ = -1;
  run_ = 0;
  cache_ = -1;
  rolled_back_ = false;
}

void qrtCCabacEncEngine::PutByte() {
  const int shift = queued_ + 2;  // bits below the byte: the window and the younger queued bits
  const uint32_t out = low_ >> shift;
  low_ &= (1u << shift) - 1;
  queued_ -= 8;
  if (out == 0xff) {
    ++run_;  // a later carry may still turn it (and the run) into zeros
    return;
  }
  const uint32_t carry = out >> 8;
  if (cache_ >= 0) bs_->PutBits(8, static_cast<uint32_t>(cache_) + carry);
  for (const uint32_t fill = (0xffu + carry) & 0xff; run_ > 0; --run_) bs_->PutBits(8, fill);
  cache_ = static_cast<int>(out & 0xff);
}

void qrtCCabacEncEngine::Terminate(int bin) {
  assert((bin || !rolled_back_) && "after a rollback only the slice end may follow");
  rolled_back_ = false;
  range_ -= 2;
  if (!bin) {
    if (range_ < 256) Renorm();
    return;
  }
  low_ += range_;
  range_ = 2;
  Renorm();
  // The rest of the value: the carry into the waiting bytes, then the queued bits and the top
  // three bits of the window, the last of them the stop bit.
  const int top = queued_ + 10;
  const uint32_t carry = low_ >> top;
  if (cache_ >= 0) bs_->PutBits(8, static_cast<uint32_t>(cache_) + carry);
  for (const uint32_t fill = (0xffu + carry) & 0xff; run_ > 0; --run_) bs_->PutBits(8, fill);
  cache_ = -1;
  const int n = queued_ + 3;
  bs_->PutBits(n, (((low_ & ((1u << top) - 1)) >> 7) | 1) & ((1u << n) - 1));
  low_ = 0;
  queued_ = -1;
}

void qrtCCabacEncEngine::Restore(const State& s) {
  bs_->Rewind(s.bit_position);
  low_ = s.low;
  range_ = s.range;
  queued_ = s.queued;
  run_ = s.run;
  cache_ = s.cache;
  rolled_back_ = true;
}

}  // namespace ns_avc
