// Decode core: turns one access unit into one decoded picture (parameter sets, slices,
// reference lists, loop filter, marking).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/dec_collector.h"
#include "decoder/deblock.h"
#include "decoder/dec_reflist.h"
#include "decoder/slice_data.h"
#include "decoder/trc_vid_helper.h"
#include "nal/qrt_nal_manager.h"
#include "util/qrt_thread_mgr_wrapper.h"

namespace ns_avc {

// A decoded picture, cropped to the sequence's display window; valid until the next call.
struct qrtDecodedFrame {
  const uint8_t* plane[3];
  int stride[3];
  int width, height;
};

class qrtCDecodeCore final : public ns_util::qrtIThreadRoutine {
 public:
  static constexpr size_t kMaxAccessUnit = size_t{64} << 20;

  // variant: low four bits 1 = screen content (text blocks), bit 4 = parse only (no samples).
  static qrtCDecodeCore* Create(uint32_t cpu_word, int variant = 0);
  ~qrtCDecodeCore() override;

  // Slices of a picture are decoded on up to n worker threads (1: on the caller's thread).
  qrtStatus SetThreadCount(int n);

  // Refuses sequences with more macroblocks than this (default: the level 5.2 limit).
  void SetMaxMacroblocks(int n) { max_mbs_ = n; }

  // Drops the picture in progress; with wait_for_idr, non-IDR pictures are refused until an IDR.
  void Reset(bool wait_for_idr) {
    cur_ = nullptr;
    nal_.ClearSlices();
    if (wait_for_idr) have_idr_ = false;
  }
  // nal_ref_idc of the last slice seen, and the luma QP per macroblock of the last picture.
  int LastNalRefIdc() const { return last_ref_idc_; }
  int LastNalType() const { return last_nal_type_; }
  int Width() const { return 16 * width_mbs_; }
  int Height() const { return 16 * height_mbs_; }
  int AverageQp() const;
  const std::vector<qrtDecMb>& Macroblocks() const { return mbs_; }
  // Screen content: colour flag of the last picture (0 for camera content).
  int ColourFlag() const;
  bool ParseOnly() const { return parse_; }
  // Bits spent per macroblock address of the last picture (0 where none was decoded), read
  // from the collector's macroblock table: enabling switches the collector on, and the table
  // comes with the next sequence. Empty while there is no table.
  void EnableMbBits(bool on) { collector_->SetEnabled(on); }
  std::vector<uint32_t> MbBits() const;
  // Export-mode helper that receives each picture's macroblock information once enabled.
  qrtCTrcVidHelper* VidHelper() { return vid_helper_.get(); }
  // Picture statistics for the host; buffers follow the enable flag at the next sequence.
  qrtCDecCollector* Collector() { return collector_.get(); }

  // Decodes the Annex B access unit; *got is set when a picture came out. The status is the
  // first failure met (the picture may still come out, concealed).
  qrtStatus DecodeAccessUnit(const uint8_t* data, size_t length, qrtDecodedFrame* out, bool* got);

 private:
  qrtCDecodeCore() = default;
  qrtStatus StartPicture(const qrtCSliceHdrParser& sh, const qrtCSpsNal& sps);
  // One slice of the access unit: its RBSP, the reader standing at its data, its context.
  struct PendingSlice {
    std::vector<uint8_t> rbsp;
    std::unique_ptr<qrtCDecBitstream> bs;
    qrtSliceContext sc;
    qrtStatus status = 0;
  };
  qrtStatus PrepareSlice(const qrtCNalManager::SliceEntry& e, PendingSlice* ps, int slice_num);
  qrtStatus DecodeSlices();
  qrtStatus Run(void* arg) override;  // one slice job
  void CollectPictureStart(const qrtCSliceHdrParser& sh);
  void CollectSlice(const PendingSlice& ps);
  void ConcealMissing();
  void ExportHints();
  void FinishPicture(qrtDecodedFrame* out);
  // Loop filter: tables and geometry for the picture, one slice's parameters, the filtering.
  qrtStatus StartLoopFilter();
  qrtStatus SetSliceFilter(const qrtSliceContext& sc);
  void FilterPicture();
  const qrtDequantScales* ScalesFor(const std::shared_ptr<const qrtCPpsParser>& pps);

  qrtCNalManager nal_;
  std::vector<std::unique_ptr<qrtCSliceData>> slice_data_;  // one per slice of a picture
  uint32_t cpu_word_ = 0;
  int threads_ = 1;
  ns_util::qrtCThreadMgrWrapper pool_;
  std::vector<std::unique_ptr<PendingSlice>> pending_;
  size_t pending_count_ = 0;
  std::unique_ptr<qrtCDeblock> deblock_;
  std::unique_ptr<qrtCTrcVidHelper> vid_helper_;
  std::unique_ptr<qrtCDecCollector> collector_;
  uint16_t picture_id_ = 0;
  qrtCDecReflist reflist_;
  std::vector<uint8_t> scratch_;
  std::vector<qrtDecMb> mbs_;

  // Sequence in force.
  int width_mbs_ = 0, height_mbs_ = 0, max_refs_ = 0;
  int max_mbs_ = 36864;
  int max_frame_num_ = 16;
  int crop_[4] = {};
  int prev_ref_frame_num_ = 0;
  bool have_idr_ = false;

  // Picture being decoded.
  qrtDecPicture* cur_ = nullptr;
  std::unique_ptr<qrtCSliceNalHeader> first_header_;
  int mbs_decoded_ = 0;
  int colour_mbs_ = 0;  // screen content, summed from the slices
  int last_ref_idc_ = 0;
  int last_nal_type_ = 0;

  // Scales of the parameter sets used by the current access unit (kept alive with them).
  std::vector<std::pair<std::shared_ptr<const qrtCPpsParser>, std::unique_ptr<qrtDequantScales>>> scales_;

  std::unique_ptr<qrtCScreenContent> screen_;
  bool parse_ = false;
};

}  // namespace ns_avc
