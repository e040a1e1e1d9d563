#pragma once
// Codes one output picture of the transcoder: composes what the picture shows (the decoded
// picture placed in black margins, overlays laid or blended over it), codes its slices on the
// slice workers (on a pool when one is given: each slice on its own worker, into its own
// writer), then filters the reconstruction and extends its borders. The output stream's
// bookkeeping (parameter sets, frame_num and POC, reference lists and marking) stays with the
// caller, which hands over the slice header template and list 0.
//
// Writers: slice i of a picture writes into writer i. A caller writes what comes before the
// slices (SPS and PPS) into writer 0 first; Collect joins every writer's NAL units into one
// Annex B access unit in writer order and empties them. Writers are bounded: a picture that
// does not fit fails with kind 0xff80 and nothing is written past a writer's end.
//
// Threads: used from one thread at a time; during EncodePicture the pool's threads run Run, one
// slice each, each on its own worker and writer.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/decoder/deblock.h"
#include "codec/avc/screen/trc_overlay.h"
#include "codec/avc/screen/trc_slice_data.h"
#include "codec/base/qrt_aligned_alloc.h"
#include "codec/vpp/util/qrt_thread_mgr.h"

namespace ns_avc {

struct qrtTrcPictureJob {
  int kind = kQrtTrcTaskDecoded;
  // Reconstruction, region maps and list 0; the coder fills in the source and the records.
  qrtTrcOutputPicture pic;
  const qrtCSliceHdrWriter* header = nullptr;  // NAL and header fields every slice starts from
  // Decoded slices: the decoded picture. Overlay refresh: the content under and around the
  // overlays.
  const qrtTrcDecoded* decoded = nullptr;
  const qrtCTrcOverlayList* overlays = nullptr;  // as the region map placed them; may be null
  // Decoded slices (task kind 1 each, in order, covering the decoded picture; at most 16).
  const qrtTrcSliceTask* slices = nullptr;
  int slice_count = 0;
  // Pictures made on request: their QP and CABAC table set, and the slices wanted (the pool's
  // thread count: uniform rows, or split between overlays for an overlay refresh).
  int slice_qp = 26;
  int cabac_init_idc = 0;
  int threads = 1;
};

class qrtCTrcScPictureCoder final : public ns_util::qrtIThreadRoutine {
 public:
  static constexpr int kMaxSlices = 16;

  static std::unique_ptr<qrtCTrcScPictureCoder> Create(uint32_t cpu, qrtStatus* status);
  ~qrtCTrcScPictureCoder() override;

  // Slices run on pool (null: on the caller's thread).
  void SetPool(ns_util::qrtCThreadMgr* pool) { pool_ = pool; }
  // The output geometry and parameter sets (kept, not copied); at every re-configuration.
  qrtStatus Configure(const qrtTrcPlacement& placement, const qrtCSpsNal* sps,
                      const qrtCPpsNal* pps);
  const qrtTrcPlacement& Placement() const { return place_; }

  // Writer i (0..16), made on first use with room for the whole picture twice over; null
  // when memory is short.
  qrtCEncBitstream* Writer(int i);

  // Codes the picture: its slices into writers 0.., then the loop filter and the borders.
  qrtStatus EncodePicture(const qrtTrcPictureJob& job);
  // The records of the last picture coded (W x H).
  const qrtDecMb* Records() const { return mbs_.data(); }

  // Every writer's NAL units as one Annex B access unit into dst (capacity bytes; *length the
  // bytes written, 0 when it does not fit), then the writers are emptied.
  qrtStatus Collect(uint8_t* dst, int capacity, int* length);
  bool Pending() const;
  // Bytes Collect writes at most for what the writers hold.
  int64_t PendingBytes() const;
  // Empties every writer (a picture that failed half-way).
  void Discard();

  qrtStatus Run(void* arg) override;  // one slice

 private:
  qrtCTrcScPictureCoder() = default;
  struct AlignedFree {
    void operator()(uint8_t* p) const { ns_util::qrtAlignedFree(p); }
  };
  struct Slot {
    std::unique_ptr<qrtCTrcScSliceData> worker;
    std::unique_ptr<qrtCEncBitstream> writer;
    // Zeroed on allocation; its pages are touched only as far as the writer gets.
    std::unique_ptr<uint8_t[], AlignedFree> buffer;
    int buffer_size = 0;
    qrtTrcSliceTask task;
    qrtStatus status = 0;
  };
  qrtStatus EnsureSlot(int i);
  // The composed source's memory, made on first use.
  qrtStatus EnsureSource();
  // The decoded picture is the whole source: no margins and no overlays.
  bool DecodedIsSource(const qrtTrcPictureJob& job) const;
  void Compose(const qrtTrcPictureJob& job);
  void LayOverlay(const qrtTrcOverlay& o, int col, int row);
  qrtStatus Finish(const qrtTrcPictureJob& job);

  uint32_t cpu_ = 0;
  ns_util::qrtCThreadMgr* pool_ = nullptr;
  qrtTrcPlacement place_;
  const qrtCSpsNal* sps_ = nullptr;
  const qrtCPpsNal* pps_ = nullptr;
  std::array<Slot, kMaxSlices + 1> slots_;
  std::vector<uint8_t> src_;  // the composed source: Y, U, V
  int src_stride_[2] = {};
  uint8_t* src_plane_[3] = {};
  std::vector<qrtDecMb> mbs_;
  std::unique_ptr<qrtCDeblock> deblock_;
};

}  // namespace ns_avc
