// Encodes raw 4:2:0 video with the in-house H.264 encoder: through the public encoder object
// (qrtCreateEncoder: any usage 0-5 and connect mode 0-3, one to four spatial layers, fixed QP or
// bit rates, frames counted by the frame clock), or, with any of the coding-tool switches,
// straight on the encoder core with the layer configuration an encode session would derive.
// Annex B out, and optionally the encoder's reconstruction as I420 and a line per input saying
// what became of it. `h264_encode --help` lists the options.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/h264_encode/encode_object.h"
#include "tools/h264_encode/encode_options.h"
#include "tools/h264_encode/y4m_reader.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      bd_tools::PrintUsage(stdout, argv[0]);
      return 0;
    }
  }
  bd_tools::EncodeOptions o;
  if (!bd_tools::ParseOptions(argc, argv, &o)) {
    bd_tools::PrintUsage(stderr, argv[0]);
    return 2;
  }
  std::FILE* in = std::fopen(o.in.c_str(), "rb");
  if (!in) {
    std::perror(o.in.c_str());
    return 1;
  }
  bd_tools::Y4mReader reader;
  std::string error;
  const bool opened =
      o.width ? reader.OpenRaw(in, o.width, o.height, &error) : reader.OpenY4m(in, &error);
  if (!opened) {
    std::fprintf(stderr, "%s: %s\n", o.in.c_str(), error.c_str());
    std::fclose(in);
    return 1;
  }
  const int rc = o.core ? bd_tools::EncodeOnCore(o, reader) : bd_tools::EncodeThroughObject(o, reader);
  std::fclose(in);
  return rc;
}
