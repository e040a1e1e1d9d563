// Decoded picture buffer of the decoder: reference marking (sliding window, memory management
// operations, IDR), frame-number gaps and P-slice reference lists.
#pragma once
#include <memory>
#include <vector>

#include "codec/avc/decoder/dec_types.h"
#include "codec/avc/nal/qrt_nal_records.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

class qrtCDecReflist {
 public:
  // Where pictures take their buffers from; without samples they get no planes.
  void SetPool(ns_util::qrtCAllocator* pool, bool samples) {
    pool_ = pool;
    samples_ = samples;
  }
  // Drops every picture and sizes the buffer for max_refs reference frames of w x h.
  void Reset(int max_refs, int w, int h);
  int MaxRefs() const { return max_refs_; }

  // A picture that is not a reference, to decode into; null when none can be allocated.
  qrtDecPicture* TakeFree();
  void UnmarkAll();

  // Reference list 0 of a P slice with num_active entries (modifications applied); entries past
  // the references that no modification filled are null. Fails when entry 0 is empty.
  qrtStatus BuildList(const qrtCSliceNalHeader& sh, int max_frame_num, const qrtDecPicture** list);

  // Marks cur after decoding; returns a failure when the operations do not fit the buffer.
  qrtStatus Mark(qrtDecPicture* cur, const qrtCSliceNalHeader& sh, int max_frame_num);

  // Short-term reference with that picNum (as a picture with cur_frame_num sees it), and the
  // long-term reference with that LongTermPicNum; null when there is none.
  const qrtDecPicture* FindShortTerm(int pic_num, int cur_frame_num, int max_frame_num) const;
  const qrtDecPicture* FindLongTerm(int long_term_pic_num) const;

  // The reference marked last (null after an IDR flush), for concealment.
  const qrtDecPicture* LastReference() const { return last_ref_; }

  // Inserts non-existing frames for the frame numbers skipped before frame_num.
  qrtStatus FillGap(int frame_num, int prev_ref_frame_num, int max_frame_num);

 private:
  void SlidingWindow(int cur_frame_num, int max_frame_num);
  static int FrameNumWrap(const qrtDecPicture* p, int cur_frame_num, int max_frame_num) {
    return p->frame_num > cur_frame_num ? p->frame_num - max_frame_num : p->frame_num;
  }

  ns_util::qrtCAllocator* pool_ = nullptr;
  bool samples_ = true;
  std::vector<std::unique_ptr<qrtDecPicture>> pics_;
  int max_refs_ = 0;
  int max_long_idx_ = -1;  // -1: no long-term frame indices
  int width_ = 0, height_ = 0;
  const qrtDecPicture* last_ref_ = nullptr;
};

}  // namespace ns_avc
