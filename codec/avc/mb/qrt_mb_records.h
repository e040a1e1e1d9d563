#pragma once
// Macroblock-layer state: MbContext, the per-slice state of the current macroblock, and MbInfo,
// the per-picture arrays of per-macroblock results that the loop filter and the neighbour
// derivations read.

#include <array>
#include <cstdint>
#include <vector>

#include "codec/avc/nal/qrt_nal_records.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

// Availability mask bits (neighbour and intra masks).
inline constexpr uint8_t kQrtMbTop = 0x1;        // B
inline constexpr uint8_t kQrtMbLeft = 0x2;       // A
inline constexpr uint8_t kQrtMbTopLeft = 0x10;   // D
inline constexpr uint8_t kQrtMbTopRight = 0x20;  // C

// Marker for a coefficient-count neighbour outside the picture or slice.
inline constexpr uint8_t kQrtNzUnavailable = 64;

// nC of a block from its left (a) and top (b) counts, either possibly the marker.
inline int qrtPredictNc(int a, int b) {
  return (a != kQrtNzUnavailable && b != kQrtNzUnavailable) ? (a + b + 1) >> 1 : (a + b) & 31;
}

struct qrtMbTextState;  // screen-content text-block state

struct MbContext {
  // Coefficient counts of the current 16 luma and 8 chroma 4x4 blocks with the bottom row of the
  // macroblock above and the right column of the one to the left, 8 per row.
  alignas(16) std::array<uint8_t, 48> non_zero_count{};

  uint16_t pic_width = 0, pic_height = 0, width_in_mbs = 0;
  uint8_t constrained_intra_pred_flag = 0;
  uint8_t transform_8x8_mode_flag = 0;
  int8_t chroma_qp_index_offset = 0;
  int32_t slice_id = 0;  // first_mb_in_slice + 1

  uint8_t num_ref_pics = 0;
  const qrtPredWeightTable* pred_weight_table = nullptr;

  int32_t mb_addr = 0;
  uint16_t mb_x = 0, mb_y = 0;

  uint8_t qp = 0;
  uint8_t prev_qp_delta_nonzero = 0;  // CABAC mb_qp_delta context

  struct Reference {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    uint8_t state = 0;   // 2 = complete, usable
    uint8_t colour = 0;  // screen content: colour-content flag
  };
  std::array<Reference, 16> refs{};

  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int32_t luma_stride = 0;  // chroma stride is half of it

  // Parsed macroblock syntax.
  uint8_t mb_type = 0;
  std::array<uint8_t, 4> sub_mb_type{};
  int32_t skip_run = -1;  // CAVLC mb_skip_run, -1 = none read yet
  std::array<uint8_t, 16> intra_avail_4x4{};
  std::array<uint8_t, 4> intra_avail_8x8{};
  uint8_t intra_avail_mask = 0;
  uint8_t neighbour_avail_mask = 0;
  uint8_t class_mask[2] = {0, 0};  // encoder mode decision only
  uint8_t encoder_flags[2] = {0, 0};
  uint8_t neighbour_is_intra = 0;
  uint8_t intra16x16_mode = 0;
  uint8_t intra_chroma_pred_mode = 0;
  uint8_t coded_block_pattern = 0;
  uint8_t cbp_luma = 0;
  uint8_t cbp_chroma = 0;
  uint8_t transform_size_8x8_flag = 0;

  uint8_t* saved_bottom_counts = nullptr;  // 4 bytes per macroblock column (CAVLC)
  uint8_t* saved_row_y = nullptr;          // unfiltered bottom rows above the macroblock
  uint8_t* saved_row_u = nullptr;
  uint8_t* saved_row_v = nullptr;

  qrtMbTextState* text_state[2] = {nullptr, nullptr};
};

struct qrtMotionVector {
  int16_t x = 0, y = 0;
};

// Per-picture macroblock results, one entry per macroblock address in each array.
class MbInfo {
 public:
  // Sizes the arrays for mb_count macroblocks (the CABAC arrays only when cabac is set) and
  // clears them; allocation failure gives an out-of-memory status.
  qrtStatus Allocate(int mb_count, bool cabac);
  // Marks every macroblock as not decoded and resets the per-picture results.
  void Clear();
  int Count() const { return count_; }

  std::vector<int32_t> slice_id;  // 0 = not decoded in this picture
  std::vector<uint8_t> kind;      // macroblock kind
  std::vector<std::array<uint8_t, 16>>
      intra_modes;          // Intra4x4PredMode per 4x4 block, 2 when not NxN
  std::vector<uint8_t> qp;  // QPY for the loop filter (0 for I_PCM)
  std::vector<uint8_t> chroma_qp;
  std::vector<std::array<qrtMotionVector, 16>> mv;
  std::vector<std::array<int8_t, 4>> ref_idx;        // -1 for intra
  std::vector<std::array<uint8_t, 24>> coeff_count;  // 16 luma raster, 4 Cb, 4 Cr
  // CABAC only.
  std::vector<uint32_t> cbp_bits;           // bits 0-3 luma, 4-5 chroma pattern
  std::vector<uint32_t> coded_block_flags;  // bit 31 transform_size_8x8_flag
  std::vector<std::array<qrtMotionVector, 16>> mvd;
  std::vector<uint8_t> chroma_mode;

 private:
  int count_ = 0;
  bool cabac_ = false;
};

}  // namespace ns_avc
