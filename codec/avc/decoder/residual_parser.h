// Residual parsers: the coefficient levels of one macroblock's coded blocks, read for the
// macroblock syntax readers (one parser per entropy coder). The two share no virtual base: each
// reader owns the parser of its coder and calls it directly, once per coded macroblock.
#pragma once
#include <cstdint>

#include "codec/avc/decoder/mb_syntax.h"

namespace ns_avc {

class qrtCCabacEngine;
class qrtCDecBitstream;

// Levels at raster positions into mb (luma DC and AC, 8x8, chroma DC and AC as the coded block
// pattern and kind in mb say); each block's count of non-zero levels into acc.Cur()->nz.
class qrtCResidualCAVLCParser {
 public:
  static qrtStatus Parse(const qrtCMbAccess& acc, qrtCDecBitstream* bs, qrtMbSyntax* mb);
  // One residual block: levels into coeffs at the raster positions given by scan[start..];
  // returns TotalCoeff or -1 on a syntax error. nc is -1 for chroma DC, else 0..16.
  static int ReadBlock(qrtCDecBitstream* bs, int nc, int start, int max_coeff, const uint8_t* scan,
                       int32_t* coeffs);
  // Builds the code tables if a parser runs before they were built at start-up.
  static void PrepareTables();
};

class qrtCResidualCABACParser {
 public:
  // Slice start: the engine of the slice's syntax reader, positioned where the reader is.
  void StartSlice(qrtCCabacEngine* eng);
  // As the CAVLC parser; also the coded-block flags of the DC blocks into acc.Cur()->cbf_dc.
  qrtStatus Parse(const qrtCMbAccess& acc, qrtMbSyntax* mb);

 private:
  // Residual block of category kCat; returns the number of non-zero levels or -1.
  template <int kCat>
  int ReadBlock(int cbf_ctx_inc, int32_t* coeffs);
  int LumaCbfInc(const qrtCMbAccess& acc, int r, bool dc) const;
  int ChromaDcCbfInc(const qrtCMbAccess& acc, int plane) const;
  int ChromaAcCbfInc(const qrtCMbAccess& acc, int plane, int b) const;

  qrtCCabacEngine* eng_ = nullptr;
  uint8_t scan4_[16];
  uint8_t scan8_[64];
  uint8_t sig8_[64];
  uint8_t last8_[64];
};

}  // namespace ns_avc
