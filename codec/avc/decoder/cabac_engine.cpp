/*
 * Prepares CABAC decoding: lookup tables built once on first use, context states computed from the
 * slice QP, and a cursor reset. InitContexts touches only the states and Start only the cursor, so
 * neither replaces the other.
 */
#include "codec/avc/decoder/cabac_engine.h"

#include <algorithm>

#include "codec/avc/tables/h264_tables.h"

namespace ns_avc {

const qrtCCabacEngine::Tabs& qrtCCabacEngine::Tables() {
  static const Tabs tabs = [] {
    Tabs t{};
    for (int s = 0; s < 64; ++s) {
      for (int mps = 0; mps < 2; ++mps) {
        const int st = 2 * s + mps;
        for (int q = 0; q < 4; ++q) {
          const int lps = tab::kCabacRangeTabLps[s][q + 1];
          t.range_lps[64 * q + s] = static_cast<uint8_t>(lps);
          // Left shift that brings an LPS range back to at least 256: for 128, clz is 24 and the
          // shift is 1.
          t.lps_shift[64 * q + s] =
              static_cast<uint8_t>(__builtin_clz(static_cast<unsigned>(lps)) - 23);
        }
        // An LPS in state 0 swaps the most probable symbol.
        const int lps_mps = s == 0 ? 1 - mps : mps;
        t.next_lps[st] = static_cast<uint8_t>((tab::kCabacStateTransition[s][1] << 1) | lps_mps);
        t.next_mps[st] = static_cast<uint8_t>((tab::kCabacStateTransition[s][2] << 1) | mps);
      }
    }
    return t;
  }();
  return tabs;
}

void qrtCCabacEngine::InitContexts(int init_idc, int slice_qp) {
  const int col = init_idc < 0 ? 1 : 3 + 2 * init_idc;
  const int qp = std::clamp(slice_qp, 0, 51);
  for (int i = 0; i < kNumContexts; ++i) {
    const int m = tab::kCabacInitMn[i][col], n = tab::kCabacInitMn[i][col + 1];
    const int pre = std::clamp(((m * qp) >> 4) + n, 1, 126);
    // Packs state and MPS as 2 * state + mps: pre 63 gives 0, 64 gives 1 and 126 gives 125.
    state_[i] = pre <= 63 ? static_cast<uint8_t>((63 - pre) << 1)
                          : static_cast<uint8_t>(((pre - 64) << 1) | 1);
  }
}

void qrtCCabacEngine::Start(const uint8_t* data, size_t length) {
  c_.data = data;
  c_.length = length;
  c_.pos = 0;
  c_.value = 0;
  c_.ahead = -9;
  c_.range = 510;
  c_.Refill();
}

}  // namespace ns_avc
