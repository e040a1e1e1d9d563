#pragma once
// Text quantisation of screen content: a 16x16 luma or 8x8 chroma block becomes flat lines (whole
// rows or columns of one value, or a linear ramp) and a small palette for the remaining samples,
// and the block the decoder rebuilds from that description is written out. The text writers code
// the description from the record and the rebuilt block.

#include <cstdint>
#include <memory>

#include "codec/base/qrt_status.h"
#include "codec/kernels/enc/qrt_text_quant_kernels.h"

namespace ns_avc {

// One plane's text block. The caller keeps one record per plane across macroblocks: the number
// of distinct line values left by one block steers the tolerance of the next.
struct qrtTextBlockRecord {
  // Inputs from text detection.
  uint8_t colour_count = 0;  // distinct sample values (low 8 bits)
  uint8_t text_class = 0;    // 0 none, 1..3 the plane that looked like text
  // Lines.
  uint8_t mode = 2;   // 0 rows, 1 columns, 2 no flat lines
  uint16_t mask = 0;  // bit i: line i is flat
  uint8_t flat_count = 0;
  uint8_t first_flat = 0;
  uint8_t line_value[16] = {};    // flat line i: its value, or a ramp's first value
  int16_t ramp_delta[16] = {};    // last - first of a ramp, 0 for a plain line
  int16_t line_diff[16] = {};     // value minus the neighbour sample beside the line (or the value)
  uint8_t value_order[256] = {};  // line value -> order of first use, 255 unused
  uint8_t distinct_values[16] = {};
  int distinct_count = 0;
  uint8_t all_flat = 0;   // more than one flat line and no ramp
  uint8_t all_same = 0;   // all flat and every difference 0
  uint8_t one_value = 0;  // all flat, one distinct value, not all same
  // Palette of the other samples.
  uint8_t first_colours[2] = {};
  uint8_t palette[256] = {};
  int palette_size = 0;
};

// Rebuilt samples beside the block that prediction may use: the column left of it (sample i at
// left[i * stride]) and the row above it; null where there is none.
struct qrtTextNeighbours {
  const uint8_t* left = nullptr;
  int left_stride = 0;
  const uint8_t* top = nullptr;
};

class qrtCEncTextQuantRecon {
 public:
  // Null (and status) when memory is short.
  static std::unique_ptr<qrtCEncTextQuantRecon> Create(qrtStatus* status, uint32_t cpu_features);
  virtual ~qrtCEncTextQuantRecon() = default;

  // Describes the source block of plane (0 luma, 1 and 2 chroma) in record and writes the rebuilt
  // block to dst. level is the encoder's text level (half the luma tolerance). Luma comes first:
  // its strictness carries over to the chroma blocks of the macroblock.
  qrtStatus Process(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                    qrtTextBlockRecord* record, int plane, int level, const qrtTextNeighbours& nb);

  const qrtTextQuantKernels& Kernels() const { return kernels_; }

 private:
  explicit qrtCEncTextQuantRecon(uint32_t cpu_features);
  void ChooseLines(const uint8_t* src, int src_stride, qrtTextBlockRecord* r, int tolerance);
  void BuildPalette(const uint8_t* src, int src_stride, qrtTextBlockRecord* r, int tolerance,
                    int half);
  void FlatLines(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                 qrtTextBlockRecord* r, const qrtTextNeighbours& nb);

  qrtTextQuantKernels kernels_;
  alignas(32) uint8_t ranges_[32] = {};
  int n_ = 16, log2n_ = 4;
  bool strict_ = false;
  uint8_t colour_of_[256] = {};  // sample value -> palette colour, this block
};

}  // namespace ns_avc
