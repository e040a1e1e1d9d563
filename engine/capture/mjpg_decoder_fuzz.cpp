#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/capture/mjpg_decoder.h"

// Camera frames are untrusted bytes: any stream must fail cleanly or fill the destination. The
// input is the size the capturer asks for (width and height, 16 bits each, little-endian, each
// taken modulo 2048), a byte that shortens the destination below what the size needs when it is
// odd, then the frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const int width = (data[0] | data[1] << 8) % 2048;
  const int height = (data[2] | data[3] << 8) % 2048;
  const bool short_destination = data[4] & 1;
  static Morvia::CMjpgDecoder decoder;
  // One buffer for every run, the destination at its very end: a write past the destination
  // runs into the end of the allocation, where the sanitizer sees it.
  static std::vector<uint8_t> buffer(Morvia::CMjpgDecoder::DestinationSize(2047, 2047));
  size_t need = Morvia::CMjpgDecoder::DestinationSize(width, height);
  if (short_destination) need -= std::min<size_t>(need, 1 + data[4] / 2);
  uint8_t* destination = buffer.data() + buffer.size() - need;
  decoder.DecodeMjpgToI420(destination, need, data + 5, size - 5, width, height);
  return 0;
}
