#pragma once
// h264_encode through the public encoder object (qrtCreateEncoder), and straight on the encoder
// core for the coding-tool switches.

#include "tools/h264_encode/encode_options.h"
#include "tools/h264_encode/y4m_reader.h"

namespace bd_tools {

// Both return the process's exit status (0: every input coded or dropped as the encoder chose).
int EncodeThroughObject(const EncodeOptions& o, Y4mReader& reader);
int EncodeOnCore(const EncodeOptions& o, Y4mReader& reader);

}  // namespace bd_tools
