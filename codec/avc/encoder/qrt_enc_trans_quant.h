#pragma once
// The forward transform and quantiser of the macroblock encoders: intra 16x16 (with its DC
// block), intra 4x4, inter luma and chroma residuals into quantised levels in scan order, the
// run/level lists the residual writers code, total_coeff counts and the coded-block pattern,
// and the coefficient-cost rule that drops nearly empty inter residuals. Also the skip tests
// the mode decision asks before it picks P_Skip. Reconstruction is not done here.

#include <cstdint>
#include <memory>

#include "codec/kernels/enc/qrt_trans_quant_kernels.h"

namespace ns_avc {

// One coded block: levels from the last non-zero one down to the first, the zeros below each
// (the last entry: below the first level), their count (total_coeff) and the scan position of
// the last non-zero level (-1: none). levels[1] and levels[2] are 2 when fewer levels exist.
struct qrtEncRunLevel {
  int levels[18];
  int runs[18];
  int count;
  int last;
};

// Blocks of one macroblock: luma 4x4 in decoding order (8x8 quarter, then 4x4 inside it), the
// luma DC of intra 16x16, the chroma DC of Cb and Cr, then the chroma AC blocks of Cb and Cr.
enum qrtEncBlock : int {
  kQrtBlkLumaDc = 16,
  kQrtBlkChromaDc = 17,  // + plane
  kQrtBlkChromaAc = 19,  // + 4 x plane + block
  kQrtBlkCount = 27,
};

struct qrtEncMbCoeffs {
  qrtEncRunLevel blocks[kQrtBlkCount];
  int16_t scan[kQrtBlkCount][16];  // quantised levels in scan order (AC blocks: index 0 is 0)
  uint8_t total_coeff[kQrtBlkCount];
  int cbp_luma;  // one bit per 8x8 quarter; 15 or 0 for intra 16x16
  int chroma;    // 0, 16 or 32: 16 x the chroma coded-block pattern
};

// The 4x4 position of luma block blk (decoding order) in samples.
inline constexpr int qrtLumaBlockX(int blk) { return (blk & 1) * 4 + ((blk >> 2) & 1) * 8; }
inline constexpr int qrtLumaBlockY(int blk) { return ((blk >> 1) & 1) * 4 + (blk >> 3) * 8; }

// Multipliers and rounding offsets of one QP, 16 positions each (coefficient order).
struct qrtQuantRow {
  const uint16_t* mf;
  const uint16_t* round;
};

class qrtCEncTransQuant {
 public:
  static constexpr int kIntraRound = 21 * 1024;
  static constexpr int kInterRound = 11 * 1024;

  // Null when memory is short. coeffs is the macroblock encoder's store, written by every
  // coding operation.
  static std::unique_ptr<qrtCEncTransQuant> Create(uint32_t cpu, qrtEncMbCoeffs* coeffs);
  virtual ~qrtCEncTransQuant();
  qrtCEncTransQuant(const qrtCEncTransQuant&) = delete;
  qrtCEncTransQuant& operator=(const qrtCEncTransQuant&) = delete;

  // Flat tables, or the tables of the default scaling matrices the parameter sets carry.
  void SetMatrixMode(bool flat);
  // The small-residual rule (configuration bSmallPictureTool).
  void SetSmallResidual(bool on) { small_ = on; }

  // Table index: QP for intra blocks, 52 + QP for inter blocks.
  qrtQuantRow Row(int index) const { return rows_[index]; }
  qrtQuantRow FlatRow(int index) const;

  // Intra 16x16 luma; returns the luma coded-block pattern (15 or 0).
  int CodeIntra16x16(const uint8_t* src, int ss, const uint8_t* pred, int ps, int qp);
  // One intra 4x4 luma block; returns its total_coeff.
  int CodeIntra4x4Block(int blk, const uint8_t* src, int ss, const uint8_t* pred, int ps, int qp);
  // Inter luma of a macroblock; returns the luma coded-block pattern.
  int CodeInterLuma(int qp, const uint8_t* src, int ss, const uint8_t* pred, int ps);
  // One 8x8 chroma plane (0 Cb, 1 Cr) at the chroma QP; returns the plane's value (0, 16, 32)
  // and keeps the macroblock's combined value in the store (plane 0 starts it).
  int CodeChroma(int plane, const uint8_t* src, int ss, const uint8_t* pred, int ps, int chroma_qp,
                 bool intra);
  // 1 when the residual would code to nothing (P_Skip may be chosen).
  int IsLumaSkippable(int qp, const uint8_t* src, int ss, const uint8_t* pred, int ps);
  int IsChromaSkippable(int chroma_qp, const uint8_t* src, int ss, const uint8_t* pred, int ps);

  const qrtTransQuantKernels& Kernels() const { return k_; }

 private:
  qrtCEncTransQuant(uint32_t cpu, qrtEncMbCoeffs* coeffs);
  bool BuildTables();
  // Scans a quantised 4x4 block (coefficient order) and converts it; `ac` skips the DC.
  int ScanConvert(int blk, const int16_t* coef, bool ac);
  void ClearBlock(int blk);

  qrtTransQuantKernels k_{};
  qrtEncMbCoeffs* coeffs_;
  bool small_ = false;
  qrtQuantRow rows_[104]{};
  // The shared tables. [0] multipliers, [1] intra rounding, [2] inter rounding; 52 QPs x 16
  // positions.
  const uint16_t (*flat_)[52][16] = nullptr;
  // [list][0] multipliers, [list][1] rounding; lists 0 intra, 1 inter.
  const uint16_t (*matrix_)[2][52][16] = nullptr;
  int16_t* work_ = nullptr;  // 64 coefficients, 32-byte aligned
};

}  // namespace ns_avc
