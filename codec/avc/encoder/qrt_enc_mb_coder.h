#pragma once
// The macroblock layer as the slice loop drives it: the record of the macroblock being coded
// (positions, neighbours, QPs, the skip run) that the slice data keeps, and the interface of
// the macroblock coder that turns it into syntax and reconstruction.

#include <cstdint>

#include "codec/avc/encoder/qrt_enc_bitstream.h"
#include "codec/avc/encoder/qrt_enc_mb_info.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/avc/encoder/qrt_mb_context.h"
#include "codec/avc/nal/qrt_nal_records.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

class qrtCYuvPicture;

struct qrtEncMbCursor {
  // Slice.
  int slice_type = 2;  // 0 P, 2 I
  int slice_id = 0;    // first macroblock + 1: what neighbours compare to be in the slice
  int first_mb = 0;
  int slice_qp = 26;
  int chroma_qp_index_offset = 0;
  int constrained_intra_pred = 0;
  int num_ref_idx_l0_active = 0;
  // Picture.
  int width_mbs = 0, height_mbs = 0;
  // Macroblock.
  int mb_addr = 0, mb_x = 0, mb_y = 0;
  int qp = 26, chroma_qp = 26;
  int last_qp = 26;  // predictor of mb_qp_delta
  int skip_run = 0;  // pending mb_skip_run (CAVLC)
  bool last_in_slice = false;
  int pic_type = 0;  // qrtPicKind
  // Picture origins (first visible sample) and list 0 as the macroblock layer sees it.
  const uint8_t* src_pic[3] = {};
  uint8_t* rec_pic[3] = {};
  const qrtEncRefPic* ref_pics = nullptr;
  // The picture's background map (1: differs from reference 0 only by noise), may be null.
  const uint8_t* background = nullptr;
  // A transcoding source's records and hints on this picture's grid (may be null).
  const qrtTrcMbRecord* hint_mbs = nullptr;
  const qrtTrcHint* hints = nullptr;
  // Samples at the macroblock: source, reconstruction and list 0.
  const uint8_t* src[3] = {};
  int src_stride[2] = {};
  uint8_t* rec[3] = {};
  int rec_stride[2] = {};
  const uint8_t* ref[16][3] = {};
  int ref_stride[2] = {};
  const qrtCYuvPicture* ref_pic[16] = {};
  int ref_count = 0;

  bool LeftAvailable() const { return mb_x > 0 && mb_addr - 1 >= first_mb; }
  bool TopAvailable() const { return mb_y > 0 && mb_addr - width_mbs >= first_mb; }
};

// One macroblock coder per slice encoder. Per picture SetPicture; per slice StartSlice; per
// macroblock EncodeMb with the context positioned; FinishSlice after the slice's last one.
class qrtIEncMbCoder {
 public:
  virtual ~qrtIEncMbCoder() = default;
  // The layer's tools (mode decision levels, search range, ...).
  virtual qrtStatus SetConfig(const qrtEncLayerConfig&) { return 0; }
  // Picture-wide state: the macroblock arrays, the records the loop filter reads (kind, QPs,
  // coefficient counts, references, vectors, slice numbers), the picture's PPS (entropy mode,
  // scaling lists) and the size in macroblocks.
  virtual qrtStatus SetPicture(qrtEncMbInfo* info, qrtDecMb* records, const qrtCPpsNal& pps,
                               int width_mbs, int height_mbs) = 0;
  // After the slice header (and the CABAC alignment): contexts for cabac_init_idc `set` at the
  // slice QP.
  virtual qrtStatus StartSlice(qrtEncMbCursor* ctx, qrtCEncBitstream* bs, int cabac_set) = 0;
  // Codes the context's macroblock: syntax (without end_of_slice_flag) and reconstruction, and its entries in the macroblock arrays. Returns the first failing status.
  virtual qrtStatus EncodeMb(qrtEncMbCursor* ctx) = 0;
  // Writes what the slice still owes after its last macroblock (a pending skip run).
  virtual qrtStatus FinishSlice(qrtEncMbCursor* ctx) = 0;
  // After each macroblock: whether the slice ends there (CABAC end_of_slice_flag).
  virtual void EndMb(bool last_in_slice) = 0;
  // Entropy coder state around a macroblock that may be taken back (byte-limited slices): the
  // state saved after a macroblock, restored when the next one is taken back.
  virtual void SaveState() = 0;
  virtual void RestoreState() = 0;
  // Screen content, per picture (may be null): region class per macroblock (1 static, 2
  // scrolled) and the scroll vectors of class 2 (x, y in integer samples per macroblock).
  virtual void SetScreenMaps(const uint8_t* /*region_class*/, const int16_t* /*scroll_mv*/) {}
};

}  // namespace ns_avc
