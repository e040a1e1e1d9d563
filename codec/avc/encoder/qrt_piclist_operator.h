#pragma once
// The base of the encoder's reference and source lists: list primitives over arrays of picture
// pointers and the reference marking of H.264 8.2.5 (frames only) over one picture buffer kept
// split in two arrays:
//  - A holds capacity - countB pictures: the countA short-term references, most recently marked
//    first, then the picture being coded at index countA, then free pictures;
//  - B holds the countB long-term references in ascending LongTermFrameIdx.
// A picture leaves both counts only through an unmark operation or by falling off the end of
// the short-term part (sliding window).

#include <cstdint>

#include "codec/avc/encoder/qrt_yuv_picture.h"
#include "codec/avc/nal/qrt_nal_records.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

inline constexpr int kQrtMaxListPictures = 17;  // 16 references and the picture being coded

class qrtCPiclistoperator {
 public:
  qrtCPiclistoperator() = default;
  virtual ~qrtCPiclistoperator();
  qrtCPiclistoperator(const qrtCPiclistoperator&) = delete;
  qrtCPiclistoperator& operator=(const qrtCPiclistoperator&) = delete;

  // Exchanges two entries.
  virtual void Swap(qrtCYuvPicture** list, int i, int j);
  // Takes the entry at `from` out and puts it at `to`, shifting the entries between.
  virtual void Move(qrtCYuvPicture** list, int from, int to);
  // Entries index..count-1 move up one place and the picture goes to index; nothing when the
  // picture already sits there.
  virtual void InsertAt(qrtCYuvPicture** list, qrtCYuvPicture* pic, int count, int index);
  // Clears list[index] and moves the empty entry to count - 1.
  virtual void RemoveAt(qrtCYuvPicture** list, int count, int index);

  int MaxFrameNum() const { return max_frame_num_; }
  int MaxRefs() const { return max_refs_; }
  int Capacity() const { return capacity_; }
  int ShortCount() const { return count_a_; }
  int LongCount() const { return count_b_; }
  qrtCYuvPicture* const* ShortTerm() const { return a_; }
  qrtCYuvPicture* const* LongTerm() const { return b_; }
  // FrameNumWrap of a frame number relative to the current one (H.264 8.2.4.1).
  int FrameNumWrap(int frame_num, int cur_frame_num) const {
    return frame_num > cur_frame_num ? frame_num - max_frame_num_ : frame_num;
  }

 protected:
  // Takes the buffer's pictures into A, every count 0. Capacity = n (at most 17).
  void LoadPictures(qrtCYuvPicture* const* pics, int n, int max_refs, int max_frame_num);

  // Copies the short-term references, setting each one's FrameNumWrap.
  void CopyShortTerm(qrtCYuvPicture** out, int cur_frame_num, int* out_count) const;
  // Copies the long-term references, setting each one's LongTermPicNum.
  void CopyLongTerm(qrtCYuvPicture** out, int* out_count) const;
  // Operation 5 (and an IDR): the current picture goes to A[index], every other picture gives
  // its buffer back, both counts become 0. The first failing release is returned.
  qrtStatus UnmarkAll(qrtCYuvPicture* cur, int index);
  // Operation 1: the short-term reference with that FrameNumWrap gives its buffer back and
  // leaves the short-term part; 0 and nothing done when none has it.
  qrtStatus UnmarkShortTerm(int frame_num_wrap);
  // Operation 2: the long-term reference with that LongTermPicNum gives its buffer back and
  // returns to A; 0 and nothing done when none has it.
  qrtStatus UnmarkLongTerm(int long_term_pic_num);
  // Sliding window: A[index] (the current picture) becomes the newest short-term reference;
  // with the references full the oldest short-term one drops out.
  void MarkShortTerm(int index);
  // A[index] becomes a long-term reference with LongTermFrameIdx idx, replacing (and freeing)
  // the one holding idx.
  qrtStatus MarkLongTerm(int idx, int index);
  // Operation 4: frees every long-term reference above max_idx (-1: all of them).
  qrtStatus TrimLongTerm(int max_idx);
  // Resets A[index] and gives its buffer back; it is the next picture to fill.
  qrtStatus RecyclePicture(int index, qrtCYuvPicture** out);
  // Position of a picture in A, -1 when it is not there.
  int IndexInA(const qrtCYuvPicture* pic) const;

  // The whole marking of the current picture after it was coded, as a decoder applies the
  // slice header's dec_ref_pic_marking: an IDR empties the buffer first; adaptive operations
  // 1-4 and 6 in order; without operation 6 the picture becomes short-term (sliding window
  // only without adaptive marking). A command that names no reference fails with
  // kRefMarkingNoPicture; a refused release fails with its status.
  qrtStatus ApplyMarking(qrtCYuvPicture* cur, const qrtRefPicMarking& marking, bool idr);

  int max_frame_num_ = 0;
  int max_refs_ = -1;
  int capacity_ = -1;
  qrtCYuvPicture* a_[kQrtMaxListPictures] = {};
  qrtCYuvPicture* b_[kQrtMaxListPictures] = {};
  int count_a_ = 0, count_b_ = 0;
  int max_long_term_idx_ = -1;  // MaxLongTermFrameIdx; -1: no long-term frame indices
};

}  // namespace ns_avc
