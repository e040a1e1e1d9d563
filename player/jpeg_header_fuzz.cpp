// Any bytes as a photo: the reader stays inside them and answers a picture it can vouch for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "player/jpeg_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_liveplay;
  jpeg_header_t h;
  if (!read_jpeg_header(data, size, &h)) return 0;
  if (h.width < 1 || h.height < 1 || h.components < 1 || h.components > 4) std::abort();
  // At least one 8 x 8 block, and no component larger than the picture.
  const uint64_t blocks = ((uint64_t(h.width) + 7) / 8) * ((uint64_t(h.height) + 7) / 8);
  if (h.coefficient_bytes < 128 || h.coefficient_bytes > blocks * 128 * uint64_t(h.components))
    std::abort();
  if (h.scans < 1 || h.scans > kMaxJpegScans) std::abort();
  // SOI, a frame header, a scan header and EOI at least; the picture ends with its EOI.
  if (h.end > size || h.end < 2 + 10 + 8 + 2) std::abort();
  if (data[h.end - 2] != 0xFF || data[h.end - 1] != 0xD9) std::abort();
  return 0;
}
