/*
 * Stateless rules over caller-supplied values, with results passed back through output pointers
 * and refusals as distinct status codes. The partition turns the layer count and slot totals into
 * per-level shares, and the index choice takes those shares as its limits, so they must be
 * computed first. The marking decision compares a level's usable long-term count with its share,
 * and reference selection filters its candidates by that decision.
 */
#include "codec/avc/encoder/qrt_sc_enc_reflist_rules.h"

namespace ns_avc {

namespace {

// Long-term slots of levels 0..4 for 1..5 temporal layers.
constexpr int kLongTermTable[kQrtScMaxLevels][kQrtScMaxLevels] = {
    {9, 0, 0, 0, 0}, {3, 5, 0, 0, 0}, {2, 1, 4, 0, 0}, {2, 1, 1, 2, 0}, {2, 1, 1, 1, 0}};

}  // namespace

qrtStatus qrtScPartitionSlots(int layers, int lt_slots, int max_refs, bool long_term_on,
                              qrtScLevelSlots* out) {
  *out = qrtScLevelSlots{};
  // Keeping lt_slots within max_refs also keeps the short-term remainder below from going
  // negative.
  if (layers < 1 || layers > kQrtScMaxLevels || lt_slots < 0 || lt_slots > max_refs)
    return kScReflistBadLayers;
  if (long_term_on) {
    int left = lt_slots;
    for (int i = 0; i < layers; ++i) {
      const int want = kLongTermTable[layers - 1][i];
      // With 3 layers and 4 slots the row asks for 2, 1, 4 and the levels get 2, 1, 1.
      out->long_term[i] = want < left ? want : left;
      left -= out->long_term[i];
    }
    // A row's sum is the most it can place: two layers take 3 + 5 = 8, so a ninth slot has no
    // level and is refused.
    if (left > 0) return kScReflistSlotsLeftOver;
    if (out->long_term[0] < 2) return kScReflistLevel0TooFew;
    for (int i = 1; i < layers; ++i)
      if (out->long_term[i] == 0) return kScReflistLevelNoLongTerm;
  }
  const int short_slots = max_refs - (long_term_on ? lt_slots : 0);
  // With 16 references, 7 of them long-term, and 3 layers, 9 remain: level 0 gets 7, the others 1
  // each.
  out->short_term[0] = short_slots - (layers - 1);
  for (int i = 1; i < layers; ++i) out->short_term[i] = 1;
  if (out->short_term[0] < 1) return kScReflistLevelNoShortTerm;
  return 0;
}

qrtStatus qrtScChooseNextIndex(const qrtScRefPicture* pics, int count, const qrtScLevelSlots& s,
                               int total_lt_slots, int level, int* out_index) {
  int held[kQrtScMaxLevels] = {};
  uint32_t used = 0;
  for (int i = 0; i < count; ++i) {
    const qrtScRefPicture& p = pics[i];
    // The bound of 32 keeps the shift below defined for the 32-bit mask.
    if (!p.long_term || p.lt_index < 0 || p.lt_index >= 32) continue;
    used |= 1u << p.lt_index;
    if (p.temporal_id >= 0 && p.temporal_id < kQrtScMaxLevels) ++held[p.temporal_id];
  }
  // A level with room falls through when every index is held, and then skips the search of its own
  // pictures.
  if (held[level] < s.long_term[level]) {
    for (int idx = 0; idx < total_lt_slots && idx < 32; ++idx)
      if (!((used >> idx) & 1)) {
        *out_index = idx;
        return 0;
      }
  }
  const qrtScRefPicture* oldest = nullptr;
  if (held[level] >= s.long_term[level]) {
    for (int i = 0; i < count; ++i) {
      const qrtScRefPicture& p = pics[i];
      if (!p.long_term || p.temporal_id != level || p.protected_ref) continue;
      if (!oldest || p.frame_num_wrap < oldest->frame_num_wrap) oldest = &p;
    }
    if (oldest) {
      *out_index = oldest->lt_index;
      return 0;
    }
  }
  for (int i = 0; i < count; ++i) {
    const qrtScRefPicture& p = pics[i];
    if (!p.long_term || p.temporal_id < 0 || p.temporal_id >= kQrtScMaxLevels) continue;
    // Strictly above its share: a level that is exactly full does not give up a picture to another
    // level.
    if (held[p.temporal_id] <= s.long_term[p.temporal_id] || p.protected_ref) continue;
    if (!oldest || p.frame_num_wrap < oldest->frame_num_wrap) oldest = &p;
  }
  if (oldest) {
    *out_index = oldest->lt_index;
    return 0;
  }
  return held[level] < s.long_term[level] ? kScReflistNoIndex : kScReflistNoOverfull;
}

int qrtScDecideMarking(bool requested, bool long_term_on, int level_lt_in_use, int level_lt_slots,
                       bool slots_changed, int control_value) {
  // A request wins even with long-term references off.
  if (requested) return 2;
  if (!long_term_on) return 0;
  return level_lt_in_use < level_lt_slots || slots_changed || control_value == 2 ? 1 : 0;
}

qrtStatus qrtScSelectReferences(const qrtScRefPicture* cands, int count, int level, int decision,
                                bool has_last_lt, int last_lt_wrap, bool multi_ref, int* out,
                                int* out_count) {
  *out_count = 0;
  bool any_long_term = false;
  int ok[32];
  int n = 0;
  for (int i = 0; i < count && i < 32; ++i) {
    const qrtScRefPicture& p = cands[i];
    // Noted before the filters, so withdrawn or higher-level long-term pictures still turn an
    // empty result into an error under decision 0.
    any_long_term |= p.long_term;
    if (p.temporal_id > level) continue;
    if (p.long_term) {
      if (!p.in_use) continue;
    } else if (decision != 0 || (has_last_lt && p.frame_num_wrap <= last_lt_wrap)) {
      continue;
    }
    ok[n++] = i;
  }
  if (n == 0) return decision == 0 && any_long_term ? kScReflistNoQualifying : 0;
  int best = 0;
  for (int k = 1; k < n; ++k)
    if (cands[ok[k]].frame_num_wrap > cands[ok[best]].frame_num_wrap) best = k;
  out[(*out_count)++] = ok[best];
  if (multi_ref)
    for (int k = 0; k < n; ++k)
      if (k != best) out[(*out_count)++] = ok[k];
  return 0;
}

}  // namespace ns_avc
