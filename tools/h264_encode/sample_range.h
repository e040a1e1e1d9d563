#pragma once
// The sample range the encoder codes in, and what h264_encode does to its input to get there.
// Only the screen usages' preprocessing changes the range (compression to studio range in
// connect mode 0 unless the flags are exactly 0x200, expansion to full range in mode 2 with
// flag 0x100); every other usage and mode codes the samples it is given, and the streams
// carry no range of their own, so a decoder shows them as studio range. The tool therefore
// hands over what makes the coded samples studio range, except where the encoder expands, whose
// coded samples are full range.

#include <cstdint>
#include <vector>

#include "tools/h264_encode/encode_options.h"

namespace bd_tools {

enum class RangeStep { kNone, kCompress, kExpand };

// The encoder object's step for the options' usage, connect mode and flags.
RangeStep RangeStepOf(const EncodeOptions& o);

// The range of the coded samples (kLimited or kFull) for the step.
SampleRange CodedRange(RangeStep step);

// Brings an I420 frame of the given range (kFull, else studio) into the range the step takes, so
// that the coded samples are in CodedRange(step): full input without a step is compressed to
// studio range; studio input to a compressing step goes over as the full-range values the
// compression turns back into exactly the input; full input to an expanding step goes over
// compressed to studio range.
void ConvertRange(std::vector<uint8_t>* frame, int w, int h, SampleRange input, RangeStep step);

}  // namespace bd_tools
