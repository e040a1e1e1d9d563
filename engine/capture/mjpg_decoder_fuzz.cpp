#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/capture/mjpg_decoder.h"

// Camera frames are untrusted bytes: any stream must fail cleanly or fill the destination.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Morvia::CMjpgDecoder decoder;
  static std::vector<uint8_t> out(Morvia::CMjpgDecoder::DestinationSize(64, 48));
  decoder.DecodeMjpgToI420(out.data(), out.size(), data, size, 64, 48);
  return 0;
}
