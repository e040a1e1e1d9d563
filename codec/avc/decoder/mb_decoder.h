// Macroblock reconstruction: intra and inter prediction, motion-vector prediction, weighting
// and residual reconstruction into the current picture.
#pragma once
#include <memory>

#include "codec/avc/decoder/inter_polate.h"
#include "codec/avc/decoder/intra_pred.h"
#include "codec/avc/decoder/mb_syntax.h"
#include "codec/avc/decoder/weighted_predict.h"

namespace ns_avc {

// The screen-content macroblock decoder (qrtCScMbDecoder) derives from this one and adds the
// text blocks; the per-macroblock calls stay non-virtual.
class qrtCMbDecoder {
 public:
  static qrtCMbDecoder* Create(uint32_t cpu_word);
  virtual ~qrtCMbDecoder() = default;

  void StartSlice(const qrtSliceContext& sc, qrtDecPicture* pic);
  // Reconstructs a coded macroblock; qp is the running luma QP (updated by mb_qp_delta).
  qrtStatus Decode(const qrtCMbAccess& acc, qrtMbSyntax* mb, int* qp);
  void DecodeSkip(const qrtCMbAccess& acc, int qp);
  // Requests the lines of the reference and of the picture that the macroblocks four to the
  // right use when their vectors are short (most skipped blocks are still): copying them
  // otherwise waits on memory. Called every fourth macroblock, one luma line's worth.
  void PrefetchAhead(const qrtCMbAccess& acc) const;
  // The host's analysis record of the next macroblock (null: none); it receives the
  // predictions as they are made and the coefficients.
  void SetRecord(qrtMbRecord* rec) { rec_ = rec; }

 protected:
  qrtCMbDecoder() = default;
  // The prediction objects and kernels; false when one cannot be created.
  bool Init(uint32_t cpu_word);

 private:
  // Parse-only decoding: the macroblock's records without samples.
  void ParseOnlyIntraModes(const qrtCMbAccess& acc, const qrtMbSyntax* mb);
  static void ClearCoefficients(qrtMbSyntax* mb);
  struct Neighbour {
    int ref;  // -2 not available, -1 intra
    int mvx, mvy;
  };
  Neighbour Nb(const qrtCMbAccess& acc, int bx, int by) const;
  void PredictMv(const qrtCMbAccess& acc, int x, int y, int w, int h, int kind, int part, int ref,
                 int* mvx, int* mvy) const;
  void MotionCompensate(const qrtCMbAccess& acc, int x, int y, int w, int h, int ref, int mvx,
                        int mvy);
  void SetQp(qrtDecMb* cur, int qp) const;
  uint8_t IntraAvail(const qrtCMbAccess& acc, int bx, int by, int size) const;
  int PredIntraMode(const qrtCMbAccess& acc, int r) const;
  void DecodeIntra(const qrtCMbAccess& acc, qrtMbSyntax* mb, int qp);
  void AddLumaResidual(qrtMbSyntax* mb, const qrtDecMb* cur, int qp, bool intra);
  void AddChromaResidual(qrtMbSyntax* mb, const qrtDecMb* cur, bool intra);
  bool UsableForIntra(const qrtDecMb* n) const {
    return n && (!sc_->constrained_intra || qrtIsIntra(n->kind));
  }
  void RecordLuma(int x, int y, int size);
  void RecordChroma();
  void RecordCoefficients(const qrtMbSyntax& mb);

  std::unique_ptr<qrtCIntraPred> intra_;
  std::unique_ptr<qrtCInterPolate> inter_;
  const qrtSliceContext* sc_ = nullptr;
  qrtDecPicture* pic_ = nullptr;
  qrtMbRecord* rec_ = nullptr;
  uint8_t* y_ = nullptr;
  uint8_t* c_[2] = {};
  int8_t qpc_[52][2] = {};  // chroma QPs of the slice's offsets by luma QP
  qrtH264Kernels k_{};
  alignas(32) uint8_t emu_[21 * 21];
};

}  // namespace ns_avc
