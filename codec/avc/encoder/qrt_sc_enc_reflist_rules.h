#pragma once
// The screen-content reference list's per-temporal-level rules: how long-term and short-term
// slots are shared among the temporal levels, which long-term index the next marking of a level
// takes, the long-term decision, and which references (and in what order) a picture predicts
// from. They work on plain descriptions of the listed pictures, so the list object and its
// tests share one definition.

#include <cstdint>

#include "codec/base/qrt_status.h"

namespace ns_avc {

inline constexpr int kQrtScMaxLevels = 5;

inline constexpr qrtStatus kScReflistSlotsLeftOver = qrtStatusOf(0xf80dffaf);
inline constexpr qrtStatus kScReflistLevel0TooFew = qrtStatusOf(0xf807ffaf);
inline constexpr qrtStatus kScReflistLevelNoLongTerm = qrtStatusOf(0xf7ffffaf);
inline constexpr qrtStatus kScReflistLevelNoShortTerm = qrtStatusOf(0xf7d9ffaf);
inline constexpr qrtStatus kScReflistBadLayers = qrtStatusOf(0xf7d4ffaf);
inline constexpr qrtStatus kScReflistNoQualifying = qrtStatusOf(0xf77bfff3);
inline constexpr qrtStatus kScReflistNoIndex = qrtStatusOf(0xf414fff3);
inline constexpr qrtStatus kScReflistNoOverfull = qrtStatusOf(0xf43bfff3);

struct qrtScLevelSlots {
  int long_term[kQrtScMaxLevels] = {};
  int short_term[kQrtScMaxLevels] = {};
};

// Shares `lt_slots` long-term slots (only when long_term_on) and the remaining
// max_refs - lt_slots short-term slots over `layers` temporal levels: long-term by the fixed
// table (each capped by what remains), short-term all to level 0 but one per other level.
qrtStatus qrtScPartitionSlots(int layers, int lt_slots, int max_refs, bool long_term_on,
                              qrtScLevelSlots* out);

// One listed reference, as the rules see it.
struct qrtScRefPicture {
  int frame_num_wrap = 0;  // larger is newer
  int temporal_id = 0;
  bool long_term = false;
  bool in_use = true;  // long-term: still usable (not withdrawn)
  int lt_index = -1;   // long-term frame index
  bool protected_ref = false;
};

// The long-term index a new long-term picture of `level` takes: a free index while the level
// holds fewer long-term pictures than its slots; else the level's oldest unprotected long-term
// picture's index; else the oldest picture of a level holding more than its slots.
qrtStatus qrtScChooseNextIndex(const qrtScRefPicture* pics, int count, const qrtScLevelSlots& s,
                               int total_lt_slots, int level, int* out_index);

// The long-term decision of a P picture: 2 on a receiver request; with long-term references on,
// 1 when the level holds fewer usable long-term pictures than slots, the slots changed, or the
// control value is 2; else 0.
int qrtScDecideMarking(bool requested, bool long_term_on, int level_lt_in_use, int level_lt_slots,
                       bool slots_changed, int control_value);

// List 0 of a picture at temporal level `level` over candidates (short-term ones first, in
// candidate order, then long-term ones). Decision 0: short-term pictures newer than the level's
// last long-term picture (last_lt_wrap; any when has_last_lt is false) and usable long-term
// pictures; decisions 1 and 2: only the latter; all of levels not above `level`. The newest goes
// first; with multi_ref the others follow in candidate order. out_count 0 when none qualifies
// (an error under decision 0 when long-term pictures exist).
qrtStatus qrtScSelectReferences(const qrtScRefPicture* cands, int count, int level, int decision,
                                bool has_last_lt, int last_lt_wrap, bool multi_ref, int* out,
                                int* out_count);

}  // namespace ns_avc
