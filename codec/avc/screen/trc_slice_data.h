#pragma once
// One slice worker of the transcoder's output: codes slices of an output picture into its
// writer. A slice made from a decoded slice keeps the decoded macroblocks' decisions (see
// qrtCTrcScModeDecision) and takes the margin macroblocks around the placed picture with it:
// the left margin of a row that the decoded slice starts, the right margin after every decoded
// row and the left margin of the next one while the slice continues; the top margin before the
// picture's first slice and the bottom margin after its last are slices of their own. Pictures
// made on request (overlay refresh, repeat, intra refresh, black) are coded over ranges of
// output macroblocks.
//
// Threads: a worker is used by one thread at a time. The slices of one picture may run on
// several workers at once: they share the output picture, its records and the source, and each
// writes only its own macroblocks.

#include <cstdint>
#include <memory>

#include "codec/avc/encoder/qrt_enc_bitstream.h"
#include "codec/avc/encoder/qrt_mb_context.h"
#include "codec/avc/encoder/qrt_slice_hdr_writer.h"
#include "codec/avc/encoder/qrt_yuv_picture.h"
#include "codec/avc/screen/trc_mb_encoder.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

// Where the decoded picture sits in the output, in macroblocks: W = left + dec_w + right,
// H = top + dec_h + bottom.
struct qrtTrcPlacement {
  int W = 0, H = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
  int dec_w = 0, dec_h = 0;
  bool Valid() const;
};

// A decoded picture (its samples after the loop filter) and its macroblock records.
struct qrtTrcDecoded {
  const uint8_t* plane[3] = {};
  int stride[2] = {};             // luma, chroma
  const qrtDecMb* mbs = nullptr;  // dec_w x dec_h
};

// The output picture being coded, shared by the slices of one picture.
struct qrtTrcOutputPicture {
  qrtCYuvPicture* rec = nullptr;  // the reconstruction (W x H macroblocks, padded margins)
  // What the slices code: the composed source, W x H macroblocks.
  const uint8_t* src[3] = {};
  int src_stride[2] = {};
  qrtDecMb* mbs = nullptr;                   // W x H records (neighbours, loop filter)
  const uint8_t* region_map = nullptr;       // 0 margin, 1 placed picture, j + 2 overlay j
  const uint8_t* prev_region_map = nullptr;  // the previous output picture's (overlay refresh)
  // List 0 of P slices (padded pictures of the same size) and their region maps (may be null).
  static constexpr int kMaxRefs = 16;
  qrtCYuvPicture* refs[kMaxRefs] = {};
  const uint8_t* ref_region_maps[kMaxRefs] = {};
  int ref_count = 0;
  bool found_first_ref = false;  // list 0 starts with the decoded first reference's picture
};

// Slice tasks.
enum qrtTrcTask : int {
  kQrtTrcTaskDecoded = 1,         // a decoded slice with its margins
  kQrtTrcTaskOverlayRefresh = 2,  // overlays laid on or taken off, the rest skipped
  kQrtTrcTaskRepeat = 3,          // every macroblock skipped
  kQrtTrcTaskIntraRefresh = 4,    // reference 0 coded again as intra
  kQrtTrcTaskBlack = 5,           // every macroblock black
};

struct qrtTrcSliceTask {
  int kind = kQrtTrcTaskDecoded;
  int first = 0, count = 0;  // decoded macroblocks (decoded slice) or output macroblocks
  int slice_type = 0;        // 0 P, 2 I
  int slice_qp = 26;
  int cabac_init_idc = 0;
};

class qrtCTrcScSliceData {
 public:
  // Null with a status when memory is short.
  static qrtCTrcScSliceData* Create(uint32_t cpu, qrtStatus* status);
  ~qrtCTrcScSliceData();
  qrtCTrcScSliceData(const qrtCTrcScSliceData&) = delete;
  qrtCTrcScSliceData& operator=(const qrtCTrcScSliceData&) = delete;

  // The output geometry (at every re-configuration): row buffers for W x 16 samples.
  qrtStatus SetGeometry(const qrtTrcPlacement& placement);
  void ReleaseGeometry();
  // The output parameter sets (kept, not copied): entropy mode, QP and chroma offsets.
  qrtStatus SetParamSets(const qrtCSpsNal* sps, const qrtCPpsNal* pps);
  // The output slice header every slice starts from: NAL fields, frame_num, POC, idr_pic_id,
  // list modification, marking, active references, weights; the worker fills the first
  // macroblock, slice type, QP delta and cabac_init_idc.
  void SetHeader(const qrtCSliceHdrWriter& header);
  qrtCSliceHdrWriter* Header() { return &header_; }
  qrtStatus SetWriter(qrtCEncBitstream* bs);
  // The picture the next slices belong to; its references must have planes.
  qrtStatus SetPicture(const qrtTrcOutputPicture& pic);
  // The decoded picture of decoded-slice tasks.
  qrtStatus SetDecoded(const qrtTrcDecoded& decoded);

  // Codes the task's slices (a decoded slice also writes the top and bottom margin slices it
  // borders). The writer is bounded: a full writer fails the slice (kind 0xff80).
  qrtStatus Run(const qrtTrcSliceTask& task);

  // Output address of decoded macroblock a: a slice that starts a decoded row starts at the
  // output row's start, so that row's left margin belongs to it.
  static int OutputAddress(const qrtTrcPlacement& p, int a);

 private:
  qrtCTrcScSliceData() = default;
  qrtStatus StartNal(int first_out, int slice_type, int slice_qp, int cabac_init_idc);
  qrtStatus EndNal();
  qrtStatus CodeMargins(int first_out, int count, bool end_after);
  qrtStatus CodeMb(int out_addr, const qrtTrcMbHint& hint, int qp, bool last);
  qrtStatus CodeBlackMb(int out_addr, bool last);
  qrtStatus MarginSlice(int first_out, int count, const qrtTrcSliceTask& task);
  qrtStatus RunDecoded(const qrtTrcSliceTask& task);
  qrtStatus RunOutputRange(const qrtTrcSliceTask& task);
  void SetPosition(int out_addr);
  qrtTrcMbHint DecodedHint(int a, int* qp) const;

  qrtEncMbContext ctx_;
  std::unique_ptr<qrtCTrcScMbEncoder> enc_;
  qrtMbCodingParams params_{};
  qrtCSliceHdrWriter header_;
  const qrtCSpsNal* sps_ = nullptr;
  const qrtCPpsNal* pps_ = nullptr;
  qrtCEncBitstream* bs_ = nullptr;
  qrtTrcPlacement place_;
  qrtTrcOutputPicture pic_;
  bool ref0_overlays_ = false;  // reference 0's region map holds overlays
  qrtTrcDecoded dec_;
  qrtEncRefPic ref_pics_[qrtTrcOutputPicture::kMaxRefs];
  int slice_type_ = 0;
  bool cabac_ = true;
};

}  // namespace ns_avc
