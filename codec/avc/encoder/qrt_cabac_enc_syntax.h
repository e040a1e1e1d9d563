#pragma once
// The CABAC macroblock syntax writer: the binarisations and context selection of H.264 9.3 for
// 4:2:0 frame coding without the 8x8 transform, over the CABAC arithmetic encoder. It keeps, per
// macroblock of the picture, what later macroblocks' context increments read (kind, patterns,
// reference indices, motion vector differences, chroma mode, coded-block flags).

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_cabac_enc_engine.h"
#include "codec/avc/encoder/qrt_cavlc_enc_syntax.h"

namespace ns_avc {

class qrtCABACEncMBSyntax final : public qrtIEncMBSyntax {
 public:
  // Null when memory is short.
  static std::unique_ptr<qrtCABACEncMBSyntax> Create(int width_mbs, int height_mbs);

  void StartMb(int mb_addr, int neighbours) override;
  // I slices: 0..25; P slices: 0..3 and 5..30 (P_8x8ref0 has no CABAC form).
  void MbType(int value, bool intra_slice) override;
  // Takes the code number of the CAVLC mapping, as every writer does.
  void CodedBlockPattern(int code_num) override;
  void MbQpDelta(int value) override;
  void PrevIntra4x4PredModeFlag(int bit) override;
  void RemIntra4x4PredMode(int value) override;
  void IntraChromaPredMode(int value) override;
  // Reference indices and differences come in syntax order; the partition each belongs to
  // follows from mb_type and sub_mb_type.
  void RefIdx(int range, int value, int unused) override;
  void Mvd(int16_t x, int16_t y) override;
  void SubMbTypes(const int types[4]) override;
  qrtStatus ResidualBlock(const qrtEncRunLevel&, int, int) override { return 0; }
  qrtStatus ResidualBlockCabac(const qrtEncRunLevel& block, int cat, int index, int) override;
  bool IsCabac() const override { return true; }
  // Context set 0..2 (cabac_init_idc of P slices) or 3 (I slices); the bit writer stands at the
  // byte boundary after cabac_alignment_one_bit.
  void CabacInit(int set, int slice_qp) override;
  void EndOfSliceFlag(int bit) override { eng_.Terminate(bit); }
  void MbSkipFlag(int bit) override;
  void SaveState() override { saved_ = eng_.Save(); }
  void RestoreState() override { eng_.Restore(saved_); }
  void AfterPcmSamples() override { eng_.Start(bs_); }

  // The I mb_type binarisation with its six contexts.
  void IntraMbTypeBins(int value, const int ctx[6]);

  // Screen content: with text blocks on (the sequence's text field non-zero) every intra mb_type
  // starts with the text-block flag; TextMbType writes a text block's mb_type (flag 1).
  void SetTextBlocks(bool on) { text_blocks_ = on; }
  void TextMbType(bool intra_slice);
  // The slice's arithmetic coder, which the text-block writer codes its bins with.
  qrtCCabacEncEngine* Engine() { return &eng_; }

 private:
  enum Kind : uint8_t { kInter, kSkip, kINxN, kI16, kPcm, kText };
  struct MbInfo {
    Kind kind;
    uint8_t cbp;
    uint8_t chroma_mode;
    int8_t ref[4];
    uint8_t mvd[16][2];  // absolute values, clipped to 127
    uint32_t cbf;        // luma 4x4 0..15 (raster), chroma AC 16 + 4 x plane + block,
                         // luma DC 24, chroma DC 25 + plane
  };
  struct Part {
    uint8_t x, y, w, h;  // in 4x4 blocks
  };

  qrtCABACEncMBSyntax(int width_mbs) : width_(width_mbs) {}
  void Bin(int ctx, int bin) { eng_.Decision(&ctx_[ctx], bin); }
  void Eg(int value, int k);
  // Macroblock left or above the current one, null when not available.
  const MbInfo* Left() const { return (nb_ & kLeft) ? &mbs_[addr_ - 1] : nullptr; }
  const MbInfo* Top() const { return (nb_ & kTop) ? &mbs_[addr_ - width_] : nullptr; }
  // The neighbouring 4x4 block of raster block r to the left / above: macroblock and block.
  const MbInfo* LeftBlock(int r, int* nr) const;
  const MbInfo* TopBlock(int r, int* nr) const;
  void SetParts(int mb_type);
  void TextFlag(int bin);

  qrtCCabacEncEngine eng_;
  qrtCCabacEncEngine::State saved_{};
  uint8_t ctx_[kQrtCabacContexts] = {};
  uint8_t text_ctx_[3] = {};
  bool text_blocks_ = false;
  std::vector<MbInfo> mbs_;
  int width_;
  int addr_ = 0, nb_ = 0;
  MbInfo* cur_ = nullptr;
  bool prev_qp_delta_ = false;
  Part ref_parts_[4] = {}, mv_parts_[16] = {};
  int ref_count_ = 0, ref_next_ = 0, mv_count_ = 0, mv_next_ = 0;
};

}  // namespace ns_avc
