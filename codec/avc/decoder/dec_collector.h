// Statistics of decoded pictures for the host's analysis: a picture record, and while enabled a
// reference summary and a 2048-byte record per macroblock.
#pragma once
#include <cstdint>

#include "util/qrt_status.h"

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

class qrtCDecCollector {
 public:
  static constexpr int kMbRecordBytes = 2048;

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
