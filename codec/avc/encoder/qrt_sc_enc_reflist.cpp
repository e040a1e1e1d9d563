/*
 * Chooses the references of each picture and builds the H.264 commands that keep or drop them,
 * with the room in the buffer split per temporal level. StartPicture fixes the split, the level
 * and the level flags, on which all later steps of the picture rely. SelectReference fills list 0,
 * and BuildMarkingCommands plans the releases and stores them in marking_. EndPicture applies that
 * plan, numbers the picture in coding order and updates each level's newest and protected
 * long-term picture, which the choices for the next picture read.
 */
#include "codec/avc/encoder/qrt_sc_enc_reflist.h"

#include <algorithm>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace st = ns_status;

namespace {

qrtRefPicMarking::Command& ScAddOp(qrtRefPicMarking* m, int op) {
  qrtRefPicMarking::Command& c = m->commands[static_cast<size_t>(m->count++)];
  c.memory_management_control_operation = op;
  return c;
}

// Every index outside the levels maps to kQrtScMaxLevels, which stands for no level;
// BuildMarkingCommands releases short-term pictures of that kind.
int LevelOf(const qrtCYuvPicture* p) {
  return p->long_term_index < kQrtScMaxLevels ? p->long_term_index : kQrtScMaxLevels;
}

}  // namespace

// coded_ and order_ are left alone, so coding order keeps rising across the IDR for which
// EndPicture calls this.
void qrtCScEncReflist::Reset() {
  qrtCEncReflist::Reset();
  for (LevelState& l : lvl_) l = LevelState{};
  std::fill(std::begin(level_flags_), std::end(level_flags_), uint8_t{0});
  sent_max_plus1_ = 0;
  forced_idx_ = -1;
}

int64_t qrtCScEncReflist::OrderOf(const qrtCYuvPicture* p) const {
  for (int i = 0; i < dpb_->Count() && i < kQrtMaxListPictures; ++i)
    if (dpb_->Pictures()[i] == p) return order_[i];
  return 0;
}

void qrtCScEncReflist::SetOrder(const qrtCYuvPicture* p, int64_t order) {
  for (int i = 0; i < dpb_->Count() && i < kQrtMaxListPictures; ++i)
    if (dpb_->Pictures()[i] == p) order_[i] = order;
}

// A picture buffer can be reused for another picture, so the pointer alone proves nothing; the
// remembered picture id must match as well.
bool qrtCScEncReflist::StillLongTerm(const qrtCYuvPicture* p, uint16_t id) const {
  if (!p || p->pic_id != id) return false;
  return IsLongTerm(p);
}

// Index and temporal level must both match, since an index may since have passed to a picture of
// another level.
bool qrtCScEncReflist::IsProtected(const qrtCYuvPicture* p) const {
  for (const LevelState& l : lvl_)
    if (l.protected_idx >= 0 && IsLongTerm(p) && p->long_term_frame_idx == l.protected_idx &&
        p->temporal_id == &l - lvl_)
      return true;
  return false;
}

void qrtCScEncReflist::RefreshLevels() {
  for (int l = 0; l < kQrtScMaxLevels; ++l) {
    LevelState& v = lvl_[l];
    v.lt_in_use = 0;
    // Pointers and indices remembered from earlier pictures are checked against the buffer first,
    // so a level doesn't go on naming a long-term picture that has been released or replaced.
    if (v.last_lt && !StillLongTerm(v.last_lt, v.last_lt_id)) v.last_lt = nullptr;
    bool kept = false;
    for (int j = 0; j < count_b_; ++j)
      kept |= b_[j]->long_term_frame_idx == v.protected_idx && b_[j]->temporal_id == l;
    if (!kept) v.protected_idx = -1;
  }
  std::fill(std::begin(lt_usage_), std::end(lt_usage_), uint8_t{0});
  for (int j = 0; j < count_b_; ++j) {
    const qrtCYuvPicture* p = b_[j];
    // Pictures marked unusable or lying above the slot range don't count, so a level holding only
    // such pictures ends with lt_in_use at 0 and loses its flag below.
    if (!p->in_use || p->long_term_frame_idx >= slots_) continue;
    if (p->temporal_id < kQrtScMaxLevels) ++lvl_[p->temporal_id].lt_in_use;
    if (p->long_term_frame_idx >= 0 && p->long_term_frame_idx < 16)
      lt_usage_[p->long_term_frame_idx] = 1;
  }
  // With long-term references on, a level that has lost every usable long-term picture also
  // gives up its short-term pictures (they predict from what the receiver may not hold).
  for (int l = 0; l < kQrtScMaxLevels; ++l)
    level_flags_[l] = l < layers_ && (!long_term_on_ || lvl_[l].lt_in_use > 0);
}

qrtStatus qrtCScEncReflist::StartPicture(qrtEncLayerConfig* cfg) {
  if (!initialised_) return st::kEncReflistStartNotInit;
  cfg_ = cfg;
  const qrtEncLayerConfig& c = *cfg;
  // A change of control mode empties the exported history, so entries gathered under the old mode
  // are not reported under the new one.
  if (c[kQrtRefCtrlMode] != ref_ctrl_mode_) {
    frames_since_mark_ = 0;
    history_count_ = 0;
    cfg->pRefHistory = history_;
    (*cfg)[kQrtRefHistoryNum] = 0;
  }
  ref_ctrl_mode_ = c[kQrtRefCtrlMode];
  long_term_on_ = ref_ctrl_mode_ == 1;
  connect_above1_ = c[kQrtConnectModeAbove1] != 0;
  feedback_tid_ = c[kQrtFeedbackTemporalId];
  last_received_ = static_cast<uint16_t>(c[kQrtLastReceivedPicId]);
  feedback_ref_idx_ = c[kQrtFeedbackRefIdx];
  control_ = c[kQrtRandomAccessKind];
  // n is the highest long-term index, so the slot count is n + 1: a value of 1 gives two slots, 0
  // and 1.
  const int n = c[kQrtMaxLongTermIdx];
  requested_ = long_term_on_ && feedback_tid_ != 0;
  if (n + 1 > max_refs_) return st::kEncReflistTooManySlots;
  if (long_term_on_ && n < 0) return st::kEncReflistNoSlots;
  const int layers = std::max(c[kQrtTemporalLayerNum], 1);
  const int slots = long_term_on_ ? n + 1 : 0;
  // The split is computed into a local, so a refused layout leaves part_, layers_ and slots_ as
  // the previous picture had them.
  qrtScLevelSlots part;
  const qrtStatus s = qrtScPartitionSlots(layers, slots, max_refs_, long_term_on_, &part);
  if (qrtFailed(s)) return s;
  // A new layer count moves slots between levels, as a shrunk slot count does.
  shrank_ = slots < slots_ || layers != layers_;
  // Both flags compare with the previous picture's layout and so must be set before layers_ and
  // slots_ are overwritten.
  slots_changed_ = slots != slots_ || layers != layers_;
  part_ = part;
  layers_ = layers;
  slots_ = slots;
  l0_count_ = 0;
  reserved_idx_ = -1;
  forced_idx_ = -1;
  release_all_ = false;
  replace_frame_num_ = -1;
  if (current_->kind == kQrtPicIdr) current_->temporal_id = 0;
  // A picture without a temporal id (255) is a level-0 picture.
  level_ = current_->temporal_id == 255 ? 0 : std::min<int>(current_->temporal_id, layers_ - 1);
  current_->long_term_index = static_cast<uint8_t>(level_);
  // An IDR replaces all references anyway and skips these releases. RefreshLevels has to follow
  // them, because its counts and flags must describe the pictures that remain.
  if (current_->kind != kQrtPicIdr) {
    if (requested_) DropUnconfirmed();
    if (shrank_) ReleaseExcessIndices();
  }
  RefreshLevels();
  return 0;
}

// The role returned here steers the later steps: 0 marks the picture short-term, 1 and 2 make it
// long-term, and 2 also lets BuildMarkingCommands drop long-term pictures that are no longer
// usable. A long-term refresh picture itself stays short-term.
int qrtCScEncReflist::DecideLongTerm() {
  int d = 0;
  if (current_->kind == kQrtPicIdr)
    d = long_term_on_ ? 1 : 0;
  else if (current_->kind != kQrtPicLongTermRefresh)
    d = qrtScDecideMarking(requested_, long_term_on_, lvl_[level_].lt_in_use,
                           part_.long_term[level_], slots_changed_, control_);
  current_->long_term = static_cast<uint8_t>(d);
  return d;
}

qrtStatus qrtCScEncReflist::SelectReference() {
  if (!initialised_) return st::kEncReflistSelectNotInit;
  l0_count_ = 0;
  reserved_idx_ = -1;
  const int n = cand_short_ + cand_long_;
  qrtScRefPicture pics[2 * kQrtMaxListPictures];
  // cand_ holds the short-term pictures first, so the position alone tells the two kinds apart.
  // Orders are passed relative to coded_: after 10 reference pictures, the one coded eighth gets 8
  // - 10 = -2, and the newest gets 0.
  for (int j = 0; j < n; ++j) {
    const qrtCYuvPicture* p = cand_[j];
    qrtScRefPicture& r = pics[j];
    // Coding order, not FrameNumWrap: long-term pictures outlive a frame_num cycle.
    r.frame_num_wrap = static_cast<int>(OrderOf(p) - coded_);
    r.temporal_id = p->temporal_id;
    r.long_term = j >= cand_short_;
    r.in_use = !r.long_term || p->in_use;
    r.lt_index = r.long_term ? p->long_term_frame_idx : -1;
    r.protected_ref = r.long_term && IsProtected(p);
  }
  const LevelState& v = lvl_[level_];
  const bool has_last = v.last_lt != nullptr;
  // This uses the same relative scale, on which 0 is also a real value (the newest picture), so
  // has_last is needed to tell the two cases apart.
  const int last = has_last ? static_cast<int>(OrderOf(v.last_lt) - coded_) : 0;
  int chosen[2 * kQrtMaxListPictures];
  int count = 0;
  const qrtStatus s = qrtScSelectReferences(pics, n, level_, current_->long_term, has_last, last,
                                            multi_ref_, chosen, &count);
  if (qrtFailed(s)) return s;
  // Nothing to predict from: the caller codes an IDR instead.
  if (count == 0) return st::kEncReflistNoReference;
  count = std::min({count, 16, max_refs_});
  for (int i = 0; i < count; ++i) l0_[i] = cand_[chosen[i]];
  l0_count_ = count;
  // Role 2 reports the index of the long-term picture at the head of list 0 through ReservedIndex;
  // in every other case it stays -1.
  if (current_->long_term == 2 && count > 0 && IsLongTerm(l0_[0]))
    reserved_idx_ = l0_[0]->long_term_frame_idx;
  return 0;
}

qrtStatus qrtCScEncReflist::OrderList0(const uint16_t* pic_ids, int count) {
  if (count < 0 || count > l0_count_) return kScReflistListMissing;
  qrtCYuvPicture* out[16] = {};
  bool taken[16] = {};
  // Each id claims an entry not yet taken, so repeating an id fails unless the list holds it
  // twice. l0_ is written only after all ids are found, which leaves the list unchanged on
  // failure.
  for (int i = 0; i < count; ++i) {
    int k = 0;
    while (k < l0_count_ && (taken[k] || l0_[k]->pic_id != pic_ids[i])) ++k;
    if (k == l0_count_) return kScReflistListMissing;
    taken[k] = true;
    out[i] = l0_[k];
  }
  std::copy(out, out + count, l0_);
  l0_count_ = count;
  return 0;
}

// The list can only be shortened; a negative or larger count is ignored.
void qrtCScEncReflist::SetL0Count(int n) {
  if (n >= 0 && n < l0_count_) l0_count_ = n;
}

// An index outside the slots is ignored. An accepted one holds until the next StartPicture and
// bypasses the choice in BuildMarkingCommands.
void qrtCScEncReflist::SetNextIndex(int idx, bool use) {
  if (use && idx >= 0 && idx < slots_) forced_idx_ = idx;
}

// Plans against a model of the buffer: s_gone and l_gone mark what is already released, while ns
// and nl count what is left. The lists a_ and b_ stay as they are until EndPicture applies the
// commands. Each step skips pictures already gone, because a second release would name a picture
// the decoder no longer holds.
qrtStatus qrtCScEncReflist::BuildMarkingCommands(qrtRefPicMarking* out) {
  marking_ = qrtRefPicMarking{};
  qrtRefPicMarking& m = marking_;
  release_all_ = false;
  replace_frame_num_ = aged_frame_num_ = -1;
  std::fill(std::begin(keep_), std::end(keep_), uint8_t{1});
  const int d = current_->long_term;
  if (current_->kind == kQrtPicIdr) {
    // A picture turned into an IDR after StartPicture belongs to level 0 all the same.
    level_ = 0;
    current_->temporal_id = 0;
    current_->long_term_index = 0;
    m.long_term_reference_flag = d != 0;
    next_idx_ = 0;
    *out = m;
    return 0;
  }
  const int cur = current_->frame_num;
  bool s_gone[kQrtMaxListPictures] = {}, l_gone[kQrtMaxListPictures] = {};
  int ns = count_a_, nl = count_b_;
  // The wrapped frame_num keeps the difference positive across a cycle. With a cycle of 16,
  // current frame_num 2 and a picture at 14, the wrap gives -2 and the command carries 2 + 2 - 1 =
  // 3.
  auto release_short = [&](int i) {
    ScAddOp(&m, 1).difference_of_pic_nums_minus1 =
        static_cast<uint32_t>(cur - FrameNumWrap(a_[i]->frame_num, cur) - 1);
    s_gone[i] = true;
    --ns;
  };
  auto release_long = [&](int j) {
    ScAddOp(&m, 2).long_term_pic_num = static_cast<uint32_t>(b_[j]->long_term_frame_idx);
    l_gone[j] = true;
    --nl;
  };
  // A scene restart under long-term control drops every reference first.
  if (d != 0 && control_ == 2) {
    release_all_ = true;
    for (int i = 0; i < count_a_; ++i) release_short(i);
    for (int j = 0; j < count_b_; ++j) release_long(j);
  }
  // The stream's MaxLongTermFrameIdx follows the slots; long-term pictures above it go.
  bool over = false;
  for (int j = 0; j < count_b_; ++j) over |= !l_gone[j] && b_[j]->long_term_frame_idx >= slots_;
  // Operation 4 itself removes the long-term pictures above the new limit, so they are marked gone
  // without an operation 2. With slots_ at 2, indices 0 and 1 remain legal. It has to come before
  // operation 6, whose index must lie within the limit. A short-term picture with nothing above
  // the limit puts the change off.
  if (sent_max_plus1_ != slots_ && (d != 0 || over)) {
    ScAddOp(&m, 4).max_long_term_frame_idx_plus1 = static_cast<uint32_t>(slots_);
    for (int j = 0; j < count_b_; ++j)
      if (!l_gone[j] && b_[j]->long_term_frame_idx >= slots_) l_gone[j] = true, --nl;
  }
  // Slots per level keep short-term pictures longer than a sliding window would: one whose
  // frame_num the next picture reuses must go now, or its picture number would be ambiguous.
  const int next_fn = (cur + 1) % max_frame_num_;
  for (int i = 0; i < count_a_; ++i)
    if (!s_gone[i] && a_[i]->frame_num == next_fn) {
      aged_frame_num_ = next_fn;
      release_short(i);
    }
  // The bound test must come first, since the value for no level would index past the end of
  // level_flags_.
  for (int i = 0; i < count_a_; ++i)
    if (!s_gone[i] && (LevelOf(a_[i]) >= kQrtScMaxLevels || !level_flags_[LevelOf(a_[i])]))
      release_short(i);
  for (int j = 0; j < count_b_; ++j) {
    const int idx = b_[j]->long_term_frame_idx;
    if (!b_[j]->in_use && idx >= 0 && idx < 16) keep_[idx] = 0;
  }
  // Unusable long-term pictures are only released for role 2; for the other roles keep_ is merely
  // passed on through MarkTables.
  if (d == 2)
    for (int j = 0; j < count_b_; ++j)
      if (!l_gone[j] && !keep_[b_[j]->long_term_frame_idx]) release_long(j);
  // a_ runs from newest to oldest, so the last match is the oldest. A negative level accepts every
  // level, and -1 comes back when nothing matches.
  auto oldest_short = [&](int level) {
    int o = -1;
    for (int i = 0; i < count_a_; ++i)
      if (!s_gone[i] && (level < 0 || LevelOf(a_[i]) == level)) o = i;  // newest first
    return o;
  };
  if (d == 0) {
    // The level's oldest short-term picture makes room within its share; a level that gave up
    // its short-term pictures (a long-term refresh picture's) may still find the buffer full.
    int mine = 0;
    // With a share of 2 and two pictures held, the older one goes and the current picture brings
    // the level back to 2.
    for (int i = 0; i < count_a_; ++i) mine += !s_gone[i] && LevelOf(a_[i]) == level_;
    int victim = -1;
    if (level_flags_[level_] && mine >= part_.short_term[level_])
      victim = oldest_short(level_);
    else if (ns + nl >= max_refs_)
      victim = oldest_short(-1);
    if (victim >= 0) {
      replace_frame_num_ = a_[victim]->frame_num;
      release_short(victim);
    }
    if (ns + nl >= max_refs_) return kScReflistNoRoom;
  } else {
    int idx = forced_idx_;
    if (idx < 0) {
      qrtScRefPicture pics[kQrtMaxListPictures];
      int n = 0;
      for (int j = 0; j < count_b_; ++j) {
        if (l_gone[j]) continue;
        const qrtCYuvPicture* p = b_[j];
        qrtScRefPicture& r = pics[n++];
        // Long-term pictures are offered with the same relative coding order that SelectReference
        // uses; those already released are left out, so their indices count as free.
        r.frame_num_wrap = static_cast<int>(OrderOf(p) - coded_);
        r.temporal_id = p->temporal_id;
        r.long_term = true;
        r.in_use = p->in_use;
        r.lt_index = p->long_term_frame_idx;
        r.protected_ref = IsProtected(p);
      }
      qrtStatus s = qrtScChooseNextIndex(pics, n, part_, slots_, level_, &idx);
      if (qrtFailed(s)) {
        // A level whose every slot holds its protected picture gives that one up.
        for (int j = 0; j < n; ++j) pics[j].protected_ref = false;
        s = qrtScChooseNextIndex(pics, n, part_, slots_, level_, &idx);
      }
      if (qrtFailed(s)) return s;
    }
    // Operation 6 on an index in use also frees the picture holding it, so the total doesn't grow.
    // Only a free index needs room, which the oldest short-term picture of any level gives up.
    bool held = false;
    for (int j = 0; j < count_b_; ++j) held |= !l_gone[j] && b_[j]->long_term_frame_idx == idx;
    if (!held && ns + nl >= max_refs_) {
      const int o = oldest_short(-1);
      if (o < 0) return kScReflistNoRoom;
      release_short(o);
    }
    ScAddOp(&m, 6).long_term_frame_idx = static_cast<uint32_t>(idx);
    next_idx_ = idx;
  }
  // Operation 0 ends the command list. Without commands the flag stays 0 and the decoder uses its
  // sliding window, which drops nothing because the checks above have found room.
  if (m.count > 0) {
    m.adaptive_ref_pic_marking_mode_flag = 1;
    ScAddOp(&m, 0);
  }
  *out = m;
  return 0;
}

qrtScMarkTables qrtCScEncReflist::MarkTables() const {
  qrtScMarkTables t;
  // usage and keep point at this object's arrays, not at copies, so their contents change with the
  // next Reset, StartPicture or BuildMarkingCommands.
  t.usage = level_flags_;
  t.keep = keep_;
  t.replace_frame_num = replace_frame_num_;
  t.aged_frame_num = aged_frame_num_;
  t.release_all = release_all_;
  t.long_term_index = next_idx_;
  t.slots = slots_;
  return t;
}

qrtStatus qrtCScEncReflist::EndPicture(bool is_reference) {
  if (!initialised_) return st::kEncReflistEndNotInit;
  // A non-reference picture frees its buffer at once and leaves coded_, the marking state and the
  // exported history untouched.
  if (!is_reference) {
    current_->state = kQrtPicUnused;
    return 0;
  }
  const int d = current_->long_term;
  const bool idr = current_->kind == kQrtPicIdr;
  qrtStatus s = 0;
  if (idr) {
    // Reset comes before the marking, so the IDR's own state is set up on empty levels. A
    // long-term IDR takes index 0, which by the standard sets the limit to one index; a short-term
    // IDR allows none.
    Reset();
    s = ApplyMarking(current_, marking_, true);
    sent_max_plus1_ = marking_.long_term_reference_flag ? 1 : 0;
  } else {
    s = ApplyMarking(current_, marking_, false);
    // The limit is taken from the commands really sent, so BuildMarkingCommands compares slots_
    // with what the decoder holds.
    for (int k = 0; k < marking_.count; ++k) {
      const qrtRefPicMarking::Command& c = marking_.commands[static_cast<size_t>(k)];
      if (c.memory_management_control_operation == 4)
        sent_max_plus1_ = static_cast<int>(c.max_long_term_frame_idx_plus1);
    }
  }
  if (qrtFailed(s)) return s;
  current_->long_term = static_cast<uint8_t>(d);
  // Numbering starts at 1, which leaves 0 to mean unknown in OrderOf.
  SetOrder(current_, ++coded_);
  if (d != 0 && IsLongTerm(current_)) {
    current_->in_use = true;
    // Higher levels may predict from lower ones, so a long-term picture of level 1 becomes the
    // newest for levels 1 and up, while level 0 keeps its own. Protection applies to the picture's
    // own level alone and only to intra pictures.
    for (int l = level_; l < kQrtScMaxLevels; ++l) {
      lvl_[l].last_lt = current_;
      lvl_[l].last_lt_id = current_->pic_id;
    }
    if (idr || current_->kind == kQrtPicIntra)
      lvl_[level_].protected_idx = current_->long_term_frame_idx;
  }
  if (long_term_on_) ExportScRefInfo();
  return 0;
}

// Runs after the marking and the protection update, so the history already includes the picture
// just coded.
void qrtCScEncReflist::ExportScRefInfo() {
  history_count_ = 0;
  for (int j = 0; j < count_b_ && history_count_ < kQrtRefHistoryEntries; ++j)
    if (b_[j]->in_use)
      history_[history_count_++] = {b_[j]->pic_id, b_[j]->temporal_id, IsProtected(b_[j]) ? 1 : 0};
  if (cfg_) {
    cfg_->pRefHistory = history_;
    (*cfg_)[kQrtRefHistoryNum] = history_count_;
  }
}

// Picks the level's newest usable picture, counting short-term ones only if the current picture is
// short-term itself. A protected picture serves only when nothing else is found, and the current
// picture's own id is the last resort.
qrtStatus qrtCScEncReflist::GetLevelReferenceId(uint16_t* out) const {
  const qrtCYuvPicture* best = nullptr;
  auto consider = [&](const qrtCYuvPicture* p) {
    if (p->temporal_id == level_ && (!best || OrderOf(p) > OrderOf(best))) best = p;
  };
  if (current_->long_term == 0)
    for (int i = 0; i < count_a_; ++i) consider(a_[i]);
  for (int j = 0; j < count_b_; ++j)
    if (b_[j]->in_use && !IsProtected(b_[j])) consider(b_[j]);
  if (!best)
    for (int j = 0; j < count_b_ && !best; ++j)
      if (b_[j]->temporal_id == level_ && IsProtected(b_[j])) best = b_[j];
  *out = best ? best->pic_id : current_->pic_id;
  return 0;
}

}  // namespace ns_avc
