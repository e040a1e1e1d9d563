#pragma once
// The encoder core of screen content (encoder usages 4 and 5). It keeps the camera core's
// picture flow, workers, bit writers and finish steps and differs where screen streams differ:
// the screen-content reference and source lists keep long-term references per temporal level
// and analyse every picture against the sources of its references (kind, role, list 0 order,
// the region and scroll-vector maps the slices read), nal_ref_idc follows the layer's
// reference mode, the PPS variants carry scaling matrices
// instead of weighted prediction, and the first IDR picture of a core may be coded up to three
// times at rising QP, keeping the cheapest attempt whose reconstruction still
// resembles the first one.
//
// A discarded attempt leaves nothing behind: the kept attempt's bytes, NAL ends, macroblock
// records (kinds, QPs, coefficient counts, vectors), reconstruction and rate-control QP all
// return before the picture is finished, so the loop filter and later pictures see exactly
// what the stream carries.
//
// Threads: as the camera core; the attempts run one after another, and saving and restoring
// happen on the owner's thread between them.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_enc_evaluation.h"
#include "codec/avc/encoder/qrt_sc_enc_reflist.h"
#include "codec/avc/encoder/qrt_sc_enc_srclist.h"
#include "codec/avc/encoder/qrt_encoder_core.h"

namespace ns_avc {

class qrtCScEncoderCore final : public qrtCEncoderCore {
 public:
  static constexpr int kMaxAttempts = 3;

  // Makes the tools; null with the failing status.
  static std::unique_ptr<qrtCScEncoderCore> Create(uint32_t cpu, qrtStatus* status);
  ~qrtCScEncoderCore() override;

  qrtStatus CreateTools() override;
  qrtStatus Option(uint32_t code, void* object, void* value) override;
  // From the layer's reference mode (nRefCtrlMode): 3 at 1 or more, 2 at 0, 0 when negative.
  int DecideNalRefIdc(int layers, int tid) const override;

  // The screen PPS type of the configuration: 0 CAVLC, 1 CAVLC with scaling matrices, 2 CABAC,
  // 3 CABAC with scaling matrices; -1 when no written PPS carries those tools.
  static int ChooseScPpsType(const qrtEncLayerConfig& c);

  // Test hook: replaces the evaluation of attempt j (1 or 2) against the first attempt.
  void SetEvaluationHook(std::function<void(int attempt, bool* accepted, double* score)> f) {
    eval_hook_ = std::move(f);
  }
  // The attempts made for the last IDR picture and the one that stands.
  int Attempts() const { return attempts_; }
  int StandingAttempt() const { return standing_; }
  // The lists of screen content and the analysis of the last picture.
  const qrtCScEncReflist& ScReflist() const { return *sc_ref_; }
  const qrtCScEncSrclist& ScSrclist() const { return *sc_src_; }

 protected:
  qrtStatus AllocBitstreams(int n, int t) override;
  void FreeBitstreams() override;
  qrtStatus WritePps(qrtCEncBitstream* bs, int index, int type) override;
  qrtStatus WriteAllPps(qrtCEncBitstream* bs) override;
  int PpsType(const qrtEncLayerConfig& c) const override { return ChooseScPpsType(c); }
  bool AllowsWeights() const override { return false; }
  qrtStatus EncodeIdrSlices() override;
  qrtStatus PreparePicture(qrtCYuvPicture* p) override;
  qrtStatus PrepareLists(bool intra) override;
  qrtStatus MarkPicture(bool is_ref) override;

 private:
  explicit qrtCScEncoderCore(uint32_t cpu);

  // Whole planes of the reconstruction at its strides.
  struct PlaneCopy {
    uint8_t* data = nullptr;
    size_t size = 0;
  };
  qrtStatus AllocPictureCopies();
  void FreeAttemptBuffers();
  uint32_t PictureBits() const;
  // Writers back at their positions before the first attempt.
  void RewindWriters();
  void SaveAttempt(int qp_state);
  void RestoreAttempt();
  void CopyRecon(const PlaneCopy& to) const;
  void LoadRecon(const PlaneCopy& from);
  qrtStatus EvaluateAttempt(int attempt, bool* accepted, double* score);

  // The current picture becomes an IDR picture of level 0 after StartPicture.
  qrtStatus RestartAsIdr(qrtCYuvPicture* cur);
  // The analysis inputs of the current picture.
  qrtScAnalysisInputs AnalysisInputs();
  // The region classes of macroblocks that reference 0 covers, for the slices.
  void BuildRegionMap();
  // The analysis's equality map of the current picture against ref, where it compared those two.
  const uint8_t* AnalysedEquality(const qrtCYuvPicture& ref) const;

  qrtCScEncReflist* sc_ref_ = nullptr;  // reflist_, srclist_ as their screen-content kinds
  qrtCScEncSrclist* sc_src_ = nullptr;
  int active_ = 0;  // references list 0 keeps after the analysis
  qrtSceneChange change_{};
  std::vector<uint8_t> region_;
  std::unique_ptr<qrtCEncEvaluation> eval_;
  std::function<void(int, bool*, double*)> eval_hook_;
  bool first_picture_ = true;
  int attempts_ = 0, standing_ = 0;
  // The last kept attempt: the writers' area contents, each writer's NAL ends and end
  // position, the macroblock records and information, the rate control's QP state.
  uint8_t* side_ = nullptr;
  std::vector<qrtDecMb> kept_mbs_;
  uint8_t* kept_info_ = nullptr;
  size_t kept_info_size_ = 0;
  std::vector<uint32_t> kept_ends_[kMaxThreads];
  int kept_qp_ = -1;
  // Each writer before the first attempt.
  uint32_t start_bits_[kMaxThreads] = {};
  int start_nals_[kMaxThreads] = {};
  // The first attempt's reconstruction (what later attempts are measured against) and the
  // last kept one when that is a later attempt.
  PlaneCopy first_, kept_;
  bool kept_is_first_ = true;
};

}  // namespace ns_avc
