#pragma once
// The screen-content source list: the camera list's pictures and list 0, plus the scene analysis
// of every new source picture against the sources of its references. AnalyzePicture decides the
// picture's kind and reference role, orders list 0 (by similarity, or the nearest reference
// alone) and fills the per-macroblock match-kind, vector and reference-index maps the slices
// code from; UpdateUsage feeds the coded result back into the long-term counters.
//
// Per picture: NextCurrent, GetNewPicture, SetMarkingInfo, BuildList0, SetModification,
// AnalyzePicture, coding, Mark, UpdateUsage.

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_enc_scene_analyze.h"
#include "codec/avc/encoder/qrt_enc_srclist.h"
#include "codec/avc/encoder/qrt_sc_enc_reflist.h"

namespace ns_avc {

// What the core and the screen-content reference list give the analysis of one picture.
struct qrtScAnalysisInputs {
  const qrtSceneChange* change = nullptr;  // the sender's change record; null: none
  int content_kind = 0;
  bool force_idr = false;
  bool long_term_mode = false;
  int long_term_slots = 0;
  const uint8_t* usage_table = nullptr;  // 16 entries, per long-term index: in use (null: all)
  int key = -1;                          // long-term index a role-2 match must differ from
  bool multi_ref = true;
  int limit = 0;
  int threshold = 0;        // the marking record's threshold the limit is compared with
  bool single_ref = false;  // the marking record asks for one reference
};

class qrtCScEncSrclist : public qrtCEncSrclist {
 public:
  static std::unique_ptr<qrtCScEncSrclist> Create(int max_frame_num, uint32_t cpu,
                                                  qrtCDpbMgr* buffer, qrtStatus* status);

  // The camera list's Init, then the analyser and maps for the buffer's picture size.
  qrtStatus Init(int ref_frames) override;

  // Marks the current picture after coding from the screen-content reference list's tables:
  // roles 1 and 2 (long-term) may drop everything first; long-term pictures at or above the
  // slots go; the aged short-term picture and those of levels the usage table does not flag go; role 2 drops the
  // long-term pictures the keep table does not flag; then role 0 replaces the named short-term
  // picture and joins the short-term pictures, roles 1 and 2 take their long-term index (the
  // oldest short-term picture going when the buffer is full and the index is free). The slice
  // header's marking leaves a decoder with the same references. Mark(bool) applies that
  // marking instead.
  qrtStatus Mark(bool is_reference, const qrtScMarkTables& tables);
  using qrtCEncSrclist::Mark;

  // Analyses the current picture (its kind, long_term role and long_term_index as the core set
  // them) against list 0; the results are Kind(), Role(), the reordered list 0 and the maps.
  qrtStatus AnalyzePicture(const qrtScAnalysisInputs& in);
  // After coding: matched macroblocks of the coded picture and the caller's value.
  qrtStatus UpdateUsage(int matched, int value);

  int Kind() const { return kind_; }
  int Role() const { return role_; }
  const uint8_t* MatchMap() const { return match_.data(); }
  const int16_t* VectorMap() const { return vectors_.data(); }
  const uint8_t* RefIndexMap() const { return ref_index_.data(); }
  int ActiveRefs() const { return List0Count(); }
  bool FoundNearlyIdentical() const { return found_; }
  int FoundLongTermIndex() const { return found_index_; }
  bool MultiRef() const { return multi_ref_; }
  int MacroblockCount() const { return mb_count_; }
  // What the last analysis compared with its reference 0 (null: nothing).
  const qrtSceneEquality* ReferenceZeroEquality() const {
    return analyzer_ ? analyzer_->ReferenceZeroEquality() : nullptr;
  }

 private:
  qrtCScEncSrclist(qrtCDpbMgr* buffer, int max_frame_num) : qrtCEncSrclist(buffer, max_frame_num) {}
  qrtSceneRecord* RecordOf(const qrtCYuvPicture* p);
  void FillRefs(qrtSceneRef* refs);
  void ClearMaps();
  void FindNearlyIdentical(const qrtScAnalysisInputs& in, const qrtSceneRef* refs);

  std::unique_ptr<qrtCEncSceneAnalyze> analyzer_;
  std::vector<qrtSceneRecord> scene_records_;  // one per picture of the buffer
  std::vector<uint8_t> match_, ref_index_;
  std::vector<int16_t> vectors_;
  int mb_count_ = 0, mb_rows_ = 0;
  int kind_ = kQrtPicP, role_ = 0;
  bool found_ = false;
  int found_index_ = 0;
  bool multi_ref_ = true;
};

}  // namespace ns_avc
