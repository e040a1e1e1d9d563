#pragma once
// The encoder core of camera content: turns one source picture of a layer into the NAL units of
// one access unit. It owns the layer's coding tools (picture pools, reference and source lists,
// rate control, header writers, loop filter, one bit writer and one slice encoder per worker)
// and drives them in a fixed order per picture; the workers code macroblock-row ranges in
// parallel and the loop filter runs over the whole picture after them, as a decoder filters.
//
// The screen-content core (qrt_sc_encoder_core.h) derives from it and replaces the steps marked
// virtual below.
//
// Threads: only the owner's thread calls the core. Inside EncodePicture each worker touches its
// own work item, slice encoder, bit writer share and the macroblocks of its range; everything
// else is read-only until WaitAll returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/avc/decoder/deblock.h"
#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/encoder/qrt_adapt_quant.h"
#include "codec/avc/encoder/qrt_background_detect.h"
#include "codec/avc/encoder/qrt_enc_weighted_pred.h"
#include "codec/avc/encoder/qrt_coarse_motion.h"
#include "codec/avc/encoder/qrt_half_planes.h"
#include "codec/avc/encoder/qrt_pic_stats.h"
#include "codec/avc/encoder/qrt_enc_reflist.h"
#include "codec/avc/encoder/qrt_enc_slice.h"
#include "codec/avc/encoder/qrt_enc_srclist.h"
#include "codec/base/qrt_native_callback.h"
#include "codec/base/qrt_picture.h"

namespace ns_avc {

// Option codes.
inline constexpr uint32_t kQrtCoreOptionHelper = 0x800001;
inline constexpr uint32_t kQrtCoreOptionRecon = 0x800002;
inline constexpr uint32_t kQrtCoreOptionReport = 0x800003;
inline constexpr uint32_t kQrtCoreOptionStaticCount = 0x800004;
// int64_t*: the next picture's frame-clock time in microseconds, for the rate control.
inline constexpr uint32_t kQrtCoreOptionFrameTime = 0x800005;
// The session dropped an input because the rate control asked it to (after its frame time).
inline constexpr uint32_t kQrtCoreOptionRateSkip = 0x800006;

// The 10-byte picture report of option 0x800003.
struct qrtEncCoreReport {
  uint16_t pic_id;
  uint8_t layer_id;
  uint8_t temporal_id;
  uint8_t idr;
  uint8_t base_layer;
  uint16_t pic_id_copy;
  uint8_t type_is_idr;
  uint8_t rc_value;
};

class qrtCEncoderCore : public ns_util::qrtIThreadRoutine {
 public:
  static constexpr int kMaxThreads = 8;
  static constexpr int kMaxFrameNum = 65536;
  // Bytes of bit writer room per macroblock (noise at the lowest QP stays below it), and what
  // the first worker has more for the parameter sets.
  static constexpr int kBytesPerMb = 1024;
  static constexpr int kHeaderRoom = 2048;

  // Makes the tools (CreateTools); null with the failing status.
  static std::unique_ptr<qrtCEncoderCore> Create(int screen_content, uint32_t cpu,
                                                 qrtStatus* status);
  ~qrtCEncoderCore() override;

  virtual qrtStatus CreateTools();
  void DestroyTools();
  // Builds the layer's pools, lists, writers and workers for the configuration (kept by
  // pointer; the rate control writes its output back into it).
  qrtStatus Init(qrtEncLayerConfig* cfg);
  qrtStatus ReleaseResources();
  qrtStatus SetConfig(qrtEncLayerConfig* cfg);

  // The next source picture, with its buffer, for the caller to fill.
  qrtStatus AcquireSourcePicture(qrtCYuvPicture** out);
  qrtStatus DropSourcePicture(int flag);
  // The source picture of the last coded picture, what the preprocessing measures a scene
  // change against; null when there is none or it went back to the pool as `next`.
  const qrtCYuvPicture* PreviousSourcePicture(const qrtCYuvPicture* next) const {
    return KeptPicture(next);
  }
  // Whether `cur` is `prev` moved (pans, scrolls and zooms of any reach, found by the coarse
  // motion search), so that a change the scene-change test counts at the zero vector is no cut.
  // *share (when not null): the share of the picture the motion leaves unpredicted (percent).
  bool MotionExplains(const qrtCYuvPicture& cur, const qrtCYuvPicture& prev,
                      int* share = nullptr);

  // Encodes p (the acquired source picture; its kind, temporal id and picture id set by the
  // caller). The writers holding NAL units go into writers[0..*writer_count) in stream order;
  // *nal_count counts their units. capacity: the bytes the caller can take.
  qrtStatus EncodePicture(qrtCYuvPicture* p, int capacity, qrtCEncBitstream** writers,
                          int* writer_count, int* nal_count);
  virtual qrtStatus Option(uint32_t code, void* object, void* value);

  // nal_ref_idc of a picture at temporal id tid of `layers` temporal layers (with a transcoder
  // helper: 2 for a long-term source picture, else 1).
  virtual int DecideNalRefIdc(int layers, int tid) const;
  // The PPS type of the configuration's tools, or -1 when no written PPS carries them.
  static int ChoosePpsType(const qrtEncLayerConfig& cfg);

  // Worker routine: one range.
  qrtStatus Run(void* work) override;

  // Test hook: the macroblock coder each slice encoder gets at Init (null: the fast coder).
  void SetMbCoderFactory(std::function<std::unique_ptr<qrtIEncMbCoder>()> f) {
    coder_factory_ = std::move(f);
  }

  int ThreadCount() const { return threads_; }
  int RangeCount() const { return range_count_; }
  // Range i in macroblock rows.
  std::pair<int, int> RangeRows(int i) const;
  int FrameNum() const { return frame_num_; }
  int NalRefIdc() const { return nal_ref_idc_; }
  int PictureType() const { return type_; }
  qrtCRateCtrlBase* RateCtrl() { return rc_.get(); }
  const qrtCPpsWriter& Pps(int i) const { return *pps_[i]; }
  int ShareSize(int i) const { return share_size_[i]; }
  const qrtEncMbInfo& MbInfo() const { return info_; }
  // The analyses of the last picture: the picture statistics (0: the picture's own, 1: the
  // second one), the QP offsets and the background map.
  const qrtCPicStats& Stats(int i) const { return *stats_[i]; }
  const qrtCAdaptQuant& AdaptQuant() const { return *aq_; }
  const qrtCBackgroundDetect& Background() const { return *bg_; }
  // The weight table of the last P picture (luma of reference 0).
  const qrtEncWeightTable& WeightTable() const { return wtable_; }

 protected:
  struct Work {
    int index = 0;
    qrtCYuvPicture* src = nullptr;
    qrtCYuvPicture* rec = nullptr;
    qrtCEncBitstream* bs = nullptr;
    qrtCEncSlice* slice = nullptr;
    qrtStatus status = 0;
    uint32_t bits = 0;
    int slices = 0;
  };

  qrtCEncoderCore(int screen, uint32_t cpu) : screen_(screen), list_kind_(screen), cpu_(cpu) {}
  qrtStatus CheckTools() const;
  virtual qrtStatus AllocBitstreams(int n, int t);
  virtual void FreeBitstreams();
  // Step A of a picture: its kind, the reference list's decisions, the reconstruction.
  virtual qrtStatus PreparePicture(qrtCYuvPicture* p);
  // List 0 with its source pictures, the list modification and the marking of the picture.
  virtual qrtStatus PrepareLists(bool intra);
  // After coding: both lists mark the picture.
  virtual qrtStatus MarkPicture(bool is_ref);
  // list0_ and ref_pics_ from the reference list's first list0_count_ pictures.
  void FillList0();
  qrtStatus WriteParamSets(qrtCEncBitstream* bs);
  // The PPS of `type` into writer `index` (mod 5), and every PPS the stream carries.
  virtual qrtStatus WritePps(qrtCEncBitstream* bs, int index, int type);
  virtual qrtStatus WriteAllPps(qrtCEncBitstream* bs);
  // The PPS type of the configuration's tools (-1: none written carries them).
  virtual int PpsType(const qrtEncLayerConfig& c) const { return ChoosePpsType(c); }
  // Whether P pictures may signal explicit weights.
  virtual bool AllowsWeights() const { return true; }
  // The three SPS bits after the constraint flags.
  virtual int SpsReservedBits() const;
  // Runs the slices of an IDR picture (the camera core: once).
  virtual qrtStatus EncodeIdrSlices() { return RunSlices(); }
  // Steps B and C of a picture: the analyses, then the QP offsets.
  qrtStatus AnalysePicture(qrtCYuvPicture* p);
  qrtStatus QuantisePicture(qrtCYuvPicture* p);
  // The source list's kept picture, when it is another picture with samples; else null.
  qrtCYuvPicture* KeptPicture(const qrtCYuvPicture* p) const;
  // The source picture of reference 0, null without one.
  qrtCYuvPicture* FirstRefSource() const;
  // The luma sum of p kept in its analysis record (for weighted prediction of later pictures).
  void StoreLumaSum(qrtCYuvPicture* p);
  // Weights of reference 0 into the slice header template and the reference records.
  void ApplyWeights();
  // The half-sample planes of the unweighted references into their records (camera content).
  void AttachHalfPlanes();
  int CountStaticMbs() const;
  // The attached transcoding source's QP byte (its first slice's QP), null without a source:
  // a fixed-QP controller codes at the source's QP.
  const uint8_t* SourceQp() const;
  // The attached helper's records and hints for this picture's grid; nulls without them.
  std::pair<const qrtTrcMbRecord*, const qrtTrcHint*> PictureHints() const;
  qrtStatus RunSlices();
  qrtStatus FilterPicture();
  void DropCurrentPicture();
  // The kept records of a picture of the reference pool (null for others).
  std::vector<qrtDecMb>* RecordsOf(const qrtCYuvPicture* pic);
  qrtStatus Encode(qrtCYuvPicture* p, int capacity, qrtCEncBitstream** writers, int* writer_count,
                   int* nal_count);

  int screen_;
  int list_kind_;  // the content kind of the source and reference lists
  uint32_t cpu_;
  std::function<std::unique_ptr<qrtIEncMbCoder>()> coder_factory_;
  // Tools.
  std::unique_ptr<ns_util::qrtCNativeCallBack> callback_;
  std::unique_ptr<ns_util::qrtCAllocator> allocator_;
  std::unique_ptr<qrtCDpbMgr> ref_pool_, src_pool_;
  std::unique_ptr<qrtCEncSrclist> srclist_;
  std::unique_ptr<qrtCEncReflist> reflist_;
  std::unique_ptr<qrtCRateCtrlBase> rc_;
  std::unique_ptr<qrtCNalHdrWriter> nal_;
  std::unique_ptr<qrtCSpsWriter> sps_;
  std::unique_ptr<qrtCPpsWriter> pps_[5];
  std::unique_ptr<qrtCSliceHdrWriter> tmpl_;
  std::unique_ptr<qrtCDeblock> deblock_;
  std::unique_ptr<qrtCPicStats> stats_[2];
  std::unique_ptr<qrtCAdaptQuant> aq_;
  std::unique_ptr<qrtCBackgroundDetect> bg_;
  std::unique_ptr<qrtCEncWeightedPred> wp_;
  std::unique_ptr<qrtCHalfPlaneCache> half_planes_;
  // Where each macroblock's 16x16 search starts beyond its neighbours, and whether a picture
  // that the scene-change test calls a cut is the last one moved.
  std::unique_ptr<qrtCCoarseMotion> coarse_;
  ns_util::qrtCThreadMgrWrapper holder_;
  // Per layer.
  qrtEncLayerConfig* cfg_ = nullptr;
  bool initialised_ = false;
  int threads_ = 1;
  int width_mbs_ = 0, height_mbs_ = 0, mbs_ = 0;
  std::unique_ptr<qrtCEncSlice> slices_[kMaxThreads];
  std::unique_ptr<qrtCEncBitstream> writers_[kMaxThreads];
  uint8_t* area_ = nullptr;
  int area_size_ = 0;
  int share_size_[kMaxThreads] = {};
  Work work_[kMaxThreads];
  ns_util::qrtCPairList ranges_;
  int range_count_ = 0;
  qrtEncMbInfo info_;
  std::vector<qrtDecMb> dec_mbs_;
  std::vector<std::vector<qrtDecMb>> ref_records_;  // per reference pool picture
  // Per picture.
  qrtCYuvPicture* rec_ = nullptr;
  qrtCYuvPicture* src_ = nullptr;
  const qrtCPpsWriter* pps_chosen_ = nullptr;
  qrtCYuvPicture* list0_[16] = {};
  qrtEncRefPic ref_pics_[16] = {};
  int list0_count_ = 0;
  qrtRefListModification mod_{};
  qrtRefPicMarking marking_{};
  qrtEncWeightTable wtable_{};
  bool weights_signalled_ = false;
  ns_util::qrtCYuvPicBase weighted_pic_;  // wraps the weighted luma of reference 0
  bool self_analysis_ = false;            // the intra analysis ran against the picture itself
  const uint8_t* bg_map_ = nullptr;       // the slices' background map of this picture
  std::vector<uint8_t> copy_map_;         // every macroblock a copy of reference 0
  // Screen content: the per-macroblock region classes (1 static, 2 scrolled) and scroll
  // vectors of this picture against reference 0; null when there are none.
  const uint8_t* region_map_ = nullptr;
  const int16_t* scroll_map_ = nullptr;
  int static_mbs_ = 0;
  int64_t frame_time_us_ = -1;  // -1: the rate control keeps the wall clock
  int filter_mode_ = 0;
  int frame_num_ = 0;
  int poc_ = 0;
  uint16_t idr_pic_id_ = 0xffff;  // the first IDR sends 0
  uint16_t pic_id_ = 0, pic_id_copy_[2] = {};
  uint8_t type_ = kQrtPicIdr;
  uint8_t marking_kind_ = 0;  // the reference list's long-term decision of the picture
  uint8_t layer_id_ = 255, temporal_id_ = 255;
  int nal_ref_idc_ = 0;
  bool force_idr_ = true;
  qrtPicture* outside_recon_ = nullptr;
  // The transcoder helper (option 0x800001) and its state word when attached.
  qrtCTrcVidHelper* helper_ = nullptr;
  int helper_word_ = 0;
};

}  // namespace ns_avc
