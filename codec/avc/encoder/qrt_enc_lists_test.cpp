// The encoder's picture buffer, list operations, reference list and source list: the list
// operations' edge cases, the long-term policy, and a lock-step property test in which the
// reference list, the source list and an H.264 marking model all follow the same slice headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <set>

#include "codec/avc/encoder/qrt_enc_lists_test_driver.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

namespace st = ns_status;

TEST(EncPictureBuffer, InitReplacesPicturesAndHoldsNoBuffers) {
  CountingCallback cb;
  auto alloc = ns_util::qrtCAllocator::Create(&cb);
  qrtCDpbMgr dpb(alloc.get());
  const int crop[4] = {2, 4, 60, 40};
  ASSERT_EQ(dpb.Init(crop, 64, 48, 1), 0);
  EXPECT_EQ(dpb.Count(), 1);
  ASSERT_EQ(dpb.Init(crop, 64, 48, 3), 0);
  EXPECT_EQ(dpb.Count(), 3);
  EXPECT_EQ(cb.Live(), 0) << "pictures take a buffer only when handed out";
  int got[4];
  dpb.Pictures()[2]->GetCrop(got);
  EXPECT_EQ(std::vector<int>(got, got + 4), std::vector<int>(crop, crop + 4));
  EXPECT_EQ(dpb.Pictures()[2]->temporal_id, 255);

  qrtCYuvPicture* p = dpb.Pictures()[0];
  EXPECT_EQ(p->AddRefBuffer(), st::kPicAddRefNoBuffer);
  ASSERT_EQ(p->AllocBuffer(), 0);
  ASSERT_EQ(p->AddRefBuffer(), 0);
  EXPECT_EQ(p->Reset(), 0);
  EXPECT_EQ(cb.Live(), 1) << "the extra reference keeps the buffer";
  EXPECT_EQ(p->Buffer(), nullptr);

  EXPECT_EQ(dpb.Uninit(), 0);
  EXPECT_EQ(dpb.SetCropWindow(crop), 0);
  EXPECT_EQ(dpb.Count(), 0);
  EXPECT_EQ(dpb.Init(crop, 0, 48, 2), st::kDpbNoPicture);
  EXPECT_FALSE(dpb.Initialised());
}

// Exposes the marking functions over a five-picture buffer with four references.
class Operator : public qrtCPiclistoperator {
 public:
  explicit Operator(qrtCDpbMgr* dpb) { LoadPictures(dpb->Pictures(), dpb->Count(), 4, 16); }
  using qrtCPiclistoperator::a_;
  using qrtCPiclistoperator::b_;
  using qrtCPiclistoperator::count_a_;
  using qrtCPiclistoperator::count_b_;
  using qrtCPiclistoperator::MarkLongTerm;
  using qrtCPiclistoperator::MarkShortTerm;
  using qrtCPiclistoperator::TrimLongTerm;
  using qrtCPiclistoperator::UnmarkShortTerm;

  // Codes the picture at countA (with a buffer) and marks it short-term.
  qrtCYuvPicture* CodeShort(int frame_num) {
    qrtCYuvPicture* p = a_[count_a_];
    EXPECT_EQ(p->AllocBuffer(), 0);
    p->frame_num = p->frame_num_wrap = frame_num;
    MarkShortTerm(count_a_);
    return p;
  }
};

class EncPicListOps : public ::testing::Test {
 protected:
  void SetUp() override {
    const int crop[4] = {0, 0, 32, 32};
    ASSERT_EQ(dpb_.Init(crop, 32, 32, 5), 0);
  }
  CountingCallback cb_;
  std::unique_ptr<ns_util::qrtCAllocator> alloc_ = ns_util::qrtCAllocator::Create(&cb_);
  qrtCDpbMgr dpb_{alloc_.get()};
};

TEST_F(EncPicListOps, ListPrimitives) {
  Operator op(&dpb_);
  qrtCYuvPicture* l[5];
  std::copy(op.a_, op.a_ + 5, l);
  const std::vector<qrtCYuvPicture*> before(l, l + 5);
  op.InsertAt(l, l[2], 4, 2);
  EXPECT_EQ(std::vector<qrtCYuvPicture*>(l, l + 5), before) << "already at its index";
  op.Move(l, 0, 3);
  EXPECT_EQ(std::vector<qrtCYuvPicture*>(l, l + 5),
            (std::vector<qrtCYuvPicture*>{before[1], before[2], before[3], before[0], before[4]}));
  op.Move(l, 3, 0);
  EXPECT_EQ(std::vector<qrtCYuvPicture*>(l, l + 5), before);
  op.RemoveAt(l, 5, 1);
  EXPECT_EQ(std::vector<qrtCYuvPicture*>(l, l + 5),
            (std::vector<qrtCYuvPicture*>{before[0], before[2], before[3], before[4], nullptr}));
}

TEST_F(EncPicListOps, SlidingWindowDropsTheOldest) {
  Operator op(&dpb_);
  qrtCYuvPicture* first = op.CodeShort(0);
  for (int f = 1; f < 4; ++f) op.CodeShort(f);
  EXPECT_EQ(op.count_a_, 4);
  op.CodeShort(4);
  EXPECT_EQ(op.count_a_, 4);
  EXPECT_EQ(op.a_[0]->frame_num, 4);
  EXPECT_EQ(op.a_[4], first) << "the oldest waits behind the references to be recycled";
  EXPECT_EQ(first->state, kQrtPicUnused);
}

TEST_F(EncPicListOps, LongTermIndexReplacesItsHolderAndTrimFreesAll) {
  Operator op(&dpb_);
  for (int f = 0; f < 3; ++f) op.CodeShort(f);
  EXPECT_EQ(cb_.Live(), 3);
  EXPECT_EQ(op.MarkLongTerm(1, 2), 0);  // frame 0 -> long-term 1
  EXPECT_EQ(op.MarkLongTerm(0, 1), 0);  // frame 1 -> long-term 0
  ASSERT_EQ(op.count_b_, 2);
  EXPECT_EQ(op.b_[0]->frame_num, 1);
  EXPECT_EQ(op.b_[1]->frame_num, 0);
  EXPECT_EQ(op.count_a_, 1);
  qrtCYuvPicture* replaced = op.b_[1];
  EXPECT_EQ(op.MarkLongTerm(1, 0), 0);  // frame 2 takes index 1
  EXPECT_EQ(op.count_b_, 2);
  EXPECT_EQ(op.count_a_, 0);
  EXPECT_EQ(op.b_[1]->frame_num, 2);
  EXPECT_EQ(replaced->Buffer(), nullptr);
  EXPECT_EQ(cb_.Live(), 2);

  EXPECT_EQ(op.UnmarkShortTerm(7), 0);  // no such picture: nothing happens
  EXPECT_EQ(op.count_b_, 2);
  EXPECT_EQ(op.TrimLongTerm(-1), 0);
  EXPECT_EQ(op.count_b_, 0);
  EXPECT_EQ(cb_.Live(), 0);
  std::set<qrtCYuvPicture*> all(op.a_, op.a_ + 5);
  EXPECT_EQ(all.size(), 5u) << "every picture is back in A";
  EXPECT_EQ(all.count(nullptr), 0u);
}

TEST(EncLists, RefuseUseBeforeInit) {
  CountingCallback cb;
  auto alloc = ns_util::qrtCAllocator::Create(&cb);
  qrtCDpbMgr dpb(alloc.get());
  qrtStatus s = 0;
  auto ref = qrtCEncReflist::Create(16, &s, 0, &dpb);
  auto src = qrtCEncSrclist::Create(16, 0, 0, &dpb, &s);
  ASSERT_TRUE(ref && src);
  EXPECT_EQ(ref->Init(2), st::kEncReflistBadInit) << "no pictures";
  qrtEncLayerConfig cfg{};
  qrtCYuvPicture* p = nullptr;
  EXPECT_EQ(ref->StartPicture(&cfg), st::kEncReflistStartNotInit);
  EXPECT_EQ(ref->AcquireCurrent(&p), st::kEncReflistAcquireNotInit);
  EXPECT_EQ(ref->ResetCurrent(), st::kEncReflistResetNotInit);
  EXPECT_EQ(ref->BuildCandidates(), st::kEncReflistCandidatesNotInit);
  EXPECT_EQ(ref->SelectReference(), st::kEncReflistSelectNotInit);
  EXPECT_EQ(ref->EndPicture(true), st::kEncReflistEndNotInit);
  EXPECT_EQ(src->GetNewPicture(&p), st::kEncSrclistNewNotInit);
  EXPECT_EQ(src->GetListPicture(0, &p), st::kEncSrclistListNotInit);
  EXPECT_EQ(src->GetPreviousPicture(&p), st::kEncSrclistPreviousNotInit);
  EXPECT_EQ(src->SetMarkingInfo(nullptr, nullptr, 0, 0), st::kEncSrclistMarkingInfoNotInit);
  EXPECT_EQ(src->BuildList0(), st::kEncSrclistBuildNotInit);
  EXPECT_EQ(src->SetModification(1, nullptr), st::kEncSrclistModificationNotInit);
  EXPECT_EQ(src->Mark(true), st::kEncSrclistMarkNoInfo);
}

TEST(EncSrclist, PictureAndListErrors) {
  ListsDriver d(32, 32, 2, 16);
  qrtCEncSrclist& src = d.Src();
  qrtCYuvPicture* p = nullptr;
  EXPECT_EQ(src.GetPreviousPicture(&p), st::kEncSrclistNoPrevious);
  qrtStatus s = 0;
  src.NextCurrent(&s);
  ASSERT_EQ(src.GetNewPicture(&p), 0);
  EXPECT_EQ(src.GetNewPicture(&p), st::kEncSrclistNewNotFree) << "the current one is taken";
  EXPECT_EQ(src.BuildList0(), st::kEncSrclistBadList) << "no reference yet";
  EXPECT_EQ(src.Mark(true), st::kEncSrclistMarkNoInfo);
  p->Allocator()->Release(p->Buffer());

  // Two references, then a P picture whose modification names a frame that is not there.
  ListsDriver d2(32, 32, 2, 16);
  LayerCtl ctl;
  d2.Step(true, 0, false, ctl);
  d2.Step(false, 0, false, ctl);
  qrtCEncSrclist& s2 = d2.Src();
  s2.NextCurrent(&s);
  ASSERT_EQ(s2.GetNewPicture(&p), 0);
  p->frame_num = 2;
  ASSERT_EQ(s2.BuildList0(), 0);
  EXPECT_EQ(s2.List0Count(), 2);
  qrtRefListModification mod;
  mod.ref_pic_list_modification_flag_l0 = 1;
  mod.l0[0] = {0, 5, 0};  // picNum 2 - 6 = -4: no such frame
  mod.l0[1] = {3, 0, 0};
  mod.count = 2;
  EXPECT_EQ(s2.SetModification(1, &mod), st::kEncSrclistReorderMissing);
  qrtRefPicMarking none;
  ASSERT_EQ(s2.SetMarkingInfo(&none, &mod, 0, 0), 0);
  const int refs_before = s2.ShortCount() + s2.LongCount();
  EXPECT_EQ(s2.Mark(false), 0);
  EXPECT_EQ(s2.ShortCount() + s2.LongCount(), refs_before) << "a non-reference changes nothing";
  EXPECT_EQ(s2.GetPreviousPicture(&p), 0);
  EXPECT_EQ(p->frame_num, 2);
}

// Long-term policy on (three slots, refresh every 30 pictures): level-0 pictures are marked
// until the slots are used, operation 4 once and then operation 6; afterwards a level-0 picture
// is marked 30 pictures after the last marking. Level-1 pictures are never marked.
TEST(EncReflist, LongTermMarkingFillsSlotsThenRefreshes) {
  ListsDriver d(32, 32, 4, 16);
  LayerCtl ctl{1, 2, 30};
  const CodedPicture idr = d.Step(true, 0, false, ctl);
  EXPECT_EQ(idr.marking.long_term_reference_flag, 1);
  std::vector<int> marked;
  int op4 = 0;
  for (int k = 1; k < 70; ++k) {
    const CodedPicture c = d.Step(false, k % 2, k % 2 == 1, ctl);
    ASSERT_FALSE(c.idr);
    if (c.decision == 0) {
      EXPECT_EQ(c.marking.adaptive_ref_pic_marking_mode_flag, 0);
      continue;
    }
    marked.push_back(k);
    EXPECT_EQ(c.temporal_id, 0);
    const auto& m = c.marking;
    ASSERT_EQ(m.adaptive_ref_pic_marking_mode_flag, 1);
    int i = 0;
    if (m.commands[0].memory_management_control_operation == 1) ++i;
    if (m.commands[static_cast<size_t>(i)].memory_management_control_operation == 4) {
      EXPECT_EQ(m.commands[static_cast<size_t>(i)].max_long_term_frame_idx_plus1, 3u);
      ++op4, ++i;
    }
    EXPECT_EQ(m.commands[static_cast<size_t>(i)].memory_management_control_operation, 6);
    EXPECT_EQ(m.commands[static_cast<size_t>(i + 1)].memory_management_control_operation, 0);
  }
  EXPECT_EQ(op4, 1);
  // The IDR holds index 0; pictures 2 and 4 fill indices 1 and 2; then 30 pictures on.
  EXPECT_EQ(marked, (std::vector<int>{2, 4, 34, 64}));
  EXPECT_EQ(d.Ref().LongCount(), 3);
}

// A request whose confirmed picture is older than every long-term picture withdraws them all:
// the picture is coded as an IDR. A request naming a confirmed long-term picture predicts from
// it and marks the new picture long-term.
TEST(EncReflist, FeedbackSelectsOrWithdraws) {
  ListsDriver d(32, 32, 4, 16);
  LayerCtl ctl{1, 2, 30};
  for (int k = 0; k < 8; ++k) d.Step(k == 0, 0, false, ctl);
  const qrtCEncReflist& r = d.Ref();
  ASSERT_EQ(r.HistoryCount(), 3);
  const qrtEncRefHistory confirmed = r.History()[1];
  LayerCtl req = ctl;
  req.feedback_tid = confirmed.temporal_id + 1;
  req.last_received = confirmed.pic_id;
  req.feedback_ref_idx = 1;
  const CodedPicture c = d.Step(false, 0, false, req);
  EXPECT_FALSE(c.idr);
  EXPECT_EQ(c.decision, 2);
  EXPECT_EQ(c.ref_pic_id, confirmed.pic_id);
  // The newer long-term picture (index 2) was withdrawn; the new picture took its index.
  ASSERT_EQ(r.HistoryCount(), 3);
  EXPECT_EQ(r.History()[1].pic_id, confirmed.pic_id);
  EXPECT_EQ(r.History()[2].pic_id, c.pic_id);

  LayerCtl lost = ctl;
  lost.feedback_tid = 1;
  lost.last_received = static_cast<uint16_t>(c.pic_id - 100);
  const CodedPicture i = d.Step(false, 0, false, lost);
  EXPECT_TRUE(i.idr);
  EXPECT_EQ(i.frame_num, 0);
  EXPECT_EQ(i.marking.long_term_reference_flag, 1);
  EXPECT_EQ(d.Ref().LongCount(), 1);
  EXPECT_EQ(d.Ref().ShortCount(), 0);
}

// One picture of a lock-step run: the model decodes the slice headers; afterwards the reference
// list, the source list and the model hold the same references, list 0 starts with the picture
// the model's list 0 names, and only the references (and the source list's current picture)
// hold buffers.
void CheckLockStep(ListsDriver& d, MarkingModel& model, const CodedPicture& c) {
  int first = -2;
  ASSERT_TRUE(model.Decode(c, &first));
  if (!c.idr) {
    ASSERT_EQ(first, c.ref_pic_id);
  }
  std::multiset<std::pair<int, int>> want, ref_set, src_set;
  for (const auto& m : model.Refs()) want.insert({m.pic_id, m.long_term ? m.lt_idx : -1});
  auto collect = [](const qrtCPiclistoperator& l, std::multiset<std::pair<int, int>>* out) {
    for (int i = 0; i < l.ShortCount(); ++i) out->insert({l.ShortTerm()[i]->pic_id, -1});
    for (int j = 0; j < l.LongCount(); ++j)
      out->insert({l.LongTerm()[j]->pic_id, l.LongTerm()[j]->long_term_frame_idx});
  };
  collect(d.Ref(), &ref_set);
  collect(d.Src(), &src_set);
  ASSERT_EQ(ref_set, want);
  ASSERT_EQ(src_set, want);
  const int held = static_cast<int>(want.size());
  EXPECT_LE(d.LiveBuffers(), 2 * held + 1);
  EXPECT_GE(d.LiveBuffers(), 2 * held);
}

void CountCommands(const CodedPicture& c, std::map<std::string, int>* seen) {
  for (int i = 0; i < c.marking.count; ++i)
    (*seen)["operation " + std::to_string(c.marking.commands[static_cast<size_t>(i)]
                                              .memory_management_control_operation)] += 1;
}

// Random pictures and decisions: temporal layers, non-reference pictures, long-term policy
// switched on and off, slot counts changing, confirmations and withdrawals. After every
// picture the reference list, the source list and the marking model hold the same references,
// list 0 and source list 0 name the picture the model's list 0 starts with, and only the
// references (and the source list's current picture) hold buffers.
TEST(EncLists, LockStepWithMarkingModel) {
  std::map<std::string, int> seen;  // the run must reach every kind of decision
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 rng(seed);
    const int refs = 1 + static_cast<int>(seed % 4);
    const int max_fn = seed % 3 == 0 ? 16 : 256;
    ListsDriver d(32, 32, refs, max_fn);
    MarkingModel model(refs, max_fn);
    LayerCtl ctl{refs > 1 ? 1 : 0, refs > 1 ? static_cast<int>(rng() % (refs - 1)) : -1,
                 static_cast<int>(rng() % 12)};
    for (int k = 0; k < 400; ++k) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " picture " + std::to_string(k));
      LayerCtl now = ctl;
      const uint32_t roll = rng() % 100;
      const qrtCEncReflist& r = d.Ref();
      if (refs > 1 && roll < 3) {
        ctl.long_term_on ^= 1;
      } else if (refs > 1 && roll < 6) {
        ctl.max_long_term_idx = static_cast<int>(rng() % (refs - 1));
        now = ctl;
      } else if (roll < 12 && ctl.long_term_on && r.HistoryCount() > 0) {
        const int idx = static_cast<int>(rng() % static_cast<uint32_t>(r.HistoryCount()));
        now.feedback_ref_idx = idx;
        now.feedback_tid = r.History()[idx].temporal_id + 1;
        now.last_received = r.History()[idx].pic_id;
      } else if (roll < 14 && ctl.long_term_on) {
        now.feedback_tid = 1 + static_cast<int>(rng() % 2);
        now.last_received = static_cast<int>(rng() % 65536);
      }
      const CodedPicture c =
          d.Step(rng() % 60 == 0, k % 2 ? static_cast<int>(rng() % 3) : 0, rng() % 4 == 0, now);
      ASSERT_NO_FATAL_FAILURE(CheckLockStep(d, model, c));
      seen["idr"] += c.idr;
      seen["non-reference"] += !c.is_ref;
      seen["periodic long-term"] += c.decision == 1 && !c.idr;
      seen["requested long-term"] += c.decision == 2 && !c.idr;
      seen["withdrawn to idr"] += c.decision == 2 && c.idr;
      seen["modification"] += c.mod.ref_pic_list_modification_flag_l0;
      seen["long-term reference"] += c.mod.l0[0].modification_of_pic_nums_idc == 2;
      CountCommands(c, &seen);
    }
    seen["no usable reference"] += d.Fallbacks();
  }
  for (const char* kind : {"idr", "non-reference", "periodic long-term", "requested long-term",
                           "withdrawn to idr", "modification", "long-term reference", "operation 1",
                           "operation 4", "operation 6", "no usable reference"})
    EXPECT_GT(seen[kind], 0) << kind;
}

// The receiver's feedback record drives the lists: list 0 is the picture it requests (the
// newest candidate, and not_found set, when that is gone), references it neither keeps nor
// converts are released, short-term ones it converts become long-term with the index it gives
// (or the next one), and the highest index stays with the picture that holds it. The model and
// both lists agree after every picture.
TEST(EncLists, FeedbackRecordLockStep) {
  std::map<std::string, int> seen;
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 rng(seed);
    const int refs = 3 + static_cast<int>(seed % 3);
    const int max_fn = seed % 2 ? 16 : 256;
    ListsDriver d(32, 32, refs, max_fn);
    MarkingModel model(refs, max_fn);
    // Slots leave room for a short-term picture; the reserved index leaves one to rotate.
    const LayerCtl ctl{1, 1 + static_cast<int>(rng() % static_cast<uint32_t>(refs - 2)), 30};
    const int reserved = ctl.max_long_term_idx;
    qrtEncExternalCtrl ext;
    d.TolerateMarkingError();
    for (int k = 0; k < 300; ++k) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " picture " + std::to_string(k));
      const qrtCEncReflist& r = d.Ref();
      // Attached after a few pictures: the pictures marked before it keep their indices,
      // the reserved one included.
      if (k == 6) d.Attach(&ext);
      ext = qrtEncExternalCtrl{};
      ext.confirmed = rng() % 4 != 0;
      ext.flags = rng() % 4 == 0 ? kQrtExternalLongTermAllowed : 0;
      std::vector<const qrtCYuvPicture*> listed;
      for (int i = 0; i < r.ShortCount(); ++i) listed.push_back(r.ShortTerm()[i]);
      for (int j = 0; j < r.LongCount(); ++j) listed.push_back(r.LongTerm()[j]);
      ext.requested_pic_id = rng() % 8 == 0 || listed.empty()
                                 ? static_cast<uint16_t>(rng())
                                 : listed[rng() % listed.size()]->pic_id;
      for (size_t i = 0; i < listed.size(); ++i) {
        const qrtCYuvPicture* p = listed[i];
        const bool lt = static_cast<int>(i) >= r.ShortCount();
        const uint32_t roll = rng() % 3;
        if (roll == 0 && (!lt || p->kind == kQrtPicIdr)) {
          ext.keep[ext.keep_count++] = p->pic_id;
        } else if (roll == 1 && (!lt || p->long_term_frame_idx != reserved)) {
          ext.convert[ext.convert_count++] = {
              p->pic_id, static_cast<int8_t>(static_cast<int>(rng() % (reserved + 2)) - 1)};
        }
      }
      const bool found = std::any_of(listed.begin(), listed.end(), [&](const auto* p) {
        return p->pic_id == ext.requested_pic_id;
      });
      const CodedPicture c = d.Step(rng() % 80 == 0, 0, rng() % 4 == 0, ctl);
      if (qrtFailed(d.MarkingStatus())) {  // the record left no room: the run ends here
        ASSERT_EQ(d.MarkingStatus(), st::kEncReflistNoRoom);
        ++seen["no room"];
        break;
      }
      ASSERT_NO_FATAL_FAILURE(CheckLockStep(d, model, c));
      if (k >= 6 && !c.idr) {
        EXPECT_EQ(ext.not_found, !found);
        if (found) {
          EXPECT_EQ(c.ref_pic_id, ext.requested_pic_id);
        }
        seen["not found"] += !found;
        seen["marked long-term"] += c.decision != 0;
      }
      CountCommands(c, &seen);
      for (int j = 0; j < r.LongCount(); ++j)
        seen["reserved held"] += r.LongTerm()[j]->long_term_frame_idx == reserved;
    }
  }
  for (const char* kind : {"not found", "marked long-term", "operation 1", "operation 2",
                           "operation 3", "operation 4", "operation 6", "reserved held"})
    EXPECT_GT(seen[kind], 0) << kind;
}

// The record's refusals: a kept long-term picture that is not an IDR, a conversion of the
// picture holding the reserved index, and a full buffer whose only short-term picture is the
// newest one. Without any candidate there is no reference to select.
TEST(EncLists, FeedbackRecordRefusals) {
  const LayerCtl ctl{1, 2, 30};  // three slots; index 2 reserved under the record
  // IDR (index 0), two pictures take indices 1 and 2; the buffer (3 references) is full.
  auto filled = [&](ListsDriver& d) {
    for (int k = 0; k < 3; ++k) d.Step(k == 0, 0, false, ctl);
    ASSERT_EQ(d.Ref().LongCount(), 3);
  };
  auto id_at = [](ListsDriver& d, int idx) {
    for (int j = 0; j < d.Ref().LongCount(); ++j)
      if (d.Ref().LongTerm()[j]->long_term_frame_idx == idx) return d.Ref().LongTerm()[j]->pic_id;
    return uint16_t{0};
  };
  {
    ListsDriver d(32, 32, 3, 16);
    ASSERT_NO_FATAL_FAILURE(filled(d));
    qrtEncExternalCtrl ext;
    ext.confirmed = 1;
    ext.keep[ext.keep_count++] = id_at(d, 1);
    d.Attach(&ext);
    d.TolerateMarkingError();
    d.Step(false, 0, false, ctl);
    EXPECT_EQ(d.MarkingStatus(), st::kEncReflistKeptLongTerm);
  }
  {
    ListsDriver d(32, 32, 3, 16);
    ASSERT_NO_FATAL_FAILURE(filled(d));
    qrtEncExternalCtrl ext;
    ext.confirmed = 1;
    ext.convert[ext.convert_count++] = {id_at(d, 2), -1};
    d.Attach(&ext);
    d.TolerateMarkingError();
    d.Step(false, 0, false, ctl);
    EXPECT_EQ(d.MarkingStatus(), st::kEncReflistReservedConverted);
  }
  {
    ListsDriver d(32, 32, 3, 16);
    ASSERT_NO_FATAL_FAILURE(filled(d));
    qrtEncExternalCtrl ext;
    ext.confirmed = 1;
    ext.keep[ext.keep_count++] = id_at(d, 0);  // index 1 is released, the reserved one stays
    d.Attach(&ext);
    const CodedPicture c = d.Step(false, 0, false, ctl);
    ASSERT_EQ(c.decision, 0);
    ASSERT_EQ(c.marking.count, 2);
    EXPECT_EQ(c.marking.commands[0].memory_management_control_operation, 2);
    // Now index 0, the reserved index and one short-term picture fill the buffer; a long-term
    // marking would have to drop the newest (only) short-term picture.
    ext.flags = kQrtExternalLongTermAllowed;
    d.TolerateMarkingError();
    d.Step(false, 0, false, ctl);
    EXPECT_EQ(d.MarkingStatus(), st::kEncReflistNoRoom);
  }
  {
    ListsDriver d(32, 32, 2, 16);
    qrtEncExternalCtrl ext;
    d.Attach(&ext);
    EXPECT_EQ(d.Ref().SelectReference(), st::kEncReflistNoCandidate);
  }
}

// Every buffer picture has its macroblock data (two byte and three word arrays), zeroed.
TEST(EncReflist, MacroblockDataPerPicture) {
  ListsDriver d(40, 20, 2, 16);  // 3 x 2 macroblocks
  qrtCEncReflist& r = d.Ref();
  EXPECT_EQ(r.MbCount(), 6);
  qrtEncMbData* m = r.MbData(r.Current());
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(m->bytes[0][i] | m->bytes[1][i] | m->words[0][i] | m->words[1][i] | m->words[2][i],
              0);
  qrtCYuvPicture* other = nullptr;
  EXPECT_EQ(r.MbData(other), nullptr);
}

}  // namespace
}  // namespace ns_avc
