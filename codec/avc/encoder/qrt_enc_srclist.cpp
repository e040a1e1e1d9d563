/*
 * Keeps the encoder's source pictures in step with its references, on top of the base class's
 * short-term array a_ and long-term array b_. Init gives each picture of the buffer an analysis
 * record and loads the arrays; after that current_ moves through one cycle per picture: recycled,
 * given a buffer, marked after coding. List 0 is rebuilt from the two arrays and then reordered by
 * the slice header's commands. The marking and modification blocks are borrowed pointers, so they
 * have to outlive their use here.
 */
#include "codec/avc/encoder/qrt_enc_srclist.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/encoder/qrt_sc_enc_srclist.h"
#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace st = ns_status;

std::unique_ptr<qrtCEncSrclist> qrtCEncSrclist::Create(int max_frame_num, int content_kind,
                                                       uint32_t cpu, qrtCDpbMgr* buffer,
                                                       qrtStatus* status) {
  *status = 0;
  if (content_kind == 1) return qrtCScEncSrclist::Create(max_frame_num, cpu, buffer, status);
  std::unique_ptr<qrtCEncSrclist> l(new (std::nothrow) qrtCEncSrclist(buffer, max_frame_num));
  if (!l) *status = st::kEncSrclistNoMemory;
  return l;
}

qrtCEncSrclist::~qrtCEncSrclist() { Uninit(); }

// Also cleans up after a failed Init, so it has to cope with a half-built state. The pictures
// belong to the buffer and outlive the records, so their analysis pointers are cleared too and
// none is left pointing at freed memory.
void qrtCEncSrclist::Uninit() {
  for (int i = 0; i < record_count_; ++i) ns_util::qrtAlignedFree(records_[static_cast<size_t>(i)]);
  if (buffer_)
    for (int i = 0; i < std::min(record_count_, buffer_->Count()); ++i)
      buffer_->Pictures()[i]->analysis = nullptr;
  records_.reset();
  record_count_ = 0;
  initialised_ = false;
}

qrtStatus qrtCEncSrclist::Init(int ref_frames) {
  Uninit();
  if (!buffer_ || ref_frames < 1 || ref_frames > 16 || buffer_->Count() < ref_frames + 1 ||
      buffer_->Count() > kQrtMaxListPictures)
    return st::kEncSrclistBadInit;
  const int n = buffer_->Count();
  qrtCYuvPicture** pics = buffer_->Pictures();
  records_.reset(new (std::nothrow) uint8_t*[static_cast<size_t>(n)]());
  if (!records_) return st::kEncSrclistNoRecords;
  // The member itself is the loop counter: when an allocation fails it equals the number of
  // records stored so far, and Uninit frees exactly those.
  for (record_count_ = 0; record_count_ < n; ++record_count_) {
    auto* r = static_cast<uint8_t*>(ns_util::qrtAlignedMallocZero(16));
    if (!r) {
      Uninit();
      return st::kEncSrclistNoRecords;
    }
    records_[static_cast<size_t>(record_count_)] = r;
    pics[record_count_]->analysis = r;
  }
  current_ = pics[0];
  if (current_->IsWrapped()) {
    Uninit();
    return st::kPicFreeWrapped;
  }
  if (!current_->Allocator()) {
    Uninit();
    return st::kPicFreeNoAllocator;
  }
  qrtStatus s = current_->Reset();
  if (qrtFailed(s)) {
    Uninit();
    return s;
  }
  LoadPictures(pics, n, ref_frames, max_frame_num_value_);
  s = UnmarkAll(current_, 0);
  if (qrtFailed(s)) {
    Uninit();
    return s;
  }
  previous_ = nullptr;
  modification_ = nullptr;
  marking_ = nullptr;
  ClearLists();
  initialised_ = true;
  return 0;
}

void qrtCEncSrclist::ClearLists() {
  std::fill(std::begin(list0_), std::end(list0_), nullptr);
  list0_count_ = 0;
}

qrtCYuvPicture* qrtCEncSrclist::NextCurrent(qrtStatus* status) {
  if (!initialised_) {
    *status = st::kEncSrclistNewNotInit;
    return nullptr;
  }
  *status = RecyclePicture(count_a_, &current_);
  // Dropping the last picture's blocks makes Mark fail until SetMarkingInfo has run for this one.
  marking_ = nullptr;
  modification_ = nullptr;
  return current_;
}

qrtStatus qrtCEncSrclist::GetNewPicture(qrtCYuvPicture** out) {
  if (!initialised_) return st::kEncSrclistNewNotInit;
  if (current_->state != kQrtPicFree) return st::kEncSrclistNewNotFree;
  qrtStatus s = current_->AllocBuffer();
  if (qrtFailed(s)) return s;
  // This second reference is the caller's; if it can't be taken, the buffer just allocated is
  // given back.
  s = current_->AddRefBuffer();
  if (qrtFailed(s)) {
    current_->FreeBuffer();
    return s;
  }
  current_->state = kQrtPicInUse;
  *out = current_;
  return 0;
}

qrtStatus qrtCEncSrclist::GetListPicture(int index, qrtCYuvPicture** out) const {
  if (!initialised_) return st::kEncSrclistListNotInit;
  if (index < 0 || index >= list0_count_) return st::kEncSrclistListIndex;
  *out = list0_[index];
  return 0;
}

qrtStatus qrtCEncSrclist::GetPreviousPicture(qrtCYuvPicture** out) const {
  if (!initialised_) return st::kEncSrclistPreviousNotInit;
  if (!previous_) return st::kEncSrclistNoPrevious;
  *out = previous_;
  return 0;
}

qrtStatus qrtCEncSrclist::SetMarkingInfo(const qrtRefPicMarking* marking,
                                         const qrtRefListModification* modification,
                                         int long_term_index, int slots) {
  if (!initialised_) return st::kEncSrclistMarkingInfoNotInit;
  marking_ = marking;
  modification_ = modification;
  long_term_index_ = long_term_index;
  slots_ = slots;
  return 0;
}

qrtStatus qrtCEncSrclist::BuildList0() {
  if (!initialised_) return st::kEncSrclistBuildNotInit;
  int ns = 0, nl = 0;
  CopyShortTerm(list0_, current_->frame_num, &ns);
  // Long-term pictures go straight behind the short-term ones: with ns = 2 and nl = 1 they fill
  // positions 0, 1 and 2. An empty list is an error, so this is for pictures that have references.
  CopyLongTerm(list0_ + ns, &nl);
  list0_count_ = ns + nl;
  if (list0_count_ < 1 || list0_count_ > max_refs_) {
    list0_count_ = 0;
    return st::kEncSrclistBadList;
  }
  return 0;
}

qrtStatus qrtCEncSrclist::SetModification(int active, const qrtRefListModification* m) {
  if (!initialised_) return st::kEncSrclistModificationNotInit;
  modification_ = m;
  // Cut before reordering, because Reorder works on the kept length. A command can still bring in
  // a picture that was cut off, since it searches a_ and b_ and not the list.
  if (active > 0) list0_count_ = std::min(list0_count_, active);
  if (m && m->ref_pic_list_modification_flag_l0) return Reorder(*m);
  return 0;
}

// H.264 8.2.4.3 on frames: each command puts the picture it names at the next position and
// removes its later copy.
qrtStatus qrtCEncSrclist::Reorder(const qrtRefListModification& m) {
  const int curr = current_->frame_num;
  const int max_pic_num = max_frame_num_;
  const int len = list0_count_;
  int pred = curr;
  int ref_idx = 0;
  for (int k = 0; k < m.count && k < static_cast<int>(m.l0.size()); ++k) {
    const qrtRefListModification::Command& c = m.l0[static_cast<size_t>(k)];
    const int idc = c.modification_of_pic_nums_idc;
    if (idc == 3) break;
    if (ref_idx >= len) return st::kEncSrclistReorderMissing;
    qrtCYuvPicture* pic = nullptr;
    if (idc == 0 || idc == 1) {
      const int delta = static_cast<int>(c.abs_diff_pic_num_minus1) + 1;
      int no_wrap = idc == 0 ? pred - delta : pred + delta;
      if (no_wrap < 0) no_wrap += max_pic_num;
      if (no_wrap >= max_pic_num) no_wrap -= max_pic_num;
      // The next command's difference counts from this value, not from the current picture.
      pred = no_wrap;
      // Pictures numbered above the current one are from before the wrap. With curr 2, a maximum
      // of 16 and a difference of 4, no_wrap goes from -2 to 14, and pic_num becomes -2, which is
      // frame_num 14.
      const int pic_num = no_wrap > curr ? no_wrap - max_pic_num : no_wrap;
      for (int i = 0; i < count_a_ && !pic; ++i)
        if (FrameNumWrap(a_[i]->frame_num, curr) == pic_num) pic = a_[i];
    } else if (idc == 2) {
      for (int j = 0; j < count_b_ && !pic; ++j)
        if (b_[j]->long_term_frame_idx == static_cast<int>(c.long_term_pic_num)) pic = b_[j];
    }
    if (!pic) return st::kEncSrclistReorderMissing;
    // The shift uses one slot past the list for a moment. Naming C in A B C gives C A B C, and the
    // loop below closes the gap to C A B. A picture that was not in the list pushes the last entry
    // out instead.
    for (int i = len; i > ref_idx; --i) list0_[i] = list0_[i - 1];
    list0_[ref_idx++] = pic;
    int n = ref_idx;
    for (int i = ref_idx; i <= len; ++i)
      if (list0_[i] != pic) list0_[n++] = list0_[i];
    list0_[len] = nullptr;
  }
  return 0;
}

qrtStatus qrtCEncSrclist::Mark(bool is_reference) {
  if (!initialised_ || !marking_) return st::kEncSrclistMarkNoInfo;
  qrtStatus s = 0;
  if (!is_reference) {
    current_->state = kQrtPicUnused;
  } else {
    // A long-term role set before coding has to survive ApplyMarking, so it is read first and put
    // back afterwards, even when the marking fails; in_use is set only on success.
    const uint8_t role = current_->long_term;
    s = ApplyMarking(current_, *marking_, current_->kind == kQrtPicIdr);
    if (role) current_->long_term = role;
    if (role && qrtSucceeded(s)) current_->in_use = true;
  }
  previous_ = current_;
  return s;
}

}  // namespace ns_avc
