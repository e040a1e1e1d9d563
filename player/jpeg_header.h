// The frame header of a JPEG picture, read before anything is decoded: its size and layout tell
// whether it may be decoded at all and how far down it is scaled on the way.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ns_liveplay {

struct jpeg_header_t {
  int32_t width = 0;
  int32_t height = 0;
  int32_t components = 0;
  bool progressive = false;
  // Bytes a decoder keeps for the whole picture's coefficients when it cannot decode it in one
  // pass (progressive pictures): 128 for every 8 x 8 block of every component.
  uint64_t coefficient_bytes = 0;
};

// Walks the markers from SOI to the first scan; false unless exactly one frame header comes
// before it, inside the data, with a size of at least 1 x 1 (a height that a later DNL marker
// would give is not taken) and 1 to 4 components with sampling factors 1 to 4.
bool read_jpeg_header(const uint8_t* data, size_t size, jpeg_header_t* out);

}  // namespace ns_liveplay
