#pragma once
// The screen-content reference list: long-term and short-term slots shared among the temporal
// levels, optional multi-picture list 0, and a marking that keeps every level's slots within
// its share. Each picture's dec_ref_pic_marking is built as plain H.264 commands; the same
// decision also goes out as tables (MarkTables) from which the screen-content source list marks
// its source pictures, so the decoder, this list and the source list hold the same references.
//
// Per picture the core sets the current picture's kind, temporal id, frame_num and picture id,
// then calls StartPicture (which gives the picture its level as long_term_index, to be copied
// into the source picture), DecideLongTerm, SetMultiRef (1; 0 for a long-term refresh picture),
// BuildCandidates and SelectReference (P pictures; a failure, an empty list included, means the
// picture is coded as an IDR). The source list's analysis (with LongTermUsage) may then change
// the kind and role (the current picture's kind and long_term fields), reorder list 0
// (OrderList0, SetL0Count) and name a nearly identical long-term picture to replace
// (SetNextIndex). Then BuildReordering, BuildMarkingCommands, coding, EndPicture with the source
// list's Mark(is_reference, MarkTables()), NextCurrent.

#include <cstdint>

#include "codec/avc/encoder/qrt_enc_reflist.h"
#include "codec/avc/encoder/qrt_sc_enc_reflist_rules.h"

namespace ns_avc {

inline constexpr qrtStatus kScReflistListMissing = qrtStatusOf(0xf3f1fff3);
inline constexpr qrtStatus kScReflistNoRoom = qrtStatusOf(0xf3ecfff3);

// What the source list needs to repeat a picture's marking on the source pictures.
struct qrtScMarkTables {
  const uint8_t* usage = nullptr;  // per level (the pictures' index byte): short-term pictures stay
  const uint8_t* keep = nullptr;   // per long-term index: the long-term picture stays (role 2)
  int replace_frame_num = -1;      // a short-term picture released for the current one
  int aged_frame_num = -1;         // a short-term picture whose frame_num the next picture takes
  bool release_all = false;        // every reference goes before a long-term marking
  int long_term_index = 0;         // the index the current picture takes (roles 1 and 2)
  int slots = 0;                   // long-term slots; long-term pictures at or above go
};

class qrtCScEncReflist : public qrtCEncReflist {
 public:
  qrtStatus StartPicture(qrtEncLayerConfig* cfg) override;
  int DecideLongTerm() override;
  // Screen content keeps the picture kind the session gave.
  void PromoteToIdr() override {}
  qrtStatus SelectReference() override;
  qrtStatus GetReferencePictureId(uint16_t*) const override { return 0; }
  qrtStatus GetLevelReferenceId(uint16_t* out) const override;
  qrtStatus BuildMarkingCommands(qrtRefPicMarking* out) override;
  qrtStatus EndPicture(bool is_reference) override;

  void SetL0Count(int n) override;
  void SetMultiRef(bool on) override { multi_ref_ = on; }
  void SetNextIndex(int idx, bool use) override;
  int ReservedIndex() const override { return reserved_idx_; }
  const uint8_t* LevelFlags() const override { return level_flags_; }
  int Level0ProtectedIndex() const override { return lvl_[0].protected_idx; }
  bool MultiRef() const override { return multi_ref_; }

  // Puts list 0 in the order of the given picture ids (the source list's order after its
  // analysis) and keeps only those; every id must name a picture of list 0.
  qrtStatus OrderList0(const uint16_t* pic_ids, int count);
  // Per long-term index (16 entries): a usable long-term picture holds it; the source list's
  // analysis only takes such a picture as a nearly identical one to replace. Valid after
  // StartPicture.
  const uint8_t* LongTermUsage() const { return lt_usage_; }
  // The current picture's marking as tables, valid after BuildMarkingCommands.
  qrtScMarkTables MarkTables() const;

  int Level() const { return level_; }
  int Layers() const { return layers_; }
  const qrtScLevelSlots& Slots() const { return part_; }

 private:
  friend class qrtCEncReflist;
  qrtCScEncReflist(qrtCDpbMgr* dpb, int max_frame_num) : qrtCEncReflist(dpb, max_frame_num) {}

  struct LevelState {
    int lt_in_use = 0;
    const qrtCYuvPicture* last_lt = nullptr;  // newest long-term picture this level may use
    uint16_t last_lt_id = 0;
    int protected_idx = -1;  // an intra long-term picture's index the level keeps
  };

  void Reset() override;
  // Coding order of a buffer picture (larger is newer), 0 when unknown.
  int64_t OrderOf(const qrtCYuvPicture* p) const;
  void SetOrder(const qrtCYuvPicture* p, int64_t order);
  bool StillLongTerm(const qrtCYuvPicture* p, uint16_t id) const;
  bool IsProtected(const qrtCYuvPicture* p) const;
  void RefreshLevels();
  void ExportScRefInfo();

  int layers_ = 0;
  int level_ = 0;
  int lt_slots_ = 0;  // long-term slots in effect (0 with long-term references off)
  int control_ = 0;   // nRandomAccessKind
  bool slots_changed_ = false;
  bool multi_ref_ = true;
  qrtScLevelSlots part_{};
  LevelState lvl_[kQrtScMaxLevels];
  uint8_t level_flags_[kQrtScMaxLevels] = {};
  uint8_t keep_[16] = {};
  uint8_t lt_usage_[16] = {};
  int replace_frame_num_ = -1;
  int aged_frame_num_ = -1;
  bool release_all_ = false;
  int forced_idx_ = -1;     // SetNextIndex for the current picture
  int sent_max_plus1_ = 0;  // MaxLongTermFrameIdx + 1 as the stream has set it
  int64_t order_[kQrtMaxListPictures] = {};
  int64_t coded_ = 0;
};

}  // namespace ns_avc
