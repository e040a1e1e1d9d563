#pragma once
// The macroblock encoder: for each macroblock of a P or I slice it asks the mode decision for a
// kind, transforms and quantises the prediction error, reconstructs it exactly as a decoder does
// (the decoder's kernels and dequantisation scales of the picture parameter set's lists), writes
// the macroblock layer through the active syntax and residual writers, and leaves in the
// picture's records what the loop filter and later macroblocks need (kind, QPs, coefficient
// counts, reference pictures, vectors, intra modes).
//
// Intra prediction reads unfiltered neighbours only: the encoder keeps the last row of every
// coded macroblock and the right column of the previous one itself, so the picture may be
// filtered row by row while it is coded.
//
// Use per slice: SelectEntropy, SetBitstream, SetSliceParams, InitEntropy (CABAC: after the
// slice header, at the byte boundary), then per macroblock: position the context (mb_x, mb_y,
// mb_addr, qp, slice_num, ...), EncodeMb, and EndOfSlice(last) after each; FlushSkipRun after
// the slice's last macroblock when the skip run is non-zero (CAVLC).

#include <cstdint>
#include <memory>

#include "codec/avc/decoder/reconstruction.h"
#include "codec/avc/encoder/qrt_cabac_enc_syntax.h"
#include "codec/avc/encoder/qrt_cavlc_enc_syntax.h"
#include "codec/avc/encoder/qrt_enc_bitstream.h"
#include "codec/avc/encoder/qrt_enc_trans_quant.h"
#include "codec/avc/encoder/qrt_mb_context.h"
#include "codec/avc/encoder/qrt_residual_writer.h"
#include "codec/base/qrt_status.h"
#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_avc {

class qrtCModeDecision;

// Chroma QP of a luma QP plus the chroma offset (Table 8-15; sums outside 0..51 are clipped).
int qrtChromaQp(int qp, int chroma_qp_index_offset);

class qrtCMbEncoder {
 public:
  // kind 1 builds the screen-content encoder (text blocks, scrolled regions).
  static qrtCMbEncoder* Create(int kind, uint32_t cpu, qrtEncMbContext* ctx, qrtStatus* status);
  virtual ~qrtCMbEncoder();
  qrtCMbEncoder(const qrtCMbEncoder&) = delete;
  qrtCMbEncoder& operator=(const qrtCMbEncoder&) = delete;

  // Per slice: the coding parameters (copied); null: 0xfb97ffbf.
  virtual qrtStatus SetSliceParams(const qrtMbCodingParams* params);
  // CABAC: contexts of set cabac_init_idc (3 for I slices) at slice_qp and the arithmetic coder
  // started at the bit writer's (byte-aligned) position. CAVLC: nothing.
  virtual qrtStatus InitEntropy(int cabac_init_idc, int slice_qp);
  virtual void SelectEntropy(bool cabac);
  virtual qrtStatus Init();
  virtual qrtStatus Uninit();
  // Kinds 8, 9, 10 as decided; others write nothing.
  virtual qrtStatus EncodeIntraMb();

  // Row buffers and the CABAC writer's per-macroblock state for a width x height picture
  // (0xfecdffef when memory is short; nothing is kept then).
  qrtStatus AllocRowBuffers(int width, int height);
  void FreeRowBuffers();
  void SetBitstream(qrtCEncBitstream* bs);
  qrtCEncBitstream* Bitstream() const { return bs_; }

  // Dequantisation and quantisation by the picture parameter set's 4x4 lists (coefficient
  // order, as the records keep them): matrix false selects the flat path.
  qrtStatus SelectReconstructionPath(const uint8_t lists[6][16], bool matrix);

  // One macroblock of a slice of type index 0 (P) or 2 (I) at the context's position.
  qrtStatus EncodeMb(int slice_type_index);
  void BeginMb();
  qrtStatus EncodePMb();
  qrtStatus EncodeIMb();
  void FinishMb();
  // end_of_slice_flag (CABAC); nothing for CAVLC.
  void EndOfSlice(bool last);
  // mb_skip_run of the pending skips (CAVLC), which then become 0.
  void FlushSkipRun();
  // Coder state around a macroblock that may be taken back (byte-limited slices).
  void SaveState();
  void RestoreState();

  qrtIEncMBSyntax* Syntax() const { return syntax_; }
  qrtCModeDecision* ModeDecision() const { return md_.get(); }
  qrtEncMbContext* Context() const { return ctx_; }
  const qrtMbCodingParams& Params() const { return params_; }

  // For the mode decision: the dequantisation scales in force, the kernels, the transform.
  const qrtDequantScales& Scales() const { return *scales_; }
  const qrtH264Kernels& Kernels() const { return k_; }
  qrtCEncTransQuant* TransQuant() const { return tq_.get(); }
  qrtEncMbCoeffs* Coeffs() { return &coeffs_; }

  // The macroblock's work area: reconstruction with its unfiltered neighbours (row -1 from the
  // row buffer, column -1 from the previous macroblock). Luma stride kLumaStride, chroma
  // kChromaStride; the pointers address sample (0, 0) of the macroblock.
  static constexpr int kLumaStride = 48;
  static constexpr int kChromaStride = 32;
  uint8_t* WorkLuma() { return work_y_; }
  uint8_t* WorkChroma(int plane) { return work_c_[plane]; }

  // Reconstruction of one intra 4x4 block (decoding order blk) from the coefficients of the
  // transform into the work area, whose prediction is already there.
  void ReconIntra4x4Block(int blk, int qp);

 protected:
  // Derived encoders (screen content, the transcoder's) write macroblocks of their own.
  // kind 1: the CAVLC syntax writer carries the screen-content elements.
  qrtCMbEncoder(uint32_t cpu, qrtEncMbContext* ctx, int kind = 0);

  // The decision of the current macroblock; the screen-content encoder adds its own rules.
  virtual qrtStatus DecideMb(int slice_type_index);
  bool CabacActive() const { return cabac_; }
  bool IntraSliceActive() const { return intra_slice_; }
  int MbTypeOffset() const { return mb_type_offset_; }
  qrtCABACEncMBSyntax* CabacSyntax() const { return cabac_syntax_.get(); }
  qrtCAVLCEncMBSyntax* CavlcSyntax() const { return cavlc_.get(); }
  uint32_t Cpu() const { return cpu_; }
  void KeepStatus(qrtStatus s) { Keep(s); }
  qrtStatus MbStatus() const { return status_; }
  // The coefficient counts of the macroblock in the records (text blocks: none).
  void RecordNz(int kind);
  // The macroblock's entry of the QP map (qrtDecMb::map_qp), after it was coded.
  void RecordMapQp(int map_kind);

  qrtStatus EncodeInterMb();
  qrtStatus EncodeSkipMb();
  qrtStatus EncodePcmMb();
  void SetMbQp(int qp);
  void WriteCbp(int kind, int cbp);
  void WriteIntra16x16Header(int mode, int chroma_mode, int cbp_luma, int cbp_chroma);
  void WritePartitionMotion(int kind);
  void WriteSubMbMotion(int kind);
  void WriteIntraNxNModes();
  void CodeChroma(bool intra);
  void ReconLuma16x16(int qp);
  void ReconInterLuma(int qp);
  void ReconChroma(bool intra);
  void Keep(qrtStatus s) {
    if (!status_) status_ = s;
  }

  uint32_t cpu_;
  qrtEncMbContext* ctx_;
  int kind_ = 0;
  qrtMbCodingParams params_{};
  bool cabac_ = false;
  bool intra_slice_ = false;
  int mb_type_offset_ = 0;
  qrtStatus status_ = 0;  // the first writer failure of the macroblock

  qrtEncMbCoeffs coeffs_{};
  std::unique_ptr<qrtCEncTransQuant> tq_;
  std::unique_ptr<qrtCAVLCEncMBSyntax> cavlc_;
  std::unique_ptr<qrtCABACEncMBSyntax> cabac_syntax_;
  std::unique_ptr<qrtCResidualCAVLCWriter> cavlc_residual_;
  std::unique_ptr<qrtCResidualCABACWriter> cabac_residual_;
  qrtIEncMBSyntax* syntax_ = nullptr;
  qrtCResidualWriter* residual_ = nullptr;
  qrtCEncBitstream* bs_ = nullptr;
  std::unique_ptr<qrtCModeDecision> md_;
  qrtH264Kernels k_{};
  std::unique_ptr<qrtDequantScales> flat_scales_, matrix_scales_;
  const qrtDequantScales* scales_ = nullptr;

  // Coefficient counts of the picture's macroblocks in the residual writers' form.
  std::unique_ptr<qrtEncMbNz[]> nz_;
  int nz_count_ = 0;
  int cabac_width_ = 0, cabac_height_ = 0;

  // Row buffers: luma width + 32 (16 before, 16 after), chroma width / 2 + 16 each.
  std::unique_ptr<uint8_t[]> row_y_, row_c_[2];
  int row_width_ = 0;
  uint8_t top_left_[3] = {};  // the sample above-left of the next macroblock
  uint8_t left_y_[16] = {}, left_c_[2][8] = {};

  alignas(32) uint8_t work_buf_y_[17 * kLumaStride];
  alignas(32) uint8_t work_buf_c_[2][9 * kChromaStride];
  uint8_t* work_y_;
  uint8_t* work_c_[2];
};

// Selects the matrix or the flat reconstruction and quantisation of an encoder (the picture
// parameter set's pic_scaling_matrix_present_flag and lists).
qrtStatus qrtSelectReconstructionPath(qrtCMbEncoder* enc, const uint8_t lists[6][16], int flag);

}  // namespace ns_avc
