// The screen-content reference and source lists run together over real screen pictures (static
// pages, scrolling, typing, scene changes, forced IDRs, long-term refresh pictures, temporal layers, long-term policy and
// receiver requests), with an independent H.264 reference-marking model decoding what the slice
// headers say: after every picture the decoder's list 0 is the encoder's list 0, entry by entry,
// and the decoder, the reference list and the source list hold the same references.
#include "codec/avc/encoder/qrt_sc_enc_reflist.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/avc/encoder/qrt_enc_lists_test_driver.h"
#include "codec/avc/encoder/qrt_sc_enc_srclist.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

constexpr int kRefListW = 64, kRefListH = 64;

// How the screen changes just before a picture is drawn.
enum class Content { kStatic, kScroll, kType, kScene };

// Everything a test can ask of one picture. The layer and long-term settings are written to the
// configuration at each step, so a test that keeps reusing one object keeps its settings.
struct ScInput {
  bool idr = false;
  int temporal_id = 0;
  bool non_ref = false;
  Content content = Content::kStatic;
  bool force_idr = false;  // the session's bForceIdr
  int layers = 1;
  int long_term_on = 0;
  // The highest index, so the slot count is one more: 2 means three slots, and -1 means none.
  int max_long_term_idx = -1;
  int control = 0;  // nRandomAccessKind
  // Tests send the confirmed picture's temporal level plus one here, and go back to 0 when no
  // request is meant.
  int feedback_tid = 0;
  int last_received = 0;
  int next_index = -1;   // a long-term index to take in place of the analysis's choice
  bool refresh = false;  // a long-term refresh picture (kind 4) repeating reference 0
};

// What one step produced: the header fields the decoder model reads, and the encoder-side facts
// the checks compare with them.
struct ScCoded {
  CodedPicture c;
  int kind = kQrtPicP;
  // Stays empty for IDR and intra pictures, which predict from no reference.
  std::vector<int> l0;  // pic ids of the reference list's list 0
  bool found_nearly_identical = false;
  bool refresh = false;
};

// A page of text-like blocks; the screen shows 64 rows of it from `top`.
class Page {
 public:
  // A cell covers 4x4 luma or 2x2 chroma samples, so both planes change together: luma row 8 and
  // chroma row 4 both fall in cell row (8 + top) / 4.
  uint8_t Luma(int x, int y) const { return Cell(x / 4, (y + top) / 4, 0); }
  uint8_t Chroma(int x, int y, int plane) const { return Cell(x / 2, (2 * y + top) / 4, plane); }
  // Moves by whole cells, four rows of them, and by the same 16 lines that Step reports as the
  // scroll vector.
  void Scroll() { top += 16; }
  void Type() { ++typed; }
  // Each new seed changes the hash of the cells, and the position and typed text start over; the
  // seeds run 1, 8, 57 and so on.
  void NewScene() { seed = seed * 7 + 1, top = 0, typed = 0; }
  int top = 0;

 private:
  uint8_t Cell(int cx, int cy, int plane) const {
    uint32_t h = static_cast<uint32_t>(seed * 2654435761u) ^ static_cast<uint32_t>(cx * 40503) ^
                 static_cast<uint32_t>(cy * 97787) ^ static_cast<uint32_t>(plane * 131);
    if (cy == (top + 60) / 4 && cx < typed) h ^= 0x5a5a;  // the line being typed
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return static_cast<uint8_t>(h >> 24);
  }
  uint32_t seed = 1;
  int typed = 0;
};

// Runs a reference list and a source list side by side, each on its own buffer manager, one
// picture per Step. The frame number, picture id and configuration carry over between steps, so
// one driver stands for one continuous stream and its pictures must be coded in order.
class ScListsDriver {
 public:
  ScListsDriver(int refs, int max_frame_num)
      : alloc_(ns_util::qrtCAllocator::Create(&cb_)),
        dpb_(alloc_.get()),
        srcbuf_(alloc_.get()),
        max_frame_num_(max_frame_num) {
    const int crop[4] = {0, 0, kRefListW, kRefListH};
    EXPECT_EQ(dpb_.Init(crop, kRefListW, kRefListH, refs + 1), 0);
    EXPECT_EQ(srcbuf_.Init(crop, kRefListW, kRefListH, refs + 1), 0);
    qrtStatus s = 0;
    ref_owner_ = qrtCEncReflist::Create(max_frame_num, &s, 1, &dpb_);
    src_owner_ = qrtCEncSrclist::Create(max_frame_num, 1, ns_util::qrtCpuFeatures(), &srcbuf_, &s);
    // Borrowed views of the objects the owners hold; the casts fail if the factories return
    // another kind of list, which the check below reports.
    ref_ = dynamic_cast<qrtCScEncReflist*>(ref_owner_.get());
    src_ = dynamic_cast<qrtCScEncSrclist*>(src_owner_.get());
    EXPECT_TRUE(ref_ && src_);
    EXPECT_EQ(ref_owner_->Init(refs), 0);
    EXPECT_EQ(src_owner_->Init(refs), 0);
  }

  qrtCScEncReflist& Ref() { return *ref_; }
  qrtCScEncSrclist& Src() { return *src_; }
  Page& Screen() { return page_; }
  int LiveBuffers() const { return cb_.Live(); }
  int Fallbacks() const { return fallbacks_; }
  // Turns a picture into an IDR as the camera core does, without a second StartPicture.
  void NoRestartOnIdr() { restart_on_idr_ = false; }

  // Codes one picture as the screen-content core drives the lists.
  void Step(const ScInput& in, ScCoded* out) {
    *out = ScCoded{};
    // The page moves first, so the picture drawn later in this step already shows the change.
    switch (in.content) {
      case Content::kStatic:
        break;
      case Content::kScroll:
        page_.Scroll();
        break;
      case Content::kType:
        page_.Type();
        break;
      case Content::kScene:
        page_.NewScene();
        break;
    }
    CodedPicture& c = out->c;
    cfg_[kQrtTemporalLayerNum] = in.layers;
    cfg_[kQrtRefCtrlMode] = in.long_term_on;
    cfg_[kQrtMaxLongTermIdx] = in.max_long_term_idx;
    cfg_[kQrtRandomAccessKind] = in.control;
    cfg_[kQrtFeedbackTemporalId] = in.feedback_tid;
    cfg_[kQrtLastReceivedPicId] = in.last_received;
    qrtCYuvPicture* cur = ref_->Current();
    // The first picture is an IDR whatever the input says, since there is nothing to predict from,
    // and a requested IDR wins over a refresh.
    cur->kind = in.idr || first_ ? kQrtPicIdr : in.refresh ? kQrtPicLongTermRefresh : kQrtPicP;
    cur->temporal_id = static_cast<uint8_t>(in.temporal_id);
    // An IDR restarts the numbering at 0; the counter follows from c.frame_num at the end of the
    // step.
    cur->frame_num = cur->kind == kQrtPicIdr ? 0 : frame_num_;
    cur->pic_id = pic_id_;
    ASSERT_EQ(ref_->StartPicture(&cfg_), 0);
    ref_->DecideLongTerm();
    // A refresh picture repeats a single reference, so it gets no multi-reference list.
    ref_->SetMultiRef(cur->kind != kQrtPicLongTermRefresh);
    // The calls short-circuit: selection runs only after the candidates were built, and the count
    // is read only after selection succeeded.
    if (cur->kind != kQrtPicIdr && (qrtFailed(ref_->BuildCandidates()) ||
                                    qrtFailed(ref_->SelectReference()) || ref_->RefCount() == 0)) {
      ++fallbacks_;  // nothing to predict from: an IDR
      // A fatal assertion inside a helper leaves only the helper, so the wrapper is needed to stop
      // this step as well.
      ASSERT_NO_FATAL_FAILURE(MakeIdr(cur));
    }
    qrtCYuvPicture* rec = nullptr;
    ASSERT_EQ(ref_->AcquireCurrent(&rec), 0);

    qrtStatus s = 0;
    qrtCYuvPicture* src = src_->NextCurrent(&s);
    ASSERT_EQ(s, 0);
    ASSERT_EQ(src_->GetNewPicture(&src), 0);
    Draw(src);
    ASSERT_EQ(src->Allocator()->Release(src->Buffer()), 0);  // the caller's extra reference
    // The source picture takes over kind, level and numbers before its list is built and analyzed.
    CopyState(*cur, src);
    if (cur->kind != kQrtPicIdr) {
      int active = 0;
      // This modification is provisional: it only carries the reference list's order into the
      // source list. The one for the slice header is built again after the analysis has had its
      // say.
      ASSERT_EQ(ref_->BuildReordering(&c.mod, &active), 0);
      ASSERT_EQ(src_->BuildList0(), 0);
      ASSERT_EQ(src_->SetModification(active, &c.mod), 0);
      ASSERT_EQ(src_->List0Count(), ref_->RefCount());
      for (int i = 0; i < ref_->RefCount(); ++i) {
        qrtCYuvPicture* p = nullptr;
        ASSERT_EQ(src_->GetListPicture(i, &p), 0);
        ASSERT_EQ(p->pic_id, ref_->Ref(i)->pic_id) << "source list 0 follows list 0";
      }
    }
    qrtScAnalysisInputs a;
    a.content_kind = 1;
    a.force_idr = in.force_idr;
    a.long_term_mode = in.long_term_on == 1;
    a.long_term_slots = ref_->LongTermSlots();
    a.usage_table = ref_->LongTermUsage();
    a.multi_ref = true;
    // The rectangle, vector and change objects are passed by pointer, so they must stay alive
    // until AnalyzePicture returns.
    const qrtEncRect whole{0, 0, kRefListW, kRefListH};
    const int16_t up[1][2] = {{0, 16}};
    qrtSceneChange change;
    // A scroll is reported only for a picture that can predict; an IDR has no earlier picture to
    // scroll from.
    if (in.content == Content::kScroll && cur->kind != kQrtPicIdr) {
      change.valid = true;
      change.count = 1;
      change.rects = &whole;
      change.vectors = up;
      a.change = &change;
    }
    ASSERT_EQ(src_->AnalyzePicture(a), 0);

    // The analysis decides the kind and role; list 0 follows its order.
    const int kind = src_->Kind();
    // The analysis may ask for an IDR after the picture began as a P picture. MakeIdr then changes
    // kind, frame number and level, so the source picture must be given the new state.
    if (kind == kQrtPicIdr && cur->kind != kQrtPicIdr) {
      ASSERT_NO_FATAL_FAILURE(MakeIdr(cur));
      CopyState(*cur, src);
    } else if (cur->kind != kQrtPicIdr) {
      // A scene change becomes an intra picture rather than an IDR, so it drops list 0 without
      // emptying the reference list.
      cur->kind = kind == kQrtSceneKindChange      ? kQrtPicIntra
                  : kind == kQrtPicLongTermRefresh ? kQrtPicLongTermRefresh
                                                   : kQrtPicP;
      cur->long_term = static_cast<uint8_t>(src_->Role());
      CopyState(*cur, src);
    }
    if (cur->kind == kQrtPicP || cur->kind == kQrtPicLongTermRefresh) {
      // The source list's active pictures, in the order the analysis left them, are matched to the
      // reference list by picture id.
      std::vector<uint16_t> ids;
      for (int i = 0; i < src_->ActiveRefs(); ++i) {
        qrtCYuvPicture* p = nullptr;
        ASSERT_EQ(src_->GetListPicture(i, &p), 0);
        ids.push_back(p->pic_id);
      }
      ASSERT_EQ(ref_->OrderList0(ids.data(), static_cast<int>(ids.size())), 0);
      ref_->SetMultiRef(src_->MultiRef());
      ref_->SetNextIndex(src_->FoundLongTermIndex(), src_->FoundNearlyIdentical());
      // Comes after the analysis's own choice so that an index supplied by the test replaces it;
      // with the default of -1 the flag is false.
      ref_->SetNextIndex(in.next_index, in.next_index >= 0);
      out->found_nearly_identical = src_->FoundNearlyIdentical();
      // Clears the provisional commands, so that the header describes only the final order.
      c.mod = qrtRefListModification{};
      ASSERT_EQ(ref_->BuildReordering(&c.mod, &c.active), 0);
      for (int i = 0; i < ref_->RefCount(); ++i) out->l0.push_back(ref_->Ref(i)->pic_id);
      c.ref_pic_id = out->l0.empty() ? -1 : out->l0[0];
    } else {
      // An IDR or intra picture sends no reordering, so anything left from the provisional pass is
      // wiped.
      c.mod = qrtRefListModification{};
      c.active = 0;
    }
    // A refresh picture is reported as a P picture, which makes the lock-step check compare its
    // list 0 too; the separate flag keeps it countable.
    out->kind = cur->kind == kQrtPicLongTermRefresh ? int{kQrtPicP} : int{cur->kind};
    out->refresh = cur->kind == kQrtPicLongTermRefresh;
    c.idr = cur->kind == kQrtPicIdr;
    c.decision = cur->long_term;
    // A request for a non-reference picture gives way when the picture is an IDR or is marked
    // long-term, because both must be kept.
    c.is_ref = c.idr || c.decision != 0 || !in.non_ref;
    c.temporal_id = cur->temporal_id;
    c.frame_num = cur->frame_num;
    c.pic_id = cur->pic_id;
    // The commands are built while the list still holds the references from before this picture,
    // then handed to the source list so that both sides follow the same marking.
    ASSERT_EQ(ref_->BuildMarkingCommands(&c.marking), 0);
    ASSERT_EQ(
        src_->SetMarkingInfo(&c.marking, &c.mod, ref_->NextLongTermIndex(), ref_->LongTermSlots()),
        0);
    // Taken before EndPicture changes the reference list, and used afterwards by the source list's
    // Mark.
    const qrtScMarkTables tables = ref_->MarkTables();
    ASSERT_EQ(ref_->EndPicture(c.is_ref), 0);
    ASSERT_EQ(src_->Mark(c.is_ref, tables), 0);
    int matched = 0;
    // Counts the macroblocks with a nonzero entry in the match map, which UpdateUsage takes as its
    // measure.
    for (int i = 0; i < src_->MacroblockCount(); ++i) matched += src_->MatchMap()[i] != 0;
    ASSERT_EQ(src_->UpdateUsage(matched, 0), 0);
    ASSERT_EQ(ref_->NextCurrent(nullptr), 0);
    first_ = false;
    // The number moves on only after a reference picture and wraps at the limit: with 256,
    // reference 255 is followed by 0, while a non-reference picture leaves its number to the next
    // one.
    frame_num_ = c.is_ref ? (c.frame_num + 1) % max_frame_num_ : c.frame_num;
    ++pic_id_;
  }

 private:
  // Turns the current picture into an IDR of level 0. The long-term decision is taken again
  // because the earlier one was made for a P picture.
  void MakeIdr(qrtCYuvPicture* cur) {
    cur->kind = kQrtPicIdr;
    cur->frame_num = 0;
    cur->temporal_id = 0;
    // With the restart off, the list keeps the state of the StartPicture call made under the old
    // kind and level.
    if (restart_on_idr_) {
      ASSERT_EQ(ref_->StartPicture(&cfg_), 0);
    }
    ref_->DecideLongTerm();
  }
  static void CopyState(const qrtCYuvPicture& from, qrtCYuvPicture* to) {
    to->kind = from.kind;
    to->temporal_id = from.temporal_id;
    to->frame_num = from.frame_num;
    to->pic_id = from.pic_id;
    to->long_term = from.long_term;
    to->long_term_index = from.long_term_index;
  }
  void Draw(qrtCYuvPicture* p) const {
    for (int y = 0; y < kRefListH; ++y)
      for (int x = 0; x < kRefListW; ++x) p->Y()[y * p->LumaStride() + x] = page_.Luma(x, y);
    for (int y = 0; y < kRefListH / 2; ++y)
      for (int x = 0; x < kRefListW / 2; ++x) {
        p->U()[y * p->ChromaStride() + x] = page_.Chroma(x, y, 1);
        p->V()[y * p->ChromaStride() + x] = page_.Chroma(x, y, 2);
      }
  }

  // Members are destroyed in reverse order, so the callback and allocator come first: they outlive
  // the managers built on them, which in turn outlive the lists.
  CountingCallback cb_;
  std::unique_ptr<ns_util::qrtCAllocator> alloc_;
  qrtCDpbMgr dpb_, srcbuf_;
  std::unique_ptr<qrtCEncReflist> ref_owner_;
  std::unique_ptr<qrtCEncSrclist> src_owner_;
  qrtCScEncReflist* ref_ = nullptr;
  qrtCScEncSrclist* src_ = nullptr;
  // Kept as a member because MakeIdr starts the picture again with the same settings.
  qrtEncLayerConfig cfg_{};
  Page page_;
  int max_frame_num_;
  int frame_num_ = 0;
  uint16_t pic_id_ = 0;
  bool first_ = true;
  int fallbacks_ = 0;
  bool restart_on_idr_ = true;
};

using RefSet = std::multiset<std::pair<int, int>>;  // (pic id, long-term index or -1)

// Reduces a list to what can be compared across the encoder and the model, ignoring order. A
// multiset keeps duplicates, so a picture held twice would show up as a mismatch.
RefSet Held(const qrtCPiclistoperator& l) {
  RefSet out;
  for (int i = 0; i < l.ShortCount(); ++i) out.insert({l.ShortTerm()[i]->pic_id, -1});
  for (int j = 0; j < l.LongCount(); ++j)
    out.insert({l.LongTerm()[j]->pic_id, l.LongTerm()[j]->long_term_frame_idx});
  return out;
}

// The model decodes the picture's headers; its list 0 must be the encoder's, and all three
// hold the same references; only references (and the source list's current picture) hold
// buffers.
void CheckLockStep(ScListsDriver& d, MarkingModel& model, const ScCoded& s) {
  // Checked before decoding: a short-term reference with the current picture's frame number could
  // not be told apart from it in the headers. Long-term ones are addressed by index, and an IDR
  // drops them all.
  for (const auto& m : model.Refs()) {
    ASSERT_TRUE(s.c.idr || m.long_term || m.frame_num != s.c.frame_num) << "ambiguous number";
  }
  int first = -2;
  std::vector<int> list;
  ASSERT_TRUE(model.Decode(s.c, &first, &list));
  if (s.kind == kQrtPicP) {
    ASSERT_EQ(list, s.l0) << "the decoder predicts from what the encoder predicts from";
  }
  RefSet want;
  for (const auto& m : model.Refs()) want.insert({m.pic_id, m.long_term ? m.lt_idx : -1});
  ASSERT_EQ(Held(d.Ref()), want);
  ASSERT_EQ(Held(d.Src()), want);
  const int held = static_cast<int>(want.size());
  // Each reference has one buffer in each of the two managers, and the source list may hold one
  // more for its current picture: with 4 references, 8 or 9 are live.
  EXPECT_LE(d.LiveBuffers(), 2 * held + 1);
  EXPECT_GE(d.LiveBuffers(), 2 * held);
}

// Temporal id of picture k in a dyadic pattern of `layers` levels.
int Dyadic(int k, int layers) {
  // Three layers repeat every four pictures as 0, 2, 1, 2. Picture 0 returns here, which matters
  // because counting trailing zeros of 0 is undefined.
  if (k % (1 << (layers - 1)) == 0) return 0;
  return layers - 1 - __builtin_ctz(static_cast<unsigned>(k));
}

// Asks the real partition rule whether a setup is allowed, so the random test does not need a
// second copy of its limits.
bool Valid(int layers, int slots, int refs, bool long_term_on) {
  qrtScLevelSlots part;
  return qrtSucceeded(qrtScPartitionSlots(layers, slots, refs, long_term_on, &part));
}

// Drives 16 seeded streams of 300 pictures, each with random settings, content and requests, and
// compares encoder and model after each one. A failure can be repeated from the seed and picture
// number in the trace.
TEST(ScLists, LockStepWithMarkingModel) {
  // Counts how often each situation came up, so that the end of the test can prove the random
  // choices reached it.
  std::map<std::string, int> seen;
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    std::mt19937 rng(seed);
    const int refs = std::vector<int>{4, 6, 8, 16}[seed % 4];
    // Every third seed uses a limit of 16, which makes the frame number wrap many times within a
    // stream.
    const int max_fn = seed % 3 == 0 ? 16 : 256;
    ScListsDriver d(refs, max_fn);
    MarkingModel model(refs, max_fn);
    ScInput ctl;
    // Draws settings until the partition accepts them. After 50 refusals it falls back to one
    // layer without long-term references, which fits each reference count used here.
    auto reconfigure = [&] {
      for (int tries = 0; tries < 50; ++tries) {
        ScInput t = ctl;
        t.layers = 1 + static_cast<int>(rng() % 4);
        t.long_term_on = rng() % 4 != 0;
        t.max_long_term_idx = t.long_term_on ? static_cast<int>(rng() % 9) : -1;
        if (!Valid(t.layers, t.max_long_term_idx + 1, refs, t.long_term_on == 1)) continue;
        ctl = t;
        return;
      }
      ctl.layers = 1, ctl.long_term_on = 0, ctl.max_long_term_idx = -1;
    };
    reconfigure();
    for (int k = 0; k < 300; ++k) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " picture " + std::to_string(k));
      const uint32_t roll = rng() % 100;
      if (roll < 3) reconfigure();
      ScInput in = ctl;
      in.temporal_id = Dyadic(k, ctl.layers);
      // Only the highest of several levels may go unreferenced, since pictures of the other levels
      // serve the ones above them.
      in.non_ref = in.temporal_id == ctl.layers - 1 && ctl.layers > 1 && rng() % 3 == 0;
      in.idr = rng() % 80 == 0;
      in.force_idr = rng() % 10 == 0;
      in.control = rng() % 40 == 0 ? 2 : 0;
      in.refresh = rng() % 30 == 0;
      if (ctl.long_term_on && rng() % 20 == 0)
        in.next_index = static_cast<int>(rng() % static_cast<uint32_t>(ctl.max_long_term_idx + 1));
      const uint32_t what = rng() % 100;
      in.content = what < 50   ? Content::kStatic
                   : what < 70 ? Content::kScroll
                   : what < 92 ? Content::kType
                               : Content::kScene;
      const qrtCEncReflist& r = d.Ref();
      // Usually the request confirms a picture from the history. The count check comes before the
      // remainder below, which must not divide by zero.
      if (ctl.long_term_on && rng() % 100 < 8 && r.HistoryCount() > 0) {
        const int idx = static_cast<int>(rng() % static_cast<uint32_t>(r.HistoryCount()));
        in.feedback_tid = r.History()[idx].temporal_id + 1;
        in.last_received = r.History()[idx].pic_id;
      } else if (ctl.long_term_on && rng() % 100 < 2) {
        // Now and then the confirmed id is arbitrary and need not belong to a held picture.
        in.feedback_tid = 1;
        in.last_received = static_cast<int>(rng() % 65536);
      }
      ScCoded s;
      ASSERT_NO_FATAL_FAILURE(d.Step(in, &s));
      ASSERT_NO_FATAL_FAILURE(CheckLockStep(d, model, s));
      seen["idr"] += s.c.idr;
      seen["scene change intra"] += s.kind == kQrtPicIntra;
      seen["non-reference"] += !s.c.is_ref;
      seen["long-term marking"] += s.c.decision == 1 && !s.c.idr;
      seen["requested long-term"] += s.c.decision == 2;
      seen["multi-reference list"] += s.l0.size() > 1;
      // The first entry normally is the picture coded just before; any other leader counts as a
      // reordered list.
      seen["reordered list"] += s.l0.size() > 1 && s.l0.front() != s.c.pic_id - 1;
      seen["nearly identical replaced"] += s.found_nearly_identical;
      seen["long-term refresh"] += s.refresh;
      for (int i = 0; i < s.c.marking.count; ++i)
        seen["operation " + std::to_string(s.c.marking.commands[static_cast<size_t>(i)]
                                               .memory_management_control_operation)] += 1;
    }
    seen["no usable reference"] += d.Fallbacks();
  }
  // Guards against a run that passes without testing anything: each of these situations must have
  // occurred at least once. Streams without a usable reference are counted but not required.
  for (const char* kind :
       {"idr", "scene change intra", "non-reference", "long-term marking", "requested long-term",
        "multi-reference list", "reordered list", "nearly identical replaced", "long-term refresh",
        "operation 1", "operation 2", "operation 4", "operation 6"})
    EXPECT_GT(seen[kind], 0) << kind;
}

// Counts the commands of one operation in a picture's marking.
int Ops(const qrtRefPicMarking& m, int op) {
  int n = 0;
  for (int i = 0; i < m.count; ++i)
    n += m.commands[static_cast<size_t>(i)].memory_management_control_operation == op;
  return n;
}

// Long-term and short-term pictures per temporal level of the pictures the lists hold.
void CountPerLevel(const qrtCPiclistoperator& l, int* lt, int* st) {
  // All five levels are cleared, also those the stream does not use, so callers may pass
  // uninitialized arrays.
  for (int i = 0; i < kQrtScMaxLevels; ++i) lt[i] = st[i] = 0;
  for (int j = 0; j < l.LongCount(); ++j) ++lt[l.LongTerm()[j]->temporal_id];
  for (int i = 0; i < l.ShortCount(); ++i) ++st[l.ShortTerm()[i]->temporal_id];
}

// Each level fills its own long-term slots (operation 4 once, then operation 6 per marking) and
// then codes short-term pictures, none holding more than its share; the IDR's index stays
// protected for level 0 and goes out with the reference info.
TEST(ScLists, LevelsKeepTheirShares) {
  struct Case {
    int refs, layers, max_idx;
  };
  // The shares differ by case: 10 references, 3 layers and 7 slots give long-term 2, 1, 4 and
  // short-term 1, 1, 1, while 12 references, 4 layers and 6 slots give 2, 1, 1, 2 and 3, 1, 1, 1.
  for (const Case& k : {Case{10, 3, 6}, Case{10, 2, 7}, Case{6, 1, 3}, Case{12, 4, 5}}) {
    SCOPED_TRACE(std::to_string(k.layers) + " layers, " + std::to_string(k.max_idx + 1) + " slots");
    ScListsDriver d(k.refs, 256);
    MarkingModel model(k.refs, 256);
    ScInput in;
    in.layers = k.layers;
    in.long_term_on = 1;
    in.max_long_term_idx = k.max_idx;
    int op4 = 0;
    for (int pic = 0; pic < 40; ++pic) {
      SCOPED_TRACE("picture " + std::to_string(pic));
      in.temporal_id = Dyadic(pic, k.layers);
      in.content = pic % 3 ? Content::kType : Content::kScroll;
      ScCoded s;
      ASSERT_NO_FATAL_FAILURE(d.Step(in, &s));
      ASSERT_NO_FATAL_FAILURE(CheckLockStep(d, model, s));
      op4 += Ops(s.c.marking, 4);
      if (pic == 0) {
        EXPECT_EQ(s.c.marking.long_term_reference_flag, 1);
        EXPECT_EQ(d.Ref().Level0ProtectedIndex(), 0);
        ASSERT_EQ(d.Ref().HistoryCount(), 1);
        EXPECT_EQ(d.Ref().History()[0].protected_ref, 1);
      }
      if (s.c.decision != 0 && !s.c.idr) {
        EXPECT_EQ(Ops(s.c.marking, 6), 1);
      }
      int lt[kQrtScMaxLevels], st[kQrtScMaxLevels];
      CountPerLevel(d.Ref(), lt, st);
      for (int l = 0; l < k.layers; ++l) {
        EXPECT_LE(lt[l], d.Ref().Slots().long_term[l]) << "level " << l;
        EXPECT_LE(st[l], d.Ref().Slots().short_term[l]) << "level " << l;
        // By now each level has had enough pictures to fill its share. With four layers level 0
        // comes up only at pictures 0, 8 and 16 before this point, which still covers its 2 slots.
        if (pic >= 24) {
          EXPECT_EQ(lt[l], d.Ref().Slots().long_term[l]) << "level " << l << " filled";
        }
      }
      EXPECT_EQ(d.Ref().Level0ProtectedIndex(), 0);
    }
    EXPECT_EQ(op4, 1);
    uint16_t id = 0;
    ASSERT_EQ(d.Ref().GetLevelReferenceId(&id), 0);
    // The IDR has picture id 0, so any other value names a later picture.
    EXPECT_NE(id, 0) << "a newer reference of the level than the IDR";
  }
}

// Marking edge cases, each checked against the decoder model too.
TEST(ScLists, MarkingEdgeCases) {
  // Control value 2 with a long-term marking drops every reference first.
  {
    ScListsDriver d(6, 256);
    MarkingModel model(6, 256);
    ScInput in;
    in.long_term_on = 1;
    in.max_long_term_idx = 2;
    ScCoded s;
    for (int pic = 0; pic < 8; ++pic) {
      in.content = Content::kType;
      ASSERT_NO_FATAL_FAILURE(d.Step(in, &s));
      ASSERT_NO_FATAL_FAILURE(CheckLockStep(d, model, s));
    }
    // Read before the step, because the step's marking must remove exactly these pictures: one
    // operation 1 per short-term and one operation 2 per long-term reference.
    const int held_short = d.Ref().ShortCount(), held_long = d.Ref().LongCount();
    ASSERT_GT(held_short, 0);
    in.control = 2;
    ASSERT_NO_FATAL_FAILURE(d.Step(in, &s));
    ASSERT_NO_FATAL_FAILURE(CheckLockStep(d, model, s));
    EXPECT_EQ(s.c.decision, 1);
    EXPECT_EQ(Ops(s.c.marking, 1), held_short);
    EXPECT_EQ(Ops(s.c.marking, 2), held_long);
    // Only the picture just coded is left, and it starts again at index 0.
    EXPECT_EQ(d.Ref().ShortCount() + d.Ref().LongCount(), 1);
    EXPECT_EQ(d.Ref().LongTerm()[0]->long_term_frame_idx, 0);
  }
  // A request confirming a picture older than every long-term picture withdraws them all: no
  // reference is left and the picture is coded as an IDR.
  {
    ScListsDriver d(6, 256);
    MarkingModel model(6, 256);
    ScInput in;
    in.long_term_on = 1;
    in.max_long_term_idx = 2;
    ScCoded s;
    for (int pic = 0; pic < 6; ++pic) {
      ASSERT_NO_FATAL_FAILURE(d.Step(in, &s));
      ASSERT_NO_FATAL_FAILURE(CheckLockStep(d, model, s));
    }
    in.feedback_tid = 1;
    // Picture ids are 16 bits and wrap, so 65000 lies 536 pictures before 0.
    in.last_received = 65000;  // before picture 0
    ASSERT_NO_FATAL_FAILURE(d.Step(in, &s));
    ASSERT_NO_FATAL_FAILURE(CheckLockStep(d, model, s));
    EXPECT_TRUE(s.c.idr);
    // The opening IDR is not a fallback, so the one counted here comes from the withdrawal.
    EXPECT_EQ(d.Fallbacks(), 1);
  }
  // The same withdrawal at a higher level, the IDR made without a second StartPicture: the IDR
  // still belongs to level 0 and protects its index there.
  {
    ScListsDriver d(8, 256);
    d.NoRestartOnIdr();
    MarkingModel model(8, 256);
    ScInput in;
    in.layers = 3;
    in.long_term_on = 1;
    in.max_long_term_idx = 4;
    ScCoded s;
    for (int pic = 0; pic < 7; ++pic) {
      in.temporal_id = Dyadic(pic, 3);
      ASSERT_NO_FATAL_FAILURE(d.Step(in, &s));
      ASSERT_NO_FATAL_FAILURE(CheckLockStep(d, model, s));
    }
    // The picture is at the top level when its references disappear, which is what could leave the
    // IDR attached to level 2.
    in.temporal_id = 2;
    in.feedback_tid = 1;
    in.last_received = 65000;
    ASSERT_NO_FATAL_FAILURE(d.Step(in, &s));
    ASSERT_NO_FATAL_FAILURE(CheckLockStep(d, model, s));
    ASSERT_TRUE(s.c.idr);
    EXPECT_EQ(d.Ref().Level0ProtectedIndex(), 0);
    EXPECT_EQ(d.Ref().LongTerm()[0]->temporal_id, 0);
    // Ends the request, which would otherwise be repeated with each following picture.
    in.feedback_tid = 0;
    // Starts at 1 because the IDR took the place of picture 0 in the pattern.
    for (int pic = 1; pic < 9; ++pic) {
      in.temporal_id = Dyadic(pic, 3);
      ASSERT_NO_FATAL_FAILURE(d.Step(in, &s));
      ASSERT_NO_FATAL_FAILURE(CheckLockStep(d, model, s));
    }
  }
  // Without long-term references a level's short-term share is kept by replacing its oldest
  // picture; the level's other pictures and level 0's stay.
  {
    ScListsDriver d(4, 256);
    MarkingModel model(4, 256);
    ScInput in;
    in.layers = 2;
    ScCoded s;
    for (int pic = 0; pic < 12; ++pic) {
      in.temporal_id = pic % 2;
      in.content = Content::kType;
      ASSERT_NO_FATAL_FAILURE(d.Step(in, &s));
      ASSERT_NO_FATAL_FAILURE(CheckLockStep(d, model, s));
      int lt[kQrtScMaxLevels], st[kQrtScMaxLevels];
      CountPerLevel(d.Ref(), lt, st);
      // Four references over two layers are shared 3 and 1, so level 1 may keep a single
      // short-term picture.
      EXPECT_LE(st[1], 1);
      // By the seventh picture both levels have filled their shares and the list stays at its full
      // 4.
      if (pic >= 6) {
        EXPECT_EQ(st[0] + st[1], 4);
      }
    }
  }
  // 16 references with frame_num wrapping every 16 pictures: a short-term picture kept by its
  // level's share must go before the frame_num it holds comes round again.
  {
    ScListsDriver d(16, 16);
    MarkingModel model(16, 16);
    ScInput in;
    // Level 0 has a share of 13 but gets only one picture in 8, so its share alone would keep a
    // picture for about 104 pictures, far beyond the 16 available frame numbers. The ambiguity
    // check in CheckLockStep fails if one stays too long.
    in.layers = 4;
    ScCoded s;
    for (int pic = 0; pic < 80; ++pic) {
      SCOPED_TRACE("picture " + std::to_string(pic));
      in.temporal_id = Dyadic(pic, 4);
      in.content = Content::kType;
      ASSERT_NO_FATAL_FAILURE(d.Step(in, &s));
      ASSERT_NO_FATAL_FAILURE(CheckLockStep(d, model, s));
    }
  }
}

// Checks that StartPicture refuses settings that cannot be shared out, and reports which limit was
// hit.
TEST(ScLists, RefusedConfigurations) {
  CountingCallback cb;
  auto alloc = ns_util::qrtCAllocator::Create(&cb);
  qrtCDpbMgr dpb(alloc.get());
  const int crop[4] = {0, 0, 32, 32};
  ASSERT_EQ(dpb.Init(crop, 32, 32, 9), 0);
  qrtStatus s = 0;
  auto ref = qrtCEncReflist::Create(256, &s, 1, &dpb);
  ASSERT_TRUE(ref);
  ASSERT_NE(dynamic_cast<qrtCScEncReflist*>(ref.get()), nullptr);
  qrtEncLayerConfig cfg{};
  // Starting before Init has set the number of references is refused.
  EXPECT_EQ(ref->StartPicture(&cfg), ns_status::kEncReflistStartNotInit);
  ASSERT_EQ(ref->Init(8), 0);
  struct Case {
    int layers, long_term_on, max_idx;
    qrtStatus want;
  };
  // With 8 references, max index 8 means nine slots, one too many. Two layers with 8 slots use up
  // every reference and leave no short-term one, and three layers with 2 slots give both to level
  // 0. The last case has 4 slots, shared 2, 1, 1, with 2, 1, 1 short-term.
  for (const Case& k :
       {Case{5, 1, 4, kScReflistLevelNoLongTerm}, Case{1, 1, 8, ns_status::kEncReflistTooManySlots},
        Case{1, 1, -1, ns_status::kEncReflistNoSlots}, Case{2, 1, 7, kScReflistLevelNoShortTerm},
        Case{3, 1, 1, kScReflistLevelNoLongTerm}, Case{5, 0, -1, 0}, Case{3, 1, 3, 0}}) {
    cfg[kQrtTemporalLayerNum] = k.layers;
    cfg[kQrtRefCtrlMode] = k.long_term_on;
    cfg[kQrtMaxLongTermIdx] = k.max_idx;
    // The same list is used for all cases, so a refused start must not keep a later valid one from
    // succeeding.
    ref->Current()->kind = kQrtPicIdr;
    EXPECT_EQ(ref->StartPicture(&cfg), k.want) << k.layers << " layers, max index " << k.max_idx;
  }
  // The camera list answers the screen-content getters with nothing.
  auto camera = qrtCEncReflist::Create(256, &s, 0, &dpb);
  ASSERT_EQ(camera->Init(8), 0);
  EXPECT_EQ(camera->LevelFlags(), nullptr);
  EXPECT_FALSE(camera->MultiRef());
  EXPECT_EQ(camera->ReservedIndex(), -1);
  auto src = qrtCEncSrclist::Create(256, 1, 0, &dpb, &s);
  EXPECT_NE(dynamic_cast<qrtCScEncSrclist*>(src.get()), nullptr);
}

}  // namespace
}  // namespace ns_avc
