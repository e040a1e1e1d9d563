/*
 * Runs an encoder reference list and source list picture by picture, and replays the resulting
 * headers through a separate marking model for comparison. ListsDriver owns the counting host
 * callback, the allocator, two picture buffers and both lists; its Step fills a CodedPicture with
 * the reordering and marking syntax. MarkingModel takes only that CodedPicture and its own stored
 * references, so it can disagree with the lists. Pictures must reach the model in coding order,
 * without gaps, because the driver and the model each carry state from one picture to the next.
 */
#pragma once
// Test stand-in for the encoder core's use of the reference and source lists: one call per
// picture runs both lists in the core's order and reports what the slice headers carry. A plain
// H.264 reference-marking model (8.2.4, 8.2.5 for frames) decodes those headers independently.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_enc_reflist.h"
#include "codec/avc/encoder/qrt_enc_srclist.h"
#include "codec/base/qrt_buffer_callback.h"

namespace ns_avc {

// A host buffer callback that counts the references it hands out.
class CountingCallback : public qrtIBufferCallBack {
 public:
  ~CountingCallback() override {
    // Frees buffers that still have references, whatever their count, so a test may end with
    // pictures held.
    for (auto& [b, n] : refs_) delete[] b;
  }
  qrtStatus Acquire(uint8_t** out, int size, int) override {
    *out = new uint8_t[static_cast<size_t>(size) + 32];
    // The caller starts with one reference, so a single Release without an AddRef frees the
    // buffer.
    refs_[*out] = 1;
    return 0;
  }
  qrtStatus AddRef(uint8_t* b) override {
    // An unknown pointer is refused before refs_[b] is evaluated, since operator[] would insert an
    // entry and inflate Live.
    if (!refs_.count(b)) return -1;
    ++refs_[b];
    return 0;
  }
  qrtStatus Release(uint8_t* b) override {
    auto it = refs_.find(b);
    if (it == refs_.end()) return -1;
    // The entry leaves the map with the last reference, which keeps Live equal to the number of
    // buffers still allocated.
    if (--it->second == 0) {
      delete[] b;
      refs_.erase(it);
    }
    return 0;
  }
  // Counts distinct buffers, not references: one buffer with three references counts once.
  int Live() const { return static_cast<int>(refs_.size()); }

 private:
  std::map<uint8_t*, int> refs_;
};

// What one picture's slice header says about references.
struct CodedPicture {
  bool idr = false;
  bool is_ref = true;
  int temporal_id = 0;
  int frame_num = 0;
  uint16_t pic_id = 0;
  // Holds DecideLongTerm's result at first; once the marking commands are built, Step replaces it
  // with the picture's long_term value.
  int decision = 0;
  // Length of list 0 for this picture, to which the model cuts its list; it stays 0 for an IDR.
  int active = 0;
  qrtRefListModification mod{};
  qrtRefPicMarking marking{};
  int ref_pic_id = -1;  // the picture list 0 names, -1 for an IDR
};

// Per-picture settings that Step copies into the layer configuration before it starts the picture.
struct LayerCtl {
  int long_term_on = 0;  // nRefCtrlMode
  int max_long_term_idx = -1;
  int interval = 30;
  int feedback_tid = 0;  // request: confirmed temporal id + 1
  int last_received = 0;
  int feedback_ref_idx = 0;
};

class ListsDriver {
 public:
  ListsDriver(int width, int height, int refs, int max_frame_num)
      : alloc_(ns_util::qrtCAllocator::Create(&cb_)),
        dpb_(alloc_.get()),
        srcbuf_(alloc_.get()),
        max_frame_num_(max_frame_num) {
    const int crop[4] = {0, 0, width, height};
    // One picture more than the reference count, so the current picture has a place while all
    // references are held.
    EXPECT_EQ(dpb_.Init(crop, width, height, refs + 1), 0);
    // The source list has its own pictures but shares the allocator, so LiveBuffers counts the
    // buffers of both lists.
    EXPECT_EQ(srcbuf_.Init(crop, width, height, refs + 1), 0);
    qrtStatus s = 0;
    ref_ = qrtCEncReflist::Create(max_frame_num, &s, 0, &dpb_);
    src_ = qrtCEncSrclist::Create(max_frame_num, 0, 0, &srcbuf_, &s);
    EXPECT_EQ(ref_->Init(refs), 0);
    EXPECT_EQ(src_->Init(refs), 0);
  }

  qrtCEncReflist& Ref() { return *ref_; }
  qrtCEncSrclist& Src() { return *src_; }
  int LiveBuffers() const { return cb_.Live(); }
  int Fallbacks() const { return fallbacks_; }
  // Lets a test watch BuildMarkingCommands fail: Step then returns right after it.
  void Attach(qrtEncExternalCtrl* ext) {
    // The record is not owned and must outlive the steps that use it; a non-null pointer also
    // makes Step code each picture as a reference.
    ext_ = ext;
    ref_->SetExternalCtrl(ext);
  }
  // After a tolerated failure Step returns before marking, with the picture unfinished and the
  // counters not advanced, so a run should end there.
  void TolerateMarkingError() { tolerate_marking_error_ = true; }
  qrtStatus MarkingStatus() const { return marking_status_; }

  // Codes one picture; non_ref asks for a non-reference picture (kept a reference when the
  // lists decide a long-term marking).
  CodedPicture Step(bool want_idr, int temporal_id, bool non_ref, const LayerCtl& ctl) {
    CodedPicture c;
    cfg_[kQrtRefCtrlMode] = ctl.long_term_on;
    cfg_[kQrtMaxLongTermIdx] = ctl.max_long_term_idx;
    cfg_[kQrtLongTermInterval] = ctl.interval;
    cfg_[kQrtFeedbackTemporalId] = ctl.feedback_tid;
    cfg_[kQrtLastReceivedPicId] = ctl.last_received;
    cfg_[kQrtFeedbackRefIdx] = ctl.feedback_ref_idx;
    qrtCYuvPicture* cur = ref_->Current();
    // The first picture is an IDR whatever the caller asks, as there is nothing to predict from.
    cur->kind = want_idr || first_ ? kQrtPicIdr : kQrtPicP;
    cur->temporal_id = static_cast<uint8_t>(cur->kind == kQrtPicIdr ? 0 : temporal_id);
    cur->frame_num = cur->kind == kQrtPicIdr ? 0 : frame_num_;
    cur->pic_id = pic_id_;
    EXPECT_EQ(ref_->StartPicture(&cfg_), 0);
    c.decision = ref_->DecideLongTerm();
    ref_->PromoteToIdr();
    // The kind is read again here because PromoteToIdr may have changed it since the picture was
    // set up.
    if (cur->kind != kQrtPicIdr) {
      EXPECT_EQ(ref_->BuildCandidates(), 0);
      // Without a usable reference the core codes an IDR.
      if (qrtFailed(ref_->SelectReference())) {
        cur->kind = kQrtPicIdr;
        // The earlier decision was made for a P picture, so it is taken again now that the kind is
        // IDR.
        c.decision = ref_->DecideLongTerm();
        ++fallbacks_;
      }
    }
    // Repeats the IDR values because the picture may have become an IDR after its numbers were
    // assigned.
    if (cur->kind == kQrtPicIdr) cur->frame_num = 0, cur->temporal_id = 0;
    c.idr = cur->kind == kQrtPicIdr;
    // Under a feedback record the core codes every picture as a reference.
    c.is_ref = c.idr || c.decision != 0 || !non_ref || ext_;
    c.temporal_id = cur->temporal_id;
    c.frame_num = cur->frame_num;
    c.pic_id = cur->pic_id;
    qrtCYuvPicture* rec = nullptr;
    EXPECT_EQ(ref_->AcquireCurrent(&rec), 0);

    qrtStatus s = 0;
    qrtCYuvPicture* src = src_->NextCurrent(&s);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(src_->GetNewPicture(&src), 0);
    // Both lists must know the picture by the same numbers, or the same marking commands would
    // pick different pictures in each.
    src->kind = cur->kind;
    src->temporal_id = cur->temporal_id;
    src->frame_num = cur->frame_num;
    src->pic_id = cur->pic_id;
    src->long_term = cur->long_term;
    EXPECT_EQ(src->Allocator()->Release(src->Buffer()), 0);  // the caller's extra reference

    if (!c.idr) {
      EXPECT_EQ(ref_->BuildReordering(&c.mod, &c.active), 0);
      // Read before EndPicture, while the list still describes the references this picture
      // predicts from.
      c.ref_pic_id = ref_->Ref(0)->pic_id;
    }
    marking_status_ = ref_->BuildMarkingCommands(&c.marking);
    if (qrtFailed(marking_status_) && tolerate_marking_error_) return c;
    EXPECT_EQ(marking_status_, 0);
    c.decision = ref_->Current()->long_term;
    // Mark fails without this information, so it is handed over on every picture, IDRs included.
    EXPECT_EQ(
        src_->SetMarkingInfo(&c.marking, &c.mod, ref_->NextLongTermIndex(), ref_->LongTermSlots()),
        0);
    if (!c.idr) {
      // The source list is built and modified before Mark, since marking changes the set of
      // references it is built from.
      EXPECT_EQ(src_->BuildList0(), 0);
      EXPECT_EQ(src_->SetModification(c.active, &c.mod), 0);
      qrtCYuvPicture* first = nullptr;
      EXPECT_EQ(src_->GetListPicture(0, &first), 0);
      if (first) {
        EXPECT_EQ(first->pic_id, c.ref_pic_id) << "source list 0 follows list 0";
      }
    }
    EXPECT_EQ(ref_->EndPicture(c.is_ref), 0);
    EXPECT_EQ(src_->Mark(c.is_ref), 0);
    EXPECT_EQ(ref_->NextCurrent(nullptr), 0);
    first_ = false;
    // Only a reference advances the number. With a maximum of 16, a reference numbered 15 is
    // followed by 0, while a non-reference numbered 5 is followed by another 5.
    frame_num_ = c.is_ref ? (c.frame_num + 1) % max_frame_num_ : c.frame_num;
    if (!c.is_ref && c.idr) frame_num_ = 0;
    // Not reset by an IDR; it wraps to 0 after 65535.
    ++pic_id_;
    return c;
  }

 private:
  // Declared first so that it is destroyed last: the lists, buffers and allocator below go before
  // the callback they release into.
  CountingCallback cb_;
  std::unique_ptr<ns_util::qrtCAllocator> alloc_;
  qrtCDpbMgr dpb_, srcbuf_;
  std::unique_ptr<qrtCEncReflist> ref_;
  std::unique_ptr<qrtCEncSrclist> src_;
  qrtEncLayerConfig cfg_{};
  int max_frame_num_;
  // Number for the next picture unless that is an IDR, which takes 0.
  int frame_num_ = 0;
  uint16_t pic_id_ = 0;
  bool first_ = true;
  int fallbacks_ = 0;
  bool tolerate_marking_error_ = false;
  qrtEncExternalCtrl* ext_ = nullptr;
  qrtStatus marking_status_ = 0;
};

// H.264 reference marking of frames as a decoder applies it, straight from the clauses.
class MarkingModel {
 public:
  struct Ref {
    int pic_id, frame_num;
    bool long_term;
    int lt_idx;
  };
  MarkingModel(int max_refs, int max_frame_num) : max_refs_(max_refs), max_fn_(max_frame_num) {}

  // Returns the pic id list 0 names at index 0 for a P picture (-1 when the list is empty) and,
  // when asked, the whole list, then marks the picture; false when a command is invalid.
  bool Decode(const CodedPicture& c, int* first, std::vector<int>* whole = nullptr) {
    *first = -1;
    if (whole) whole->clear();
    if (!c.idr) {
      std::vector<Ref> st, lt;
      for (const Ref& r : refs_) (r.long_term ? lt : st).push_back(r);
      // Short-term references run from the highest wrapped number down. With a maximum of 16 and
      // current number 2, frames 15, 0 and 1 wrap to -1, 0 and 1, giving the order 1, 0, 15.
      std::sort(st.begin(), st.end(),
                [&](const Ref& a, const Ref& b) { return Wrap(a, c) > Wrap(b, c); });
      std::sort(lt.begin(), lt.end(),
                [](const Ref& a, const Ref& b) { return a.lt_idx < b.lt_idx; });
      std::vector<Ref> list = st;
      list.insert(list.end(), lt.begin(), lt.end());
      const size_t len = static_cast<size_t>(c.active);
      list.resize(std::min(list.size(), len));
      if (c.mod.ref_pic_list_modification_flag_l0) {
        // Each short-term modification is relative to the number the previous one produced, and
        // the first to the current frame number.
        int pred = c.frame_num;
        size_t idx = 0;
        for (int k = 0; k < c.mod.count; ++k) {
          const auto& m = c.mod.l0[static_cast<size_t>(k)];
          if (m.modification_of_pic_nums_idc == 3) break;
          const Ref* pic = nullptr;
          if (m.modification_of_pic_nums_idc < 2) {
            const int d = static_cast<int>(m.abs_diff_pic_num_minus1) + 1;
            int nw = m.modification_of_pic_nums_idc == 0 ? pred - d : pred + d;
            // With a maximum of 16, current number 2 and a difference of 4, nw goes from -2 to 14;
            // as 14 exceeds 2, pn is -2, which is what Wrap gives for frame 14.
            if (nw < 0) nw += max_fn_;
            if (nw >= max_fn_) nw -= max_fn_;
            pred = nw;
            const int pn = nw > c.frame_num ? nw - max_fn_ : nw;
            // Searches st rather than list, so a picture cut off by the active length can still be
            // named. Neither st nor lt changes while list is edited, which keeps pic valid.
            for (const Ref& r : st)
              if (Wrap(r, c) == pn) pic = &r;
          } else {
            for (const Ref& r : lt)
              if (r.lt_idx == static_cast<int>(m.long_term_pic_num)) pic = &r;
          }
          if (!pic || idx >= len) return false;
          // Inserts the picture and then removes its later copy: naming 5 first in {7, 6, 5} gives
          // {5, 7, 6, 5}, then {5, 7, 6}. If there was no copy, the resize below drops the last
          // entry instead.
          list.insert(list.begin() + static_cast<long>(idx), *pic);
          for (size_t i = idx + 1; i < list.size(); ++i)
            if (list[i].pic_id == pic->pic_id) {
              list.erase(list.begin() + static_cast<long>(i));
              break;
            }
          ++idx;
          list.resize(std::min(list.size(), len));
        }
      }
      if (!list.empty()) *first = list[0].pic_id;
      if (whole)
        for (const Ref& r : list) whole->push_back(r.pic_id);
    }
    if (!c.is_ref) return true;
    const Ref cur{c.pic_id, c.frame_num, false, 0};
    if (c.idr) {
      refs_.clear();
      // The IDR either takes long-term index 0, which becomes the highest allowed, or leaves no
      // index allowed until operation 4 raises the limit.
      max_lt_ = c.marking.long_term_reference_flag ? 0 : -1;
      refs_.push_back({c.pic_id, 0, c.marking.long_term_reference_flag != 0, 0});
      return true;
    }
    if (!c.marking.adaptive_ref_pic_marking_mode_flag) {
      // Sliding window: a full set loses the short-term picture with the lowest wrapped number. If
      // long-term pictures fill it, nothing can be dropped and the headers are invalid.
      if (static_cast<int>(refs_.size()) >= max_refs_) {
        auto oldest = refs_.end();
        for (auto it = refs_.begin(); it != refs_.end(); ++it)
          if (!it->long_term && (oldest == refs_.end() || Wrap(*it, c) < Wrap(*oldest, c)))
            oldest = it;
        if (oldest == refs_.end()) return false;
        refs_.erase(oldest);
      }
      refs_.push_back(cur);
      return true;
    }
    bool cur_long = false;
    for (int k = 0; k < c.marking.count; ++k) {
      const auto& m = c.marking.commands[static_cast<size_t>(k)];
      const int op = m.memory_management_control_operation;
      if (op == 0) break;
      if (op == 1) {
        // With frame number 1 and a coded difference of 2, pn is -2, which names frame 14 when the
        // maximum is 16.
        const int pn = c.frame_num - static_cast<int>(m.difference_of_pic_nums_minus1) - 1;
        auto it = std::find_if(refs_.begin(), refs_.end(),
                               [&](const Ref& r) { return !r.long_term && Wrap(r, c) == pn; });
        if (it == refs_.end()) return false;
        refs_.erase(it);
      } else if (op == 2) {
        auto it = std::find_if(refs_.begin(), refs_.end(), [&](const Ref& r) {
          return r.long_term && r.lt_idx == static_cast<int>(m.long_term_pic_num);
        });
        if (it == refs_.end()) return false;
        refs_.erase(it);
      } else if (op == 3) {
        const int pn = c.frame_num - static_cast<int>(m.difference_of_pic_nums_minus1) - 1;
        const int idx = static_cast<int>(m.long_term_frame_idx);
        auto it = std::find_if(refs_.begin(), refs_.end(),
                               [&](const Ref& r) { return !r.long_term && Wrap(r, c) == pn; });
        if (it == refs_.end() || idx > max_lt_) return false;
        // The id is kept because the erase below invalidates the iterator; the picture is found
        // again by id once the former holder of the index is gone.
        const int id = it->pic_id;
        refs_.erase(std::remove_if(refs_.begin(), refs_.end(),
                                   [&](const Ref& r) { return r.long_term && r.lt_idx == idx; }),
                    refs_.end());
        for (Ref& r : refs_)
          if (r.pic_id == id) r.long_term = true, r.lt_idx = idx;
      } else if (op == 4) {
        // A coded 0 gives -1, which removes every long-term picture and forbids new ones.
        max_lt_ = static_cast<int>(m.max_long_term_frame_idx_plus1) - 1;
        refs_.erase(std::remove_if(refs_.begin(), refs_.end(),
                                   [&](const Ref& r) { return r.long_term && r.lt_idx > max_lt_; }),
                    refs_.end());
      } else if (op == 6) {
        const int idx = static_cast<int>(m.long_term_frame_idx);
        if (idx > max_lt_) return false;
        // The former holder of the index is dropped before the current picture takes it, so no two
        // references share a long-term index.
        refs_.erase(std::remove_if(refs_.begin(), refs_.end(),
                                   [&](const Ref& r) { return r.long_term && r.lt_idx == idx; }),
                    refs_.end());
        refs_.push_back({c.pic_id, c.frame_num, true, idx});
        cur_long = true;
      } else {
        return false;
      }
    }
    // Without operation 6 the current picture becomes short-term. No sliding window runs in this
    // mode, so the commands themselves must have made room, which the size check verifies.
    if (!cur_long) refs_.push_back(cur);
    return static_cast<int>(refs_.size()) <= max_refs_;
  }

  const std::vector<Ref>& Refs() const { return refs_; }

 private:
  // A stored number above the current one dates from before the last wrap, so it is lowered by the
  // maximum to sort as older.
  int Wrap(const Ref& r, const CodedPicture& c) const {
    return r.frame_num > c.frame_num ? r.frame_num - max_fn_ : r.frame_num;
  }
  std::vector<Ref> refs_;
  int max_refs_, max_fn_;
  // Highest long-term index allowed; -1 allows none.
  int max_lt_ = -1;
};

}  // namespace ns_avc
