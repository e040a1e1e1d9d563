#pragma once
// The encoder's decoded picture buffer state: which reconstructions are short-term or long-term
// references, which one the next P picture predicts from, the ref_pic_list_modification and
// dec_ref_pic_marking its slice headers carry, and the long-term policy: long-term pictures
// are marked periodically or on the receiver's request, pictures the receiver has not
// confirmed are withdrawn, and an IDR is forced when no usable long-term picture is left.
//
// Per picture the core sets the current picture's kind, temporal id, frame_num and picture id,
// then calls StartPicture, DecideLongTerm, PromoteToIdr (an IDR restarts frame_num at 0),
// and for a P picture BuildCandidates, SelectReference, BuildReordering; before writing the
// slice header BuildMarkingCommands; after coding EndPicture and NextCurrent.

#include <cstdint>
#include <memory>

#include "codec/avc/encoder/qrt_enc_external_ctrl.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/avc/encoder/qrt_piclist_operator.h"
#include "codec/avc/encoder/qrt_yuv_picture.h"
#include "codec/avc/nal/qrt_nal_records.h"

namespace ns_avc {

// One entry of the reference info list the receiver's feedback names by position.
struct qrtEncRefHistory {
  uint16_t pic_id;
  uint8_t temporal_id;
  int32_t protected_ref;
};
inline constexpr int kQrtRefHistoryEntries = 16;

// The macroblock data kept beside each reconstructed picture for the pictures that predict
// from it: two arrays of one byte and three of four bytes per macroblock, zeroed at Init.
struct qrtEncMbData {
  std::unique_ptr<uint8_t[]> bytes[2];
  std::unique_ptr<int32_t[]> words[3];
};

class qrtCEncReflist : public qrtCPiclistoperator {
 public:
  // The camera-content list over the core's picture buffer, or with screen_content 1 the
  // screen-content list (qrtCScEncReflist).
  static std::unique_ptr<qrtCEncReflist> Create(int max_frame_num, qrtStatus* status,
                                                int screen_content, qrtCDpbMgr* dpb);

  // m reference frames over the buffer's pictures (at least m + 1); the first picture becomes
  // the current one and everything is unmarked.
  qrtStatus Init(int ref_frames);
  void Uninit();
  bool Initialised() const { return initialised_; }

  // The current picture is handed out with a buffer.
  qrtStatus AcquireCurrent(qrtCYuvPicture** out);
  qrtStatus ResetCurrent();
  // After a picture: the entry behind the short-term references is recycled as the current one.
  qrtStatus NextCurrent(qrtCYuvPicture** out);
  qrtCYuvPicture* Current() const { return current_; }
  // The macroblock data beside a picture of the buffer; null for any other picture.
  qrtEncMbData* MbData(const qrtCYuvPicture* pic);
  int MbCount() const { return mb_count_; }

  // Attaches the receiver feedback record (null detaches it). While attached, list 0 is the
  // picture it requests, its keep and convert lists drive the marking of every P picture
  // after a confirmation, and the highest long-term index n stays reserved: new long-term
  // pictures rotate over indices 0..n-1.
  void SetExternalCtrl(qrtEncExternalCtrl* ctrl) { ext_ = ctrl; }

  // Reads the temporal-layer count (12), bConnectModeAbove1 (55), the picture control values
  // 72-78, 88, the random-access kind (34); the reference info list goes back into the
  // configuration (89, 90) after each reference picture.
  virtual qrtStatus StartPicture(qrtEncLayerConfig* cfg);
  // The current picture's long-term decision (0, 1 or 2), also kept in its long_term field.
  virtual int DecideLongTerm();
  // A long-term decision with no usable long-term picture left makes the picture an IDR.
  virtual void PromoteToIdr();
  qrtStatus BuildCandidates();
  virtual qrtStatus SelectReference();
  // The list modification that puts L0 in front, and the number of active references.
  qrtStatus BuildReordering(qrtRefListModification* out, int* active) const;
  // The picture id of list 0's first entry: the picture this one is predicted from.
  virtual qrtStatus GetReferencePictureId(uint16_t* out) const;
  // The picture id the current temporal level last predicted from; the camera list writes
  // nothing.
  virtual qrtStatus GetLevelReferenceId(uint16_t*) const { return 0; }
  // The dec_ref_pic_marking of the current picture (IDR or not), kept for EndPicture.
  virtual qrtStatus BuildMarkingCommands(qrtRefPicMarking* out);
  // After coding: marks the current picture when it is a reference.
  virtual qrtStatus EndPicture(bool is_reference);

  // What the screen-content source list's analysis hands back (no effect on the camera list):
  // the number of references list 0 keeps, the multi-reference flag, and the long-term index a
  // new long-term picture takes when `use` is set.
  virtual void SetL0Count(int) {}
  virtual void SetMultiRef(bool) {}
  virtual void SetNextIndex(int, bool) {}
  // The screen-content list's reserved index, per-level long-term flags (5 entries), level 0's
  // protected index and multi-reference flag; the camera list answers -1, null, -1, false.
  virtual int ReservedIndex() const { return -1; }
  virtual const uint8_t* LevelFlags() const { return nullptr; }
  virtual int Level0ProtectedIndex() const { return -1; }
  virtual bool MultiRef() const { return false; }

  int RefCount() const { return l0_count_; }
  qrtCYuvPicture* Ref(int i) const { return l0_[i]; }
  int CandidateCount() const { return cand_short_ + cand_long_; }
  int NextLongTermIndex() const { return next_idx_; }
  int LongTermSlots() const { return slots_; }
  const qrtEncRefHistory* History() const { return history_; }
  int HistoryCount() const { return history_count_; }

 protected:
  explicit qrtCEncReflist(qrtCDpbMgr* dpb, int max_frame_num)
      : dpb_(dpb), max_frame_num_value_(max_frame_num) {}

  virtual void Reset();
  qrtStatus MarkIdr();
  qrtStatus MarkNonIdr();
  void DropUnconfirmed();
  void ReleaseExcessIndices();
  bool NeedNewIndex() const;
  void ChooseNextIndex();
  void ExportRefInfo();
  // The external operations of a P picture's marking; `gone` flags the candidates they release.
  qrtStatus BuildExternalOps(qrtRefPicMarking* m, bool send_max, bool* gone, int* shorts,
                             int* longs);
  // Indices new long-term pictures may take: the slots, less the reserved one under feedback.
  int IndexCount() const { return ext_ ? slots_ - 1 : slots_; }
  bool IndexInUse(int idx) const;
  bool IsLongTerm(const qrtCYuvPicture* p) const;
  int LongTermInUse(int max_temporal_id) const;
  // Picture id relative to the current one: an id above it counts 65536 lower.
  int WrapId(uint16_t id) const { return id > current_->pic_id ? int{id} - 65536 : int{id}; }

  qrtCDpbMgr* dpb_;
  int max_frame_num_value_;
  qrtCYuvPicture* current_ = nullptr;
  qrtCYuvPicture* l0_[16] = {};
  int l0_count_ = 0;
  int next_idx_ = 0;
  int reserved_idx_ = -1;
  int slots_ = 0;  // long-term slots: nMaxLongTermIdx + 1
  bool initialised_ = false;
  bool requested_ = false, shrank_ = false;
  bool long_term_on_ = false, prev_long_term_on_ = false;
  int ref_ctrl_mode_ = 0;
  bool connect_above1_ = false;
  int interval_ = 0;
  int feedback_tid_ = 0;
  uint16_t last_received_ = 0;
  int feedback_ref_idx_ = 0;
  uint8_t frames_since_mark_ = 0;
  qrtEncRefHistory history_[kQrtRefHistoryEntries] = {};
  int history_count_ = 0;
  qrtCYuvPicture* cand_[2 * kQrtMaxListPictures] = {};
  int cand_short_ = 0, cand_long_ = 0;
  qrtEncLayerConfig* cfg_ = nullptr;
  int sent_max_idx_plus1_ = -1;  // max_long_term_frame_idx_plus1 last sent in this sequence
  qrtRefPicMarking marking_{};
  qrtEncExternalCtrl* ext_ = nullptr;
  // Indices the marking being built takes (conversions) and frees (releases), and the
  // converted pictures; applied only when the picture is marked as a reference.
  uint32_t pending_used_ = 0, released_ = 0;
  bool op4_queued_ = false;
  qrtCYuvPicture* converted_[kQrtMaxListPictures] = {};
  int converted_count_ = 0;
  std::unique_ptr<qrtEncMbData[]> mb_data_;
  int mb_count_ = 0;
};

}  // namespace ns_avc
