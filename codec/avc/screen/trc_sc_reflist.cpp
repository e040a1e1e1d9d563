/*
 * Keeps track of the output's reference pictures and builds the slice header syntax that lets a
 * decoder follow along: list modification and marking commands. A picture starts in BeginPicture
 * and ends in FinishPicture, which applies its marking and advances frame_num and POC, or in
 * DropPicture, which advances neither. In between, BuildModification orders list 0, and
 * BuildMarking translates the decoded picture's commands into the output's own numbering, working
 * on copies of the lists. The marking takes effect when FinishPicture passes it to ApplyMarking.
 */
#include "codec/avc/screen/trc_sc_reflist.h"

#include <algorithm>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace st = ns_status;

namespace {

using Cmd = qrtRefPicMarking::Command;

bool HasOperation6(const qrtRefPicMarking& m) {
  if (!m.adaptive_ref_pic_marking_mode_flag) return false;
  for (int k = 0; k < m.count && k < static_cast<int>(m.commands.size()); ++k) {
    const int op = m.commands[static_cast<size_t>(k)].memory_management_control_operation;
    if (op == 0) break;
    if (op == 6) return true;
  }
  return false;
}

// Appends one command; false when the record is full (one place stays for the closing 0).
bool Emit(qrtRefPicMarking* out, const Cmd& c) {
  if (out->count + 1 >= static_cast<int>(out->commands.size())) return false;
  out->commands[static_cast<size_t>(out->count++)] = c;
  return true;
}

Cmd Op(int op) {
  Cmd c;
  c.memory_management_control_operation = op;
  return c;
}

// Uses the place Emit keeps free. Without this step the mode flag stays 0 and a decoder would
// apply its sliding window instead of the commands.
void Close(qrtRefPicMarking* out) {
  out->commands[static_cast<size_t>(out->count++)] = Op(0);
  out->adaptive_ref_pic_marking_mode_flag = 1;
}

}  // namespace

// Needs frames below n, so that a picture is left to code into while all references are held.
// pics_ keeps the order given here, which ties each picture to its region map by index.
qrtStatus qrtCTrcScReflist::Init(qrtCYuvPicture* const* pics, int n, int frames,
                                 int log2_max_frame_num, int log2_max_poc_lsb, int mb_count) {
  if (!pics || n < 2 || n > kQrtMaxListPictures || frames < 1 || frames >= n ||
      log2_max_frame_num < 4 || log2_max_frame_num > 16 || log2_max_poc_lsb < 4 ||
      log2_max_poc_lsb > 16 || mb_count < 1)
    return st::kTrcReflistBadInit;
  for (int i = 0; i < n; ++i)
    if (!pics[i]) return st::kTrcReflistBadInit;
  pics_.assign(pics, pics + n);
  region_maps_.assign(static_cast<size_t>(n), std::vector<uint8_t>(static_cast<size_t>(mb_count)));
  mb_count_ = mb_count;
  LoadPictures(pics, n, frames, 1 << log2_max_frame_num);
  for (qrtCYuvPicture* p : pics_) p->ResetState();
  max_poc_lsb_ = 1 << log2_max_poc_lsb;
  frame_num_ = poc_lsb_ = 0;
  current_ = nullptr;
  current_idr_ = found_first_ref_ = false;
  SetLimits(r_);
  return 0;
}

// Keeps r_ within 0 to max_refs_ - 1: with max_refs_ 4, a request of 9 becomes 3. Long-term
// indices below r_ serve translated commands, and index r_ itself goes to BuildRefreshMarking.
void qrtCTrcScReflist::SetLimits(int r) { r_ = std::clamp(r, 0, std::max(max_refs_ - 1, 0)); }

uint8_t* qrtCTrcScReflist::RegionMap(const qrtCYuvPicture* pic) {
  for (size_t i = 0; i < pics_.size(); ++i)
    if (pics_[i] == pic) return region_maps_[i].data();
  return nullptr;
}

// Takes the first free picture, which sits right behind the count_a_ short-term ones in a_;
// long-term pictures reduce the places that may be used. current_ is set only after the steps that
// can fail, so a failed start needs no DropPicture.
qrtStatus qrtCTrcScReflist::BeginPicture(uint16_t pic_id, bool idr, qrtCYuvPicture** out) {
  if (!out || pics_.empty()) return st::kTrcReflistNoPicture;
  *out = nullptr;
  if (current_)
    return st::kTrcReflistNoPicture;  // the previous one was neither finished nor dropped
  const int index = count_a_;
  if (index >= capacity_ - count_b_ || !a_[index]) return st::kTrcReflistNoPicture;
  qrtCYuvPicture* p = a_[index];
  // A picture given back by DropPicture (or never used) takes its buffer again.
  if (!p->Y()) {
    const qrtStatus s = p->AllocBuffer();
    if (qrtFailed(s)) return s;
  }
  p->ResetState();
  if (idr) frame_num_ = poc_lsb_ = 0;
  p->pic_id = pic_id;
  p->frame_num = frame_num_;
  p->kind = idr ? kQrtPicIdr : kQrtPicP;
  p->state = kQrtPicInUse;
  std::fill_n(RegionMap(p), mb_count_, uint8_t{0});
  current_ = p;
  current_idr_ = idr;
  cur_id_ = pic_id;
  found_first_ref_ = false;
  *out = p;
  return 0;
}

qrtStatus qrtCTrcScReflist::DropPicture() {
  if (!current_) return 0;
  const qrtStatus s = current_->Reset();
  current_ = nullptr;
  return s;
}

// On a failed marking current_ stays set, and BeginPicture refuses until DropPicture is called or
// a later call succeeds.
qrtStatus qrtCTrcScReflist::FinishPicture(const qrtRefPicMarking& marking) {
  if (!current_) return st::kTrcReflistNoPicture;
  qrtCYuvPicture* cur = current_;
  const qrtStatus s = ApplyMarking(cur, marking, current_idr_);
  if (qrtFailed(s)) return s;
  bool reset = false;  // operation 5: the picture counts as frame_num 0, POC 0
  if (marking.adaptive_ref_pic_marking_mode_flag)
    for (int k = 0; k < marking.count; ++k)
      reset |= marking.commands[static_cast<size_t>(k)].memory_management_control_operation == 5;
  // Both ranges are powers of two, so the mask wraps: with 16 frame numbers, 15 is followed by 0.
  // After operation 5 the next POC is 1.
  frame_num_ = (cur->frame_num + 1) & (max_frame_num_ - 1);
  poc_lsb_ = reset ? 1 : (poc_lsb_ + 1) & (max_poc_lsb_ - 1);
  current_ = nullptr;
  return 0;
}

// Lists the references, moves the wanted one to the front and spells the whole order out as
// commands. A first_ref_id below 0 expresses no wish; then, as when the id is not found, the
// picture with the smallest age leads. found_first_ref_ records whether the wish was met.
qrtStatus qrtCTrcScReflist::BuildModification(int first_ref_id, qrtRefListModification* out,
                                              qrtCYuvPicture** list, int* count) {
  found_first_ref_ = false;
  *out = qrtRefListModification{};
  *count = 0;
  int n_short = 0, n_long = 0;
  CopyShortTerm(list, frame_num_, &n_short);
  // Initial order: short-term by descending PicNum, then long-term by ascending LongTermPicNum.
  std::stable_sort(list, list + n_short, [](const qrtCYuvPicture* x, const qrtCYuvPicture* y) {
    // frame_num_wrap is negative for numbers from before the wrap: with 16 frame numbers and the
    // current one 2, picture 15 counts as -1 and sorts behind 1.
    return x->frame_num_wrap > y->frame_num_wrap;
  });
  CopyLongTerm(list + n_short, &n_long);
  const int n = n_short + n_long;
  if (n == 0) return st::kTrcReflistNoReference;
  int target = -1;
  if (first_ref_id >= 0)
    for (int i = 0; i < n && target < 0; ++i)
      if (list[i]->pic_id == first_ref_id) target = i;
  found_first_ref_ = target >= 0;
  if (target < 0) {  // the most recent output picture
    auto age = [&](int i) {
      const int a = IdAge(list[i]->pic_id);
      return a == 0 ? 65536 : a;
    };
    target = 0;
    for (int i = 1; i < n; ++i)
      if (age(i) < age(target)) target = i;
  }
  Move(list, target, 0);
  const int max_pic_num = max_frame_num_;
  int pred = frame_num_;
  for (int i = 0; i < n; ++i) {
    qrtRefListModification::Command& c = out->l0[static_cast<size_t>(i)];
    const qrtCYuvPicture* p = list[i];
    if (IndexInA(p) < 0) {  // long-term pictures live outside A
      c.modification_of_pic_nums_idc = 2;
      c.long_term_pic_num = static_cast<uint32_t>(p->long_term_pic_num);
      continue;
    }
    const int pic_num = p->frame_num_wrap;
    // Differences run from the previous short-term entry, starting at the current frame_num. At
    // frame_num 10 with pictures 7 and 9 in that order, 7 is idc 0 with 10 - 7 - 1 = 2, then 9 is
    // idc 1 with 9 - 7 - 1 = 1. Long-term entries leave pred alone.
    if (pic_num < pred) {
      c.modification_of_pic_nums_idc = 0;
      c.abs_diff_pic_num_minus1 = static_cast<uint32_t>(pred - pic_num - 1);
    } else {
      c.modification_of_pic_nums_idc = 1;
      c.abs_diff_pic_num_minus1 =
          static_cast<uint32_t>(pic_num == pred ? max_pic_num - 1 : pic_num - pred - 1);
    }
    pred = pic_num;
  }
  out->l0[static_cast<size_t>(n)].modification_of_pic_nums_idc = 3;
  out->count = n + 1;
  out->ref_pic_list_modification_flag_l0 = 1;
  *count = n;
  return 0;
}

int qrtCTrcScReflist::OldestShortTerm() const {
  int oldest = -1;
  for (int i = 0; i < count_a_; ++i)
    if (oldest < 0 || a_[i]->frame_num_wrap < a_[oldest]->frame_num_wrap) oldest = i;
  return oldest;
}

// Unmarks short-term pictures half the frame_num range or more behind. With 16 frame numbers and
// the current one 3, picture 11 wraps to -5; the distance of 8 reaches the limit and operation 1
// gets 7. Returns false when the record is full, though the pictures are taken out of shorts all
// the same.
bool qrtCTrcScReflist::ExpireOld(qrtRefPicMarking* out,
                                 std::vector<qrtCYuvPicture*>* shorts) const {
  for (qrtCYuvPicture* p : *shorts) p->frame_num_wrap = FrameNumWrap(p->frame_num, frame_num_);
  // A short-term picture that the window never pushed out (every later picture went long-term)
  // must go before frame_num comes round to it again.
  bool room = true;
  for (auto it = shorts->begin(); it != shorts->end();) {
    if (frame_num_ - (*it)->frame_num_wrap < max_frame_num_ / 2) {
      ++it;
      continue;
    }
    Cmd c = Op(1);
    c.difference_of_pic_nums_minus1 = static_cast<uint32_t>(frame_num_ - (*it)->frame_num_wrap - 1);
    room = room && Emit(out, c);
    it = shorts->erase(it);
  }
  return room;
}

// Clears the commands but keeps the two flags. When no command is added, a decoder slides its own
// window over the short-term pictures.
void qrtCTrcScReflist::SlidingWindow(qrtRefPicMarking* out) const {
  *out = qrtRefPicMarking{out->no_output_of_prior_pics_flag, out->long_term_reference_flag};
  // The window cannot drop long-term pictures: with no short-term one and the buffer full, the
  // oldest long-term picture makes room.
  if (count_a_ == 0 && count_b_ >= max_refs_ && count_b_ > 0) {
    Cmd c = Op(2);
    c.long_term_pic_num = static_cast<uint32_t>(b_[OldestLongTerm()]->long_term_frame_idx);
    Emit(out, c);
    Close(out);
  }
}

int qrtCTrcScReflist::OldestLongTerm() const {
  int oldest = -1;
  for (int j = 0; j < count_b_; ++j)
    if (oldest < 0 || IdAge(b_[j]->pic_id) > IdAge(b_[oldest]->pic_id)) oldest = j;
  return oldest;
}

// Prefers the requested index when it is in range, even if taken, since assigning it again
// replaces its holder. Otherwise the lowest free index is used: with r_ 3, a request of 5 and
// indices 0 and 2 taken, 1 comes back. The limit of r_ - 1 leaves index r_ to refresh pictures.
int qrtCTrcScReflist::ChooseLongTermIndex(int requested, const bool used[kMaxSlots],
                                          int* replaced) const {
  *replaced = -1;
  const int limit = std::min(r_ - 1, kMaxSlots - 1);
  if (requested >= 0 && requested <= limit) return requested;
  for (int i = 0; i <= limit; ++i)
    if (!used[i]) return i;
  // Every index in use: the oldest long-term picture gives its index up.
  int best = 0, best_age = -1;
  for (int j = 0; j < count_b_; ++j) {
    const int idx = b_[j]->long_term_frame_idx;
    if (idx > limit) continue;
    const int a = IdAge(b_[j]->pic_id);
    if (a > best_age) best = idx, best_age = a;
  }
  *replaced = best;
  return best;
}

// Makes the current picture long-term at index r_. A place is freed first if the buffer is full,
// unless a picture at r_ is there to be replaced. Operation 4 must precede operation 6, since it
// permits the index: r = 2 is sent as 3 and allows 0 to 2.
qrtStatus qrtCTrcScReflist::BuildRefreshMarking(qrtRefPicMarking* out) {
  *out = qrtRefPicMarking{};
  const int r = r_;
  bool r_used = false;
  for (int j = 0; j < count_b_; ++j) r_used |= b_[j]->long_term_frame_idx == r;
  std::vector<qrtCYuvPicture*> shorts(a_, a_ + count_a_);
  ExpireOld(out, &shorts);
  if (!r_used && static_cast<int>(shorts.size()) + count_b_ >= max_refs_) {
    if (!shorts.empty()) {
      auto it = std::min_element(shorts.begin(), shorts.end(),
                                 [](const qrtCYuvPicture* x, const qrtCYuvPicture* y) {
                                   return x->frame_num_wrap < y->frame_num_wrap;
                                 });
      Cmd c = Op(1);
      c.difference_of_pic_nums_minus1 =
          static_cast<uint32_t>(frame_num_ - (*it)->frame_num_wrap - 1);
      Emit(out, c);
    } else {
      // Only long-term pictures: the oldest one makes room (a failure here would refuse every
      // later refresh too).
      const int j = OldestLongTerm();
      if (j < 0) return st::kTrcMarkRefreshNoShortTerm;
      Cmd c = Op(2);
      c.long_term_pic_num = static_cast<uint32_t>(b_[j]->long_term_frame_idx);
      Emit(out, c);
    }
  }
  Cmd trim = Op(4);
  trim.max_long_term_frame_idx_plus1 = static_cast<uint32_t>(r + 1);
  Emit(out, trim);
  Cmd keep = Op(6);
  keep.long_term_frame_idx = static_cast<uint32_t>(r);
  Emit(out, keep);
  Close(out);
  return 0;
}

qrtStatus qrtCTrcScReflist::BuildMarking(const qrtRefPicMarking& decoded, int decoded_frame_num,
                                         bool decoded_idr, bool decoded_ref,
                                         const qrtITrcDecodedRefs& refs, qrtRefPicMarking* out) {
  *out = qrtRefPicMarking{};
  if (!current_) return st::kTrcReflistNoPicture;
  // An IDR picture carries two flags instead of commands. If the decoded one was no IDR, its
  // operation 6 survives as the long-term flag.
  if (current_idr_) {
    if (decoded_idr) {
      out->no_output_of_prior_pics_flag = decoded.no_output_of_prior_pics_flag;
      out->long_term_reference_flag = decoded.long_term_reference_flag;
    } else {
      out->long_term_reference_flag = HasOperation6(decoded) ? 1 : 0;
    }
    return 0;
  }
  if (!decoded_ref) return BuildRefreshMarking(out);  // a reference in the output all the same
  out->no_output_of_prior_pics_flag = decoded.no_output_of_prior_pics_flag;
  out->long_term_reference_flag = decoded.long_term_reference_flag;
  // What the output buffer will hold as the translated commands run.
  std::vector<qrtCYuvPicture*> shorts(a_, a_ + count_a_);
  // Copies, changed step by step below so that later commands see the effect of earlier ones; a_
  // and b_ stay as they are.
  std::vector<qrtCYuvPicture*> longs(b_, b_ + count_b_);
  if (!ExpireOld(out, &shorts)) return st::kTrcMarkTooManyCommands;
  bool used[kMaxSlots] = {};
  for (qrtCYuvPicture* p : longs)
    if (p->long_term_frame_idx >= 0 && p->long_term_frame_idx < kMaxSlots)
      used[p->long_term_frame_idx] = true;
  int out_max = max_long_term_idx_;
  bool current_long = false;
  int cur_idx = -1;
  auto drop_long_idx = [&](int idx) {
    longs.erase(
        std::remove_if(longs.begin(), longs.end(),
                       [&](const qrtCYuvPicture* p) { return p->long_term_frame_idx == idx; }),
        longs.end());
    if (idx >= 0 && idx < kMaxSlots) used[idx] = false;
  };
  // Long-term indices above the current maximum need an operation 4 first.
  auto raise_max = [&](int idx) {
    if (idx <= out_max) return true;
    Cmd c = Op(4);
    c.max_long_term_frame_idx_plus1 = static_cast<uint32_t>(idx + 1);
    out_max = idx;
    return Emit(out, c);
  };
  auto unmark_oldest_short = [&]() {
    // Callers must check that shorts is not empty, since the result is dereferenced. The number is
    // read before the erase invalidates the iterator.
    auto it = std::min_element(shorts.begin(), shorts.end(),
                               [](const qrtCYuvPicture* x, const qrtCYuvPicture* y) {
                                 return x->frame_num_wrap < y->frame_num_wrap;
                               });
    Cmd c = Op(1);
    c.difference_of_pic_nums_minus1 = static_cast<uint32_t>(frame_num_ - (*it)->frame_num_wrap - 1);
    shorts.erase(it);
    return Emit(out, c);
  };

  const int n = decoded.adaptive_ref_pic_marking_mode_flag
                    ? std::min(decoded.count, static_cast<int>(decoded.commands.size()))
                    : 0;
  for (int k = 0; k < n; ++k) {
    const Cmd& d = decoded.commands[static_cast<size_t>(k)];
    bool room = true;
    switch (d.memory_management_control_operation) {
      case 0:
        k = n;
        break;
      case 1:  // the output keeps its own window
        break;
      case 2: {
        // The same picture can have different numbers in the two streams, so it is found by its id
        // and then unmarked by the output's own index. One the output no longer holds needs no
        // command.
        const int id = refs.LongTermPicId(static_cast<int>(d.long_term_pic_num));
        auto it = std::find_if(longs.begin(), longs.end(),
                               [&](const qrtCYuvPicture* p) { return id >= 0 && p->pic_id == id; });
        if (it == longs.end()) break;
        const int idx = (*it)->long_term_frame_idx;
        Cmd c = Op(2);
        c.long_term_pic_num = static_cast<uint32_t>(idx);
        room = Emit(out, c);
        drop_long_idx(idx);
        break;
      }
      case 3: {
        // In the decoded stream's numbering: frame_num 5 with a coded difference of 1 means
        // picture 3. A negative id is an error, while a picture no longer among the output's
        // short-term ones is skipped.
        const int pic_num =
            decoded_frame_num - static_cast<int>(d.difference_of_pic_nums_minus1 & 0xffff) - 1;
        const int id = refs.ShortTermPicId(pic_num);
        if (id < 0) return st::kTrcMarkNoDecodedPicture;
        auto it = std::find_if(shorts.begin(), shorts.end(),
                               [&](const qrtCYuvPicture* p) { return p->pic_id == id; });
        if (it == shorts.end()) break;
        if (r_ < 1) return st::kTrcMarkLongTermNoCount;
        int replaced = -1;
        int idx = ChooseLongTermIndex(static_cast<int>(d.long_term_frame_idx), used, &replaced);
        // The index the current picture took stays its own.
        if (current_long && idx == cur_idx) idx = ChooseLongTermIndex(-1, used, &replaced);
        if (current_long && idx == cur_idx) break;
        room = raise_max(idx);
        Cmd c = Op(3);
        c.difference_of_pic_nums_minus1 =
            static_cast<uint32_t>(frame_num_ - (*it)->frame_num_wrap - 1);
        c.long_term_frame_idx = static_cast<uint32_t>(idx);
        room = room && Emit(out, c);
        drop_long_idx(idx);
        longs.push_back(*it);
        shorts.erase(it);
        used[idx] = true;
        break;
      }
      case 4: {
        // A coded 0 gives -1, no long-term pictures at all. Larger values are capped at r_: with
        // r_ 3, a coded 9 becomes 3 and is sent as 4.
        const int want =
            static_cast<int>(std::min<uint32_t>(d.max_long_term_frame_idx_plus1, 16)) - 1;
        out_max = std::min(r_, want);
        // Never trims the current picture once it is long-term.
        if (current_long) out_max = std::max(out_max, cur_idx);
        Cmd c = Op(4);
        c.max_long_term_frame_idx_plus1 = static_cast<uint32_t>(out_max + 1);
        room = Emit(out, c);
        for (int idx = out_max + 1; idx < kMaxSlots; ++idx)
          if (used[idx]) drop_long_idx(idx);
        break;
      }
      case 6: {
        if (current_long) break;  // the picture is long-term once
        if (r_ < 1) return st::kTrcMarkCurrentNoCount;
        int replaced = -1;
        const int idx =
            ChooseLongTermIndex(static_cast<int>(d.long_term_frame_idx), used, &replaced);
        // Taking a used index replaces its picture and needs no further place; a free index in a
        // full buffer costs the oldest short-term picture.
        if (!used[idx] && static_cast<int>(shorts.size() + longs.size()) >= max_refs_) {
          if (shorts.empty()) return st::kTrcMarkCurrentNoShortTerm;
          room = unmark_oldest_short();
        }
        room = room && raise_max(idx);
        Cmd c = Op(6);
        c.long_term_frame_idx = static_cast<uint32_t>(idx);
        room = room && Emit(out, c);
        drop_long_idx(idx);
        used[idx] = true;
        current_long = true;
        cur_idx = idx;
        break;
      }
      case 5:
        // Operation 5 empties the buffer and withdraws the long-term indices. With out_max at -1,
        // a later operation 6 sends operation 4 again first.
        room = Emit(out, d);
        shorts.clear();
        longs.clear();
        std::fill(used, used + kMaxSlots, false);
        out_max = -1;
        break;
      default:  // not a marking operation: the decoded header was refused before this
        break;
    }
    if (!room) return st::kTrcMarkTooManyCommands;
  }
  // Without operation 6 the picture becomes short-term and nothing slides: make room.
  if (!current_long && out->count > 0 &&
      static_cast<int>(shorts.size() + longs.size()) >= max_refs_) {
    // With max_refs_ 4, three short-term and one long-term picture left, the oldest short-term one
    // goes and the current picture takes its place.
    bool room = true;
    if (!shorts.empty()) {
      room = unmark_oldest_short();
    } else {
      // Searches longs and not b_, because the commands above may have removed pictures b_ still
      // holds.
      auto it = std::max_element(longs.begin(), longs.end(),
                                 [&](const qrtCYuvPicture* x, const qrtCYuvPicture* y) {
                                   return IdAge(x->pic_id) < IdAge(y->pic_id);
                                 });
      Cmd c = Op(2);
      c.long_term_pic_num = static_cast<uint32_t>((*it)->long_term_frame_idx);
      room = Emit(out, c);
    }
    if (!room) return st::kTrcMarkTooManyCommands;
  }
  if (out->count == 0) {
    SlidingWindow(out);
    return 0;
  }
  Close(out);
  return 0;
}

}  // namespace ns_avc
