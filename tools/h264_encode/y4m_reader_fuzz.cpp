// Streams of arbitrary bytes through the YUV4MPEG2 reader: header, frame headers and frames.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/h264_encode/y4m_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  bd_tools::Y4mReader r;
  std::string error;
  std::vector<uint8_t> frame;
  // Sizes the fuzzer makes large would only spend memory on reads that find no data.
  if (r.OpenY4m(f, &error) && int64_t{r.Width()} * r.Height() <= (int64_t{1} << 20))
    for (int i = 0; i < 8 && r.ReadFrame(&frame, &error); ++i) {
    }
  std::fclose(f);
  return 0;
}
