#pragma once
// The intra mode searches of the distortion table, written once over a set of predictors and
// block costs: each level instantiates them with its own kernels, so every level makes the same
// predictions, the same costs and the same choice as the plain form. Internal linkage only: each
// kernel file builds its own copy for its instruction set.

#include <cstdint>
#include <cstring>

#include "codec/kernels/enc/qrt_distortion.h"

namespace ns_avc::intra_search {
namespace {

// K provides: Ddl, Vl (dst, stride, top, flags); Ddr, Vr, Hd (dst, stride, left, ls, top, tl);
// Dc4 (dst, stride, left, ls, top), H4 (dst, stride, left, ls), V4 (dst, stride, top),
// Hu (dst, stride, left, ls); V16, H16, Dc16; VC, HC, DcC (chroma 8x8); Cost4, Cost8, Cost16.

// Candidate `best` of a group: its prediction, and its total and mode packed.
inline uint32_t Take(uint8_t* pred, const uint8_t (*p)[16], const int* total, const int* modes,
                     int best) {
  std::memcpy(pred, p[best], 16);
  return (static_cast<uint32_t>(total[best]) << 16) | static_cast<uint32_t>(modes[best]);
}

// The first mode of the group with the smallest total wins.
inline uint32_t Pick(uint8_t* pred, const uint8_t (*p)[16], const int* total, const int* modes,
                     int n) {
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (total[i] < total[best]) best = i;
  return Take(pred, p, total, modes, best);
}

template <class K, bool kSatd>
inline int Cost4(const uint8_t* src, int ss, const uint8_t* p) {
  return kSatd ? K::Satd4(src, ss, p, 4) : K::Sad4(src, ss, p, 4);
}

template <class K, bool kSatd>
uint32_t DdlVl(uint8_t* pred, const uint8_t* src, int ss, const uint8_t* top, int flags,
               const int* rate) {
  alignas(16) uint8_t p[2][16];
  K::Ddl(p[0], 4, top, static_cast<uint8_t>(flags & 0x20));
  K::Vl(p[1], 4, top, static_cast<uint8_t>(flags & 0x20));
  const int total[2] = {Cost4<K, kSatd>(src, ss, p[0]) + rate[0],
                        Cost4<K, kSatd>(src, ss, p[1]) + rate[1]};
  static const int kModes[2] = {3, 7};
  return Pick(pred, p, total, kModes, 2);
}

template <class K, bool kSatd>
uint32_t DdrVrHd(uint8_t* pred, const uint8_t* src, int ss, const uint8_t* left, int ls,
                 const uint8_t* top, const uint8_t* tl, const int* rate) {
  alignas(16) uint8_t p[3][16];
  K::Ddr(p[0], 4, left, ls, top, tl);
  K::Vr(p[1], 4, left, ls, top, tl);
  K::Hd(p[2], 4, left, ls, top, tl);
  int total[3];
  for (int i = 0; i < 3; ++i) total[i] = Cost4<K, kSatd>(src, ss, p[i]) + rate[i];
  static const int kModes[3] = {4, 5, 6};
  return Pick(pred, p, total, kModes, 3);
}

template <class K, bool kSatd>
uint32_t DcHVHu(uint8_t* pred, const uint8_t* src, int ss, const uint8_t* left, int ls,
                const uint8_t* top, const int* rate) {
  alignas(16) uint8_t p[4][16];
  K::Dc4(p[0], 4, left, ls, top);
  K::H4(p[1], 4, left, ls);
  K::V4(p[2], 4, top);
  K::Hu(p[3], 4, left, ls);
  int total[4];
  for (int i = 0; i < 4; ++i) total[i] = Cost4<K, kSatd>(src, ss, p[i]) + rate[i];
  static const int kModes[4] = {2, 1, 0, 8};
  return Pick(pred, p, total, kModes, 4);
}

// All nine modes from the three group searches of one level: a later group must be strictly
// cheaper.
inline uint32_t AllOfGroups(qrtIntra4x4BothFn dc_h_v_hu, qrtIntra4x4TopFn ddl_vl,
                            qrtIntra4x4CornerFn ddr_vr_hd, uint8_t* pred, const uint8_t* src,
                            int ss, const uint8_t* left, int ls, const uint8_t* top, int flags,
                            int pred_mode, int lambda) {
  auto rate = [&](int m) { return m == pred_mode ? lambda : 4 * lambda; };
  const int r4[4] = {rate(2), rate(1), rate(0), rate(8)};
  const int r2[2] = {rate(3), rate(7)};
  const int r3[3] = {rate(4), rate(5), rate(6)};
  alignas(16) uint8_t p[16];
  uint32_t best = dc_h_v_hu(pred, 4, src, ss, left, ls, top, r4);
  const uint32_t b = ddl_vl(p, 4, src, ss, top, flags, r2);
  if ((b >> 16) < (best >> 16)) {
    best = b;
    std::memcpy(pred, p, 16);
  }
  const uint32_t c = ddr_vr_hd(p, 4, src, ss, left, ls, top, top - 1, r3);
  if ((c >> 16) < (best >> 16)) {
    best = c;
    std::memcpy(pred, p, 16);
  }
  return best;
}

template <class K, bool kSatd>
int Intra16x16(uint8_t* pred, int ps, const uint8_t* src, int ss, const uint8_t* left, int ls,
               const uint8_t* top, int* cost) {
  alignas(32) uint8_t p[3][256];
  K::V16(p[0], 16, top);
  K::H16(p[1], 16, left, ls);
  K::Dc16(p[2], 16, left, ls, top);
  for (int m = 0; m < 3; ++m)
    cost[m] += kSatd ? K::Satd16(src, ss, p[m], 16) : K::Sad16(src, ss, p[m], 16);
  const int mode = qrtPickIntra16x16Mode(cost);
  for (int y = 0; y < 16; ++y) std::memcpy(pred + y * ps, p[mode] + 16 * y, 16);
  return mode;
}

template <class K, bool kSatd>
int IntraChroma(uint8_t* pred, const uint8_t* su, int sus, const uint8_t* sv, int svs,
                const uint8_t* lu, int lus, const uint8_t* lv, int lvs, const uint8_t* tu,
                const uint8_t* tv, int* cost) {
  alignas(16) uint8_t p[3][128];  // DC, horizontal, vertical: U then V, stride 8
  K::DcC(p[0], 8, lu, lus, tu);
  K::DcC(p[0] + 64, 8, lv, lvs, tv);
  K::HC(p[1], 8, lu, lus);
  K::HC(p[1] + 64, 8, lv, lvs);
  K::VC(p[2], 8, tu);
  K::VC(p[2] + 64, 8, tv);
  for (int m = 0; m < 3; ++m) {
    cost[m] += kSatd ? K::Satd8(su, sus, p[m], 8) + K::Satd8(sv, svs, p[m] + 64, 8)
                     : K::Sad8(su, sus, p[m], 8) + K::Sad8(sv, svs, p[m] + 64, 8);
  }
  const int mode = qrtPickIntraChromaMode(cost);
  std::memcpy(pred, p[mode], 128);
  return mode;
}

}  // namespace
}  // namespace ns_avc::intra_search
