#pragma once
// Mode decision: for each macroblock the kind, intra modes, reference indices and vectors, by
// Lagrangian cost (SAD or SATD by the metric level, plus lambda times estimated side bits).
// Predictions are made by the decoder's predictors and left for the macroblock encoder; intra
// 4x4 blocks are coded and reconstructed block by block during the decision, since each block
// predicts from the one before.
//
// Levels: 4 full (skip check where the neighbourhood suggests it, 16x16 search, intra, every
// partition), 3 fast (early skips, partitions stop early), 2 medium (texture and activity
// shortcuts), 1 hinted (a transcoding source hands over its decisions: only the kinds it
// hints are tried, its vectors start the searches; macroblocks without a hint take the medium
// rules).

#include <cstdint>
#include <memory>

#include "codec/avc/decoder/inter_polate.h"
#include "codec/avc/decoder/intra_pred.h"
#include "codec/avc/encoder/qrt_enc_trans_quant.h"
#include "codec/avc/encoder/qrt_mb_context.h"
#include "codec/avc/encoder/qrt_motion_estimate.h"
#include "codec/base/qrt_status.h"
#include "codec/kernels/enc/qrt_distortion.h"

namespace ns_avc {

// The neighbours an intra 4x4 prediction of luma block `blk` (coding order) may read, given
// whether the macroblocks left (a), above (b), above right (c) and above left (d) are available.
constexpr uint8_t qrtIntra4x4Availability(int blk, bool mb_a, bool mb_b, bool mb_c,
                                           bool mb_d) {
  const int bx = qrtLumaBlockX(blk) / 4, by = qrtLumaBlockY(blk) / 4;
  uint8_t av = 0;
  if (bx > 0 || mb_a) av |= kAvailLeft;
  if (by > 0 || mb_b) av |= kAvailTop;
  if ((bx > 0 && by > 0) || (bx == 0 && by > 0 && mb_a) || (by == 0 && bx > 0 && mb_b) ||
      (bx == 0 && by == 0 && mb_d))
    av |= kAvailTopLeft;
  if (by == 0) {
    if (bx < 3 ? mb_b : mb_c) av |= kAvailTopRight;
  } else if (blk != 3 && blk != 7 && blk != 11 && blk != 13 && blk != 15) {
    av |= kAvailTopRight;
  }
  return av;
}

// The predicted intra 4x4 mode of the block at (bx, by): the smaller of the left and upper
// blocks' modes, DC when either is missing. `raster_mode` holds this macroblock's modes so far
// (raster order); `left` and `top` are the neighbouring macroblocks' records or null.
inline int qrtPredictedIntra4x4Mode(int bx, int by, const int8_t* raster_mode, const qrtDecMb* left,
                                    const qrtDecMb* top) {
  int ma = -1, mb = -1;
  if (bx > 0)
    ma = raster_mode[4 * by + bx - 1];
  else if (left)
    ma = left->intra_mode[4 * by + 3];
  if (by > 0)
    mb = raster_mode[4 * (by - 1) + bx];
  else if (top)
    mb = top->intra_mode[12 + bx];
  return (ma < 0 || mb < 0) ? 2 : (ma < mb ? ma : mb);
}

class qrtCMbEncoder;

// What the decision leaves for the macroblock encoder.
struct qrtMdResult {
  int kind = kMbI16x16;
  int map_kind = kMbI16x16;  // kind for the picture's kind map (13: static background)
  int i16_mode = 2;          // 0 V, 1 H, 2 DC, 3 plane
  int chroma_mode = 0;       // 0 DC, 1 H, 2 V, 3 plane
  int8_t i4_modes[16] = {};  // decoding order
  uint8_t prev_flag[16] = {};
  uint8_t rem_mode[16] = {};
  int cbp_luma = 0;  // intra 4x4: coded during the decision
  int ref_idx[4] = {};
  int16_t mv[16][2] = {};   // raster 4x4 blocks
  int sub_type[4] = {};     // P 8x8: sub_mb_type of each 8x8 block (0 8x8, 1 8x4, 2 4x8, 3 4x4)
  int16_t mvd[16][2] = {};  // per partition / sub-partition, in syntax order
  int mvd_count = 0;
  int16_t skip_mv[2] = {};  // the P_Skip vector
  int cost = 0;
  int skip_sad = 0;  // luma + chroma SAD of the skip prediction where the decision measured it
  // A skip of reference 0's co-located block, whose samples the encoder copies from there:
  // the predictions below are not filled.
  bool colocated = false;
  // Predictions (sample (0, 0) of the macroblock).
  alignas(32) uint8_t pred_y[16 * 16];
  alignas(32) uint8_t pred_c[2][8 * 8];
};

class qrtCModeDecision {
 public:
  static qrtCModeDecision* Create(qrtCMbEncoder* enc, uint32_t cpu, qrtStatus* status);
  virtual ~qrtCModeDecision();
  qrtCModeDecision(const qrtCModeDecision&) = delete;
  qrtCModeDecision& operator=(const qrtCModeDecision&) = delete;

  // Levels outside 1..4: 0xfe7dffa8; metric level outside 1..3: 0xff53ffa7; null: 0xfe87ffbf.
  qrtStatus Configure(const qrtMbCodingParams* params);
  // Slice type index 0 (P) or 2 (I).
  virtual qrtStatus Decide(int slice_type_index);
  const qrtMdResult& Result() const { return r_; }
  // After coding: kind 0 with no residual, reference 0 and the P_Skip vector.
  bool BecomesSkip(int cbp) const;
  // Availability of the current macroblock's neighbours (bits of qrtCIntraPred: 1 top, 2 left,
  // 16 top-left, 32 top-right), from the slice's first macroblock.
  uint8_t Availability() const { return avail_; }
  // Chroma prediction of the chosen vectors, and luma too for inter kinds (after Decide).
  void PredictSkip();

  // Screen content, in place of Decide. DecideText: the macroblock is a text block, which the
  // encoder codes without prediction. DecideVector16x16: P 16x16 in reference 0 at the integer
  // vector (mx, my), without a search (a scrolled or static region); the vector is clamped so
  // that the block stays inside the reference's 32-sample margin and the level's range. *done
  // is false when its difference to the predictor lies beyond what mvd carries, or the vector
  // so far out that a searched neighbour's difference could: the caller then decides as usual.
  void DecideText();
  qrtStatus DecideVector16x16(int mx, int my, bool* done);
  // Static background of a screen region: the co-located samples of reference 0 without
  // residual, as a skip where the P_Skip vector is zero. *done is false when the co-located
  // macroblock's QP forbids it (a refresh picture never does).
  qrtStatus DecideStaticBackground(bool* done);
  // Intra NxN without the 16x16 candidate (text-like macroblocks of fast I decisions).
  void DecideIntraNxN();
  // P slices of screen content, in place of Decide: as Decide, but with early_skip a possible
  // skip is committed at once, before intra or any search is tried (the fast levels do that
  // anyway for a skip of zero cost with left and top neighbours).
  qrtStatus DecideScreenP(bool early_skip);
  // Whether the co-located macroblock of reference 0 lets a macroblock at qp take its samples
  // without residual, by its stored kind and QP map entry: an intra one (kinds 8-11) must not
  // have been coded coarser than qp, any other kind not 3 or more above qp unless at most 18.
  // A text block has no QP of its own: text_block_passes answers for it. True without records.
  bool ColocatedQpAllows(int qp, bool text_block_passes) const;
  // After an inter decision: the cost of the best intra 16x16 prediction, which takes the
  // prediction buffer (KeepInter rebuilds the inter one where inter stays).
  int Intra16x16Cost();
  // Intra at this cost beats the inter decision by the camera's rule (below 4/5 of it, or below
  // it at QP 33 and above next to intra macroblocks).
  bool IntraWins(int intra) const;
  void KeepInter();
  // Intra 16x16 at i16 (from Intra16x16Cost just before) or intra NxN where that is cheaper.
  void CommitIntraBest(int i16);
  // Intra NxN where cheaper than the inter decision (true); else the inter decision stays.
  bool TryIntraNxNOverInter();

 protected:
  // Derived decisions (the transcoder's) reuse the searches, predictors and the result.
  qrtCModeDecision(qrtCMbEncoder* enc, uint32_t cpu);
  qrtStatus InitTools();

  // Intra.
  int DecideIntra16x16();
  int DecideIntra4x4(int budget);
  void DecideChroma();
  int TryIntraNxN(int best);
  void CommitIntra(int kind);
  int Texture() const;
  // Inter.
  qrtStatus PrepareInterSearch();
  bool CheckSkip(int* cost);
  // The medium level's skip check: a skip prediction that matches the source better than the
  // skipped neighbours' (rescaled to this QP) or the co-located skip did is taken without the
  // residual test.
  bool CheckSkipWithNeighbourCost(int* cost);
  // The neighbours' costs rescaled to this macroblock's QP, only skipped neighbours counting.
  int64_t PredictNeighbourCostQp(int ref) const;
  int SearchPartition(int kind);  // kinds 0..3; INT_MAX when nothing could be searched
  // Refines the vectors of a searched kind (half and quarter samples) and sets their differences.
  void RefineInter(int kind);
  void CommitInter(int kind, bool refine = true);
  void CommitSkip(int cost);
  void PredictInterLuma(int kind, const int16_t (*mv)[2], uint8_t* dst, int stride);
  void PredictInterChroma(const int16_t (*mv)[2], int kind);
  // One motion partition (x, y, w, h in 4x4 blocks) from the reference of its 8x8 block.
  void PredictLumaBlock(int bx, int by, int bw, int bh, const int16_t mv[2], uint8_t* dst,
                        int stride);
  void PredictChromaBlock(int bx, int by, int bw, int bh, const int16_t mv[2]);
  // The same from the given reference, chroma into dst (U, V of stride 8).
  void PredictLumaFrom(int ref_idx, int bx, int by, int bw, int bh, const int16_t mv[2],
                       uint8_t* dst, int stride);
  void PredictChromaFrom(int ref_idx, int bx, int by, int bw, int bh, const int16_t mv[2],
                         uint8_t (*dst)[64]);
  void MvPred(int bx, int by, int bw, int bh, int ref, int16_t mvp[2]) const;
  // A vector prediction's neighbour: not available, or available with its reference (-1:
  // intra) and vector.
  struct MvNb {
    bool avail = false;
    int ref = -1;
    int mv[2] = {0, 0};
  };
  // The neighbours A, B and C (D where C is not available) of a partition (x, y, w in 4x4
  // blocks); they do not depend on the reference.
  struct MvNeighbours {
    MvNb a, b, c;
  };
  MvNeighbours FetchNeighbours(int bx, int by, int bw) const;
  // Those of the whole macroblock, fetched once per macroblock.
  const MvNeighbours& Neighbours16x16() const;
  static void PredictMv(const MvNeighbours& n, int bx, int by, int bw, int bh, int ref,
                        int16_t mvp[2]);
  void SkipMv(int16_t mv[2]) const;
  void DeriveSkipMv(int16_t mv[2]) const;
  void CommitStaticBackground();
  // The 16x16 search's candidates from the reference's own vectors: its macroblocks right of
  // and below this one (the first block's vector, in integer samples); returns their count.
  int ColocatedCandidates(const qrtEncRefPic& ref, int out[2][2]) const;
  // Screen content: the 16x16 line searches run on this macroblock.
  bool LineSearchHere() const;
  // A static-background macroblock: the source takes reference 0's co-located samples, so that
  // the next picture's analysis measures its change against what the stream shows there (else
  // slow changes, each below the background thresholds, add up without ever being coded).
  void KeepReferenceAsSource();
  // Activities of the four 8x8 quadrants (top-left, top-right, bottom-left, bottom-right).
  void QuadrantActivity(uint32_t q[4]) const;
  qrtStatus DecideI();
  // early_skip: a possible skip is committed before intra or any search is tried, at any level
  // (levels 2 and 3 always do where it costs nothing).
  qrtStatus DecideP(bool early_skip = false);
  // The co-located macroblock's kind in reference 0 (its kind map's where it has one), -1
  // without records.
  int ColocatedKind() const;
  // Intra must cost less than this to win over inter at cost `inter`.
  int64_t IntraBar(int inter) const;
  qrtStatus DecideForced(int slice_type_index);
  // Level 1. The hint of the current macroblock, null when it has none.
  const qrtTrcHint* HintOfMb() const;
  qrtStatus DecideHinted(int slice_type_index);
  // True when a hinted kind was committed.
  bool DecideHintedIntra(unsigned kinds, int inter_cost);
  qrtStatus DecideHintedP(const qrtTrcHint& hint, bool* done);
  int Metric16x16(const uint8_t* a, int as, const uint8_t* b, int bs) const;
  void Start();

  qrtCMbEncoder* enc_;
  qrtEncMbContext* ctx_;
  uint32_t cpu_;
  qrtMbCodingParams params_{};
  std::unique_ptr<qrtCIntraPred> intra_;
  std::unique_ptr<qrtCInterPolate> interp_;
  std::unique_ptr<qrtCDistortion> dist_;
  std::unique_ptr<qrtCMotionEstimate> me_;
  qrtBlockCostFn cost16_ = nullptr, cost8_ = nullptr, cost4_ = nullptr;
  // Fused intra searches (SAD or SATD by the metric level).
  qrtIntra16x16Fn intra16_ = nullptr;
  qrtIntraChromaFn chroma_ = nullptr;
  qrtIntra4x4BothFn dc_h_v_hu_ = nullptr;
  qrtIntra4x4CornerFn ddr_vr_hd_ = nullptr;
  qrtIntra4x4TopFn ddl_vl_ = nullptr;
  qrtIntra4x4AllFn all_4x4_ = nullptr;  // SATD only
  int lambda_ = 1;
  int qp_ = 26;
  uint8_t avail_ = 0;
  int16_t range_[4] = {};  // search range: min x, max x, min y, max y (integer samples)
  qrtMdResult r_;
  // Per partition kind 0..3: vectors (raster 4x4), references (8x8), vector differences (per
  // partition) and costs of the last search; cur_* the partition being searched.
  int16_t part_mv_[4][16][2] = {};
  int part_ref_[4][4] = {};
  int16_t part_mvd_[4][4][2] = {};
  int part_cost_[4] = {};
  int16_t cur_mv_[16][2] = {};
  int cur_ref_[4] = {};
  // 4x4 blocks (raster bits) of the 8x8 block being predicted whose sub-partitions are already
  // decided: MvPred takes them as neighbours.
  uint16_t sub_done_ = 0;
  bool part_ref0_ = false;  // P 8x8 searched in reference 0 only
  // Hinted searches: the source's record and hint of the macroblock (their vectors become
  // candidates) and the one reference searched (-1: every reference).
  const qrtTrcMbRecord* hint_mb_ = nullptr;
  const qrtTrcHint* hint_ = nullptr;
  int search_ref_ = -1;
  qrtMeJob jobs_[4][4];  // the winning search of each partition, for its refinement
  // Partitions whose luma prediction the refinement left in the result.
  bool part_pred_[4] = {};
  qrtMeJob spare_job_;   // a further reference's search while a partition has a winner
  alignas(32) uint8_t tmp_y_[16 * 16];
  alignas(32) uint8_t tmp_c_[2][8 * 8];
  // tmp_y_ and tmp_c_ hold the skip prediction of this vector (CheckSkip).
  bool skip_pred_held_ = false;
  int16_t skip_pred_mv_[2] = {};
  // The P_Skip vector of the macroblock once derived.
  mutable bool skip_mv_known_ = false;
  mutable int16_t skip_mv_[2] = {};
  // The macroblock's vector-prediction neighbours once fetched.
  mutable bool nb16_known_ = false;
  mutable MvNeighbours nb16_;
};

}  // namespace ns_avc
