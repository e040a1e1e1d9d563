/*
 * Chooses which earlier picture each coded picture refers to, and produces the H.264 reordering
 * and marking commands that make a decoder's reference lists follow the encoder's. The lists a_
 * (short-term) and b_ (long-term) hold the shared state, with current_ as the picture being coded.
 * For each picture, StartPicture reads the layer settings, DecideLongTerm and PromoteToIdr settle
 * its kind, BuildCandidates feeds SelectReference, and the two command builders describe the
 * result. BuildMarkingCommands leaves its commands in marking_, and EndPicture applies that stored
 * copy to the lists, so it has to come last, before NextCurrent moves on to another picture.
 */
#include "codec/avc/encoder/qrt_enc_reflist.h"

#include <algorithm>
#include <new>

#include "codec/avc/encoder/qrt_sc_enc_reflist.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace st = ns_status;

// A null result comes with kEncReflistNoMemory in status. Any screen_content value other than 1
// gives the base class.
std::unique_ptr<qrtCEncReflist> qrtCEncReflist::Create(int max_frame_num, qrtStatus* status,
                                                       int screen_content, qrtCDpbMgr* dpb) {
  *status = 0;
  std::unique_ptr<qrtCEncReflist> r;
  if (screen_content == 1)
    r.reset(new (std::nothrow) qrtCScEncReflist(dpb, max_frame_num));
  else
    r.reset(new (std::nothrow) qrtCEncReflist(dpb, max_frame_num));
  if (!r) *status = st::kEncReflistNoMemory;
  return r;
}

// Uninit runs first, and initialised_ is set as the last step, so after a failed call the
// per-picture methods return their not-initialised status.
qrtStatus qrtCEncReflist::Init(int ref_frames) {
  Uninit();
  // The pool needs one picture more than the references, because the picture being coded occupies
  // one: 4 reference frames need at least 5 pictures.
  if (!dpb_ || ref_frames < 1 || ref_frames > 16 || dpb_->Count() < ref_frames + 1 ||
      dpb_->Count() > kQrtMaxListPictures)
    return st::kEncReflistBadInit;
  const int n = dpb_->Count();
  // Sizes round up to whole macroblocks: 1920x1080 gives 120 * 68 = 8160.
  const int mbs = ((dpb_->Width() + 15) / 16) * ((dpb_->Height() + 15) / 16);
  mb_data_.reset(new (std::nothrow) qrtEncMbData[static_cast<size_t>(n)]);
  if (!mb_data_) return st::kEncReflistNoMbData;
  const size_t len = static_cast<size_t>(mbs);
  for (int i = 0; i < n; ++i) {
    qrtEncMbData& d = mb_data_[static_cast<size_t>(i)];
    // The trailing parentheses zero the arrays, so a picture's macroblock data starts defined
    // before anything is coded into it.
    for (auto& b : d.bytes) b.reset(new (std::nothrow) uint8_t[len]());
    for (auto& w : d.words) w.reset(new (std::nothrow) int32_t[len]());
    if (!d.bytes[0] || !d.bytes[1] || !d.words[0] || !d.words[1] || !d.words[2]) {
      Uninit();
      return st::kEncReflistNoMbData;
    }
  }
  mb_count_ = mbs;
  LoadPictures(dpb_->Pictures(), n, ref_frames, max_frame_num_value_);
  // Reset below passes current_ to UnmarkAll, so it has to be chosen from the freshly loaded list
  // first.
  current_ = a_[0];
  const qrtStatus s = current_->Reset();
  if (qrtFailed(s)) return s;
  Reset();
  l0_count_ = cand_short_ = cand_long_ = 0;
  ref_ctrl_mode_ = 0;
  history_count_ = 0;
  initialised_ = true;
  return 0;
}

void qrtCEncReflist::Uninit() {
  mb_data_.reset();
  mb_count_ = 0;
  initialised_ = false;
}

// The records sit in the order of the pool's pictures, not of the reference lists, so marking a
// picture does not change which record it owns. A picture from outside the pool gives null, as
// does any call before Init.
qrtEncMbData* qrtCEncReflist::MbData(const qrtCYuvPicture* pic) {
  if (!mb_data_) return nullptr;
  for (int i = 0; i < dpb_->Count(); ++i)
    if (dpb_->Pictures()[i] == pic) return &mb_data_[static_cast<size_t>(i)];
  return nullptr;
}

void qrtCEncReflist::Reset() {
  UnmarkAll(current_, 0);
  max_long_term_idx_ = -1;
  next_idx_ = 0;
  reserved_idx_ = -1;
  requested_ = shrank_ = false;
  frames_since_mark_ = 0;
  // -1 differs from any valid slot count, so the next long-term marking sends operation 4 again.
  sent_max_idx_plus1_ = -1;
}

// The buffer is allocated the first time a picture is acquired and kept for later turns. If that
// allocation fails, the state goes back to free so that the call can be repeated.
qrtStatus qrtCEncReflist::AcquireCurrent(qrtCYuvPicture** out) {
  if (!initialised_) return st::kEncReflistAcquireNotInit;
  if (current_->state != kQrtPicFree) return st::kEncReflistAcquireInUse;
  current_->state = kQrtPicInUse;
  if (!current_->Buffer()) {
    const qrtStatus s = current_->AllocBuffer();
    if (qrtFailed(s)) {
      current_->state = kQrtPicFree;
      return s;
    }
  }
  *out = current_;
  return 0;
}

qrtStatus qrtCEncReflist::ResetCurrent() {
  if (!initialised_) return st::kEncReflistResetNotInit;
  current_->ResetState();
  return 0;
}

// The picture is written to out even when recycling fails, so callers must check the status before
// using it.
qrtStatus qrtCEncReflist::NextCurrent(qrtCYuvPicture** out) {
  if (!initialised_) return st::kEncReflistAcquireNotInit;
  const qrtStatus s = RecyclePicture(count_a_, &current_);
  if (out) *out = current_;
  return s;
}

bool qrtCEncReflist::IsLongTerm(const qrtCYuvPicture* p) const {
  for (int j = 0; j < count_b_; ++j)
    if (b_[j] == p) return true;
  return false;
}

// Answers for the state after the marking being built, which the lists do not show yet:
// pending_used_ holds indices given out by queued conversions and released_ those freed by queued
// operation 2. Both masks are zero outside that window, and then b_ alone decides.
bool qrtCEncReflist::IndexInUse(int idx) const {
  if ((pending_used_ >> idx) & 1) return true;
  if ((released_ >> idx) & 1) return false;
  for (int j = 0; j < count_b_; ++j)
    if (b_[j]->in_use && b_[j]->long_term_frame_idx == idx) return true;
  return false;
}

int qrtCEncReflist::LongTermInUse(int max_temporal_id) const {
  int n = 0;
  for (int j = 0; j < count_b_; ++j) n += b_[j]->in_use && b_[j]->temporal_id <= max_temporal_id;
  return n;
}

// The kind of current_ must be set before this call, since an IDR returns early. cfg is kept and
// written again by EndPicture, so it must stay valid until then.
qrtStatus qrtCEncReflist::StartPicture(qrtEncLayerConfig* cfg) {
  if (!initialised_) return st::kEncReflistStartNotInit;
  cfg_ = cfg;
  pending_used_ = released_ = 0;
  converted_count_ = 0;
  const qrtEncLayerConfig& c = *cfg;
  // A change of mode empties the exported history, so a feedback index cannot select an entry
  // recorded under the former mode.
  if (c[kQrtRefCtrlMode] != ref_ctrl_mode_) {
    frames_since_mark_ = 0;
    history_count_ = 0;
    cfg->pRefHistory = history_;
    (*cfg)[kQrtRefHistoryNum] = 0;
  }
  ref_ctrl_mode_ = c[kQrtRefCtrlMode];
  long_term_on_ = ref_ctrl_mode_ == 1;
  connect_above1_ = c[kQrtConnectModeAbove1] != 0;
  interval_ = c[kQrtLongTermInterval];
  feedback_tid_ = c[kQrtFeedbackTemporalId];
  last_received_ = static_cast<uint16_t>(c[kQrtLastReceivedPicId]);
  feedback_ref_idx_ = c[kQrtFeedbackRefIdx];
  const int n = c[kQrtMaxLongTermIdx];
  // Under an attached feedback record the request comes through the record.
  requested_ = long_term_on_ && feedback_tid_ != 0 && !ext_;
  if (n + 1 > max_refs_) return st::kEncReflistTooManySlots;
  if (long_term_on_ && n < 0) return st::kEncReflistNoSlots;
  // Compared before slots_ is overwritten: going from 4 slots to a highest index of 1 gives 2 < 4,
  // so the set shrank.
  shrank_ = n + 1 < slots_;
  slots_ = n + 1;
  if (current_->kind == kQrtPicIdr) return 0;
  // Both clean-ups clear in_use flags that NeedNewIndex and ChooseNextIndex read, so they have to
  // run before an index is picked.
  if (requested_) DropUnconfirmed();
  if (shrank_) ReleaseExcessIndices();
  if (long_term_on_ && NeedNewIndex()) ChooseNextIndex();
  return 0;
}

// Returns 0 for no long-term marking, 1 for an ordinary one and 2 for one that answers a feedback
// request, which also makes SelectReference use the picture named by the feedback. The result is
// stored in current_->long_term, where the later steps read it.
int qrtCEncReflist::DecideLongTerm() {
  int d = 0;
  if (current_->kind == kQrtPicIdr) {
    d = long_term_on_ && (!ext_ || (ext_->flags & kQrtExternalLongTermAllowed)) ? 1 : 0;
  } else if (ext_) {
    // One index stays reserved, so long-term marking needs a second slot.
    if (long_term_on_ && IndexCount() > 0 &&
        ((ext_->flags & kQrtExternalLongTermAllowed) || !ext_->confirmed)) {
      d = 1;
      frames_since_mark_ = 0;
    }
  } else if (current_->kind != kQrtPicLongTermRefresh) {
    // EndPicture increments the counter even for the picture that reset it. With an interval of 4
    // and all slots filled, a marking at picture t leaves 1 after it, and picture t + 4 is the
    // first to see 4 and qualify, provided it is in temporal layer 0.
    if (requested_) {
      d = 2;
      frames_since_mark_ = 0;
    } else if (long_term_on_ && current_->temporal_id == 0 &&
               (frames_since_mark_ >= interval_ || LongTermInUse(255) < slots_ || shrank_)) {
      d = 1;
      frames_since_mark_ = 0;
    }
  }
  current_->long_term = static_cast<uint8_t>(d);
  return d;
}

// A long-term picture needs an in-use long-term picture at its own temporal layer or below; with
// none left, for example after feedback dropped them, it becomes an IDR. DecideLongTerm must have
// run, as this reads its result.
void qrtCEncReflist::PromoteToIdr() {
  if (ext_ || current_->kind == kQrtPicIdr || current_->long_term == 0) return;
  if (LongTermInUse(current_->temporal_id) == 0) current_->kind = kQrtPicIdr;
}

// Short-term pictures fill cand_ first and long-term ones follow from cand_short_ on. The later
// steps tell the two apart by that position, so the order must not change.
qrtStatus qrtCEncReflist::BuildCandidates() {
  if (!initialised_) return st::kEncReflistCandidatesNotInit;
  CopyShortTerm(cand_, current_->frame_num, &cand_short_);
  CopyLongTerm(cand_ + cand_short_, &cand_long_);
  const int n = cand_short_ + cand_long_;
  if (n == 0 || n > max_refs_) return st::kEncReflistBadCandidates;
  return 0;
}

qrtStatus qrtCEncReflist::SelectReference() {
  if (!initialised_) return st::kEncReflistSelectNotInit;
  l0_count_ = 0;
  const int n = cand_short_ + cand_long_;
  qrtCYuvPicture* best = nullptr;
  if (ext_) {
    if (n == 0) return st::kEncReflistNoCandidate;
    for (int j = 0; j < n && !best; ++j)
      if (cand_[j]->pic_id == ext_->requested_pic_id) best = cand_[j];
    // The caller learns through not_found that the requested picture was missing and that the
    // newest candidate by wrapped id was used instead.
    ext_->not_found = best == nullptr;
    if (!best) {
      best = cand_[0];
      for (int j = 1; j < n; ++j)
        if (WrapId(cand_[j]->pic_id) > WrapId(best->pic_id)) best = cand_[j];
    }
  } else if (current_->long_term == 2) {
    // The feedback index counts entries of history_ as ExportRefInfo last wrote them. The search
    // covers the long-term part of cand_ and skips pictures whose in_use was cleared.
    const int k = feedback_ref_idx_;
    if (k >= 0 && k < history_count_)
      for (int j = cand_short_; j < n; ++j)
        if (cand_[j]->in_use && cand_[j]->pic_id == history_[k].pic_id) best = cand_[j];
    if (!best) return st::kEncReflistRequestedMissing;
    // Keeps the index rotation in ChooseNextIndex from overwriting the picture the receiver
    // confirmed, as long as another index exists.
    reserved_idx_ = best->long_term_frame_idx;
  } else {
    int best_wrap = 0;
    for (int j = 0; j < n; ++j) {
      qrtCYuvPicture* p = cand_[j];
      // A picture must not refer to a higher temporal layer, or dropping that layer would break
      // it.
      if (p->temporal_id > current_->temporal_id || (j >= cand_short_ && !p->in_use)) continue;
      const int wrap = FrameNumWrap(p->frame_num, current_->frame_num);
      if (!best || wrap > best_wrap) best = p, best_wrap = wrap;
    }
    if (!best) return st::kEncReflistNoReference;
  }
  l0_[0] = best;
  l0_count_ = 1;
  return 0;
}

qrtStatus qrtCEncReflist::BuildReordering(qrtRefListModification* out, int* active) const {
  *out = qrtRefListModification{};
  *active = l0_count_;
  // With a single candidate the decoder's default list is already right, so no commands are needed
  // unless connect_above1_ asks for them.
  if (l0_count_ == 0 || (!connect_above1_ && cand_short_ + cand_long_ < 2)) return 0;
  out->ref_pic_list_modification_flag_l0 = 1;
  const int max_pic_num = max_frame_num_, curr = current_->frame_num;
  int pred = curr;
  int k = 0;
  for (int i = 0; i < l0_count_; ++i) {
    const qrtCYuvPicture* p = l0_[i];
    qrtRefListModification::Command& c = out->l0[static_cast<size_t>(k++)];
    if (IsLongTerm(p)) {
      c.modification_of_pic_nums_idc = 2;
      c.long_term_pic_num = static_cast<uint32_t>(p->long_term_frame_idx);
      continue;
    }
    const int pic_num = FrameNumWrap(p->frame_num, curr);
    // Differences are coded modulo MaxPicNum. With a maximum of 16, current 1 and a picture number
    // of -1, the value becomes 15 and the difference 14, sent as idc 1 with 13; the decoder
    // reaches 15 and wraps it back to -1. A picture number of 3 under current 5 gives -2, sent as
    // idc 0 with 1.
    const int no_wrap = pic_num < 0 ? pic_num + max_pic_num : pic_num;
    const int diff = no_wrap - pred;
    if (diff < 0) {
      c.modification_of_pic_nums_idc = 0;
      c.abs_diff_pic_num_minus1 = static_cast<uint32_t>(-diff - 1);
    } else {
      c.modification_of_pic_nums_idc = 1;
      // The field holds the difference minus one and cannot express zero, so a zero step is sent
      // as a full cycle of MaxPicNum.
      c.abs_diff_pic_num_minus1 = static_cast<uint32_t>(diff == 0 ? max_pic_num - 1 : diff - 1);
    }
    // Each short-term command is relative to the one before it; long-term commands leave the
    // predictor alone, as the decoder does.
    pred = no_wrap;
  }
  // The terminating command is included in count.
  out->l0[static_cast<size_t>(k++)].modification_of_pic_nums_idc = 3;
  out->count = k;
  return 0;
}

qrtStatus qrtCEncReflist::GetReferencePictureId(uint16_t* out) const {
  if (l0_count_ == 0) return st::kEncReflistBadCandidates;
  *out = l0_[0]->pic_id;
  return 0;
}

namespace {

qrtRefPicMarking::Command& AddOp(qrtRefPicMarking* m, int op) {
  qrtRefPicMarking::Command& c = m->commands[static_cast<size_t>(m->count++)];
  c.memory_management_control_operation = op;
  return c;
}

// A count above kQrtExternalListMax is cut to that limit, so the search stays within the array.
bool Listed(const uint16_t* ids, int count, uint16_t id) {
  for (int i = 0; i < count && i < kQrtExternalListMax; ++i)
    if (ids[i] == id) return true;
  return false;
}

}  // namespace

// Builds the commands in marking_ and hands out a copy; changing that copy does not affect what
// EndPicture applies. The lists themselves stay as they are here, so shorts, longs and gone track
// what they would hold once the queued commands take effect. BuildCandidates must have run for
// this picture, since gone is indexed like cand_.
qrtStatus qrtCEncReflist::BuildMarkingCommands(qrtRefPicMarking* out) {
  marking_ = qrtRefPicMarking{};
  converted_count_ = 0;
  pending_used_ = released_ = 0;
  op4_queued_ = false;
  qrtRefPicMarking& m = marking_;
  int d = current_->long_term;
  if (current_->kind == kQrtPicIdr) {
    m.long_term_reference_flag = d != 0;
    *out = m;
    return 0;
  }
  // Operation 4 goes out once per sequence, and again whenever the number of slots changed:
  // decoders must drop the same long-term pictures the lists drop.
  const bool send_max = sent_max_idx_plus1_ != slots_;
  bool gone[2 * kQrtMaxListPictures] = {};
  int shorts = count_a_, longs = count_b_;
  const bool external = ext_ && long_term_on_ && (d != 0 || ext_->confirmed);
  if (external) {
    const qrtStatus s = BuildExternalOps(&m, send_max, gone, &shorts, &longs);
    if (qrtFailed(s)) return s;
    // Conversions took every index: the picture stays short-term rather than displace one.
    if (d != 0 && ((pending_used_ >> next_idx_) & 1)) current_->long_term = 0, d = 0;
  }
  if (d == 0 && m.count == 0) {
    // Sliding window; a buffer full of long-term pictures leaves it nothing to drop.
    if (count_a_ == 0 && count_b_ >= max_refs_) return st::kEncReflistNoRoom;
    *out = m;
    return 0;
  }
  m.adaptive_ref_pic_marking_mode_flag = 1;
  bool idx_held = false;
  if (d != 0) {
    if (!external) {
      longs = 0;
      for (int j = 0; j < count_b_; ++j) {
        // Operation 4 will remove these pictures, so they take no room in the count.
        if (send_max && b_[j]->long_term_frame_idx >= slots_) continue;
        ++longs;
        // Operation 6 on an index already held replaces its picture, so the buffer does not grow.
        // With 4 references, 2 short and 2 long, a held index needs no drop, while a free one
        // needs operation 1 first.
        idx_held |= b_[j]->long_term_frame_idx == next_idx_;
      }
    } else {
      for (int j = 0; j < cand_long_; ++j)
        idx_held |=
            !gone[cand_short_ + j] && cand_[cand_short_ + j]->long_term_frame_idx == next_idx_;
    }
  }
  // Adaptive marking has no sliding window: a full buffer drops its oldest short-term picture.
  if (shorts + longs >= max_refs_ && !idx_held) {
    if (!external) {
      if (count_a_ == 0) return st::kEncReflistNoRoom;
      const qrtCYuvPicture* oldest = a_[count_a_ - 1];
      const int pic_num = FrameNumWrap(oldest->frame_num, current_->frame_num);
      // Operation 1 names its picture by distance: current frame_num 1 and wrapped number -1 send
      // 1 - (-1) - 1 = 1.
      AddOp(&m, 1).difference_of_pic_nums_minus1 =
          static_cast<uint32_t>(current_->frame_num - pic_num - 1);
    } else {
      // Conversions have already taken some short-term pictures, so the oldest is looked for among
      // the candidates not yet gone.
      int oldest = cand_short_ - 1;
      while (oldest >= 0 && gone[oldest]) --oldest;
      // A long-term marking keeps the newest short-term picture.
      if (oldest < 0 || (oldest == 0 && d != 0)) return st::kEncReflistNoRoom;
      const int pic_num = FrameNumWrap(cand_[oldest]->frame_num, current_->frame_num);
      AddOp(&m, 1).difference_of_pic_nums_minus1 =
          static_cast<uint32_t>(current_->frame_num - pic_num - 1);
    }
  }
  if (d != 0) {
    if (send_max && !op4_queued_) {
      AddOp(&m, 4).max_long_term_frame_idx_plus1 = static_cast<uint32_t>(slots_);
      op4_queued_ = true;
    }
    AddOp(&m, 6).long_term_frame_idx = static_cast<uint32_t>(next_idx_);
  }
  AddOp(&m, 0);
  *out = m;
  return 0;
}

// Turns the external record into commands, one candidate at a time: a kept picture is left alone,
// a listed short-term one is converted with operation 3, and an unlisted long-term one below the
// reserved index is released with operation 2. The keep list is checked before the conversion
// list.
qrtStatus qrtCEncReflist::BuildExternalOps(qrtRefPicMarking* m, bool send_max, bool* gone,
                                           int* shorts, int* longs) {
  const int n = slots_ - 1;  // the reserved index
  const int count = cand_short_ + cand_long_;
  const int converts = std::min(ext_->convert_count, kQrtExternalListMax);
  auto send_max_once = [&] {
    if (!send_max || op4_queued_) return;
    AddOp(m, 4).max_long_term_frame_idx_plus1 = static_cast<uint32_t>(slots_);
    op4_queued_ = true;
    for (int j = cand_short_; j < count; ++j)
      if (!gone[j] && cand_[j]->long_term_frame_idx > n) gone[j] = true, --*longs;
  };
  // A long-term marking sends operation 4 ahead of everything, so the counts below see the trim.
  if (current_->long_term != 0) send_max_once();
  for (int j = 0; j < count; ++j) {
    qrtCYuvPicture* p = cand_[j];
    const bool lt = j >= cand_short_;
    if (gone[j]) continue;
    if (Listed(ext_->keep, ext_->keep_count, p->pic_id)) {
      if (lt && p->kind != kQrtPicIdr) return st::kEncReflistKeptLongTerm;
      continue;
    }
    int ci = -1;
    for (int i = 0; i < converts && ci < 0; ++i)
      if (ext_->convert[i].pic_id == p->pic_id) ci = i;
    if (ci >= 0 && lt) {
      if (p->long_term_frame_idx == n) return st::kEncReflistReservedConverted;
      continue;
    }
    if (ci >= 0) {
      if (IndexCount() <= 0) continue;  // no index to give
      int idx = ext_->convert[ci].long_term_idx;
      // With slots_ at 3, n is 2 and indices 0 and 1 can be given out; a request for -1 or 2 falls
      // back to next_idx_.
      const bool take_next = idx < 0 || idx >= n;
      if (take_next) idx = next_idx_;
      send_max_once();
      qrtRefPicMarking::Command& c = AddOp(m, 3);
      c.difference_of_pic_nums_minus1 = static_cast<uint32_t>(
          current_->frame_num - FrameNumWrap(p->frame_num, current_->frame_num) - 1);
      c.long_term_frame_idx = static_cast<uint32_t>(idx);
      // A long-term picture holding that index gives it up to the converted one.
      for (int k = cand_short_; k < count; ++k)
        if (!gone[k] && cand_[k]->long_term_frame_idx == idx) gone[k] = true, --*longs;
      // An earlier conversion to the same index loses it too. Its entry is set to null instead of
      // being removed, and MarkNonIdr skips null entries.
      for (int k = 0; k < converted_count_; ++k)
        if (converted_[k] && converted_[k]->long_term_frame_idx == idx)
          converted_[k] = nullptr, --*longs;
      p->long_term_frame_idx = idx;
      converted_[converted_count_++] = p;
      gone[j] = true;  // no longer short-term
      --*shorts, ++*longs;
      // Set before ChooseNextIndex, which would otherwise find the index free and offer it again.
      pending_used_ |= 1u << idx;
      if (take_next || idx == next_idx_) ChooseNextIndex();
      continue;
    }
    if (lt && p->long_term_frame_idx < n) {
      AddOp(m, 2).long_term_pic_num = static_cast<uint32_t>(p->long_term_frame_idx);
      released_ |= 1u << p->long_term_frame_idx;
      gone[j] = true;
      --*longs;
    }
  }
  // The index the picture itself takes must not be one a conversion just used.
  if ((pending_used_ >> next_idx_) & 1) ChooseNextIndex();
  return 0;
}

// Expects the picture's commands to be in marking_ already. The counter advances for non-reference
// pictures too, so the long-term interval is measured in coded pictures.
qrtStatus qrtCEncReflist::EndPicture(bool is_reference) {
  if (!initialised_) return st::kEncReflistEndNotInit;
  qrtStatus s = 0;
  if (is_reference) {
    s = current_->kind == kQrtPicIdr ? MarkIdr() : MarkNonIdr();
    if (long_term_on_) ExportRefInfo();
  } else {
    current_->state = kQrtPicUnused;
  }
  if (long_term_on_) ++frames_since_mark_;
  prev_long_term_on_ = long_term_on_;
  return s;
}

qrtStatus qrtCEncReflist::MarkIdr() {
  // Saved across the reset and the marking, then written back, so the decision survives whatever
  // those steps do to the picture.
  const int d = current_->long_term;
  Reset();
  qrtStatus s = ApplyMarking(current_, marking_, true);
  if (qrtFailed(s)) return s;
  current_->long_term = static_cast<uint8_t>(d);
  if (d != 0) {
    // The IDR's long_term_reference_flag sets MaxLongTermFrameIdx to 0: later long-term
    // markings send operation 4 first.
    current_->in_use = true;
    // A long-term IDR always takes index 0 in H.264, so that index is reserved and the next one is
    // chosen around it.
    reserved_idx_ = 0;
    ChooseNextIndex();
  }
  return 0;
}

qrtStatus qrtCEncReflist::MarkNonIdr() {
  const int d = current_->long_term;
  const qrtStatus s = ApplyMarking(current_, marking_, false);
  if (qrtFailed(s)) return s;
  current_->long_term = static_cast<uint8_t>(d);
  for (int k = 0; k < converted_count_; ++k)
    if (converted_[k]) converted_[k]->in_use = true;
  converted_count_ = 0;
  // The lists now contain the queued changes, so the masks must be cleared before ChooseNextIndex
  // asks IndexInUse again.
  pending_used_ = released_ = 0;
  // Operation 4 counts as sent once a reference picture carried it.
  for (int k = 0; k < marking_.count; ++k)
    if (marking_.commands[static_cast<size_t>(k)].memory_management_control_operation == 4)
      sent_max_idx_plus1_ =
          static_cast<int>(marking_.commands[static_cast<size_t>(k)].max_long_term_frame_idx_plus1);
  if (d != 0) {
    current_->in_use = true;
    ChooseNextIndex();
  }
  return 0;
}

// Clearing in_use stops a picture from being selected without taking it out of b_. With
// feedback_tid_ at 2, pictures in layers 1 and up that are newer than the last received one are
// dropped, while layer 0 is kept.
void qrtCEncReflist::DropUnconfirmed() {
  const int confirmed = WrapId(last_received_);
  for (int j = 0; j < count_b_; ++j) {
    qrtCYuvPicture* p = b_[j];
    if (p->in_use && p->temporal_id >= feedback_tid_ - 1 && WrapId(p->pic_id) > confirmed)
      p->in_use = false;
  }
}

void qrtCEncReflist::ReleaseExcessIndices() {
  for (int j = 0; j < count_b_; ++j)
    if (b_[j]->long_term_frame_idx >= slots_) b_[j]->in_use = false;
}

// When every index is taken, a next index within range stands, so the rotation decides which
// picture is overwritten.
bool qrtCEncReflist::NeedNewIndex() const {
  return next_idx_ >= IndexCount() || (LongTermInUse(255) < IndexCount() && IndexInUse(next_idx_));
}

// Takes the lowest free index. If none is free, an attached record gives up the index of its
// oldest long-term picture that no queued conversion uses; when all are pending, next_idx_ stays
// as it is, which BuildMarkingCommands detects and answers by leaving the picture short-term.
void qrtCEncReflist::ChooseNextIndex() {
  const int count = IndexCount();
  if (count <= 0) {
    next_idx_ = 0;
    return;
  }
  for (int i = 0; i < count; ++i)
    if (!IndexInUse(i)) {
      next_idx_ = i;
      return;
    }
  if (ext_) {
    const qrtCYuvPicture* oldest = nullptr;
    for (int j = 0; j < count_b_; ++j) {
      const qrtCYuvPicture* p = b_[j];
      if (p->long_term_frame_idx >= count || ((pending_used_ >> p->long_term_frame_idx) & 1))
        continue;
      if (!oldest || WrapId(p->pic_id) < WrapId(oldest->pic_id)) oldest = p;
    }
    if (oldest) next_idx_ = oldest->long_term_frame_idx;
    return;
  }
  // With 3 indices, the last one being 2 and 0 reserved, the rotation reaches 0, skips it and
  // settles on 1.
  int next = (next_idx_ + 1) % count;
  if (next == reserved_idx_ && count > 1) next = (next + 1) % count;
  next_idx_ = next;
}

// cfg_ receives a pointer to history_, not a copy, so the entries last as long as this object and
// change at the next export. Their order matters, because later feedback names an entry by its
// position.
void qrtCEncReflist::ExportRefInfo() {
  history_count_ = 0;
  for (int j = 0; j < count_b_ && history_count_ < kQrtRefHistoryEntries; ++j)
    if (b_[j]->in_use) history_[history_count_++] = {b_[j]->pic_id, b_[j]->temporal_id, 0};
  if (cfg_) {
    cfg_->pRefHistory = history_;
    (*cfg_)[kQrtRefHistoryNum] = history_count_;
  }
}

}  // namespace ns_avc
