#pragma once
// h264_encode through the public encoder object (qrtCreateEncoder), and straight on the encoder
// core for the coding-tool switches.

#include <string>

#include "tools/h264_encode/encode_options.h"
#include "tools/h264_encode/y4m_reader.h"

namespace bd_tools {

// Both return the process's exit status: 0 when every input was coded or dropped as the encoder
// chose, 1 when the encoder refused the configuration or a picture, or the input ended wrongly
// (the output then holds every whole frame before the fault).
int EncodeThroughObject(const EncodeOptions& o, Y4mReader& reader);
int EncodeOnCore(const EncodeOptions& o, Y4mReader& reader);

// After the last frame read: true, with a message, when the input ended inside a frame or its
// header, a frame header was not one, or it held no frame at all (unless none was asked for).
bool InputEnd(const EncodeOptions& o, int frames, const std::string& error);

}  // namespace bd_tools
