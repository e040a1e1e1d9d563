#include "codec/avc/encoder/qrt_enc_reflist.h"

#include <new>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace st = ns_status;

std::unique_ptr<qrtCEncReflist> qrtCEncReflist::Create(int max_frame_num, qrtStatus* status,
                                                       int screen_content, qrtCDpbMgr* dpb) {
  *status = 0;
  if (screen_content == 1) {
    *status = st::kEncReflistScreenContent;
    return nullptr;
  }
  std::unique_ptr<qrtCEncReflist> r(new (std::nothrow) qrtCEncReflist(dpb, max_frame_num));
  if (!r) *status = st::kEncReflistNoMemory;
  return r;
}

qrtStatus qrtCEncReflist::Init(int ref_frames) {
  Uninit();
  if (!dpb_ || ref_frames < 1 || ref_frames > 16 || dpb_->Count() < ref_frames + 1 ||
      dpb_->Count() > kQrtMaxListPictures)
    return st::kEncReflistBadInit;
  LoadPictures(dpb_->Pictures(), dpb_->Count(), ref_frames, max_frame_num_value_);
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

void qrtCEncReflist::Uninit() { initialised_ = false; }

void qrtCEncReflist::Reset() {
  UnmarkAll(current_, 0);
  max_long_term_idx_ = -1;
  next_idx_ = 0;
  reserved_idx_ = -1;
  requested_ = shrank_ = false;
  frames_since_mark_ = 0;
  sent_max_idx_plus1_ = -1;
}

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

bool qrtCEncReflist::IndexInUse(int idx) const {
  for (int j = 0; j < count_b_; ++j)
    if (b_[j]->in_use && b_[j]->long_term_frame_idx == idx) return true;
  return false;
}

int qrtCEncReflist::LongTermInUse(int max_temporal_id) const {
  int n = 0;
  for (int j = 0; j < count_b_; ++j) n += b_[j]->in_use && b_[j]->temporal_id <= max_temporal_id;
  return n;
}

qrtStatus qrtCEncReflist::StartPicture(qrtEncLayerConfig* cfg) {
  if (!initialised_) return st::kEncReflistStartNotInit;
  cfg_ = cfg;
  const qrtEncLayerConfig& c = *cfg;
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
  requested_ = long_term_on_ && feedback_tid_ != 0;
  if (n + 1 > max_refs_) return st::kEncReflistTooManySlots;
  if (long_term_on_ && n < 0) return st::kEncReflistNoSlots;
  shrank_ = n + 1 < slots_;
  slots_ = n + 1;
  if (current_->kind == kQrtPicIdr) return 0;
  if (requested_) DropUnconfirmed();
  if (shrank_) ReleaseExcessIndices();
  if (long_term_on_ && NeedNewIndex()) ChooseNextIndex();
  return 0;
}

int qrtCEncReflist::DecideLongTerm() {
  int d = 0;
  if (current_->kind == kQrtPicIdr) {
    d = long_term_on_ ? 1 : 0;
  } else if (current_->kind != kQrtPicLongTermRefresh) {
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

void qrtCEncReflist::PromoteToIdr() {
  if (current_->kind == kQrtPicIdr || current_->long_term == 0) return;
  if (LongTermInUse(current_->temporal_id) == 0) current_->kind = kQrtPicIdr;
}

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
  if (current_->long_term == 2) {
    const int k = feedback_ref_idx_;
    if (k >= 0 && k < history_count_)
      for (int j = cand_short_; j < n; ++j)
        if (cand_[j]->in_use && cand_[j]->pic_id == history_[k].pic_id) best = cand_[j];
    if (!best) return st::kEncReflistRequestedMissing;
    reserved_idx_ = best->long_term_frame_idx;
  } else {
    int best_wrap = 0;
    for (int j = 0; j < n; ++j) {
      qrtCYuvPicture* p = cand_[j];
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
    const int no_wrap = pic_num < 0 ? pic_num + max_pic_num : pic_num;
    const int diff = no_wrap - pred;
    if (diff < 0) {
      c.modification_of_pic_nums_idc = 0;
      c.abs_diff_pic_num_minus1 = static_cast<uint32_t>(-diff - 1);
    } else {
      c.modification_of_pic_nums_idc = 1;
      c.abs_diff_pic_num_minus1 = static_cast<uint32_t>(diff == 0 ? max_pic_num - 1 : diff - 1);
    }
    pred = no_wrap;
  }
  out->l0[static_cast<size_t>(k++)].modification_of_pic_nums_idc = 3;
  out->count = k;
  return 0;
}

qrtStatus qrtCEncReflist::GetNewestPictureId(uint16_t* out) const {
  const int n = cand_short_ + cand_long_;
  if (n == 0) return st::kEncReflistBadCandidates;
  int best = 0;
  for (int j = 1; j < n; ++j)
    if (WrapId(cand_[j]->pic_id) > WrapId(cand_[best]->pic_id)) best = j;
  *out = cand_[best]->pic_id;
  return 0;
}

qrtStatus qrtCEncReflist::BuildMarkingCommands(qrtRefPicMarking* out) {
  marking_ = qrtRefPicMarking{};
  qrtRefPicMarking& m = marking_;
  const int d = current_->long_term;
  if (current_->kind == kQrtPicIdr) {
    m.long_term_reference_flag = d != 0;
    *out = m;
    return 0;
  }
  if (d == 0) {
    // Sliding window; a buffer full of long-term pictures leaves it nothing to drop.
    if (count_a_ == 0 && count_b_ >= max_refs_) return st::kEncReflistNoRoom;
    *out = m;
    return 0;
  }
  m.adaptive_ref_pic_marking_mode_flag = 1;
  auto add = [&m](int op) -> qrtRefPicMarking::Command& {
    qrtRefPicMarking::Command& c = m.commands[static_cast<size_t>(m.count++)];
    c.memory_management_control_operation = op;
    return c;
  };
  // Operation 4 goes out once per sequence, and again whenever the number of slots changed:
  // decoders must drop the same long-term pictures the lists drop.
  const bool send_max = sent_max_idx_plus1_ != slots_;
  int kept_long = 0;
  bool idx_held = false;
  for (int j = 0; j < count_b_; ++j) {
    if (send_max && b_[j]->long_term_frame_idx >= slots_) continue;
    ++kept_long;
    idx_held |= b_[j]->long_term_frame_idx == next_idx_;
  }
  if (count_a_ + kept_long >= max_refs_ && !idx_held) {
    if (count_a_ == 0) return st::kEncReflistNoRoom;
    const qrtCYuvPicture* oldest = a_[count_a_ - 1];
    const int pic_num = FrameNumWrap(oldest->frame_num, current_->frame_num);
    add(1).difference_of_pic_nums_minus1 = static_cast<uint32_t>(current_->frame_num - pic_num - 1);
  }
  if (send_max) {
    add(4).max_long_term_frame_idx_plus1 = static_cast<uint32_t>(slots_);
    sent_max_idx_plus1_ = slots_;
  }
  add(6).long_term_frame_idx = static_cast<uint32_t>(next_idx_);
  add(0);
  *out = m;
  return 0;
}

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
  const int d = current_->long_term;
  Reset();
  qrtStatus s = ApplyMarking(current_, marking_, true);
  if (qrtFailed(s)) return s;
  current_->long_term = static_cast<uint8_t>(d);
  if (d != 0) {
    // The IDR's long_term_reference_flag sets MaxLongTermFrameIdx to 0: later long-term
    // markings send operation 4 first.
    current_->in_use = true;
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
  if (d != 0) {
    current_->in_use = true;
    ChooseNextIndex();
  }
  return 0;
}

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

bool qrtCEncReflist::NeedNewIndex() const {
  return next_idx_ >= slots_ || (LongTermInUse(255) < slots_ && IndexInUse(next_idx_));
}

void qrtCEncReflist::ChooseNextIndex() {
  const int count = slots_;
  if (count <= 0) {
    next_idx_ = 0;
    return;
  }
  for (int i = 0; i < count; ++i)
    if (!IndexInUse(i)) {
      next_idx_ = i;
      return;
    }
  int next = (next_idx_ + 1) % count;
  if (next == reserved_idx_ && count > 1) next = (next + 1) % count;
  next_idx_ = next;
}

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
