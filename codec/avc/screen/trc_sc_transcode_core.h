#pragma once
// The screen-content transcoder: decodes a screen-content stream (decoder kinds 4 and 5) with
// the screen decode core and re-encodes every decoded picture into a standard High-profile
// CABAC stream of its own size, in which the decoded picture sits at a macroblock offset with
// black margins and under up to four opaque and further alpha-blended overlays. Output
// pictures are numbered by the output's own counters; its reference list follows the decoded
// stream's (first reference, marking) by picture id. Besides re-encoding decoded pictures as
// they come (immediate mode) it produces on request a black IDR, an overlay-refresh P picture
// and, in deferred mode, the latest decoded picture (or a repeat or intra refresh of the last
// output).
//
// Every output picture is coded by the picture coder: a decoded picture slice by slice as it
// was sent (each macroblock keeps its decoded decisions and QP where they stay valid, the margins
// are coded exactly black), the slices on the decoder's pool when it has one.
//
// Threads: one caller thread at a time, as the decoder object that owns it; the slices of one
// output picture run on the decoder's pool, which is idle while a decoded picture is reported.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/encoder/qrt_param_set_writers.h"
#include "codec/avc/encoder/qrt_slice_hdr_writer.h"
#include "codec/avc/encoder/qrt_yuv_picture.h"
#include "codec/avc/screen/trc_output_params.h"
#include "codec/avc/screen/trc_overlay.h"
#include "codec/avc/screen/trc_picture_coder.h"
#include "codec/avc/screen/trc_sc_reflist.h"
#include "codec/base/qrt_allocator.h"
#include "codec/base/qrt_picture.h"

namespace ns_avc {

// Core option codes of the transcoder.
enum : int32_t {
  kQrtTrcOptSize = 0x800003,            // const qrtTrcSizeParam*
  kQrtTrcOptBlackIdr = 0x800004,        // const qrtTrcRequest*
  kQrtTrcOptOverlays = 0x800005,        // const qrtTrcOverlayParam*
  kQrtTrcOptOverlayRefresh = 0x800006,  // const qrtTrcRequest*
  kQrtTrcOptDeferred = 0x800007,        // const int32_t*: 0 immediate, else deferred
  kQrtTrcOptCollect = 0x80000f,         // qrtTrcOutput*
  kQrtTrcOptRecon = 0x800010,           // out: qrtPicture* every output picture is copied to
  kQrtTrcOptDeferredEncode = 0x800011,  // const qrtTrcRequest* (flag: force intra)
  kQrtTrcOptDeblockNonRef = 0x800100,   // const int32_t*
};

struct qrtTrcSizeParam {
  int32_t unused = 0;
  int32_t width = 0, height = 0;  // pixels, even
  // Placement of the decoded picture in pixels (negative x or y: centred in that direction)
  // and the area it is centred in (0: the whole output).
  int32_t x = -1, y = -1, area_width = 0, area_height = 0;
  uint8_t frames = 11;  // DPB frame count, 3..11
};

// An access unit handed out: valid until the next call of the transcoder.
struct qrtTrcOutput {
  const uint8_t* buffer = nullptr;
  int32_t capacity = 0;
  int32_t length = 0;
  const int32_t* frame_info = nullptr;  // word 2: 2 IDR, 1 other I picture, 0 P picture
  int32_t info_size = 0;
};

struct qrtTrcRequest {
  qrtTrcOutput* output = nullptr;
  int32_t flag = 0;
};

struct qrtTrcOverlayParam {
  const qrtPicture* pictures = nullptr;
  int32_t count = 0;
  int32_t flags = 0;  // kQrtTrcOverlay*
};

// The decoded pictures a decoded marking names (operations 2 and 3), by picture id, taken while
// the decoded picture is reported.
class qrtCTrcMarkingRefs final : public qrtITrcDecodedRefs {
 public:
  // frame_num: of the decoded picture the marking belongs to.
  void Capture(const qrtRefPicMarking& marking, int frame_num, const qrtITrcDecodedRefs& live);
  int ShortTermPicId(int pic_num) const override { return Find(false, pic_num); }
  int LongTermPicId(int long_term_pic_num) const override { return Find(true, long_term_pic_num); }

 private:
  struct Entry {
    bool long_term = false;
    int num = 0;
    int id = -1;
  };
  int Find(bool long_term, int num) const;
  std::array<Entry, 64> entries_{};
  int count_ = 0;
};

class qrtCScTranscodeCore final : public qrtIDecPictureSink {
 public:
  static std::unique_ptr<qrtCScTranscodeCore> Create(uint32_t cpu_word, qrtStatus* status);
  ~qrtCScTranscodeCore() override;

  // The decode core it re-encodes from (the decoder object drives it).
  qrtCDecodeCore* Decoder() { return decoder_.get(); }
  // Drops the decoder's pending picture and the output picture in progress.
  void Reset();
  // The transcoder's option codes; 0 for any other code.
  qrtStatus Option(int32_t code, const void* in, void* out);

  qrtStatus OnDecodedPicture(const qrtDecPictureView& view) override;

  const qrtTrcOutputGeometry& Geometry() const { return geom_; }
  int LeftOffset() const { return left_; }
  int TopOffset() const { return top_; }

 private:
  enum class OutKind { kIdr, kIntra, kP };
  // What one output picture is made of.
  struct Plan {
    OutKind kind = OutKind::kP;
    int task = kQrtTrcTaskDecoded;  // how its slices are made
    uint16_t pic_id = 0;
    int nal_ref_idc = 1;
    int first_ref_id = -1;  // decoded picture list 0 should start with; -1 the latest output
    bool refresh_marking = false;
    // Translation of the decoded marking (else the output's sliding window).
    const qrtRefPicMarking* decoded_marking = nullptr;
    int decoded_frame_num = 0;
    bool decoded_idr = false, decoded_ref = true;
    const qrtITrcDecodedRefs* refs = nullptr;
    // Pictures made on request: slice QP and CABAC table set.
    int slice_qp = 26;
    int cabac_init_idc = 0;
  };

  qrtCScTranscodeCore() = default;
  qrtStatus Init(uint32_t cpu_word);

  qrtStatus SetSize(const qrtTrcSizeParam* p);
  qrtStatus Configure(int w, int h, int n);
  void Place();
  qrtStatus PlaceSequence(int dec_w_px, int dec_h_px, int dec_wm, int dec_hm);
  // The picture coder follows the placement (before any decoded picture: the whole output).
  qrtStatus PlaceCoder();
  qrtStatus KeepDecoded(const qrtDecPictureView& v);
  uint16_t FreshId() { return decoder_->TakePictureId(); }
  // On-request pictures take the last decoded picture's first slice QP and table set.
  Plan RequestPlan(OutKind kind, int task);

  // The last decoded picture, from what was kept of it.
  qrtStatus EncodeDecoded(bool force_intra);
  qrtStatus BlackIdr(qrtTrcOutput* out);
  qrtStatus OverlayRefresh(qrtTrcOutput* out, bool repeat);
  qrtStatus DeferredEncode(const qrtTrcRequest* r);
  qrtStatus EncodePicture(const Plan& plan);
  // Moves the coded picture into the pending access units; fails when they would not fit.
  qrtStatus TakeCoded();
  // any_mode: also in deferred mode (the on-request operations hand out their own picture).
  qrtStatus Collect(qrtTrcOutput* out, bool any_mode);
  void DropOutput();

  uint32_t cpu_ = 0;
  std::unique_ptr<qrtCDecodeCore> decoder_;

  // Output geometry and placement (macroblocks unless named otherwise).
  qrtTrcOutputGeometry geom_;
  int configured_frames_ = 0;  // the frame count the pictures were made for (0: none)
  bool centre_h_ = true, centre_v_ = true;
  int place_x_ = 0, place_y_ = 0;      // pixels, when not centred
  int area_w_px_ = 0, area_h_px_ = 0;  // 0: the output
  int left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;
  int dec_w_px_ = 0, dec_h_px_ = 0;  // cropped decoded size
  int dec_wm_ = 0, dec_hm_ = 0;      // decoded size

  // Output pictures and their coding state.
  std::unique_ptr<ns_util::qrtCAllocator> allocator_;
  std::unique_ptr<qrtCDpbMgr> dpb_;
  qrtCTrcScReflist reflist_;
  std::unique_ptr<qrtCTrcScPictureCoder> coder_;
  bool coder_stale_ = true;  // parameter sets changed since the coder was configured
  std::unique_ptr<qrtCNalHdrWriter> nal_;
  std::unique_ptr<qrtCSpsWriter> sps_;
  std::unique_ptr<qrtCPpsWriter> pps_;
  std::unique_ptr<qrtCSliceHdrWriter> tmpl_;
  qrtCYuvPicture* last_out_ = nullptr;  // the newest finished output picture
  std::vector<uint8_t> prev_map_;       // its region map, while the next picture is made

  // The last decoded picture: samples, macroblock records and slices, what re-encoding it from
  // its stored syntax needs.
  std::vector<uint8_t> dec_planes_[3];
  int dec_stride_[3] = {};
  std::vector<qrtDecMb> dec_mbs_;
  std::vector<qrtTrcSliceTask> dec_slices_;
  bool have_decoded_ = false;
  bool dec_all_intra_ = false;
  uint16_t dec_pic_id_ = 0;
  int dec_first_ref_id_ = -1;
  qrtCSliceNalHeader dec_header_;
  qrtCTrcMarkingRefs dec_marking_refs_;

  // Output stream state.
  qrtCTrcOverlayList overlays_;
  bool force_idr_ = true;
  bool deferred_ = false;
  int pending_count_ = 0;
  bool just_reset_ = false;
  bool deblock_non_ref_ = false;
  uint16_t idr_pic_id_ = 0;
  qrtPicture* recon_ = nullptr;
  int last_kind_ = 0;             // of the newest finished picture: 2 IDR, 1 I, 0 P
  std::vector<uint8_t> pending_;  // finished access units, not yet collected
  std::vector<uint8_t> out_;      // the last collected ones
  std::array<int32_t, 4> frame_info_{};
};

}  // namespace ns_avc
