/*
 * Tracks which decoded pictures are still references and orders them for P slices. Reset must come
 * first, since it sets the picture size and reference limit. TakeFree hands out an unmarked
 * picture, BuildList sorts and reorders the references for a slice, and Mark then updates the
 * flags that make a picture reusable. FillGap runs the same take, slide and mark cycle for skipped
 * frame numbers. Picture numbers are compared after FrameNumWrap, so frames from before a
 * frame_num wrap count as older.
 */
#include "codec/avc/decoder/dec_reflist.h"
#include "codec/base/qrt_status_codes.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_avc {
namespace {}  // namespace

// Destroys the pictures, so pointers handed out earlier become invalid. The limit is at least 1,
// which lets a stream that declares no references still keep one.
void qrtCDecReflist::Reset(int max_refs, int w, int h) {
  pics_.clear();
  max_refs_ = std::max(max_refs, 1);
  max_long_idx_ = -1;
  width_ = w;
  height_ = h;
  last_ref_ = nullptr;
}

// The result stays free until someone marks it, so a second call before that returns the same
// picture. A recycled picture keeps its old fields, which the user must overwrite.
qrtDecPicture* qrtCDecReflist::TakeFree() {
  for (auto& p : pics_)
    if (!p->IsRef()) return p.get();
  // References plus the picture being decoded.
  if (static_cast<int>(pics_.size()) > max_refs_ + 1) return nullptr;
  std::unique_ptr<qrtDecPicture> pic(new (std::nothrow) qrtDecPicture());
  if (!pic || !pic->Allocate(width_, height_, pool_, samples_)) return nullptr;
  pics_.push_back(std::move(pic));
  return pics_.back().get();
}

const qrtDecPicture* qrtCDecReflist::FindShortTerm(int pic_num, int cur_frame_num,
                                                   int max_frame_num) const {
  for (const auto& p : pics_)
    if (p->short_ref && FrameNumWrap(p.get(), cur_frame_num, max_frame_num) == pic_num)
      return p.get();
  return nullptr;
}

// For whole frames LongTermPicNum equals the long-term frame index, so the index is compared
// directly.
const qrtDecPicture* qrtCDecReflist::FindLongTerm(int long_term_pic_num) const {
  for (const auto& p : pics_)
    if (p->long_ref && p->long_term_frame_idx == long_term_pic_num) return p.get();
  return nullptr;
}

void qrtCDecReflist::UnmarkAll() {
  for (auto& p : pics_) p->short_ref = p->long_ref = false;
  last_ref_ = nullptr;
}

// Needs n of at most 32, because the shifting below writes tmp[n], and list must have room for 32
// entries. A rejected modification returns before list is written.
qrtStatus qrtCDecReflist::BuildList(const qrtCSliceNalHeader& sh, int max_frame_num,
                                    const qrtDecPicture** list) {
  const int n = sh.num_ref_idx_l0_active_minus1 + 1;
  std::vector<const qrtDecPicture*> shorts, longs;
  for (auto& p : pics_) {
    if (p->short_ref)
      shorts.push_back(p.get());
    else if (p->long_ref)
      longs.push_back(p.get());
  }
  const int cur = sh.frame_num;
  // Newest first: with cur 2 and max_frame_num 16, frame numbers 1, 15 and 14 wrap to 1, -1 and -2
  // and are listed in that order.
  std::sort(shorts.begin(), shorts.end(), [&](const qrtDecPicture* a, const qrtDecPicture* b) {
    return FrameNumWrap(a, cur, max_frame_num) > FrameNumWrap(b, cur, max_frame_num);
  });
  std::sort(longs.begin(), longs.end(), [](const qrtDecPicture* a, const qrtDecPicture* b) {
    return a->long_term_frame_idx < b->long_term_frame_idx;
  });
  const qrtDecPicture* tmp[33] = {};
  int k = 0;
  for (const auto* p : shorts)
    if (k < 33) tmp[k++] = p;
  for (const auto* p : longs)
    if (k < 33) tmp[k++] = p;

  const qrtRefListModification& mod = sh.ref_list_modification;
  if (mod.ref_pic_list_modification_flag_l0) {
    // Each short-term command is relative to the one before it, starting from the current frame
    // number; long-term commands leave pred alone.
    int pred = cur;
    int ref_idx = 0;
    for (int c = 0; c < mod.count && c < 32; ++c) {
      const auto& cmd = mod.l0[static_cast<size_t>(c)];
      const int idc = cmd.modification_of_pic_nums_idc;
      if (idc == 3) break;
      if (ref_idx >= n) return ns_status::kRefListBadModification;
      const qrtDecPicture* pic = nullptr;
      if (idc == 0 || idc == 1) {
        const int abs_diff = static_cast<int>(cmd.abs_diff_pic_num_minus1) + 1;
        if (abs_diff > max_frame_num) return ns_status::kRefListBadModification;
        int no_wrap = idc == 0 ? pred - abs_diff : pred + abs_diff;
        if (no_wrap < 0) no_wrap += max_frame_num;
        if (no_wrap >= max_frame_num) no_wrap -= max_frame_num;
        pred = no_wrap;
        // Brings the number into the range FrameNumWrap yields. With cur 2, max_frame_num 16 and a
        // difference of 5 subtracted, no_wrap goes from -3 to 13 and pic_num becomes -3, which
        // matches the picture whose frame_num is 13.
        const int pic_num = no_wrap > cur ? no_wrap - max_frame_num : no_wrap;
        for (const auto* p : shorts)
          if (FrameNumWrap(p, cur, max_frame_num) == pic_num) pic = p;
      } else if (idc == 2) {
        for (const auto* p : longs)
          if (p->long_term_frame_idx == static_cast<int>(cmd.long_term_pic_num)) pic = p;
      } else {
        return ns_status::kRefListBadModification;
      }
      if (!pic) return ns_status::kRefListBadModification;
      // Inserts pic and removes its later duplicate, using slot n as overflow. With n = 3 and A B
      // C, moving C to the front gives C A B C after the shift and C A B with an empty slot n
      // after compaction.
      for (int i = n; i > ref_idx; --i) tmp[i] = tmp[i - 1];
      tmp[ref_idx++] = pic;
      int m = ref_idx;
      for (int i = ref_idx; i <= n; ++i)
        if (tmp[i] != pic) tmp[m++] = tmp[i];
      for (; m <= n; ++m) tmp[m] = nullptr;
    }
  }
  // A slice may have more active entries than references (weighted prediction lists a picture
  // twice); entries that nothing filled stay empty, and a macroblock that uses one is refused.
  for (int i = 0; i < n; ++i) list[i] = tmp[i];
  for (int i = n; i < 32; ++i) list[i] = nullptr;
  return list[0] ? 0 : ns_status::kRefListBadModification;
}

// Long-term references count towards the limit but are not dropped here; the short-term one with
// the lowest wrapped number goes. Callers run this before marking the new picture, so dropping at
// equality leaves room for it.
void qrtCDecReflist::SlidingWindow(int cur_frame_num, int max_frame_num) {
  int num_short = 0, num_long = 0;
  qrtDecPicture* oldest = nullptr;
  for (auto& p : pics_) {
    if (p->short_ref) {
      ++num_short;
      if (!oldest || FrameNumWrap(p.get(), cur_frame_num, max_frame_num) <
                         FrameNumWrap(oldest, cur_frame_num, max_frame_num))
        oldest = p.get();
    } else if (p->long_ref) {
      ++num_long;
    }
  }
  if (num_short + num_long >= max_refs_ && oldest) oldest->short_ref = false;
}

qrtStatus qrtCDecReflist::Mark(qrtDecPicture* cur, const qrtCSliceNalHeader& sh,
                               int max_frame_num) {
  const qrtRefPicMarking& m = sh.dec_ref_pic_marking;
  // Clearing the flags first keeps cur out of the sliding window's count and makes it unmarked
  // until its own kind is decided.
  cur->short_ref = cur->long_ref = false;
  if (sh.IsIdr()) {
    UnmarkAll();
    if (m.long_term_reference_flag) {
      cur->long_ref = true;
      cur->long_term_frame_idx = 0;
      max_long_idx_ = 0;
    } else {
      cur->short_ref = true;
      max_long_idx_ = -1;
    }
    last_ref_ = cur;
    return 0;
  }
  bool current_long = false;
  // A bad operation only records the failure; later operations still run and cur still gets
  // marked.
  qrtStatus status = 0;
  if (m.adaptive_ref_pic_marking_mode_flag) {
    for (int c = 0; c < m.count && c < 64; ++c) {
      const auto& cmd = m.commands[static_cast<size_t>(c)];
      const int op = cmd.memory_management_control_operation;
      if (op == 0) break;
      auto short_by_num = [&](uint32_t diff_minus1) -> qrtDecPicture* {
        // With frame_num 3 and a coded difference of 4, pic_num is -2, which at max_frame_num 16
        // finds the picture with frame_num 14.
        const int pic_num = cur->frame_num - static_cast<int>(diff_minus1) - 1;
        for (auto& p : pics_)
          if (p.get() != cur && p->short_ref &&
              FrameNumWrap(p.get(), cur->frame_num, max_frame_num) == pic_num)
            return p.get();
        return nullptr;
      };
      auto drop_long_idx = [&](int idx, const qrtDecPicture* keep) {
        for (auto& p : pics_)
          if (p.get() != keep && p->long_ref && p->long_term_frame_idx == idx) p->long_ref = false;
      };
      switch (op) {
        case 1: {
          qrtDecPicture* p = short_by_num(cmd.difference_of_pic_nums_minus1);
          if (p)
            p->short_ref = false;
          else
            status = ns_status::kRefListBadMarking;
          break;
        }
        case 2:
          for (auto& p : pics_)
            if (p->long_ref && p->long_term_frame_idx == static_cast<int>(cmd.long_term_pic_num))
              p->long_ref = false;
          break;
        case 3: {
          qrtDecPicture* p = short_by_num(cmd.difference_of_pic_nums_minus1);
          const int idx = static_cast<int>(cmd.long_term_frame_idx);
          if (!p || idx > max_long_idx_) {
            status = ns_status::kRefListBadMarking;
            break;
          }
          // A long-term index belongs to one picture, so its previous holder loses its marking
          // before p takes it.
          drop_long_idx(idx, p);
          p->short_ref = false;
          p->long_ref = true;
          p->long_term_frame_idx = idx;
          break;
        }
        case 4:
          // A coded value of 0 gives -1, which drops each long-term reference and makes operations
          // 3 and 6 fail until the limit is raised.
          max_long_idx_ = static_cast<int>(cmd.max_long_term_frame_idx_plus1) - 1;
          for (auto& p : pics_)
            if (p->long_ref && p->long_term_frame_idx > max_long_idx_) p->long_ref = false;
          break;
        case 5:
          for (auto& p : pics_)
            if (p.get() != cur) p->short_ref = p->long_ref = false;
          max_long_idx_ = -1;
          // Later operations and the final window check then number pictures relative to 0.
          cur->frame_num = 0;
          break;
        case 6: {
          const int idx = static_cast<int>(cmd.long_term_frame_idx);
          if (idx > max_long_idx_) {
            status = ns_status::kRefListBadMarking;
            break;
          }
          drop_long_idx(idx, cur);
          cur->long_ref = true;
          cur->long_term_frame_idx = idx;
          current_long = true;
          break;
        }
        default:
          status = ns_status::kRefListBadMarking;
          break;
      }
    }
  } else {
    SlidingWindow(cur->frame_num, max_frame_num);
  }
  if (!current_long) cur->short_ref = true;
  // Never hold more references than the sequence allows.
  int total = 0;
  for (auto& p : pics_) total += p->IsRef();
  if (total > max_refs_) {
    SlidingWindow(cur->frame_num, max_frame_num);
    status = ns_status::kRefListBadMarking;
  }
  last_ref_ = cur;
  return status;
}

// With previous 14, next 1 and max_frame_num 16, this inserts 15 and 0. Call it only for a real
// gap: equal numbers would walk nearly the whole cycle. The guard ends the loop if frame_num lies
// outside the cycle.
qrtStatus qrtCDecReflist::FillGap(int frame_num, int prev_ref_frame_num, int max_frame_num) {
  int num = (prev_ref_frame_num + 1) % max_frame_num;
  int guard = 0;
  while (num != frame_num && guard++ < max_frame_num) {
    qrtDecPicture* p = TakeFree();
    if (!p) return ns_status::kRefListNoPicture;
    // Non-existing frames carry the last reference's samples, so a stream that uses them
    // anyway shows something sensible.
    if (last_ref_ && last_ref_ != p) p->CopySamples(*last_ref_);
    p->frame_num = num;
    p->non_existing = true;
    p->idr = false;
    p->pic_id = 0;
    // Slides before p is marked, so p cannot be counted or dropped by its own insertion.
    SlidingWindow(num, max_frame_num);
    p->short_ref = true;
    p->long_ref = false;
    last_ref_ = p;
    num = (num + 1) % max_frame_num;
  }
  return 0;
}

}  // namespace ns_avc
