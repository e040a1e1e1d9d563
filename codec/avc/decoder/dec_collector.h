// Statistics of decoded pictures for the host's analysis: a picture record, and while enabled a
// reference summary and a 2048-byte record per macroblock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "codec/base/qrt_status.h"

namespace ns_avc {

struct qrtDecRefSummary {
  uint8_t is_reference;
  uint8_t list0_count;
  int32_t list0_frame_num[16];
};

struct qrtDecCollectRecord {
  int16_t frame_num;
  uint8_t kind;  // slice type % 5, +8 when the picture became a long-term reference
  int32_t bytes;
  int32_t macroblocks;
  int32_t colour_macroblocks;
  int32_t qp_sum;
  qrtDecRefSummary* summary;
  uint8_t* mb_records;
};

// One macroblock's entry of the host's analysis table.
struct qrtMbRecord {
  int32_t addr, column, row, slice_id;
  uint8_t kind;
  uint8_t intra_modes[16];  // raster order of the 4x4 blocks, intra 4x4 macroblocks only
  uint8_t luma_cbp, chroma_cbp, qp, chroma_qp;
  int16_t mv[16][2];  // raster order of the 4x4 blocks
  int16_t ref_idx[4];
  // The intra or inter prediction before the residual; zero where none is made (I_PCM, text
  // blocks, parse-only decoding).
  uint8_t pred_y[256], pred_u[64], pred_v[64];
  // Parsed levels, blocks in decoding order, coefficient (u, v) at 4u + v (8u + v over the four
  // blocks of an 8x8 transform); chroma: four Cb, then four Cr AC blocks. Coefficient 0 of
  // Intra_16x16 luma and of chroma blocks is the DC that reconstruction derived (0 when only
  // parsing).
  int16_t coef_luma[256], coef_chroma[128];
  int16_t reserved_luma[256], reserved_chroma[128];
  // Screen content: the luma text block's lines.
  uint8_t text_orientation;
  uint16_t text_mask;
  int32_t text_flat_count;
  uint8_t text_first_flat;
  uint8_t text_flags[3];
  int32_t bits;  // slice-data bits the macroblock took
};
static_assert(sizeof(qrtMbRecord) == 2048 && offsetof(qrtMbRecord, bits) == 2044);

class qrtCDecCollector {
 public:
  static constexpr int kMbRecordBytes = sizeof(qrtMbRecord);

  static qrtCDecCollector* Create();
  virtual ~qrtCDecCollector();

  // Frees the buffers and clears the record.
  void Reset();
  // Buffers for n macroblocks (low 24 bits) when enabled; none when disabled.
  qrtStatus Allocate(uint32_t n);
  void SetEnabled(int enabled) {
    enabled_ = enabled;
    Reset();
  }
  bool Enabled() const { return enabled_ != 0; }
  qrtDecCollectRecord* Record() { return &record_; }

 private:
  qrtCDecCollector() = default;
  void Free();

  qrtDecCollectRecord record_{};
  qrtDecRefSummary* summary_ = nullptr;
  uint8_t* mb_records_ = nullptr;
  int enabled_ = 0;
};

}  // namespace ns_avc
