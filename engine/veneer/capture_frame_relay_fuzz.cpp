// The capture relay with random codes, sides, claimed sizes and rectangles over a buffer of
// exactly the claimed size: every frame is either refused or converted inside its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/veneer/capture_frame_relay.h"

namespace {

uint32_t Take32(const uint8_t*& p, size_t& n) {
  uint32_t v = 0;
  const size_t k = n < 4 ? n : 4;
  std::memcpy(&v, p, k);
  p += k;
  n -= k;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Morvia::CVideoProcess vpp;
  Veneer::CaptureFrameRelay relay;
  const uint8_t* p = data;
  size_t n = size;
  Morvia::VideoFormat format;
  format.code = Take32(p, n) % 14;
  // Mostly small sides so that frames get converted; now and then any value at all.
  const uint32_t sides = Take32(p, n);
  const bool wild = (sides >> 31) != 0;
  format.width = wild ? Take32(p, n) : (sides & 0xFF);
  format.height = wild ? Take32(p, n) : ((sides >> 8) & 0xFF);
  Morvia::VideoRect rect{Take32(p, n), Take32(p, n), Take32(p, n), Take32(p, n)};
  // The claimed size is near the layout's length so that both sides of the limit are hit.
  const uint64_t layout = Veneer::CaptureFrameLength(format.code, format.width, format.height);
  const int32_t slack = int8_t(Take32(p, n) & 0xFF);
  uint64_t claimed = layout ? layout + slack : (sides >> 16);
  if (int64_t(claimed) < 0 || claimed > (64u << 20)) claimed = 0;
  std::vector<uint8_t> frame(static_cast<size_t>(claimed));
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = n ? p[i % n] : uint8_t(i);
  Veneer::CapturedPicture out;
  const int32_t r = relay.Prepare(vpp, frame.empty() ? nullptr : frame.data(),
                                  uint32_t(claimed), &format, &rect, &out);
  if (r == 0) {
    // Touch every relayed byte so that a short buffer shows.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < out.size; ++i) sum += out.data[i];
    if (sum == 0xFFFFFFFFu) return 1;
  }
  return 0;
}
