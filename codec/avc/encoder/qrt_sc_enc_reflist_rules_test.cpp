// The screen-content reference list's level rules: slot sharing, index choice, long-term
// decision and reference choice, each as a table of cases.
#include "codec/avc/encoder/qrt_sc_enc_reflist_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace ns_avc {
namespace {

// Each accepted case lists the shares expected for its own layers, and each refused case names the
// check that stops it. In the refused 3-layer, 2-slot case level 0 takes both slots and level 1
// gets none.
TEST(ScReflistRules, PartitionSlotsOverLevels) {
  struct Case {
    int layers, lt, max_refs;
    bool on;
    qrtStatus want;
    std::vector<int> lt_slots, st_slots;
  };
  const Case cases[] = {
      {1, 9, 16, true, 0, {9}, {7}},
      {2, 8, 16, true, 0, {3, 5}, {7, 1}},
      {3, 7, 16, true, 0, {2, 1, 4}, {7, 1, 1}},
      {3, 4, 8, true, 0, {2, 1, 1}, {2, 1, 1}},  // the last level capped by what remains
      {4, 6, 16, true, 0, {2, 1, 1, 2}, {7, 1, 1, 1}},
      {3, 0, 4, false, 0, {0, 0, 0}, {2, 1, 1}},
      {2, 9, 16, true, kScReflistSlotsLeftOver, {}, {}},
      {1, 1, 4, true, kScReflistLevel0TooFew, {}, {}},
      {3, 2, 8, true, kScReflistLevelNoLongTerm, {}, {}},
      {5, 5, 16, true, kScReflistLevelNoLongTerm, {}, {}},  // the table leaves level 4 none
      {3, 7, 8, true, kScReflistLevelNoShortTerm, {}, {}},
      {0, 2, 8, true, kScReflistBadLayers, {}, {}},
      {2, 9, 8, true, kScReflistBadLayers, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layers << " layers, " << c.lt << " slots");
    qrtScLevelSlots s;
    ASSERT_EQ(qrtScPartitionSlots(c.layers, c.lt, c.max_refs, c.on, &s), c.want);
    // A refused partition may already have filled part of the output, so the shares are compared
    // only on success.
    if (c.want != 0) continue;
    EXPECT_EQ(std::vector<int>(s.long_term, s.long_term + c.layers), c.lt_slots);
    EXPECT_EQ(std::vector<int>(s.short_term, s.short_term + c.layers), c.st_slots);
  }
}

// Builds a usable long-term picture, as in_use keeps its default of true; a test that needs a
// withdrawn one clears the flag itself.
qrtScRefPicture Lt(int wrap, int tid, int idx, bool prot = false) {
  qrtScRefPicture p;
  p.frame_num_wrap = wrap;
  p.temporal_id = tid;
  p.long_term = true;
  p.lt_index = idx;
  p.protected_ref = prot;
  return p;
}

// Leaves long_term false and lt_index at -1, which is what makes the picture a short-term one to
// the rules.
qrtScRefPicture St(int wrap, int tid) {
  qrtScRefPicture p;
  p.frame_num_wrap = wrap;
  p.temporal_id = tid;
  return p;
}

TEST(ScReflistRules, NextIndexPerLevel) {
  qrtScLevelSlots s;  // 3 layers, 7 slots: levels hold 2, 1, 4
  ASSERT_EQ(qrtScPartitionSlots(3, 7, 16, true, &s), 0);
  struct Case {
    const char* what;
    std::vector<qrtScRefPicture> pics;
    int level;
    qrtStatus want;
    int index;
  };
  // In the over-full case level 0 holds three pictures against a share of 2, so level 1 takes the
  // index of level 0's oldest, wrap 1. In the last case indices 0 to 6 are all held; level 1 is
  // over its share of 1, but its three pictures are protected, and level 2 holds exactly 4, so
  // nothing can be given up.
  const Case cases[] = {
      {"empty", {}, 0, 0, 0},
      {"first free index", {Lt(3, 0, 0), Lt(4, 2, 2)}, 0, 0, 1},
      {"level full: its oldest", {Lt(8, 0, 1), Lt(5, 0, 0), Lt(1, 2, 2)}, 0, 0, 0},
      {"level full: protected oldest stays", {Lt(8, 0, 1), Lt(5, 0, 0, true)}, 0, 0, 1},
      {"only slot protected: oldest of an over-full level",
       {Lt(6, 1, 2, true), Lt(1, 0, 0), Lt(2, 0, 1), Lt(3, 0, 3)},
       1,
       0,
       0},
      {"only slot protected, none over-full",
       {Lt(6, 1, 2, true), Lt(1, 0, 0)},
       1,
       kScReflistNoOverfull,
       -1},
      {"room in the level but every index held",
       {Lt(1, 2, 0), Lt(2, 2, 1), Lt(3, 2, 2), Lt(4, 2, 3), Lt(5, 1, 4, true), Lt(6, 1, 5, true),
        Lt(7, 1, 6, true)},
       0,
       kScReflistNoIndex,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int idx = -1;
    ASSERT_EQ(
        qrtScChooseNextIndex(c.pics.data(), static_cast<int>(c.pics.size()), s, 7, c.level, &idx),
        c.want);
    // The index is compared only on success, since a refusal leaves the output unwritten.
    if (c.want == 0) {
      EXPECT_EQ(idx, c.index);
    }
  }
}

// The first row shows a request winning with long-term references off, and the second shows that
// the other triggers do nothing while they are off. The last four take a level below its share,
// one with no trigger, then changed slots and control value 2 alone.
TEST(ScReflistRules, DecideMarking) {
  // requested, on, level in use, level slots, slots changed, control value -> decision
  const int cases[][7] = {
      {1, 0, 0, 0, 0, 0, 2}, {0, 0, 0, 2, 1, 2, 0}, {0, 1, 1, 2, 0, 0, 1},
      {0, 1, 2, 2, 0, 0, 0}, {0, 1, 2, 2, 1, 0, 1}, {0, 1, 2, 2, 0, 2, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qrtScDecideMarking(c[0], c[1], c[2], c[3], c[4], c[5]), c[6])
        << c[0] << c[1] << c[2] << c[3] << c[4] << c[5];
}

TEST(ScReflistRules, SelectReferences) {
  // Stays in the candidate list as entry 4, and its absence from every expected result shows that
  // withdrawn pictures are skipped.
  qrtScRefPicture unusable = Lt(2, 0, 1);
  unusable.in_use = false;
  // Short-term ones first in candidate order, then long-term ones.
  const std::vector<qrtScRefPicture> cands = {St(9, 0), St(7, 1), St(4, 0), Lt(5, 0, 0), unusable};
  struct Case {
    const char* what;
    int level, decision;
    bool has_last;
    int last_wrap;
    bool multi;
    std::vector<int> want;
  };
  // Expected values are positions in cands, not wraps. With the last long-term wrap at 5, the
  // short-term picture of wrap 4 drops out while wrap 9 stays; the long-term picture of wrap 5 is
  // not subject to that limit.
  const Case cases[] = {
      {"newest first, then candidate order", 0, 0, false, 0, true, {0, 2, 3}},
      {"higher level sees lower ones", 1, 0, false, 0, true, {0, 1, 2, 3}},
      {"short-term older than the level's long-term drops", 0, 0, true, 5, true, {0, 3}},
      {"single reference", 1, 0, false, 0, false, {0}},
      {"long-term decision: long-term only", 1, 1, false, 0, true, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting the count at -1 shows that the function sets it itself.
    int out[32], n = -1;
    ASSERT_EQ(qrtScSelectReferences(cands.data(), static_cast<int>(cands.size()), c.level,
                                    c.decision, c.has_last, c.last_wrap, c.multi, out, &n),
              0);
    EXPECT_EQ(std::vector<int>(out, out + n), c.want);
  }
  // The newest qualifying picture leads even when it is long-term.
  const std::vector<qrtScRefPicture> lt_newest = {St(3, 0), Lt(8, 0, 0)};
  int out[32], n = 0;
  ASSERT_EQ(qrtScSelectReferences(lt_newest.data(), 2, 0, 0, false, 0, true, out, &n), 0);
  EXPECT_EQ(std::vector<int>(out, out + n), (std::vector<int>{1, 0}));
  // Nothing qualifies: empty, refused only when long-term pictures exist under decision 0.
  const std::vector<qrtScRefPicture> stale = {St(3, 0), unusable};
  EXPECT_EQ(qrtScSelectReferences(stale.data(), 2, 0, 0, true, 5, true, out, &n),
            kScReflistNoQualifying);
  EXPECT_EQ(n, 0);
  // The same pictures under decision 1 give an empty list without an error.
  EXPECT_EQ(qrtScSelectReferences(stale.data(), 2, 0, 1, true, 5, true, out, &n), 0);
  EXPECT_EQ(n, 0);
  // A count of 1 hides the long-term entry, so the empty list is accepted under decision 0 too.
  EXPECT_EQ(qrtScSelectReferences(stale.data(), 1, 0, 0, true, 5, true, out, &n), 0);
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace ns_avc
