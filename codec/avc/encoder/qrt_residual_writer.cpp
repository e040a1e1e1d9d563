/*
 * Each writer keeps pointers to one syntax writer and one coefficient store, so a single object
 * can serve macroblock after macroblock. The pattern fields cbp_luma and chroma decide which
 * blocks go out, and a failing block write ends the method with the earlier blocks already
 * written. The CAVLC form needs SetNeighbours before its writes, with counts that qrtMbNzOf took
 * from macroblocks already coded, while the CABAC form passes a category and an index instead.
 */
#include "codec/avc/encoder/qrt_residual_writer.h"

#include <cstring>
#include <new>

namespace ns_avc {
namespace {

// Luma block at 4x4 column x, row y of the macroblock (decoding order).
constexpr int LumaBlockAt(int x, int y) { return (y / 2) * 8 + (x / 2) * 4 + (y % 2) * 2 + x % 2; }

// nC from the left (a) and top (b) counts, -1 for an unavailable one.
int PredictNc(int a, int b) {
  // The mean rounds up: counts of 3 and 4 give (3 + 4 + 1) >> 1 = 4.
  if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
  if (a >= 0) return a;
  if (b >= 0) return b;
  return 0;
}

}  // namespace

qrtEncMbNz qrtMbNzOf(const qrtEncMbCoeffs& c) {
  // Whole 8x8 quarters (four counts each) and both chroma AC planes at once.
  qrtEncMbNz nz{};
  // nz starts zeroed, so a quarter with a clear bit reports 0 whatever total_coeff holds for it.
  for (int q = 0; q < 4; ++q)
    if ((c.cbp_luma >> q) & 1) std::memcpy(nz.luma + 4 * q, c.total_coeff + 4 * q, 4);
  if (c.chroma == 32) std::memcpy(nz.chroma, c.total_coeff + kQrtBlkChromaAc, 8);
  return nz;
}

std::unique_ptr<qrtCResidualCAVLCWriter> qrtCResidualCAVLCWriter::Create(
    qrtIEncMBSyntax* syntax, const qrtEncMbCoeffs* coeffs) {
  // The inherited constructor is protected, so make_unique could not reach it; nothrow new turns a
  // failed allocation into a null pointer.
  return std::unique_ptr<qrtCResidualCAVLCWriter>(new (std::nothrow)
                                                      qrtCResidualCAVLCWriter(syntax, coeffs));
}

int qrtCResidualCAVLCWriter::LumaNc(int blk) const {
  const int x = qrtLumaBlockX(blk) / 4, y = qrtLumaBlockY(blk) / 4;
  const uint8_t* tc = coeffs_->total_coeff;
  // Block 6 sits at column 2, row 1, so its left count is block 3's and its top count block 4's.
  // At the edges the neighbour's column 3 or row 3 is read.
  const int a = x > 0 ? tc[LumaBlockAt(x - 1, y)] : left_ ? left_->luma[LumaBlockAt(3, y)] : -1;
  const int b = y > 0 ? tc[LumaBlockAt(x, y - 1)] : top_ ? top_->luma[LumaBlockAt(x, 3)] : -1;
  return PredictNc(a, b);
}

int qrtCResidualCAVLCWriter::ChromaNc(int plane, int blk) const {
  const int x = blk & 1, y = blk >> 1;
  const uint8_t* tc = coeffs_->total_coeff + kQrtBlkChromaAc + 4 * plane;
  const int a = x > 0 ? tc[blk - 1] : left_ ? left_->chroma[plane][blk + 1] : -1;
  const int b = y > 0 ? tc[blk - 2] : top_ ? top_->chroma[plane][blk + 2] : -1;
  return PredictNc(a, b);
}

qrtStatus qrtCResidualCAVLCWriter::WriteLuma16x16() {
  qrtStatus s = syntax_->ResidualBlock(coeffs_->blocks[kQrtBlkLumaDc], LumaNc(0), 16);
  // The DC block goes out even with an empty pattern. Any nonzero pattern sends all 16 AC blocks
  // without a test per quarter.
  if (qrtFailed(s) || !coeffs_->cbp_luma) return s;
  for (int blk = 0; blk < 16; ++blk) {
    s = syntax_->ResidualBlock(coeffs_->blocks[blk], LumaNc(blk), 15);
    if (qrtFailed(s)) return s;
  }
  return 0;
}

qrtStatus qrtCResidualCAVLCWriter::WriteLuma4x4() {
  for (int q = 0; q < 4; ++q) {
    if (!((coeffs_->cbp_luma >> q) & 1)) continue;
    for (int blk = 4 * q; blk < 4 * q + 4; ++blk) {
      const qrtStatus s = syntax_->ResidualBlock(coeffs_->blocks[blk], LumaNc(blk), 16);
      if (qrtFailed(s)) return s;
    }
  }
  return 0;
}

qrtStatus qrtCResidualCAVLCWriter::WriteChroma() {
  if (!coeffs_->chroma) return 0;
  for (int p = 0; p < 2; ++p) {
    const qrtStatus s =
        syntax_->ResidualBlock(coeffs_->blocks[kQrtBlkChromaDc + p], kQrtChromaDcNc, 4);
    if (qrtFailed(s)) return s;
  }
  // Both planes' DC blocks precede any AC block, and only the value 32 adds AC.
  if (coeffs_->chroma != 32) return 0;
  for (int p = 0; p < 2; ++p)
    for (int b = 0; b < 4; ++b) {
      const qrtStatus s =
          syntax_->ResidualBlock(coeffs_->blocks[kQrtBlkChromaAc + 4 * p + b], ChromaNc(p, b), 15);
      if (qrtFailed(s)) return s;
    }
  return 0;
}

std::unique_ptr<qrtCResidualCABACWriter> qrtCResidualCABACWriter::Create(
    qrtIEncMBSyntax* syntax, const qrtEncMbCoeffs* coeffs) {
  return std::unique_ptr<qrtCResidualCABACWriter>(new (std::nothrow)
                                                      qrtCResidualCABACWriter(syntax, coeffs));
}

qrtStatus qrtCResidualCABACWriter::Luma(int first, int last, int cat) {
  for (int blk = first; blk < last; ++blk) {
    if (!((coeffs_->cbp_luma >> (blk / 4)) & 1)) continue;
    // The pixel row is already four times the block row, so block 3 at pixel (4, 4) gets index 4 +
    // 4 / 4 = 5.
    const int raster = qrtLumaBlockY(blk) + qrtLumaBlockX(blk) / 4;
    const qrtStatus s = syntax_->ResidualBlockCabac(coeffs_->blocks[blk], cat, raster, 0);
    if (qrtFailed(s)) return s;
  }
  return 0;
}

qrtStatus qrtCResidualCABACWriter::WriteLuma16x16() {
  const qrtStatus s = syntax_->ResidualBlockCabac(coeffs_->blocks[kQrtBlkLumaDc], 0, 0, 0);
  if (qrtFailed(s)) return s;
  return Luma(0, 16, 1);
}

qrtStatus qrtCResidualCABACWriter::WriteLuma4x4() { return Luma(0, 16, 2); }

qrtStatus qrtCResidualCABACWriter::WriteChroma() {
  if (!coeffs_->chroma) return 0;
  for (int p = 0; p < 2; ++p) {
    const qrtStatus s = syntax_->ResidualBlockCabac(coeffs_->blocks[kQrtBlkChromaDc + p], 3, p, 0);
    if (qrtFailed(s)) return s;
  }
  if (coeffs_->chroma != 32) return 0;
  for (int b = 0; b < 8; ++b) {
    const qrtStatus s = syntax_->ResidualBlockCabac(coeffs_->blocks[kQrtBlkChromaAc + b], 4, b, 0);
    if (qrtFailed(s)) return s;
  }
  return 0;
}

}  // namespace ns_avc
