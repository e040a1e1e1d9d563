#pragma once
// The macroblock loop of one slice NAL unit: positions the macroblock context on the source,
// the reconstruction and the references, takes each macroblock's QP from the rate control
// within the limits mb_qp_delta can reach, runs the macroblock coder and, with a byte limit
// per slice, takes back the macroblock that would pass it so the next slice starts with it.

#include <cstdint>
#include <memory>

#include "codec/avc/encoder/qrt_enc_mb_coder.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/avc/encoder/qrt_rate_ctrl.h"
#include "codec/avc/encoder/qrt_yuv_picture.h"

namespace ns_avc {

class qrtCEncSliceData {
 public:
  // Slice modes of the configuration (value nSliceMode).
  static constexpr int kSliceModeSingle = 0, kSliceModeRows = 1, kSliceModeBytes = 2;

  // Runs `coder` (owned); null coder or no memory: null. Content kind 1 gives the screen-content
  // form, which hands the picture analysis's region maps to the coder.
  static std::unique_ptr<qrtCEncSliceData> Create(int content_kind, uint32_t cpu,
                                                  std::unique_ptr<qrtIEncMbCoder> coder);
  virtual ~qrtCEncSliceData() = default;

  void SetRateCtrl(qrtCRateCtrlBase* rc) { rc_ = rc; }
  // Screen content, per picture: region class and scroll vector maps (camera content: ignored).
  virtual void SetScreenMaps(const uint8_t* /*region_class*/, const int16_t* /*scroll_mv*/) {}
  // Per picture: slice mode and byte limit, the QP limiter (from nAnalysisLevel).
  qrtStatus SetConfig(const qrtEncLayerConfig* cfg);
  // Per picture: the arrays and the PPS the macroblock coder codes for.
  qrtStatus SetPicture(qrtEncMbInfo* info, qrtDecMb* records, const qrtCPpsNal& pps, int width_mbs,
                       int height_mbs, int pic_type);
  // Per picture maps (may be null): background, QP offsets (signed), the highest QP.
  void SetMaps(const uint8_t* background, const int8_t* qp_offsets, int max_qp) {
    background_ = background;
    qp_offsets_ = qp_offsets;
    max_qp_ = max_qp;
  }
  // Per picture: a transcoding source's records and hints, one per macroblock (may be null).
  void SetHints(const qrtTrcMbRecord* mbs, const qrtTrcHint* hints) {
    ctx_.hint_mbs = mbs;
    ctx_.hints = hints;
  }
  void SetSliceIndex(int i) { slice_index_ = i; }
  void SetChromaQpOffset(int v) { ctx_.chroma_qp_index_offset = v; }
  void SetConstrainedIntra(int v) { ctx_.constrained_intra_pred = v; }
  // List 0 (planes at the picture's origin) and the same pictures as the macroblock layer sees
  // them; count 0 for I slices.
  void SetRefs(qrtCYuvPicture* const* refs, const qrtEncRefPic* ref_pics, int count);

  // Codes macroblocks first..last (inclusive) of slice_type into bs after the slice header,
  // QP slice_qp, until the byte limit (counted from nal_start, the NAL unit's first bit) stops
  // it; *last_coded gets the last one coded. cabac_set -1: CAVLC.
  qrtStatus EncodeSlice(int slice_type, int first, int last, int slice_qp, int cabac_set,
                        uint32_t nal_start, const qrtCYuvPicture& src, qrtCYuvPicture* rec,
                        qrtCEncBitstream* bs, int* last_coded);

  int SliceMode() const { return slice_mode_; }
  const qrtEncMbCursor& Context() const { return ctx_; }
  // QP a macroblock codes with for a requested QP (mb_qp_delta reach, the rate control's
  // minimum, the highest QP, and with analysis the map offset).
  int LimitQp(int requested, int map_offset) const;

 protected:
  explicit qrtCEncSliceData(std::unique_ptr<qrtIEncMbCoder> coder) : coder_(std::move(coder)) {}
  qrtIEncMbCoder* Coder() const { return coder_.get(); }

 private:
  void SetUpMb(int addr, const qrtCYuvPicture& src, qrtCYuvPicture* rec,
               const qrtCEncBitstream& bs);

  std::unique_ptr<qrtIEncMbCoder> coder_;
  qrtCRateCtrlBase* rc_ = nullptr;
  const qrtEncLayerConfig* cfg_ = nullptr;
  qrtEncMbCursor ctx_;
  int slice_index_ = -1;
  int slice_mode_ = 0;
  int slice_bytes_ = 0;
  bool analysis_ = false;
  int min_qp_offset_ = 0, max_qp_offset_ = 0;
  const uint8_t* background_ = nullptr;
  const int8_t* qp_offsets_ = nullptr;
  int max_qp_ = 51;
  int map_offset_ = 0;
  qrtCYuvPicture* refs_[16] = {};
};

}  // namespace ns_avc
