#pragma once
// The reference list of the transcoder's output stream. The output numbers its pictures with
// its own frame_num and POC (wrapped by the output SPS, whatever the decoded SPS says), may hold
// pictures the decoded stream lacks (black IDR, refreshes) and lack decoded ones (deferred
// mode). Output pictures carry the running picture id of the decoded picture they were made
// from; by it the list puts the decoded slice's first reference first and translates the
// decoded stream's marking into commands valid for the output.

#include <cstdint>
#include <vector>

#include "codec/avc/encoder/qrt_piclist_operator.h"
#include "codec/avc/nal/qrt_nal_records.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

// The decoded stream's references, as the translation of its marking needs them.
class qrtITrcDecodedRefs {
 public:
  virtual ~qrtITrcDecodedRefs() = default;
  // Picture id of the decoded short-term reference with that picNum; -1 when there is none.
  virtual int ShortTermPicId(int pic_num) const = 0;
  // Picture id of the decoded long-term reference with that LongTermPicNum; -1 when none.
  virtual int LongTermPicId(int long_term_pic_num) const = 0;
};

class qrtCTrcScReflist : public qrtCPiclistoperator {
 public:
  static constexpr int kMaxSlots = 16;

  // n pictures (at least frames + 1, at most 17) for `frames` reference frames; the output
  // SPS's log2 MaxFrameNum and log2 MaxPicOrderCntLsb (4..16). Each picture gets a region map
  // of mb_count bytes. Everything is unmarked and the counters restart.
  qrtStatus Init(qrtCYuvPicture* const* pics, int n, int frames, int log2_max_frame_num,
                 int log2_max_poc_lsb, int mb_count);

  // Takes the next output picture: an IDR restarts frame_num and POC at 0. The picture gets
  // the id, the counters and a cleared region map.
  qrtStatus BeginPicture(uint16_t pic_id, bool idr, qrtCYuvPicture** out);
  // Gives the current picture back unmarked; the counters stay.
  qrtStatus DropPicture();
  // The current picture: marks it by the output marking, then advances frame_num and POC lsb
  // modulo the output SPS's ranges.
  qrtStatus FinishPicture(const qrtRefPicMarking& marking);

  // The reference count field r: long-term indices 0..r-1 take translated long-term pictures,
  // r the refresh picture. Kept below the reference frame count, so that every index written
  // stays valid for the output SPS.
  void SetLimits(int r);
  int Limit() const { return r_; }

  // List 0 of the current P picture with its modification commands: entry 0 is the output
  // picture made from the decoded picture first_ref_id (-1 or not found: the most recent one;
  // FoundFirstReference tells which), the others keep the initial order. Fails when the output
  // holds no reference.
  qrtStatus BuildModification(int first_ref_id, qrtRefListModification* out, qrtCYuvPicture** list,
                              int* count);
  bool FoundFirstReference() const { return found_first_ref_; }

  // The output marking of the current picture from the decoded picture's (its frame_num,
  // whether it was an IDR or a reference at all). An output IDR made from a non-IDR picture is
  // kept long-term when the decoded marking holds an operation 6. The result never asks for
  // more references than the output SPS allows.
  qrtStatus BuildMarking(const qrtRefPicMarking& decoded, int decoded_frame_num, bool decoded_idr,
                         bool decoded_ref, const qrtITrcDecodedRefs& refs, qrtRefPicMarking* out);
  // The current picture becomes the long-term picture of index r (refresh pictures).
  qrtStatus BuildRefreshMarking(qrtRefPicMarking* out);

  qrtCYuvPicture* Current() const { return current_; }
  bool CurrentIsIdr() const { return current_idr_; }
  int FrameNum() const { return frame_num_; }
  int PocLsb() const { return poc_lsb_; }
  int MaxPocLsb() const { return max_poc_lsb_; }
  // Region map of a picture of this list (0 margin, 1 decoded picture, j + 2 overlay j); null
  // for any other picture.
  uint8_t* RegionMap(const qrtCYuvPicture* pic);
  int MbCount() const { return mb_count_; }

 private:
  // Picture-id distance back from the current picture (1 = the one before it).
  int IdAge(uint16_t id) const { return static_cast<uint16_t>(cur_id_ - id); }
  int ChooseLongTermIndex(int requested, const bool used[kMaxSlots], int* replaced) const;
  int OldestShortTerm() const;
  int OldestLongTerm() const;
  // Sliding-window marking (adaptive only where the window alone cannot make room).
  void SlidingWindow(qrtRefPicMarking* out) const;
  // Unmarks short-term pictures half a frame_num cycle old; false when the record is full.
  bool ExpireOld(qrtRefPicMarking* out, std::vector<qrtCYuvPicture*>* shorts) const;

  std::vector<qrtCYuvPicture*> pics_;
  std::vector<std::vector<uint8_t>> region_maps_;
  int mb_count_ = 0;
  int r_ = 0;
  qrtCYuvPicture* current_ = nullptr;
  bool current_idr_ = false;
  uint16_t cur_id_ = 0;
  int frame_num_ = 0, poc_lsb_ = 0, max_poc_lsb_ = 0;
  bool found_first_ref_ = false;
};

}  // namespace ns_avc
