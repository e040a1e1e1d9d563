// Any bytes as a photo: the reader stays inside them and answers a picture it can vouch for; what
// it gives the decoder reads again as the same picture, and FFmpeg could find no marker in it but
// the ones the reader walked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "player/jpeg_header.h"

namespace {

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Walks the decoder's copy as FFmpeg searches it, in the worst case: tables, comments, the Adobe
// segment, frame headers and restart intervals are read whole (FFmpeg gives a picture up at a
// frame header or restart interval it cannot read); a scan header may be left at its first
// component's table selectors, and its data ends at its first marker but a restart or a stuffed
// zero. Every marker it finds must be the next segment's own; it answers the scans found.
int scans_found(const std::vector<uint8_t>& d) {
  int scans = 0;
  size_t at = 2;
  for (;;) {
    if (at + 1 >= d.size() || d[at] != 0xFF) std::abort();
    const uint8_t marker = d[at + 1];
    if (marker == 0xD9) {
      if (at + 2 != d.size()) std::abort();
      return scans;
    }
    const size_t end = at + 2 + be16(&d[at + 2]);
    const bool read_whole = marker == 0xDB || marker == 0xC4 || marker == 0xFE || marker == 0xEE ||
                            (marker >= 0xC0 && marker <= 0xC3) || marker == 0xDD;
    size_t search = read_whole ? end : at + 2;
    if (marker == 0xDA) {
      ++scans;
      for (search = at + 6; search + 1 < d.size() && search < end; ++search)
        if (d[search] == 0xFF && d[search + 1] >= 0xC0 && d[search + 1] <= 0xFE) std::abort();
      search = end;
      while (search + 1 < d.size() &&
             !(d[search] == 0xFF && d[search + 1] != 0 && d[search + 1] != 0xFF &&
               (d[search + 1] < 0xD0 || d[search + 1] > 0xD7)))
        ++search;
    } else {
      for (; search + 1 < end; ++search)
        if (d[search] == 0xFF && d[search + 1] >= 0xC0 && d[search + 1] <= 0xFE) std::abort();
      search = end;
    }
    at = search;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_liveplay;
  jpeg_header_t h;
  std::vector<uint8_t> decodable;
  if (!read_jpeg_header(data, size, &h, &decodable)) return 0;
  if (h.width < 1 || h.height < 1 || h.components < 1 || h.components > 4) std::abort();
  // At least one 8 x 8 block, and no component larger than the picture.
  const uint64_t blocks = ((uint64_t(h.width) + 7) / 8) * ((uint64_t(h.height) + 7) / 8);
  if (h.coefficient_bytes < 128 || h.coefficient_bytes > blocks * 128 * uint64_t(h.components))
    std::abort();
  if (h.scans < 1 || h.scans > kMaxJpegScans) std::abort();
  // SOI, a frame header, a scan header and EOI at least; the picture ends with its EOI.
  if (h.end > size || h.end < 2 + 10 + 8 + 2) std::abort();
  if (data[h.end - 2] != 0xFF || data[h.end - 1] != 0xD9) std::abort();
  // The decoder's copy: no larger, the same picture, and no scan in it that the reader missed.
  if (decodable.size() > h.end) std::abort();
  jpeg_header_t again;
  if (!read_jpeg_header(decodable.data(), decodable.size(), &again)) std::abort();
  if (again.width != h.width || again.height != h.height || again.components != h.components ||
      again.progressive != h.progressive || again.coefficient_bytes != h.coefficient_bytes ||
      again.scans != h.scans || again.end != decodable.size())
    std::abort();
  if (scans_found(decodable) != h.scans) std::abort();
  return 0;
}
