/*
 * Runs the output reference list side by side with a small reference-marking model and fails as
 * soon as the two disagree. The fixture's Picture() pushes each picture through both: the list's
 * reordering commands are replayed on the model, the marking is judged by the model first and then
 * applied to the list, and both reference sets are compared. Tests that need a translated marking
 * open the picture, build the marking, drop the picture and hand the result to Picture(), which
 * opens it again with the same counters. Configure() has to set list and model to the same
 * geometry, since their states are only comparable from a common empty start.
 */
#include "codec/avc/screen/trc_sc_reflist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/encoder/qrt_enc_lists_test_driver.h"
#include "codec/avc/encoder/qrt_yuv_picture.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

namespace st = ns_status;
using Cmd = qrtRefPicMarking::Command;

// A decoder's view of the output stream, written from H.264 8.2.4 and 8.2.5 (frames only), to
// check that what the list writes is valid and means what the list believes.
struct Model {
  struct Ref {
    // The id ties a model entry to the list's pic_id. It is used for comparison and lookup, while
    // commands select their targets by frame_num or long-term index.
    int id, frame_num;
    bool is_long;
    // Has meaning only while is_long is set; for short-term entries the value is ignored.
    int lt_idx;
  };
  // max_refs is the limit on short-term and long-term references together.
  int max_frame_num, max_refs;
  // Highest long-term index currently allowed; -1 means none, so operations 3 and 6 fail until an
  // operation 4 or a long-term IDR raises it.
  int max_lt_idx = -1;
  std::vector<Ref> refs;

  // A frame_num above the current one must come from before the wrap, so it counts as negative:
  // with a range of 16 and cur 2, frame_num 15 gives -1 and sorts behind 1 and 0. This is
  // unambiguous only while a short-term reference is less than one full cycle old.
  int PicNum(const Ref& r, int cur) const {
    return r.frame_num > cur ? r.frame_num - max_frame_num : r.frame_num;
  }
  // Initial list 0: short-term by descending PicNum, long-term by ascending LongTermPicNum.
  std::vector<Ref> InitialList(int cur) const {
    // Two separate lists because their orders run in opposite directions and long-term pictures
    // follow all short-term ones, however recent they are.
    std::vector<Ref> s, l;
    for (const Ref& r : refs) (r.is_long ? l : s).push_back(r);
    std::sort(s.begin(), s.end(),
              [&](const Ref& a, const Ref& b) { return PicNum(a, cur) > PicNum(b, cur); });
    std::sort(l.begin(), l.end(), [](const Ref& a, const Ref& b) { return a.lt_idx < b.lt_idx; });
    s.insert(s.end(), l.begin(), l.end());
    return s;
  }
  // 8.2.4.3.1/2; false on a command that names no reference.
  bool Modify(std::vector<Ref>* list, const qrtRefListModification& m, int cur) const {
    // Short-term commands are coded as differences from the previous short-term command's result,
    // starting at the current frame_num. Long-term commands leave this predictor alone.
    int pred = cur;
    for (int i = 0; i < m.count; ++i) {
      const auto& c = m.l0[static_cast<size_t>(i)];
      // The closing command is part of m.count, so a valid list leaves the loop here and never by
      // running out of commands.
      if (c.modification_of_pic_nums_idc == 3) return true;
      const Ref* target = nullptr;
      if (c.modification_of_pic_nums_idc == 2) {
        for (const Ref& r : refs)
          if (r.is_long && r.lt_idx == static_cast<int>(c.long_term_pic_num)) target = &r;
      } else {
        // Worked example with a range of 16 and cur 2: a difference of 4 gives -2, wrapped to 14,
        // which becomes the next predictor. As 14 is above cur, the picture number looked up is
        // -2, the PicNum of the reference with frame_num 14.
        const int diff = static_cast<int>(c.abs_diff_pic_num_minus1) + 1;
        int no_wrap = c.modification_of_pic_nums_idc == 0 ? pred - diff : pred + diff;
        if (no_wrap < 0) no_wrap += max_frame_num;
        if (no_wrap >= max_frame_num) no_wrap -= max_frame_num;
        pred = no_wrap;
        const int pic_num = no_wrap > cur ? no_wrap - max_frame_num : no_wrap;
        for (const Ref& r : refs)
          if (!r.is_long && PicNum(r, cur) == pic_num) target = &r;
      }
      if (!target) return false;
      // target points into refs, whereas the entry to move lives in the caller's list, so the id
      // is the link between the two.
      const int id = target->id;
      auto it = std::find_if(list->begin(), list->end(), [&](const Ref& r) { return r.id == id; });
      // Copied before the erase, which invalidates the iterator. Reinserting at position i shifts
      // the later entries back and leaves out the old duplicate, so the list keeps its length.
      const Ref moved = *it;
      list->erase(it);
      list->insert(list->begin() + i, moved);
    }
    return false;  // no closing idc 3
  }
  // 8.2.5; a failure message or empty.
  std::string Mark(int id, int cur, bool idr, const qrtRefPicMarking& m) {
    // The current picture enters refs only at the end, so no command can name it. An IDR ignores
    // the commands: it empties the set and is itself either short-term or long-term with index 0.
    if (idr) {
      refs.clear();
      max_lt_idx = m.long_term_reference_flag ? 0 : -1;
      refs.push_back({id, cur, m.long_term_reference_flag != 0, 0});
      return "";
    }
    // Operation 6 only records the wish here, because commands after it still have to act on the
    // older references.
    bool cur_long = false;
    int cur_lt = 0;
    if (m.adaptive_ref_pic_marking_mode_flag) {
      int k = 0;
      for (; k < m.count; ++k) {
        const Cmd& c = m.commands[static_cast<size_t>(k)];
        const int op = c.memory_management_control_operation;
        if (op == 0) break;
        // Inverts the coded difference: with cur 2 and difference_of_pic_nums_minus1 3 the picture
        // number is -2. Only short-term entries match, so a picture already turned long-term can't
        // be named this way again.
        auto find_short = [&]() {
          const int pic_num = cur - static_cast<int>(c.difference_of_pic_nums_minus1) - 1;
          return std::find_if(refs.begin(), refs.end(), [&](const Ref& r) {
            return !r.is_long && PicNum(r, cur) == pic_num;
          });
        };
        // An index belongs to one picture at a time, so whoever holds it is removed before a new
        // owner takes it. An unused index is no error here; operation 2 detects that case by the
        // unchanged size.
        auto drop_idx = [&](int idx) {
          refs.erase(std::remove_if(refs.begin(), refs.end(),
                                    [&](const Ref& r) { return r.is_long && r.lt_idx == idx; }),
                     refs.end());
        };
        if (op == 1) {
          auto it = find_short();
          if (it == refs.end()) return "operation 1 names no picture";
          refs.erase(it);
        } else if (op == 2) {
          const size_t before = refs.size();
          drop_idx(static_cast<int>(c.long_term_pic_num));
          if (refs.size() == before) return "operation 2 names no picture";
        } else if (op == 3) {
          auto it = find_short();
          if (it == refs.end()) return "operation 3 names no picture";
          if (static_cast<int>(c.long_term_frame_idx) > max_lt_idx) return "operation 3 index";
          // drop_idx can erase from refs and invalidate the iterator, so the picture is found
          // again by its id.
          const int moved_id = it->id;
          drop_idx(static_cast<int>(c.long_term_frame_idx));
          for (Ref& r : refs)
            if (r.id == moved_id)
              r.is_long = true, r.lt_idx = static_cast<int>(c.long_term_frame_idx);
        } else if (op == 4) {
          // Lowering the maximum also unmarks each long-term picture above it; a value of 0
          // forbids long-term indices altogether.
          if (static_cast<int>(c.max_long_term_frame_idx_plus1) > max_refs) return "operation 4";
          max_lt_idx = static_cast<int>(c.max_long_term_frame_idx_plus1) - 1;
          refs.erase(
              std::remove_if(refs.begin(), refs.end(),
                             [&](const Ref& r) { return r.is_long && r.lt_idx > max_lt_idx; }),
              refs.end());
        } else if (op == 6) {
          if (static_cast<int>(c.long_term_frame_idx) > max_lt_idx) return "operation 6 index";
          drop_idx(static_cast<int>(c.long_term_frame_idx));
          cur_long = true;
          cur_lt = static_cast<int>(c.long_term_frame_idx);
        } else {
          return "unexpected operation";
        }
      }
      // Leaving the loop by the count rather than by the break means the terminating operation was
      // not written.
      if (k == m.count) return "no closing operation 0";
    } else {
      int shorts = 0;
      for (const Ref& r : refs) shorts += !r.is_long;
      // The window slides only when the set is full, and it can remove only short-term pictures.
      // If long-term pictures fill the set, nothing is removed and the size check below reports
      // the overflow.
      if (static_cast<int>(refs.size()) == max_refs && shorts > 0) {
        auto oldest = std::min_element(refs.begin(), refs.end(), [&](const Ref& a, const Ref& b) {
          // Puts every short-term entry before every long-term one, so the minimum is the
          // short-term picture with the lowest PicNum, the oldest.
          if (a.is_long != b.is_long) return !a.is_long;
          return PicNum(a, cur) < PicNum(b, cur);
        });
        refs.erase(oldest);
      }
    }
    refs.push_back({id, cur, cur_long, cur_lt});
    if (static_cast<int>(refs.size()) > max_refs) return "more references than the SPS allows";
    return "";
  }
};

// For failure messages: the two flags come first, then the operations, so a sliding window and an
// IDR marking stay distinguishable. The expectations use Ops() instead.
std::vector<int> OpsOf(const qrtRefPicMarking& m) {
  std::vector<int> v{m.adaptive_ref_pic_marking_mode_flag, m.long_term_reference_flag};
  for (int k = 0; k < m.count; ++k)
    v.push_back(m.commands[static_cast<size_t>(k)].memory_management_control_operation);
  return v;
}

class DecodedRefs : public qrtITrcDecodedRefs {
 public:
  // Filled directly by each test; a missing key stands for a picture the decoded stream doesn't
  // hold and is reported as -1.
  std::map<int, int> short_ids, long_ids;  // picNum / LongTermPicNum -> picture id
  int ShortTermPicId(int pic_num) const override {
    auto it = short_ids.find(pic_num);
    return it == short_ids.end() ? -1 : it->second;
  }
  int LongTermPicId(int n) const override {
    auto it = long_ids.find(n);
    return it == long_ids.end() ? -1 : it->second;
  }
};

class TrcReflistTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(4, 16); }
  // One picture more than the reference frames is allocated, because the current picture needs a
  // buffer while all references are still held. Calling it again resets list and model together;
  // limits set before have to be set again by the test if it relies on them.
  void Configure(int frames, int log2_max_frame_num) {
    const int crop[4] = {0, 0, 16, 16};
    ASSERT_EQ(dpb_.Init(crop, 16, 16, frames + 1), 0);
    ASSERT_EQ(list_.Init(dpb_.Pictures(), dpb_.Count(), frames, log2_max_frame_num, 16, 4), 0);
    model_ = Model{1 << log2_max_frame_num, frames, -1, {}};
  }
  // Codes one output picture through the list and the model; the list-0 order is checked
  // against the model when the picture is a P picture.
  void Picture(uint16_t id, bool idr, const qrtRefPicMarking& marking, int first_ref = -1) {
    // An ASSERT in this helper ends only the helper, not the calling test. frame_num is read
    // before FinishPicture, which advances it.
    qrtCYuvPicture* p = nullptr;
    ASSERT_EQ(list_.BeginPicture(id, idr, &p), 0);
    const int cur = list_.FrameNum();
    if (!idr && !model_.refs.empty()) {
      qrtRefListModification mod;
      qrtCYuvPicture* l0[17];
      int n = 0;
      ASSERT_EQ(list_.BuildModification(first_ref, &mod, l0, &n), 0);
      // The expected order is not written down anywhere: it is the model's initial list after
      // replaying the commands, so command values and the returned array must both be right.
      std::vector<Model::Ref> expect = model_.InitialList(cur);
      ASSERT_EQ(n, static_cast<int>(expect.size()));
      ASSERT_TRUE(model_.Modify(&expect, mod, cur)) << "picture " << id;
      for (int i = 0; i < n; ++i) EXPECT_EQ(expect[static_cast<size_t>(i)].id, l0[i]->pic_id);
      if (first_ref >= 0 && list_.FoundFirstReference()) {
        EXPECT_EQ(l0[0]->pic_id, first_ref);
      }
    }
    // Snapshot taken before Mark changes the set, for example " 3S 2L0" for short-term picture 3
    // and long-term picture 2 at index 0.
    std::string before;
    for (const Model::Ref& r : model_.refs)
      before += " " + std::to_string(r.id) + (r.is_long ? "L" + std::to_string(r.lt_idx) : "S");
    // The model judges the marking before the list applies it, so an invalid marking is reported
    // by its rule and not by a later mismatch.
    const std::string err = model_.Mark(id, cur, idr, marking);
    ASSERT_EQ(err, "") << "picture " << id << " refs " << model_.max_refs << " ops "
                       << ::testing::PrintToString(OpsOf(marking)) << " idr " << idr << " before"
                       << before << " list " << list_.ShortCount() << "/" << list_.LongCount()
                       << "/" << list_.MaxRefs();
    ASSERT_EQ(list_.FinishPicture(marking), 0) << "picture " << id;
    SCOPED_TRACE("picture " + std::to_string(id) + " ops " +
                 ::testing::PrintToString(OpsOf(marking)) + " idr " + std::to_string(idr) +
                 " before" + before);
    CheckSameReferences();
  }
  // Both sides are sorted because they may store their references in different orders; short-term
  // entries get -1 so that a stale index can't cause a difference.
  void CheckSameReferences() {
    std::vector<std::pair<int, int>> ours, theirs;  // (id, long-term index or -1)
    for (int i = 0; i < list_.ShortCount(); ++i) ours.push_back({list_.ShortTerm()[i]->pic_id, -1});
    for (int j = 0; j < list_.LongCount(); ++j)
      ours.push_back({list_.LongTerm()[j]->pic_id, list_.LongTerm()[j]->long_term_frame_idx});
    for (const Model::Ref& r : model_.refs) theirs.push_back({r.id, r.is_long ? r.lt_idx : -1});
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
  }

  // Declaration order matters: the allocator uses the callback, the picture buffer uses the
  // allocator, and the list is given the buffer's pictures. Destruction runs the other way round.
  CountingCallback cb_;
  std::unique_ptr<ns_util::qrtCAllocator> alloc_ = ns_util::qrtCAllocator::Create(&cb_);
  qrtCDpbMgr dpb_{alloc_.get()};
  qrtCTrcScReflist list_;
  Model model_{0, 0, -1, {}};
};

TEST_F(TrcReflistTest, InitRefusesBadGeometry) {
  // Three pictures would be enough for two reference frames, so the first refusal can only come
  // from the null entry.
  qrtCYuvPicture* pics[3] = {dpb_.Pictures()[0], dpb_.Pictures()[1], nullptr};
  qrtCTrcScReflist l;
  EXPECT_EQ(l.Init(pics, 3, 2, 16, 16, 4), st::kTrcReflistBadInit);  // null picture
  EXPECT_EQ(l.Init(pics, 2, 2, 16, 16, 4), st::kTrcReflistBadInit);  // no room for the current
  EXPECT_EQ(l.Init(pics, 2, 1, 17, 16, 4), st::kTrcReflistBadInit);
  EXPECT_EQ(l.Init(pics, 2, 1, 16, 3, 4), st::kTrcReflistBadInit);
  EXPECT_EQ(l.Init(pics, 2, 1, 16, 16, 0), st::kTrcReflistBadInit);
  // The same two pictures with all values in range succeed, which ties the refusals above to the
  // one value each of them changes.
  EXPECT_EQ(l.Init(pics, 2, 1, 16, 16, 4), 0);
}

// The counters wrap by the output SPS: a decoded stream with 16-picture frame_num (x264's
// default) must not make the output wrap at 16, or decoders see gaps.
TEST_F(TrcReflistTest, CountersWrapByTheOutputSps) {
  struct Case {
    // Expected value after the last picture: 65537 pictures at 16 bits leave 1, and 19 pictures at
    // 4 bits leave 3. The POC lsb advances by one per picture and keeps its 16-bit range in every
    // case.
    int log2, pictures, frame_num;
  } cases[] = {{16, 17, 17}, {16, 65536, 0}, {16, 65537, 1}, {4, 16, 0}, {4, 19, 3}};
  for (const Case& c : cases) {
    Configure(4, c.log2);
    qrtRefPicMarking none;
    for (int i = 0; i < c.pictures; ++i) {
      qrtCYuvPicture* p = nullptr;
      ASSERT_EQ(list_.BeginPicture(static_cast<uint16_t>(i), i == 0, &p), 0);
      EXPECT_EQ(p->frame_num, i % (1 << c.log2));
      ASSERT_EQ(list_.FinishPicture(none), 0);
    }
    EXPECT_EQ(list_.FrameNum(), c.frame_num) << c.log2 << " " << c.pictures;
    EXPECT_EQ(list_.PocLsb(), c.pictures % 65536);
  }
}

TEST_F(TrcReflistTest, BeginWithoutFinishAndDropping) {
  qrtCYuvPicture* p = nullptr;
  ASSERT_EQ(list_.BeginPicture(1, true, &p), 0);
  // A picture has to be finished or dropped before the next one begins.
  EXPECT_EQ(list_.BeginPicture(2, true, &p), st::kTrcReflistNoPicture);
  EXPECT_EQ(list_.DropPicture(), 0);
  ASSERT_EQ(list_.BeginPicture(2, true, &p), 0);
  EXPECT_EQ(p->pic_id, 2);
  qrtRefListModification mod;
  qrtCYuvPicture* l0[17];
  int n = 0;
  // Picture 1 was dropped and picture 2 is still open, so no reference exists yet.
  EXPECT_EQ(list_.BuildModification(-1, &mod, l0, &n), st::kTrcReflistNoReference);
  EXPECT_NE(list_.RegionMap(p), nullptr);
  EXPECT_EQ(list_.RegionMap(nullptr), nullptr);
}

// List 0 starts with the output picture made from the decoded slice's first reference, also
// across a frame_num wrap and for long-term targets; otherwise with the most recent picture.
TEST_F(TrcReflistTest, ReorderingPutsTheDecodedFirstReferenceFirst) {
  // With a frame_num range of 16, the 40 pictures from 100 to 139 wrap twice without an IDR in
  // between.
  Configure(4, 4);
  qrtRefPicMarking none;
  list_.SetLimits(3);
  Picture(100, true, none);
  for (uint16_t id = 101; id < 140; ++id) {
    qrtRefPicMarking m = none;
    if (id % 7 == 0) {  // make it long-term through the refresh marking
      qrtCYuvPicture* p = nullptr;
      ASSERT_EQ(list_.BeginPicture(id, false, &p), 0);
      ASSERT_EQ(list_.BuildRefreshMarking(&m), 0);
      // BuildRefreshMarking needs an open picture. Dropping it leaves the counters as they were,
      // so the marking still fits when Picture() opens the same id again.
      ASSERT_EQ(list_.DropPicture(), 0);
    }
    // Picks the latest earlier id of the form 4k + 3, one to four pictures back. Pictures 101 to
    // 103 ask for 99, which was never coded, and exercise the fallback; 120 to 123 ask for 119,
    // which is long-term because it is a multiple of 7.
    const int first = static_cast<int>(id) - 1 - static_cast<int>(id % 4);
    Picture(id, false, m, first);
  }
  // The decoded first reference was never re-encoded: the most recent output picture.
  qrtCYuvPicture* p = nullptr;
  ASSERT_EQ(list_.BeginPicture(140, false, &p), 0);
  qrtRefListModification mod;
  qrtCYuvPicture* l0[17];
  int n = 0;
  ASSERT_EQ(list_.BuildModification(7, &mod, l0, &n), 0);
  EXPECT_FALSE(list_.FoundFirstReference());
  EXPECT_EQ(l0[0]->pic_id, 139);
  // One command is written for each of the n entries, so the closing one sits at index n.
  EXPECT_EQ(mod.l0[static_cast<size_t>(n)].modification_of_pic_nums_idc, 3);
}

// The argument goes into whichever field the operation reads. For operation 3 it is the picture
// number difference; the long-term index keeps the record's default.
Cmd MakeOp(int op, int a = 0) {
  Cmd c;
  c.memory_management_control_operation = op;
  if (op == 1 || op == 3) c.difference_of_pic_nums_minus1 = static_cast<uint32_t>(a);
  if (op == 2) c.long_term_pic_num = static_cast<uint32_t>(a);
  if (op == 6) c.long_term_frame_idx = static_cast<uint32_t>(a);
  if (op == 4) c.max_long_term_frame_idx_plus1 = static_cast<uint32_t>(a);
  return c;
}

// Adds the closing operation 0 itself and includes it in the count, so callers list only the real
// operations.
qrtRefPicMarking Adaptive(std::initializer_list<Cmd> ops) {
  qrtRefPicMarking m;
  m.adaptive_ref_pic_marking_mode_flag = 1;
  for (const Cmd& c : ops) m.commands[static_cast<size_t>(m.count++)] = c;
  m.commands[static_cast<size_t>(m.count++)] = MakeOp(0);
  return m;
}

// Empty for a sliding-window marking, so an empty expectation means that no command was written at
// all.
std::vector<int> Ops(const qrtRefPicMarking& m) {
  std::vector<int> v;
  if (!m.adaptive_ref_pic_marking_mode_flag) return v;
  for (int k = 0; k < m.count; ++k)
    v.push_back(m.commands[static_cast<size_t>(k)].memory_management_control_operation);
  return v;
}

TEST_F(TrcReflistTest, MarkingTranslation) {
  DecodedRefs refs;
  qrtRefPicMarking none, out;
  list_.SetLimits(9);  // the default field, kept below the 4 reference frames
  EXPECT_EQ(list_.Limit(), 3);
  Picture(1, true, none);
  Picture(2, false, none);
  qrtCYuvPicture* p = nullptr;

  // Operation 1 of the decoded stream: dropped, the output keeps its sliding window.
  ASSERT_EQ(list_.BeginPicture(3, false, &p), 0);
  // With decoded frame_num 5 and difference 0 the operation names picNum 4, which refs doesn't
  // contain. It succeeds nevertheless, since operation 1 is dropped.
  ASSERT_EQ(list_.BuildMarking(Adaptive({MakeOp(1, 0)}), 5, false, true, refs, &out), 0);
  EXPECT_EQ(Ops(out), std::vector<int>{});
  ASSERT_EQ(list_.DropPicture(), 0);

  // A non-reference decoded picture: long-term index r in the output.
  ASSERT_EQ(list_.BeginPicture(3, false, &p), 0);
  ASSERT_EQ(list_.BuildMarking(none, 5, false, false, refs, &out), 0);
  // Picture 1 was an IDR without the long-term flag, so no long-term index is allowed yet.
  // Operation 4 must first raise the maximum to index 3 (coded as 4) before operation 6 can use
  // it.
  EXPECT_EQ(Ops(out), (std::vector<int>{4, 6, 0}));
  EXPECT_EQ(out.commands[0].max_long_term_frame_idx_plus1, 4u);
  EXPECT_EQ(out.commands[1].long_term_frame_idx, 3u);
  ASSERT_EQ(list_.DropPicture(), 0);
  Picture(3, false, out);

  // Operation 3 on a decoded picture the decoder does not have is a broken stream; on one
  // never re-encoded it is dropped; on one re-encoded it names the output picture.
  ASSERT_EQ(list_.BeginPicture(4, false, &p), 0);
  EXPECT_EQ(list_.BuildMarking(Adaptive({MakeOp(3, 0)}), 5, false, true, refs, &out),
            st::kTrcMarkNoDecodedPicture);
  // The decoder knows picNum 4 as picture 77, but no output picture carries that id.
  refs.short_ids[4] = 77;
  ASSERT_EQ(list_.BuildMarking(Adaptive({MakeOp(3, 0)}), 5, false, true, refs, &out), 0);
  EXPECT_EQ(Ops(out), std::vector<int>{});
  refs.short_ids[4] = 2;
  ASSERT_EQ(list_.BuildMarking(Adaptive({MakeOp(3, 0)}), 5, false, true, refs, &out), 0);
  // No operation 4 this time: picture 3 has already raised the maximum index.
  EXPECT_EQ(Ops(out), (std::vector<int>{3, 0}));
  ASSERT_EQ(list_.DropPicture(), 0);
  Picture(4, false, out);

  // Operation 2 follows the picture id; an index beyond the limit takes the lowest free one.
  ASSERT_EQ(list_.BeginPicture(5, false, &p), 0);
  refs.long_ids[0] = 2;
  // LongTermPicNum 0 now leads to picture 2, which the previous step made long-term in the output.
  // Index 12 is above the limit of 3, so the current picture gets another index.
  ASSERT_EQ(list_.BuildMarking(Adaptive({MakeOp(2, 0), MakeOp(6, 12)}), 6, false, true, refs, &out),
            0);
  EXPECT_EQ(Ops(out), (std::vector<int>{2, 6, 0}));
  ASSERT_EQ(list_.DropPicture(), 0);
  Picture(5, false, out);

  // An output IDR promoted from a decoded P picture with an operation 6 stays long-term.
  ASSERT_EQ(list_.BeginPicture(6, true, &p), 0);
  ASSERT_EQ(list_.BuildMarking(Adaptive({MakeOp(6, 0)}), 7, false, true, refs, &out), 0);
  // An IDR carries no marking commands, so the flag is the only way to express the operation 6;
  // the index then becomes 0.
  EXPECT_EQ(out.long_term_reference_flag, 1);
  EXPECT_EQ(out.adaptive_ref_pic_marking_mode_flag, 0);
  ASSERT_EQ(list_.DropPicture(), 0);
  Picture(6, true, out);
}

TEST_F(TrcReflistTest, NoReferenceCountRefusesLongTermMarking) {
  DecodedRefs refs;
  qrtRefPicMarking none, out;
  list_.SetLimits(0);
  Picture(1, true, none);
  qrtCYuvPicture* p = nullptr;
  ASSERT_EQ(list_.BeginPicture(2, false, &p), 0);
  // With r = 0 the range 0..r-1 for translated long-term pictures is empty. The failed call leaves
  // the picture open, so the next marking is built for the same one.
  EXPECT_EQ(list_.BuildMarking(Adaptive({MakeOp(6, 0)}), 1, false, true, refs, &out),
            st::kTrcMarkCurrentNoCount);
  // A non-reference decoded picture still becomes the long-term picture of index 0.
  ASSERT_EQ(list_.BuildMarking(none, 1, false, false, refs, &out), 0);
  EXPECT_EQ(Ops(out), (std::vector<int>{4, 6, 0}));
}

// Random decoded markings, ids that the output lacks and refresh pictures: whatever the decoded
// stream says, the output marking is valid for a decoder and leaves the list as a decoder has it.
TEST_F(TrcReflistTest, RandomMarkingsStayValid) {
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(7);
  for (int frames : {1, 2, 4, 8}) {
    Configure(frames, 4);
    // Clipped below the frame count, giving 0, 1, 3 and 7 for the four sizes; the single-frame run
    // therefore covers the refusals for a missing count.
    list_.SetLimits(9);
    DecodedRefs refs;
    qrtRefPicMarking none;
    Picture(0, true, none);
    // HasFailure stops at the first bad picture, since a failed ASSERT inside Picture() returns
    // only from there and later pictures would merely repeat the mismatch.
    for (int id = 1; id < 1500 && !HasFailure(); ++id) {
      const uint16_t pid = static_cast<uint16_t>(id);
      refs.short_ids.clear();
      refs.long_ids.clear();
      // The decoded picture numbers map to recent ids, some of them never re-encoded.
      for (int k = 0; k < 6; ++k) refs.short_ids[10 - k] = id - 1 - k - static_cast<int>(rng() % 2);
      for (int k = 0; k < 4; ++k) refs.long_ids[k] = id - static_cast<int>(rng() % 30);
      const bool idr = rng() % 50 == 0;
      qrtCYuvPicture* p = nullptr;
      ASSERT_EQ(list_.BeginPicture(pid, idr, &p), 0);
      qrtRefPicMarking decoded;
      // 0 is a plain sliding window, 1 adaptive commands, 2 a non-reference decoded picture and 3
      // a refresh picture.
      const int kind = static_cast<int>(rng() % 4);
      if (kind == 1) {
        decoded.adaptive_ref_pic_marking_mode_flag = 1;
        const int n = static_cast<int>(rng() % 4);
        for (int k = 0; k < n; ++k) {
          const int op = std::array<int, 5>{1, 2, 3, 4, 6}[rng() % 5];
          decoded.commands[static_cast<size_t>(decoded.count++)] =
              MakeOp(op, static_cast<int>(rng() % (op == 1 || op == 3 ? 6 : 5)));
        }
        decoded.commands[static_cast<size_t>(decoded.count++)] = MakeOp(0);
      }
      qrtRefPicMarking out;
      qrtStatus s = kind == 3 ? list_.BuildRefreshMarking(&out)
                              : list_.BuildMarking(decoded, 11, false, kind != 2, refs, &out);
      if (qrtFailed(s)) {
        // A missing decoded picture is always a legitimate refusal; the two count errors are
        // accepted only when the limit leaves no index for translated pictures.
        const bool allowed = s == st::kTrcMarkNoDecodedPicture ||
                             (list_.Limit() < 1 && (s == st::kTrcMarkLongTermNoCount ||
                                                    s == st::kTrcMarkCurrentNoCount));
        EXPECT_TRUE(allowed) << std::hex << s;
        ASSERT_EQ(list_.DropPicture(), 0);
        // The id is skipped for good, so later rounds may name a picture the output never had. As
        // dropping keeps the counters, the output's frame_num shows no gap.
        continue;
      }
      ASSERT_EQ(list_.DropPicture(), 0);
      // Two times out of three a picture one to five back is requested, which may have left the
      // list or never been coded; otherwise the default choice is tested.
      const int first = rng() % 3 ? id - 1 - static_cast<int>(rng() % 5) : -1;
      Picture(pid, idr, out, first);
    }
  }
}

}  // namespace
}  // namespace ns_avc
