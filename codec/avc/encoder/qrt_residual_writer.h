#pragma once
// Residual writers: walk the coded blocks of one macroblock in the order of the macroblock
// layer's residual syntax and hand each to the syntax writer's block operation, with the nC
// that the neighbouring blocks' coefficient counts predict (CAVLC).

#include <cstdint>
#include <memory>

#include "codec/avc/encoder/qrt_cavlc_enc_syntax.h"
#include "codec/avc/encoder/qrt_enc_trans_quant.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

// The coefficient counts a macroblock leaves for its neighbours: luma blocks in decoding order
// (the AC counts for intra 16x16; 16 each for I_PCM; 0 for skipped macroblocks), then the
// chroma AC blocks of Cb and Cr.
struct qrtEncMbNz {
  uint8_t luma[16];
  uint8_t chroma[2][4];
};

// The counts of the macroblock coded into coeffs (blocks with a cleared pattern bit count 0).
qrtEncMbNz qrtMbNzOf(const qrtEncMbCoeffs& coeffs);

class qrtCResidualWriter {
 public:
  virtual ~qrtCResidualWriter() = default;
  // Each returns 0 or the first failing block write's status (writing stops there).
  virtual qrtStatus WriteLuma16x16() = 0;
  virtual qrtStatus WriteLuma4x4() = 0;
  virtual qrtStatus WriteChroma() = 0;

  // The neighbours of the next macroblock; null: not available.
  void SetNeighbours(const qrtEncMbNz* left, const qrtEncMbNz* top) {
    left_ = left;
    top_ = top;
  }

 protected:
  qrtCResidualWriter(qrtIEncMBSyntax* syntax, const qrtEncMbCoeffs* coeffs)
      : syntax_(syntax), coeffs_(coeffs) {}
  qrtIEncMBSyntax* syntax_;
  const qrtEncMbCoeffs* coeffs_;
  const qrtEncMbNz* left_ = nullptr;
  const qrtEncMbNz* top_ = nullptr;
};

class qrtCResidualCAVLCWriter final : public qrtCResidualWriter {
 public:
  // Null when memory is short.
  static std::unique_ptr<qrtCResidualCAVLCWriter> Create(qrtIEncMBSyntax* syntax,
                                                         const qrtEncMbCoeffs* coeffs);
  qrtStatus WriteLuma16x16() override;
  qrtStatus WriteLuma4x4() override;
  qrtStatus WriteChroma() override;

  // nC of luma block blk and of chroma AC block blk of a plane.
  int LumaNc(int blk) const;
  int ChromaNc(int plane, int blk) const;

 private:
  using qrtCResidualWriter::qrtCResidualWriter;
};

// The CABAC form: each block goes to the syntax writer with its ctxBlockCat and block index
// (luma: raster 4x4 index; chroma DC: plane; chroma AC: 4 x plane + block); the neighbours'
// coded-block flags are the syntax writer's.
class qrtCResidualCABACWriter final : public qrtCResidualWriter {
 public:
  // Null when memory is short.
  static std::unique_ptr<qrtCResidualCABACWriter> Create(qrtIEncMBSyntax* syntax,
                                                         const qrtEncMbCoeffs* coeffs);
  qrtStatus WriteLuma16x16() override;
  qrtStatus WriteLuma4x4() override;
  qrtStatus WriteChroma() override;

 private:
  using qrtCResidualWriter::qrtCResidualWriter;
  qrtStatus Luma(int first, int last, int cat);
};

}  // namespace ns_avc
