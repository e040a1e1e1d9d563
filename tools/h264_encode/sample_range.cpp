/*
 * Works out from usage, connect mode and flags how the encoder will change the sample range, and
 * rewrites an I420 frame in place to suit. The step from RangeStepOf feeds both CodedRange and
 * ConvertRange, so the two must be given the same one.
 */
#include "tools/h264_encode/sample_range.h"

#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/kernels/color_adapt/qrt_color_adapt_kernels.h"

namespace bd_tools {

RangeStep RangeStepOf(const EncodeOptions& o) {
  // Usages below 4 have no step, whatever the mode and flags.
  if (o.usage < 4) return RangeStep::kNone;
  // Mode 0 compares the whole flag word, so 0x300 still compresses; mode 2 below tests a single
  // bit, so 0x300 expands there.
  if (o.mode == 0 && o.flags != ns_avc::kQrtConnectFlagBoost) return RangeStep::kCompress;
  if (o.mode == 2 && (o.flags & ns_avc::kQrtConnectFlagStats)) return RangeStep::kExpand;
  return RangeStep::kNone;
}

SampleRange CodedRange(RangeStep step) {
  return step == RangeStep::kExpand ? SampleRange::kFull : SampleRange::kLimited;
}

// An input of kUnknown counts as studio range. Full input to a compressing step, and studio input
// to the other steps, stay as they are.
void ConvertRange(std::vector<uint8_t>* frame, int w, int h, SampleRange input, RangeStep step) {
  const bool full = input == SampleRange::kFull;
  // Bytes before this index are luma and the rest chroma: a 4x2 frame has 8 luma bytes, then 4 of
  // chroma.
  const size_t luma = static_cast<size_t>(w) * h;
  uint8_t* p = frame->data();
  if (step == RangeStep::kCompress && !full) {
    for (size_t i = 0; i < frame->size(); ++i)
      p[i] = i < luma ? ns_vpp::qrtLumaFullFor(p[i]) : ns_vpp::qrtChromaFullFor(p[i]);
  } else if (step != RangeStep::kCompress && full) {
    for (size_t i = 0; i < frame->size(); ++i)
      p[i] = i < luma ? ns_vpp::qrtLumaToStudio(p[i]) : ns_vpp::qrtChromaToStudio(p[i]);
  }
}

}  // namespace bd_tools
