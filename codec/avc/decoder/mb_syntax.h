// Syntax of one macroblock as parsed by the CAVLC or CABAC reader, before reconstruction.
#pragma once
#include <cstdint>

#include "codec/avc/decoder/cabac_engine.h"
#include "codec/avc/decoder/dec_types.h"
#include "codec/avc/decoder/mb_access.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

class qrtCDecBitstream;

struct qrtMbSyntax {
  int kind;
  int i16_mode;
  int cbp;
  bool t8x8;
  int chroma_mode;
  int qp_delta;
  int8_t prev_flag[16];  // intra NxN prediction-mode syntax per block in decoding order
  int8_t rem_mode[16];
  int sub_type[4];  // 0 8x8, 1 8x4, 2 4x8, 3 4x4
  int8_t ref_idx[4];
  int16_t mvd[16][2];  // per raster 4x4 block (every block of a partition holds its mvd)
  // Levels at raster positions, not yet scaled; cleared by reconstruction.
  alignas(32) int32_t luma[16][16];  // per raster 4x4 block
  alignas(32) int32_t luma8[4][64];  // per 8x8 block
  int32_t luma_dc[16];
  int32_t chroma_dc[2][4];
  alignas(32) int32_t chroma_ac[2][4][16];
  uint8_t pcm[384];
};

// Reader of macroblock syntax (one per entropy coder).
class qrtIDecMBSyntax {
 public:
  virtual ~qrtIDecMBSyntax() = default;
  // Starts a slice whose macroblock data begins at the reader's current position.
  virtual qrtStatus StartSlice(const qrtSliceContext& sc, qrtCDecBitstream* bs) = 0;
  // Reads the skip indication of the next macroblock: true when it is skipped.
  virtual bool ReadSkip(const qrtCMbAccess& acc) = 0;
  // Reads one macroblock layer; counts, flags, ref_idx and mvd go into acc.Cur().
  virtual qrtStatus ReadMb(const qrtCMbAccess& acc, qrtMbSyntax* mb) = 0;
  // After a macroblock: true when the slice has more macroblocks.
  virtual bool MoreData(bool last_skipped) = 0;
  // Bits consumed so far in the slice.
  virtual uint64_t BitPosition() const = 0;
};

}  // namespace ns_avc
