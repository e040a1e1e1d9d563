#pragma once
// Macroblock syntax writers: the interface the macroblock layer writes every element through,
// and its CAVLC forms (camera content, and screen content with the text-block elements). The
// codes are the Exp-Golomb and CAVLC codes of H.264 clause 9.

#include <cstdint>
#include <memory>

#include "codec/avc/encoder/qrt_enc_bitstream.h"
#include "codec/avc/encoder/qrt_enc_trans_quant.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

// nC of a chroma DC block.
inline constexpr int kQrtChromaDcNc = 17;

// mb_qp_delta taking the predicted QP to qp: QPs wrap modulo 52, so every step fits -26..25.
constexpr int qrtMbQpDelta(int qp, int predicted) {
  const int d = qp - predicted;
  return d > 25 ? d - 52 : d < -26 ? d + 52 : d;
}

class qrtIEncMBSyntax {
 public:
  virtual ~qrtIEncMBSyntax() = default;
  // Neighbour bits of StartMb: the left and the top macroblock lie in the slice.
  static constexpr int kLeft = 1, kTop = 2;
  // The next macroblock's address and neighbours (the CABAC contexts depend on them).
  virtual void StartMb(int, int) {}
  virtual void MbType(int value, bool intra_slice) = 0;
  // The code number of the coded_block_pattern mapping.
  virtual void CodedBlockPattern(int code_num) = 0;
  virtual void MbQpDelta(int value) = 0;
  virtual void PrevIntra4x4PredModeFlag(int bit) = 0;
  virtual void RemIntra4x4PredMode(int value) = 0;
  virtual void IntraChromaPredMode(int value) = 0;
  virtual void RefIdx(int range, int value, int unused) = 0;
  virtual void Mvd(int16_t x, int16_t y) = 0;
  virtual void SubMbTypes(const int types[4]) = 0;
  // One residual block of the transform's run/level form.
  virtual qrtStatus ResidualBlock(const qrtEncRunLevel& block, int nc, int max_num_coeff) = 0;
  // (block, ctxBlockCat 0..4, block index: raster 4x4 for luma, plane for chroma DC,
  // 4 x plane + block for chroma AC, unused argument).
  virtual qrtStatus ResidualBlockCabac(const qrtEncRunLevel&, int, int, int) { return 0; }
  virtual bool IsCabac() const { return false; }
  virtual void CabacInit(int, int) {}
  virtual void EndOfSliceFlag(int) {}
  virtual void MbSkipFlag(int) {}
  virtual void SaveState() {}
  virtual void RestoreState() {}
  // After the samples of an I_PCM macroblock: arithmetic coding starts again.
  virtual void AfterPcmSamples() {}
  // Screen-content text-block elements: one bit, n bits of a value, se(v).
  virtual void ScBit(int) {}
  virtual void ScBits(int, uint32_t) {}
  virtual void ScSe(int) {}

  void SetBitstream(qrtCEncBitstream* bs) { bs_ = bs; }
  qrtCEncBitstream* Bitstream() const { return bs_; }

 protected:
  qrtCEncBitstream* bs_ = nullptr;
};

class qrtCAVLCEncMBSyntax : public qrtIEncMBSyntax {
 public:
  // Content kind 1 gives the screen-content writer; null when memory is short.
  static std::unique_ptr<qrtCAVLCEncMBSyntax> Create(int content_kind);

  void MbType(int value, bool) override { bs_->PutUe(static_cast<uint32_t>(value)); }
  void CodedBlockPattern(int code_num) override { bs_->PutUe(static_cast<uint32_t>(code_num)); }
  void MbQpDelta(int value) override { bs_->PutSe(value); }
  void PrevIntra4x4PredModeFlag(int bit) override { bs_->PutBits(1, bit & 1); }
  void RemIntra4x4PredMode(int value) override { bs_->PutBits(3, value & 7); }
  void IntraChromaPredMode(int value) override { bs_->PutUe(static_cast<uint32_t>(value)); }
  void RefIdx(int range, int value, int) override {
    bs_->PutTe(static_cast<uint32_t>(value), static_cast<uint32_t>(range));
  }
  void Mvd(int16_t x, int16_t y) override {
    bs_->PutSe(x);
    bs_->PutSe(y);
  }
  void SubMbTypes(const int types[4]) override {
    for (int i = 0; i < 4; ++i) bs_->PutUe(static_cast<uint32_t>(types[i]));
  }
  // The CAVLC residual_block. A level beyond the reach of the 12-bit escape (level_prefix 15)
  // is refused with kEncCavlcLevelRange and nothing of the block is written.
  qrtStatus ResidualBlock(const qrtEncRunLevel& block, int nc, int max_num_coeff) override;
};

class qrtScCAVLCEncMBSyntax final : public qrtCAVLCEncMBSyntax {
 public:
  void ScBit(int bit) override { bs_->PutBits(1, bit & 1); }
  void ScBits(int n, uint32_t value) override { bs_->PutBits(n, value); }
  void ScSe(int value) override { bs_->PutSe(value); }
};

// The code number of coded_block_pattern (luma bits + 16 x chroma) for intra 4x4 or inter
// macroblocks (4:2:0).
int qrtCbpCodeNum(int cbp, bool intra);
// Its inverse: the coded_block_pattern of a code number (0..47); 48 for any other number.
int qrtCbpOfCodeNum(int code_num, bool intra);

// The largest level magnitude the CAVLC escape reaches at a suffix length (0..6): the levels a
// block may carry at any position are those up to qrtCavlcMaxLevel(0) = 2063.
int qrtCavlcMaxLevel(int suffix_length);

}  // namespace ns_avc
