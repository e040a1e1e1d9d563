// Decode core: turns one access unit into one decoded picture (parameter sets, slices,
// reference lists, loop filter, marking).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/decoder/dec_collector.h"
#include "codec/avc/decoder/deblock.h"
#include "codec/avc/decoder/dec_reflist.h"
#include "codec/avc/decoder/fake_pool.h"
#include "codec/avc/decoder/slice_data.h"
#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/decoder/dec_types.h"
#include "codec/avc/nal/qrt_nal_hdr_parser.h"
#include "codec/avc/nal/qrt_nal_manager.h"
#include "codec/base/qrt_allocator.h"
#include "codec/vpp/util/qrt_thread_mgr_wrapper.h"

namespace ns_avc {

// What a re-encoder of the decoded stream learns of each decoded picture: valid during the
// call only. The picture is filtered and padded, its marking not yet applied (so the
// references are as the picture's own slices saw them).
struct qrtDecPictureView {
  const qrtDecPicture* picture;
  const qrtCSliceNalHeader* first_header;  // the first slice's
  const qrtCSpsNal* sps;
  const qrtCPpsNal* pps;
  const qrtDecMb* mbs;
  int width_mbs, height_mbs;
  const int* slice_first_mb;  // first macroblock of each slice, increasing
  const int* slice_types;     // 0 P, 2 I
  const int* slice_qps;       // SliceQP of each slice
  const int* slice_cabac_init_idc;
  int slice_count;
  int first_ref_pic_id;  // pic_id of entry 0 of the first slice's list 0; -1 for none
  const qrtCDecReflist* refs;
  int max_frame_num;
  bool new_sequence;  // the first picture of a sequence
  bool complete;      // every macroblock was decoded (no concealment)
};

class qrtIDecPictureSink {
 public:
  virtual ~qrtIDecPictureSink() = default;
  // A failure is returned from DecodeAccessUnit (the picture still comes out).
  virtual qrtStatus OnDecodedPicture(const qrtDecPictureView& view) = 0;
};

// A decoded picture, cropped to the sequence's display window; valid until the next call.
struct qrtDecodedFrame {
  const uint8_t* plane[3];
  int stride[3];
  int width, height;
};

// Threads: every member belongs to the caller's thread (one at a time), except during
// DecodeSlices, when the pool's workers run Run, one slice job each: a job writes only its own
// PendingSlice, its own slice data object (slice_data_[slice index]), the macroblock records and
// loop-filter table entries of its own slice's macroblocks and their samples in cur_; it reads
// the slice map in mbs_ (written before the jobs start) and the reference pictures. The caller
// waits for all jobs (WaitAll) before it reads any of that again. No lock: the pool's events
// order the hand-over.
//
// The screen-content core (qrtCScDecodeCore) derives from this one: it owns the screen-content
// state, and where the two differ (sequences that start at any I picture, text blocks, the
// colour statistic, its own statuses) this core asks screen_, which only the derived core sets.
class qrtCDecodeCore : public ns_util::qrtIThreadRoutine {
 public:
  static constexpr size_t kMaxAccessUnit = size_t{64} << 20;

  // variant: low four bits 1 = screen content (text blocks: a qrtCScDecodeCore), bit 4 = parse
  // only (no samples).
  static qrtCDecodeCore* Create(uint32_t cpu_word, int variant = 0);
  ~qrtCDecodeCore() override;

  // Slices of a picture are decoded on up to n worker threads (1: on the caller's thread).
  qrtStatus SetThreadCount(int n);

  // The pool slices are decoded on (null: the caller's thread); idle while a picture is
  // reported to the sink.
  ns_util::qrtCThreadMgr* Pool() const { return threads_ > 1 ? pool_.Pool() : nullptr; }
  int ThreadCount() const { return threads_; }

  // Refuses sequences with more macroblocks than this (default: the level 5.2 limit).
  void SetMaxMacroblocks(int n) { max_mbs_ = n; }

  // Drops the picture in progress and the collected slices; with wait_for_idr, non-IDR slices
  // are refused until an IDR slice arrives (camera content only).
  void Reset(bool wait_for_idr);
  // A host's flush: Reset, then wait for an IDR picture exactly when asked to.
  void Flush(bool wait_for_idr);
  // One NAL unit per call: a picture may then span calls and need not start at macroblock 0
  // within one call.
  void SetOnePiece(bool on) { one_piece_ = on; }
  // nal_ref_idc of the last slice seen, and the luma QP per macroblock of the last picture.
  int LastNalRefIdc() const { return last_ref_idc_; }
  int LastNalType() const { return last_nal_type_; }
  int Width() const { return 16 * width_mbs_; }
  int Height() const { return 16 * height_mbs_; }
  int AverageQp() const;
  const std::vector<qrtDecMb>& Macroblocks() const { return mbs_; }
  // Screen content: colour flag of the last picture (0 for camera content).
  int ColourFlag() const;
  // The active sequence's sample aspect ratio (1:1 when it gives none) and display aspect.
  void Aspect(int out[4]) const {
    for (int i = 0; i < 4; ++i) out[i] = aspect_[i];
  }
  // The active sequence's video_full_range_flag and matrix_coefficients (0 and 2 when it gives
  // none).
  int FullRange() const { return full_range_; }
  int MatrixCoefficients() const { return matrix_; }
  bool ParseOnly() const { return parse_; }
  // Bits spent per macroblock address of the last picture (0 where none was decoded), read
  // from the collector's macroblock table: enabling switches the collector on, and the table
  // comes with the next sequence. Empty while there is no table.
  void EnableMbBits(bool on) { collector_->SetEnabled(on); }
  std::vector<uint32_t> MbBits() const;
  // Export-mode helper that receives each picture's macroblock information once enabled.
  qrtCTrcVidHelper* VidHelper() { return vid_helper_.get(); }
  // Takes the next running picture id, for pictures made without a decoded picture.
  uint16_t TakePictureId() {
    if (++running_pic_id_ == 0) running_pic_id_ = 1;
    return running_pic_id_;
  }
  // Receives every decoded picture before its marking (null: none). Not in parse mode.
  void SetPictureSink(qrtIDecPictureSink* sink) { sink_ = sink; }
  // Picture statistics for the host; buffers follow the enable flag at the next sequence.
  qrtCDecCollector* Collector() { return collector_.get(); }

  // Decodes the Annex B access unit; *got is set when a picture came out. The status is the
  // first failure met (the picture may still come out, concealed).
  qrtStatus DecodeAccessUnit(const uint8_t* data, size_t length, qrtDecodedFrame* out, bool* got);

 protected:
  qrtCDecodeCore() = default;
  // Screen content: the derived core's state, set by its constructor (null: camera content).
  qrtCScreenContent* screen_ = nullptr;

 private:
  bool Init(uint32_t cpu_word, int variant);
  // One NAL unit of the access unit: its RBSP, the reader standing after its header; for a
  // slice, the context it is decoded with.
  struct PendingSlice {
    std::vector<uint8_t> rbsp;
    std::unique_ptr<qrtCDecBitstream> bs;
    qrtCNalHdrParser hdr;
    qrtSliceContext sc;
    qrtStatus status = 0;
    bool prepared = false;
  };
  qrtStatus Fail(qrtStatus st);
  qrtStatus SplitUnits(const uint8_t* data, size_t length, size_t* units);
  qrtStatus ProcessNal(PendingSlice* u);
  qrtStatus CollectSlice(size_t unit);
  qrtStatus StartPicture();
  qrtStatus StartSequence(const qrtCSpsNal& sps, bool geometry_changed);
  qrtStatus SetupPicture(const qrtCSliceHdrParser& sh, bool new_geometry);
  void ClearSlices();
  qrtStatus PrepareSlice(const qrtCNalManager::SliceEntry& e, PendingSlice* ps, int slice_num);
  qrtStatus DecodeSlices();
  qrtStatus Run(void* arg) override;  // one slice job
  void CollectPictureStart(const qrtCSliceHdrParser& sh);
  void CollectSliceBytes(const PendingSlice& ps);
  void ConcealMissing();
  void ExportHints();
  qrtStatus FinishPicture(qrtDecodedFrame* out, bool complete);
  qrtStatus ReportPicture(bool complete);
  // Loop filter: tables and geometry for the picture, one slice's parameters, the filtering
  // (with the margins padded row by row).
  qrtStatus StartLoopFilter();
  int FirstMb(size_t slice_index) const;
  qrtStatus SetSliceFilter(size_t slice_index, const qrtSliceContext& sc);
  void FilterPicture();
  const qrtDequantScales* ScalesFor(const std::shared_ptr<const qrtCPpsParser>& pps);

  qrtCNalManager nal_;
  std::vector<std::unique_ptr<qrtCDecSliceData>> slice_data_;  // one per slice of a picture
  int rows_filtered_ = 0;  // macroblock rows the loop filter finished while the slice decoded
  uint32_t cpu_word_ = 0;
  int threads_ = 1;
  ns_util::qrtCThreadMgrWrapper pool_;
  // Collected slices of the picture (then this call's other NAL units); slice i is entry i of
  // the NAL manager. Slices before slices_done_ were decoded by an earlier call (one-piece mode).
  std::vector<std::unique_ptr<PendingSlice>> pending_;
  size_t pending_count_ = 0;
  size_t slices_done_ = 0;
  std::unique_ptr<qrtCDeblock> deblock_;
  std::unique_ptr<qrtCTrcVidHelper> vid_helper_;
  std::unique_ptr<qrtCDecCollector> collector_;
  uint16_t picture_id_ = 0;
  uint16_t running_pic_id_ = 0;  // of the decoded pictures (qrtDecPicture::pic_id), never 0
  qrtIDecPictureSink* sink_ = nullptr;
  bool sequence_started_ = false;  // since the last picture was reported
  std::vector<int> slice_first_, slice_types_, slice_qps_, slice_cabac_init_;
  // Picture buffers: the core's own pool, or the fake pool in parse mode. Declared before the
  // reference list, whose pictures hand their buffers back on destruction.
  std::unique_ptr<qrtCFakePool> fake_pool_;
  std::unique_ptr<ns_util::qrtCAllocator> allocator_;
  qrtCDecReflist reflist_;
  std::vector<uint8_t> scratch_;
  std::vector<qrtDecMb> mbs_;

  // Sequence in force.
  int width_mbs_ = 0, height_mbs_ = 0, max_refs_ = 0;
  int max_mbs_ = 36864;
  int max_frame_num_ = 16;
  int crop_[4] = {};
  int aspect_[4] = {1, 1, 0, 0};
  int full_range_ = 0;
  int matrix_ = 2;
  int prev_ref_frame_num_ = 0;
  bool gaps_allowed_ = false;
  int active_sps_id_ = qrtCNalManager::kNoReplacedSps;  // none
  bool waiting_idr_ = false;
  bool param_seen_ = false;  // an SPS or PPS came after the last slice
  bool one_piece_ = false;
  bool in_progress_ = false;  // one-piece mode: the picture awaits more slices

  // Picture being decoded.
  qrtDecPicture* cur_ = nullptr;
  std::unique_ptr<qrtCSliceNalHeader> first_header_;
  int mbs_decoded_ = 0;
  int colour_mbs_ = 0;  // screen content, summed from the slices
  int last_ref_idc_ = 0;
  int last_nal_type_ = 0;

  // Dequantisation scales by scaling lists (rows), of the recent access units.
  struct ScalesEntry {
    uint8_t l4[6][16];
    uint8_t l8[2][64];
    std::unique_ptr<qrtDequantScales> scales;
  };
  static constexpr size_t kMaxScales = 8;
  std::vector<ScalesEntry> scales_;

  bool parse_ = false;
};

}  // namespace ns_avc
