#pragma once
// One worker's slice encoder: codes a range of macroblocks of the current picture as one or more
// slice NAL units (a new one wherever the byte limit per slice would be passed), each with its
// NAL header, the picture's slice header template completed for the slice, the macroblocks and
// rbsp_trailing_bits.

#include <cstdint>
#include <memory>

#include "codec/avc/encoder/qrt_enc_collector.h"
#include "codec/avc/encoder/qrt_enc_slice_data.h"
#include "codec/avc/encoder/qrt_param_set_writers.h"
#include "codec/avc/encoder/qrt_slice_hdr_writer.h"

namespace ns_avc {

class qrtCEncSlice {
 public:
  // The NAL header writer and the template are the core's (read while workers run). A null
  // coder gets the mode-deciding macroblock encoder. Null when it cannot be made.
  static std::unique_ptr<qrtCEncSlice> Create(int content_kind, uint32_t cpu,
                                              const qrtCNalHdrWriter* nal,
                                              const qrtCSliceHdrWriter* slice_template,
                                              std::unique_ptr<qrtIEncMbCoder> coder = nullptr,
                                              qrtStatus* status = nullptr);
  virtual ~qrtCEncSlice() = default;

  qrtStatus SetRateCtrl(qrtCRateCtrlBase* rc);
  qrtStatus SetConfig(const qrtEncLayerConfig* cfg) { return data_->SetConfig(cfg); }
  // Per picture, after the template has its PPS: entropy mode, matrices and chroma offset.
  qrtStatus PrepareSlices(qrtEncMbInfo* info, qrtDecMb* records, int width_mbs, int height_mbs,
                          int pic_type);
  // List 0 of a P picture (and as the macroblock layer sees it); every entry must have its
  // planes.
  qrtStatus SetRefList(qrtCYuvPicture* const* refs, const qrtEncRefPic* ref_pics, int count);
  void SetMaps(const uint8_t* background, const int8_t* qp_offsets, int max_qp) {
    data_->SetMaps(background, qp_offsets, max_qp);
  }
  void SetHints(const qrtTrcMbRecord* mbs, const qrtTrcHint* hints) { data_->SetHints(mbs, hints); }
  // Screen content: the picture analysis's region classes and scroll vectors (may be null).
  void SetScreenMaps(const uint8_t* region_class, const int16_t* scroll_mv) {
    data_->SetScreenMaps(region_class, scroll_mv);
  }
  // The range [first, last] (inclusive) and the rate control's slice index of the next Encode.
  void SetRange(int first, int last) {
    first_ = first;
    last_ = last;
  }
  void SetSliceIndex(int i) {
    slice_index_ = i;
    data_->SetSliceIndex(i);
  }

  // Codes the range; the first failure is returned (bits written so far stay).
  qrtStatus Encode(const qrtCYuvPicture& src, qrtCYuvPicture* rec, qrtCEncBitstream* bs);

  const qrtCEncCollector& Collector() const { return *collector_; }
  int LastCoded() const { return last_coded_; }
  qrtCEncSliceData* Data() { return data_.get(); }

 private:
  qrtCEncSlice(const qrtCNalHdrWriter* nal, const qrtCSliceHdrWriter* t) : nal_(nal), tmpl_(t) {}

  const qrtCNalHdrWriter* nal_;
  const qrtCSliceHdrWriter* tmpl_;
  qrtCSliceHdrWriter hdr_;
  std::unique_ptr<qrtCEncSliceData> data_;
  std::unique_ptr<qrtCEncCollector> collector_;
  qrtCRateCtrlBase* rc_ = nullptr;
  int first_ = 0, last_ = -1, last_coded_ = -1;
  int slice_index_ = 0;
  int ref_count_ = 0;
};

}  // namespace ns_avc
