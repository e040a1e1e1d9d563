#pragma once
// The unencoded source pictures of the pictures the encoder codes. The list hands the core a
// free picture for each new source frame, marks source pictures with exactly the marking the
// reference list applies to the reconstructions (the slice header's dec_ref_pic_marking), and
// builds a list 0 ordered by the slice header's list modification, so that position k holds the
// source of reference k.
//
// Per picture: NextCurrent, GetNewPicture, SetMarkingInfo, BuildList0, SetModification, coding,
// Mark.

#include <cstdint>
#include <memory>

#include "codec/avc/encoder/qrt_piclist_operator.h"
#include "codec/avc/encoder/qrt_yuv_picture.h"
#include "codec/avc/nal/qrt_nal_records.h"

namespace ns_avc {

class qrtCEncSrclist : public qrtCPiclistoperator {
 public:
  // The camera-content list over the core's source-picture buffer, or for content kind 1 the
  // screen-content list (qrtCScEncSrclist).
  static std::unique_ptr<qrtCEncSrclist> Create(int max_frame_num, int content_kind, uint32_t cpu,
                                                qrtCDpbMgr* buffer, qrtStatus* status);
  ~qrtCEncSrclist() override;

  // n reference frames over the buffer's pictures (at least n + 1).
  virtual qrtStatus Init(int ref_frames);
  virtual void Uninit();
  bool Initialised() const { return initialised_; }

  // Recycles the entry behind the short-term references as the current picture.
  qrtCYuvPicture* NextCurrent(qrtStatus* status);
  // The current picture with a buffer, and one more buffer reference that belongs to the
  // caller (given back through ReleaseExportedPicture of its export).
  qrtStatus GetNewPicture(qrtCYuvPicture** out);
  qrtStatus GetListPicture(int index, qrtCYuvPicture** out) const;
  qrtStatus GetPreviousPicture(qrtCYuvPicture** out) const;
  // The slice header's blocks of the current picture (kept by pointer until Mark), its
  // long-term index and the number of long-term slots.
  qrtStatus SetMarkingInfo(const qrtRefPicMarking* marking,
                           const qrtRefListModification* modification, int long_term_index,
                           int slots);
  // List 0 before modification: short-term references newest first, then long-term ones.
  qrtStatus BuildList0();
  // Applies the list modification and keeps `active` entries (0: all).
  qrtStatus SetModification(int active, const qrtRefListModification* modification);
  // After coding the current picture.
  qrtStatus Mark(bool is_reference);

  int List0Count() const { return list0_count_; }
  qrtCYuvPicture* Current() const { return current_; }

 protected:
  qrtCEncSrclist(qrtCDpbMgr* buffer, int max_frame_num)
      : buffer_(buffer), max_frame_num_value_(max_frame_num) {}
  void ClearLists();
  qrtStatus Reorder(const qrtRefListModification& m);

  qrtCDpbMgr* buffer_;
  int max_frame_num_value_;
  qrtCYuvPicture* current_ = nullptr;
  qrtCYuvPicture* previous_ = nullptr;
  qrtCYuvPicture* list0_[2 * kQrtMaxListPictures] = {};
  int list0_count_ = 0;
  const qrtRefPicMarking* marking_ = nullptr;
  const qrtRefListModification* modification_ = nullptr;
  int long_term_index_ = 0;
  int slots_ = 0;
  std::unique_ptr<uint8_t*[]> records_;  // a zeroed 16-byte analysis record per picture
  int record_count_ = 0;
  bool initialised_ = false;
};

}  // namespace ns_avc
