// Records shared by the decoder's macroblock layer, loop filter and decode core.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/avc/decoder/reconstruction.h"

namespace ns_util {
class qrtCAllocator;
}

namespace ns_avc {

struct qrtMbRecord;

class qrtCScreenContent;

// Macroblock kinds: inter partitions 0-4, skipped 5, intra 8-12.
enum qrtMbKind : int8_t {
  kMbP16x16 = 0,
  kMbP16x8 = 1,
  kMbP8x16 = 2,
  kMbP8x8 = 3,
  kMbP8x8Ref0 = 4,
  kMbPSkip = 5,
  kMbI4x4 = 8,
  kMbI16x16 = 9,
  kMbIPcm = 10,
  kMbI8x8 = 11,
  kMbText = 12,  // screen content
  kMbNone = -1,
};
inline bool qrtIsIntra(int kind) { return kind >= 8; }

// One decoded picture with 32 (luma) and 16 (chroma) samples of replicated margin. A picture
// without samples (parse-only decoding) has null planes and zero strides.
struct qrtDecPicture {
  static constexpr int kPadY = 32;
  static constexpr int kPadC = 16;
  qrtDecPicture() = default;
  ~qrtDecPicture() { FreeBuffer(); }
  qrtDecPicture(const qrtDecPicture&) = delete;
  qrtDecPicture& operator=(const qrtDecPicture&) = delete;

  uint8_t* buffer = nullptr;               // from the pool, or the picture's own block
  ns_util::qrtCAllocator* pool = nullptr;  // null: the picture owns its block
  uint8_t* plane[3] = {};
  int stride[3] = {};
  int width = 0, height = 0;  // coded luma size

  // Reference state.
  int frame_num = 0;
  int frame_num_wrap = 0;
  int long_term_frame_idx = 0;
  int poc = 0;
  bool short_ref = false;
  bool long_ref = false;
  bool non_existing = false;
  bool idr = false;
  uint16_t pic_id = 0;  // running number of the decoded pictures (0: a gap's non-existing frame)

  // Takes a w x h buffer from the pool (a block of its own without one). Without samples the
  // buffer is only a token: no plane is formed.
  bool Allocate(int w, int h, ns_util::qrtCAllocator* from = nullptr, bool samples = true);
  void FreeBuffer();
  bool HasSamples() const { return plane[0] != nullptr; }
  // Bytes of a w x h picture with its margins; 0 when that does not fit an int.
  static int BufferSize(int w, int h);
  // Copies all samples (margins included) of a picture of the same size.
  void CopySamples(const qrtDecPicture& other);
  // Replicates the outermost samples into the margins.
  void PadBorders();
  // The same in two steps: the left and right margins of whole macroblock rows (each as soon
  // as it is final), then the top and bottom margins (after the side margins of the first and
  // last rows).
  void PadSideRows(int first_mb_row, int mb_rows);
  void PadTopBottom();
  bool IsRef() const { return short_ref || long_ref; }
};

// Per-macroblock state of the current picture.
struct qrtDecMb {
  int8_t kind;
  uint8_t cbp;
  uint8_t t8x8;
  uint8_t chroma_mode;
  uint8_t cbf_dc;  // bit 0 luma DC, bit 1 Cb DC, bit 2 Cr DC (CABAC coded_block_flag)
  int8_t qp;
  int8_t qpc[2];
  int16_t slice_num;
  uint8_t nz[24];  // coefficient counts: luma 4x4 raster, then Cb 0-3, Cr 0-3
  int8_t intra_mode[16];
  int8_t ref_idx[4];
  uint8_t i16_mode;  // intra 16x16 prediction mode as coded (0 V, 1 H, 2 DC, 3 plane)
  // Encoder only: the QP the macroblock's samples were coded at, for the static-region QP rules
  // of later pictures (qp is the loop filter's, the predictor's for a skip).
  int8_t map_qp;
  // Encoder only: the decided cost (0 for intra) and the skip SAD (luma + chroma SAD of the skip
  // prediction, 0 where none was measured), which later pictures' skip checks compare against.
  int32_t cost;
  int32_t skip_sad;
  const qrtDecPicture* ref_pic[4];
  int16_t mv[16][2];
  uint8_t mvd[16][2];  // |mvd| capped at 127 (CABAC contexts)
};

// Explicit weighted-prediction entries of one reference index.
struct qrtPredWeight {
  int16_t luma_weight, luma_offset;
  int16_t chroma_weight[2], chroma_offset[2];
  bool luma_flag, chroma_flag;
};

// What the macroblock layer needs to know about the slice being decoded.
struct qrtSliceContext {
  int slice_type;  // 0 P, 2 I
  int slice_num;
  int first_mb;
  int qp;
  int cabac_init_idc;
  int num_ref_idx_active;
  bool cabac;
  bool transform_8x8;
  bool constrained_intra;
  bool weighted;
  int chroma_qp_offset[2];
  int luma_log2_denom, chroma_log2_denom;
  qrtPredWeight weights[32];
  const qrtDecPicture* ref_list[32];
  const qrtDequantScales* scales;
  int disable_deblock;
  int alpha_offset, beta_offset;
  qrtCScreenContent* screen;  // screen content (text blocks); null for camera content
  bool parse_only;            // syntax only: no samples are predicted or reconstructed
  qrtMbRecord* mb_records;    // the host's per-macroblock analysis table, when enabled
};

}  // namespace ns_avc
