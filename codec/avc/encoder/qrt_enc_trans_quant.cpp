/*
 * Transforms the difference between source and prediction, quantises it and files the levels by
 * block in the store handed to Create. The QP tables are built on first use and shared; a coder
 * holds pointers into them, and SetMatrixMode chooses where its rows point. The coding methods
 * follow one path: forward transform, DCs set aside where they get a second transform,
 * quantisation, then ScanConvert for blocks with levels and ClearBlock for empty ones. The two
 * skip tests do similar arithmetic with the inter rows but leave the store alone. Chroma plane 0
 * must be coded before plane 1, because it restarts the combined chroma value.
 */
#include "codec/avc/encoder/qrt_enc_trans_quant.h"

#include <cstring>
#include <new>

#include "codec/avc/tables/h264_tables.h"
#include "codec/base/qrt_aligned_alloc.h"

namespace ns_avc {
namespace {

// The default scaling lists the parameter sets carry (raster order; both are symmetric, so the
// coefficient order reads them the same).
constexpr uint8_t kIntraList[16] = {16, 16, 20, 28, 16, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
constexpr uint8_t kInterList[16] = {16, 18, 29, 44, 18, 27, 40, 56, 29, 40, 54, 71, 44, 56, 71, 90};

// MF column of coefficient k (coefficient order 4 x column + row): both coordinates even, both
// odd, or mixed.
int MfColumn(int k) {
  const int x = k / 4, y = k % 4;
  if (x % 2 == 0 && y % 2 == 0) return 1;
  if (x % 2 == 1 && y % 2 == 1) return 2;
  return 3;
}

// Divides r by mf to the nearest integer, capped so that offset times multiplier stays within
// 32768, half of the 16-bit scale. With r = 21504 and mf = 1260 this gives 22134 / 1260 = 17,
// below the cap of 26.
uint16_t Rounding(int r, int mf) {
  const int a = (r + mf / 2) / mf, b = 32768 / mf;
  return static_cast<uint16_t>(a < b ? a : b);
}

// The multipliers and rounding offsets of every QP: the same for every coder, so they are built
// once and shared read-only.
struct QuantTables {
  // [0] multipliers, [1] intra rounding, [2] inter rounding; 52 QPs x 16 positions.
  alignas(32) uint16_t flat[3][52][16];
  // [list][0] multipliers, [list][1] rounding; lists 0 intra, 1 inter.
  alignas(32) uint16_t matrix[2][2][52][16];
};

QuantTables BuildQuantTables() {
  QuantTables t{};
  for (int qp = 0; qp < 52; ++qp) {
    const int m = qp % 6, e = qp / 6;
    for (int k = 0; k < 16; ++k) {
      // At QP 26, m is 2 and e is 4, so position 0 takes 10082 and becomes (10082 + 4) >> 3 =
      // 1260.
      const uint32_t mf = tab::kQuantMf4x4[m][MfColumn(k)];
      // mf x 2^(1 - e), to the nearest integer.
      const uint32_t mult = e <= 1 ? mf << (1 - e) : (mf + (1u << (e - 2))) >> (e - 1);
      t.flat[0][qp][k] = static_cast<uint16_t>(mult);
      t.flat[1][qp][k] = Rounding(qrtCEncTransQuant::kIntraRound, static_cast<int>(mult));
      t.flat[2][qp][k] = Rounding(qrtCEncTransQuant::kInterRound, static_cast<int>(mult));
      for (int list = 0; list < 2; ++list) {
        // The index turns column-major k back into raster order: k = 4 (column 1, row 0) reads
        // entry 1.
        const int w = (list == 0 ? kIntraList : kInterList)[(k % 4) * 4 + k / 4];
        // Weights start at 16, so the result is no larger than mult and still fits 16 bits. A
        // multiplier of 524 with weight 20 gives 8394 / 20 = 419.
        const int mm = static_cast<int>((mult * 16 + w / 2) / w);
        t.matrix[list][0][qp][k] = static_cast<uint16_t>(mm);
        t.matrix[list][1][qp][k] = Rounding(
            list == 0 ? qrtCEncTransQuant::kIntraRound : qrtCEncTransQuant::kInterRound, mm);
      }
    }
  }
  return t;
}

// The static is initialised once even when several threads arrive together, and it lives until the
// program ends, so coders may keep bare pointers into it.
const QuantTables& SharedQuantTables() {
  static const QuantTables tables = BuildQuantTables();
  return tables;
}

}  // namespace

std::unique_ptr<qrtCEncTransQuant> qrtCEncTransQuant::Create(uint32_t cpu, qrtEncMbCoeffs* coeffs) {
  std::unique_ptr<qrtCEncTransQuant> tq(new (std::nothrow) qrtCEncTransQuant(cpu, coeffs));
  if (!tq || !tq->BuildTables()) return nullptr;
  return tq;
}

qrtCEncTransQuant::qrtCEncTransQuant(uint32_t cpu, qrtEncMbCoeffs* coeffs) : coeffs_(coeffs) {
  qrtInitTransQuantKernels(&k_, cpu);
}

qrtCEncTransQuant::~qrtCEncTransQuant() { ns_util::qrtAlignedFree(work_); }

bool qrtCEncTransQuant::BuildTables() {
  work_ = static_cast<int16_t*>(ns_util::qrtAlignedMallocZero(sizeof(int16_t) * 64));
  if (!work_) return false;
  const QuantTables& t = SharedQuantTables();
  flat_ = t.flat;
  matrix_ = t.matrix;
  // Until this call the rows hold null pointers, so it has to come before any coding.
  SetMatrixMode(true);
  return true;
}

// Only the 104 pointer pairs change. A row obtained earlier from Row() keeps pointing at the
// tables of the former mode.
void qrtCEncTransQuant::SetMatrixMode(bool flat) {
  for (int qp = 0; qp < 52; ++qp) {
    if (flat) {
      rows_[qp] = {flat_[0][qp], flat_[1][qp]};
      rows_[52 + qp] = {flat_[0][qp], flat_[2][qp]};
    } else {
      rows_[qp] = {matrix_[0][0][qp], matrix_[0][1][qp]};
      rows_[52 + qp] = {matrix_[1][0][qp], matrix_[1][1][qp]};
    }
  }
}

// The DC paths use position 0 of this row in both modes. Both scaling lists weigh that position
// 16, so its multiplier equals the flat one anyway.
qrtQuantRow qrtCEncTransQuant::FlatRow(int index) const {
  const int qp = index % 52;
  return {flat_[0][qp], flat_[index < 52 ? 1 : 2][qp]};
}

// The levels and runs arrays keep their old contents; count 0 and last -1 are what mark the block
// empty, so readers must go by those.
__attribute__((always_inline)) inline void qrtCEncTransQuant::ClearBlock(int blk) {
  qrtEncRunLevel& b = coeffs_->blocks[blk];
  b.count = 0;
  b.last = -1;
  coeffs_->total_coeff[blk] = 0;
  std::memset(coeffs_->scan[blk], 0, sizeof coeffs_->scan[blk]);
}

int qrtCEncTransQuant::ScanConvert(int blk, const int16_t* coef, bool ac) {
  int16_t* scan = coeffs_->scan[blk];
  k_.ZigZag4x4(scan, coef);
  qrtEncRunLevel& b = coeffs_->blocks[blk];
  // For AC blocks the conversion starts at scan + 1, so last is relative to the first AC position:
  // a level at scan index 3 has last = 2.
  const int n = ac ? k_.RunLevel15(b.levels, b.runs, &b.last, scan + 1)
                   : k_.RunLevel16(b.levels, b.runs, &b.last, scan);
  if (ac) scan[0] = 0;
  b.count = n;
  coeffs_->total_coeff[blk] = static_cast<uint8_t>(n);
  return n;
}

int qrtCEncTransQuant::CodeIntra16x16(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                                      int qp) {
  alignas(32) int16_t coef[16][16];
  alignas(32) int16_t dc[16];
  for (int q = 0; q < 4; ++q) {
    const int ox = (q & 1) * 8, oy = (q >> 1) * 8;
    k_.Forward8x8(coef[4 * q], src + oy * ss + ox, ss, pred + oy * ps + ox, ps);
  }
  // DCs of the 4x4 grid in coefficient order (4 x column + row); the AC blocks keep 0 there.
  for (int blk = 0; blk < 16; ++blk) {
    // Block 6 sits at x = 8, y = 4, so its DC goes to 4 * 2 + 1 = 9.
    dc[4 * (qrtLumaBlockX(blk) / 4) + qrtLumaBlockY(blk) / 4] = coef[blk][0];
    // A DC left here would be quantised again with the AC levels and could mark the block as
    // coded.
    coef[blk][0] = 0;
  }
  const qrtQuantRow flat = FlatRow(qp);
  // Halving the multiplier while doubling the offset keeps their product, and so the rounding
  // fraction, about the same. At QP 26 a transformed DC of 32640 becomes (32640 + 34) * 630 >> 16
  // = 314.
  if (k_.DcHadamard4x4Quant(dc, flat.mf[0] >> 1, 2 * flat.round[0]))
    ScanConvert(kQrtBlkLumaDc, dc, false);
  else
    ClearBlock(kQrtBlkLumaDc);
  const qrtQuantRow row = rows_[qp];
  int any_ac = 0;
  for (int q = 0; q < 4; ++q) {
    int out[4];
    any_ac |= k_.Quant4x4x4(coef[4 * q], out, row.mf, row.round);
    for (int b = 0; b < 4; ++b) {
      if (out[b])
        ScanConvert(4 * q + b, coef[4 * q + b], true);
      else
        ClearBlock(4 * q + b);
    }
  }
  // One AC level anywhere sets all four quarter bits; DC levels have no say in it.
  coeffs_->cbp_luma = any_ac ? 15 : 0;
  return coeffs_->cbp_luma;
}

// Writes only this block's entries; cbp_luma is left as it was.
int qrtCEncTransQuant::CodeIntra4x4Block(int blk, const uint8_t* src, int ss, const uint8_t* pred,
                                         int ps, int qp) {
  alignas(32) int16_t coef[16];
  k_.Forward4x4(coef, src, ss, pred, ps);
  const qrtQuantRow row = rows_[qp];
  if (!k_.Quant4x4(coef, row.mf, row.round)) {
    ClearBlock(blk);
    return 0;
  }
  return ScanConvert(blk, coef, false);
}

// With the small-residual rule on, a quarter whose levels are all at most 1 must cost more than 3
// to stay, and the macroblock must reach 6 in total. Quarter costs of 4 and 1 total 5, so
// everything goes; costs of 4 and 2 total 6, so the first quarter stays and only the second is
// dropped.
int qrtCEncTransQuant::CodeInterLuma(int qp, const uint8_t* src, int ss, const uint8_t* pred,
                                     int ps) {
  alignas(32) int16_t coef[64];
  const qrtQuantRow row = rows_[52 + qp];
  int cbp = 0, total_cost = 0;
  for (int q = 0; q < 4; ++q) {
    const int ox = (q & 1) * 8, oy = (q >> 1) * 8;
    k_.Forward8x8(coef, src + oy * ss + ox, ss, pred + oy * ps + ox, ps);
    int out[4];
    const int any = k_.Quant4x4x4(coef, out, row.mf, row.round);
    if (!any) {
      for (int b = 0; b < 4; ++b) ClearBlock(4 * q + b);
      continue;
    }
    int cost = 0;
    for (int b = 0; b < 4; ++b) {
      if (!out[b]) {
        ClearBlock(4 * q + b);
        continue;
      }
      // Conversion comes before the decision because the cost is worked out from the runs. last +
      // 1 - n is the number of zeros below the last level: levels at positions 0 and 4 give 4 + 1
      // - 2 = 3.
      const int n = ScanConvert(4 * q + b, coef + 16 * b, false);
      const qrtEncRunLevel& rl = coeffs_->blocks[4 * q + b];
      if ((any & ~1) == 0 && small_) cost += k_.RunCost(rl.runs, n, rl.last + 1 - n);
    }
    if ((any & ~1) != 0 || !small_) {
      cbp |= 1 << q;
      // 9 is above the final limit of 6, so a quarter kept here cannot be lost to the total check.
      total_cost += 9;
      continue;
    }
    // A dropped quarter still counts towards the macroblock's total.
    total_cost += cost;
    if (cost > 3)
      cbp |= 1 << q;
    else
      for (int b = 0; b < 4; ++b) ClearBlock(4 * q + b);
  }
  // Also reached with a total of 0 when no quarter had levels; clearing again is then harmless.
  if (total_cost < 6) {
    cbp = 0;
    for (int blk = 0; blk < 16; ++blk) ClearBlock(blk);
  }
  coeffs_->cbp_luma = cbp;
  return cbp;
}

int qrtCEncTransQuant::CodeChroma(int plane, const uint8_t* src, int ss, const uint8_t* pred,
                                  int ps, int chroma_qp, bool intra) {
  alignas(32) int16_t coef[64];
  alignas(32) int16_t dc[4];
  k_.Forward8x8(coef, src, ss, pred, ps);
  // The 2x2 DCs in coefficient order: block 0, 2 (below it), 1, 3.
  static constexpr int kDcOfBlock[4] = {0, 2, 1, 3};
  for (int b = 0; b < 4; ++b) {
    dc[kDcOfBlock[b]] = coef[16 * b];
    coef[16 * b] = 0;
  }
  const qrtQuantRow flat = FlatRow(intra ? chroma_qp : 52 + chroma_qp);
  const int dc_blk = kQrtBlkChromaDc + plane;
  const bool dc_coded = k_.DcHadamard2x2Quant(dc, flat.mf[0] >> 1, 2 * flat.round[0]) != 0;
  // The transform left the DCs column by column; swapping the middle two restores block order 0,
  // 1, 2, 3 for coding.
  if (dc_coded) {
    // Raster order for the DC scan.
    const int16_t raster[4] = {dc[0], dc[2], dc[1], dc[3]};
    qrtEncRunLevel& b = coeffs_->blocks[dc_blk];
    std::memset(coeffs_->scan[dc_blk], 0, sizeof coeffs_->scan[dc_blk]);
    std::memcpy(coeffs_->scan[dc_blk], raster, sizeof raster);
    b.count = k_.RunLevel4(b.levels, b.runs, &b.last, raster);
    coeffs_->total_coeff[dc_blk] = static_cast<uint8_t>(b.count);
  } else {
    ClearBlock(dc_blk);
  }
  const qrtQuantRow row = rows_[intra ? chroma_qp : 52 + chroma_qp];
  int out[4];
  const int any = k_.Quant4x4x4(coef, out, row.mf, row.round);
  const int ac0 = kQrtBlkChromaAc + 4 * plane;
  int cost = 0;
  for (int b = 0; b < 4; ++b) {
    if (!out[b]) {
      ClearBlock(ac0 + b);
      continue;
    }
    const int n = ScanConvert(ac0 + b, coef + 16 * b, true);
    const qrtEncRunLevel& rl = coeffs_->blocks[ac0 + b];
    cost += k_.RunCost(rl.runs, n, rl.last + 1 - n);
  }
  bool ac_kept = any != 0;
  // Only the AC levels are dropped; a coded DC survives and the plane then reports 16. Intra
  // blocks are exempt from the rule.
  if (any == 1 && !intra && small_ && cost <= 6) {
    for (int b = 0; b < 4; ++b) ClearBlock(ac0 + b);
    ac_kept = false;
  }
  const int value = ac_kept ? 32 : (dc_coded ? 16 : 0);
  // Plane 0 ignores the value of the previous macroblock and plane 1 merges into it. 32 | 16 makes
  // 48, which folds to 32 since AC coding already covers the DC.
  const int both = (plane == 0 ? 0 : coeffs_->chroma) | value;
  coeffs_->chroma = both == 48 ? 32 : both;
  return value;
}

int qrtCEncTransQuant::IsLumaSkippable(int qp, const uint8_t* src, int ss, const uint8_t* pred,
                                       int ps) {
  const qrtQuantRow row = rows_[52 + qp];
  // Most residuals quantise to nothing; levels of 1 at most are costed, in small pictures only.
  const int levels = k_.ForwardQuantOr16x16(src, ss, pred, ps, row.mf, row.round);
  if (!levels) return 1;
  // The first pass only says how large the levels get, so costing them needs a second transform
  // and quantisation below.
  if (levels != 1 || !small_) return 0;
  alignas(32) int16_t coef[64];
  alignas(32) int16_t scan[16];
  int cost = 0;
  for (int q = 0; q < 4; ++q) {
    const int ox = (q & 1) * 8, oy = (q >> 1) * 8;
    k_.Forward8x8(coef, src + oy * ss + ox, ss, pred + oy * ps + ox, ps);
    int out[4];
    if (!k_.Quant4x4x4(coef, out, row.mf, row.round)) continue;
    for (int b = 0; b < 4; ++b) {
      if (!out[b]) continue;
      k_.ZigZag4x4(scan, coef + 16 * b);
      cost += k_.CoeffCost16(scan);
      // The same limit as the macroblock total in CodeInterLuma. Two blocks with a single 1 at
      // scan position 0 cost 3 each, and 6 rules out the skip.
      if (cost > 5) return 0;
    }
  }
  return 1;
}

int qrtCEncTransQuant::IsChromaSkippable(int chroma_qp, const uint8_t* src, int ss,
                                         const uint8_t* pred, int ps) {
  const qrtQuantRow row = rows_[52 + chroma_qp];
  int16_t block_dc[4];
  const int levels = k_.ForwardQuantOrAc8x8(src, ss, pred, ps, row.mf, row.round, block_dc);
  // The DC transform takes the blocks column by column.
  alignas(32) int16_t dc[4] = {block_dc[0], block_dc[2], block_dc[1], block_dc[3]};
  const qrtQuantRow flat = FlatRow(52 + chroma_qp);
  // Any DC level forbids the skip at once, as no cost rule drops chroma DCs.
  if (k_.DcHadamard2x2Quant(dc, flat.mf[0] >> 1, 2 * flat.round[0])) return 0;
  // AC levels of 1 at most are costed, in small pictures only.
  if (!levels) return 1;
  if (levels != 1 || !small_) return 0;
  alignas(32) int16_t coef[64];
  alignas(32) int16_t scan[16];
  k_.Forward8x8(coef, src, ss, pred, ps);
  // The DCs were judged above, so they are zeroed to keep them out of the AC flags.
  for (int b = 0; b < 4; ++b) coef[16 * b] = 0;
  int out[4];
  k_.Quant4x4x4(coef, out, row.mf, row.round);
  int cost = 0;
  // Stops once the answer is settled: a cost up to 6 passes, the limit at which CodeChroma drops
  // inter AC levels.
  for (int b = 0; b < 4 && cost < 7; ++b) {
    if (!out[b]) continue;
    k_.ZigZag4x4(scan, coef + 16 * b);
    cost += k_.CoeffCost15(scan + 1);
  }
  return cost < 7 ? 1 : 0;
}

}  // namespace ns_avc
