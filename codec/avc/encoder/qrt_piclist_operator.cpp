/*
 * Keeps a fixed set of picture pointers divided between a_ and b_ while references are marked and
 * unmarked. ApplyMarking is the driver: it turns a coded picture's marking commands into calls of
 * the mark and unmark methods, which shift pointers with Move, InsertAt and RemoveAt and adjust
 * count_a_ and count_b_ to match. The size of A is not stored but follows from capacity_ -
 * count_b_, so the order of moving a pointer and changing count_b_ matters throughout.
 * LoadPictures has to run first, because it sets the capacity and empties both counts.
 */
#include "codec/avc/encoder/qrt_piclist_operator.h"

#include <algorithm>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace {
// Keeps the first failure.
void Keep(qrtStatus* first, qrtStatus s) {
  if (qrtSucceeded(*first) && qrtFailed(s)) *first = s;
}
}  // namespace

// The arrays hold plain pointers, so the pictures themselves are not destroyed here.
qrtCPiclistoperator::~qrtCPiclistoperator() = default;

void qrtCPiclistoperator::Swap(qrtCYuvPicture** list, int i, int j) {
  if (i != j) std::swap(list[i], list[j]);
}

// With {p, q, r, s}, moving 0 to 2 gives {q, r, p, s} and moving 2 to 0 gives {r, p, q, s}. The
// entry is saved first because the shift overwrites its slot, and the two copy directions are
// needed because source and destination overlap.
void qrtCPiclistoperator::Move(qrtCYuvPicture** list, int from, int to) {
  qrtCYuvPicture* p = list[from];
  if (from < to)
    std::copy(list + from + 1, list + to + 1, list + from);
  else if (from > to)
    std::copy_backward(list + to, list + from, list + from + 1);
  list[to] = p;
}

void qrtCPiclistoperator::InsertAt(qrtCYuvPicture** list, qrtCYuvPicture* pic, int count,
                                   int index) {
  if (list[index] == pic) return;
  // Writes list[count], so the array needs room for one entry more than count.
  std::copy_backward(list + index, list + count, list + count + 1);
  list[index] = pic;
}

// The count is the one before removal; the caller lowers its own counter afterwards.
void qrtCPiclistoperator::RemoveAt(qrtCYuvPicture** list, int count, int index) {
  list[index] = nullptr;
  Move(list, index, count - 1);
}

void qrtCPiclistoperator::LoadPictures(qrtCYuvPicture* const* pics, int n, int max_refs,
                                       int max_frame_num) {
  // Pictures beyond the array size are ignored: n = 20 loads the first 17.
  capacity_ = std::min(n, kQrtMaxListPictures);
  max_refs_ = max_refs;
  max_frame_num_ = max_frame_num;
  std::fill(a_, a_ + kQrtMaxListPictures, nullptr);
  std::fill(b_, b_ + kQrtMaxListPictures, nullptr);
  std::copy(pics, pics + capacity_, a_);
  count_a_ = count_b_ = 0;
  max_long_term_idx_ = -1;
}

// Const for the lists only: the pictures' frame_num_wrap is rewritten. With a maximum of 16 and
// current number 2, frame number 14 becomes -2, which sorts it before the wrap.
void qrtCPiclistoperator::CopyShortTerm(qrtCYuvPicture** out, int cur_frame_num,
                                        int* out_count) const {
  for (int i = 0; i < count_a_; ++i) {
    a_[i]->frame_num_wrap = FrameNumWrap(a_[i]->frame_num, cur_frame_num);
    out[i] = a_[i];
  }
  *out_count = count_a_;
}

void qrtCPiclistoperator::CopyLongTerm(qrtCYuvPicture** out, int* out_count) const {
  for (int j = 0; j < count_b_; ++j) {
    b_[j]->long_term_pic_num = b_[j]->long_term_frame_idx;
    out[j] = b_[j];
  }
  *out_count = count_b_;
}

int qrtCPiclistoperator::IndexInA(const qrtCYuvPicture* pic) const {
  for (int i = 0; i < capacity_ - count_b_; ++i)
    if (a_[i] == pic) return i;
  return -1;
}

qrtStatus qrtCPiclistoperator::UnmarkAll(qrtCYuvPicture* cur, int index) {
  // Taken before count_b_ is cleared, because the long-term pictures are appended right behind the
  // old end of A.
  const int size_a = capacity_ - count_b_;
  std::copy(b_, b_ + count_b_, a_ + size_a);
  std::fill(b_, b_ + kQrtMaxListPictures, nullptr);
  count_b_ = 0;
  count_a_ = 0;
  // With count_b_ now 0 the search spans the whole buffer, including the pictures just brought
  // over from B.
  const int pos = IndexInA(cur);
  if (pos >= 0) Swap(a_, pos, index);
  qrtStatus first = 0;
  // A failing release does not stop the loop; the remaining pictures are still reset.
  for (int i = 0; i < capacity_; ++i)
    if (a_[i] != cur) Keep(&first, a_[i]->Reset());
  return first;
}

qrtStatus qrtCPiclistoperator::UnmarkShortTerm(int frame_num_wrap) {
  for (int i = 0; i < count_a_; ++i) {
    if (a_[i]->frame_num_wrap != frame_num_wrap) continue;
    const qrtStatus s = a_[i]->Reset();
    // The released picture goes to the end of the free ones. The current picture slides down with
    // the rest and so stays at index count_a_: with three references, removing index 1 takes it
    // from 3 to 2.
    Move(a_, i, capacity_ - count_b_ - 1);
    --count_a_;
    return s;
  }
  return 0;
}

qrtStatus qrtCPiclistoperator::UnmarkLongTerm(int long_term_pic_num) {
  for (int j = 0; j < count_b_; ++j) {
    if (b_[j]->long_term_pic_num != long_term_pic_num) continue;
    qrtCYuvPicture* p = b_[j];
    const qrtStatus s = p->Reset();
    // The first slot behind A, which joins A once count_b_ drops. With capacity 5 and two
    // long-term pictures A uses 0 to 2, so the picture goes to slot 3.
    a_[capacity_ - count_b_] = p;
    RemoveAt(b_, count_b_, j);
    --count_b_;
    return s;
  }
  return 0;
}

void qrtCPiclistoperator::MarkShortTerm(int index) {
  qrtCYuvPicture* p = a_[index];
  p->state = kQrtPicReference;
  p->long_term = 0;
  p->long_term_frame_idx = p->long_term_pic_num = 0;
  // The newest goes to the front, pushing all the short-term references one place back.
  Move(a_, index, 0);
  // When full, count_a_ stays the same and the shift alone evicts: with four short-term references
  // and a limit of 4, the oldest moves from index 3 to 4, just outside. Only its state changes
  // here; it is not reset.
  if (count_a_ + count_b_ < max_refs_)
    ++count_a_;
  else if (count_a_ > 0)
    a_[count_a_]->state = kQrtPicUnused;  // the oldest one dropped out
}

qrtStatus qrtCPiclistoperator::MarkLongTerm(int idx, int index) {
  const int size_a = capacity_ - count_b_;
  qrtCYuvPicture* p = a_[index];
  p->state = kQrtPicReference;
  p->long_term_frame_idx = p->long_term_pic_num = idx;
  // Empties the last slot of A. That slot either receives the picture being replaced or leaves A
  // when count_b_ grows.
  Move(a_, index, size_a - 1);
  a_[size_a - 1] = nullptr;
  // A former short-term reference leaves that part; the current picture, at or behind count_a_,
  // was not counted.
  if (index < count_a_) --count_a_;
  for (int j = 0; j < count_b_; ++j) {
    if (b_[j]->long_term_frame_idx != idx) continue;
    qrtCYuvPicture* old = b_[j];
    // Replacing in place keeps B sorted and its count unchanged.
    b_[j] = p;
    a_[size_a - 1] = old;
    return old->Reset();
  }
  // Finds the ascending position: index 2 goes between 0 and 3.
  int at = 0;
  while (at < count_b_ && b_[at]->long_term_frame_idx < idx) ++at;
  InsertAt(b_, p, count_b_, at);
  ++count_b_;
  return 0;
}

qrtStatus qrtCPiclistoperator::TrimLongTerm(int max_idx) {
  qrtStatus first = 0;
  // Runs backwards because RemoveAt closes the gap by moving later entries down; a forward loop
  // would skip the one after each removal.
  for (int j = count_b_ - 1; j >= 0; --j) {
    if (b_[j]->long_term_frame_idx <= max_idx) continue;
    qrtCYuvPicture* p = b_[j];
    Keep(&first, p->Reset());
    a_[capacity_ - count_b_] = p;
    RemoveAt(b_, count_b_, j);
    --count_b_;
  }
  return first;
}

// The picture keeps its place in A and is handed out even when the reset fails, so the status has
// to be checked.
qrtStatus qrtCPiclistoperator::RecyclePicture(int index, qrtCYuvPicture** out) {
  qrtCYuvPicture* p = a_[index];
  *out = p;
  return p->Reset();
}

qrtStatus qrtCPiclistoperator::ApplyMarking(qrtCYuvPicture* cur, const qrtRefPicMarking& m,
                                            bool idr) {
  namespace st = ns_status;
  if (IndexInA(cur) < 0) return st::kRefMarkingNoPicture;
  if (idr) {
    qrtStatus s = UnmarkAll(cur, 0);
    if (m.long_term_reference_flag) {
      max_long_term_idx_ = 0;
      // UnmarkAll has emptied both counts, so index 0 cannot be taken and the IDR picture becomes
      // the only entry of B.
      Keep(&s, MarkLongTerm(0, IndexInA(cur)));
      cur->long_term = 1;
    } else {
      max_long_term_idx_ = -1;
      MarkShortTerm(IndexInA(cur));
    }
    return s;
  }
  if (!m.adaptive_ref_pic_marking_mode_flag) {
    MarkShortTerm(IndexInA(cur));
    return 0;
  }
  // Picture numbers of frames: PicNum = FrameNumWrap, CurrPicNum = frame_num.
  for (int i = 0; i < count_a_; ++i)
    a_[i]->frame_num_wrap = FrameNumWrap(a_[i]->frame_num, cur->frame_num);
  // For current number 5 and a maximum of 16, an operand of 7 gives 5 - 7 - 1 = -3, the wrapped
  // value of frame number 13. The 64-bit type keeps the unsigned operand from turning negative
  // results into large positive ones.
  auto find_short = [&](uint32_t diff_minus1) {
    const int64_t pic_num = int64_t{cur->frame_num} - diff_minus1 - 1;
    for (int i = 0; i < count_a_; ++i)
      if (a_[i]->frame_num_wrap == pic_num) return i;
    return -1;
  };
  bool current_long = false;
  for (int k = 0; k < m.count; ++k) {
    const qrtRefPicMarking::Command& c = m.commands[static_cast<size_t>(k)];
    qrtStatus s = 0;
    switch (c.memory_management_control_operation) {
      case 0:
        // A break leaves only the switch, so the loop is ended through its counter.
        k = m.count;
        break;
      case 1: {
        const int i = find_short(c.difference_of_pic_nums_minus1);
        if (i < 0) return st::kRefMarkingNoPicture;
        s = UnmarkShortTerm(a_[i]->frame_num_wrap);
        break;
      }
      case 2: {
        int j = 0;
        while (j < count_b_ && b_[j]->long_term_frame_idx != static_cast<int>(c.long_term_pic_num))
          ++j;
        if (j == count_b_) return st::kRefMarkingNoPicture;
        // The search above compares frame indices, but UnmarkLongTerm matches on
        // long_term_pic_num, so the two are made equal first.
        b_[j]->long_term_pic_num = b_[j]->long_term_frame_idx;
        s = UnmarkLongTerm(static_cast<int>(c.long_term_pic_num));
        break;
      }
      case 3: {
        const int i = find_short(c.difference_of_pic_nums_minus1);
        if (i < 0 || static_cast<int>(c.long_term_frame_idx) > max_long_term_idx_)
          return st::kRefMarkingNoPicture;
        a_[i]->long_term = std::max<uint8_t>(a_[i]->long_term, 1);
        s = MarkLongTerm(static_cast<int>(c.long_term_frame_idx), i);
        break;
      }
      case 4:
        // A coded value of 3 allows indices 0 to 2; 0 gives -1, which makes later operations 3 and
        // 6 fail.
        max_long_term_idx_ = static_cast<int>(c.max_long_term_frame_idx_plus1) - 1;
        s = TrimLongTerm(max_long_term_idx_);
        break;
      case 5:
        // The old count_a_ is passed by value before UnmarkAll clears it.
        s = UnmarkAll(cur, count_a_);
        max_long_term_idx_ = -1;
        cur->frame_num = 0;
        break;
      case 6:
        // A second operation 6 would find the picture already out of A.
        if (static_cast<int>(c.long_term_frame_idx) > max_long_term_idx_ || IndexInA(cur) < 0)
          return st::kRefMarkingNoPicture;
        s = MarkLongTerm(static_cast<int>(c.long_term_frame_idx), IndexInA(cur));
        cur->long_term = std::max<uint8_t>(cur->long_term, 1);
        current_long = true;
        break;
      default:
        return st::kRefMarkingNoPicture;
    }
    // Commands already carried out are not undone on failure.
    if (qrtFailed(s)) return s;
  }
  if (current_long) return count_a_ + count_b_ > max_refs_ ? st::kRefMarkingOverflow : 0;
  // Adaptive marking without operation 6: the picture is short-term, no sliding window.
  if (count_a_ + count_b_ >= max_refs_) return st::kRefMarkingOverflow;
  // There is room at this point, so the call adds a reference and evicts none.
  MarkShortTerm(IndexInA(cur));
  return 0;
}

}  // namespace ns_avc
