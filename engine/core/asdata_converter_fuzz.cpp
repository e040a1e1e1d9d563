// Pictures and cursors with fuzzed formats, sizes, rectangles and lengths into the share-data
// converter. Picture data is exactly as long as the length given, so any read past it shows.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/asdata_converter.h"
#include "engine/core/engine_iids.h"

using namespace Morvia;

namespace {

// Takes numbers off the front of the input. With fewer than four bytes left the rest of the number
// stays zero, and at the end a call gives 0, so no read goes past the input.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t U32() {
    uint32_t v = 0;
    size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
  // Uses up four bytes of input, not one, and keeps the low eight bits of the number.
  uint8_t U8() { return uint8_t(U32()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static IVideoFrameAllocator* allocator = [] {
    IVideoFrameAllocator* a = nullptr;
    CreateVideoFrameAllocator(&a);
    return a;
  }();
  IWdNUnknown* unknown = nullptr;
  if (CreateASData2VideoFrameConverter(nullptr, allocator, &unknown) != kOk) return 0;
  IASInput* input = nullptr;
  unknown->QueryInterface(&IID_IASInput, reinterpret_cast<void**>(&input));
  Reader r{data, size};
  // The steps share one converter, so a cursor can meet a picture from an earlier step.
  for (int step = 0; step < 4 && r.n > 0; ++step) {
    if (r.U8() & 1) {
      // Braces evaluate from left to right, so an input maps to the same fields with any compiler.
      VideoFormat fmt{r.U8() % 7u, r.U32() % 300u, r.U32() % 300u};
      VideoRect rect{r.U32(), r.U32(), r.U32(), r.U32()};
      // Half the choices keep raw 32-bit values, so that left plus width can wrap.
      if (r.U8() & 1)
        rect = VideoRect{rect.left % 300u, rect.top % 300u, rect.width % 300u, rect.height % 300u};
      ASSize screen{int32_t(r.U32() % 400), int32_t(r.U32() % 400)};
      // From 0 to 360000, the size of a 300 x 300 picture at four bytes a pixel.
      uint32_t length = r.U32() % (300u * 300u * 4u + 1u);
      uint32_t identity = r.U8();
      std::vector<uint8_t> pixels(length);
      for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 31 + step);
      VideoRect changed{};
      input->SetPicture(identity, pixels.empty() ? nullptr : pixels.data(), length, &fmt, &rect,
                        &changed, r.U8() & 1, &screen, 0);
    } else {
      ASCursorRecord c;
      c.bits_per_pixel = (r.U8() & 1) ? 32 : 1;
      c.width = int32_t(r.U32() % 300);
      c.height = int32_t(r.U32() % 300);
      c.hot_x = int32_t(r.U32() % 600) - 300;
      c.hot_y = int32_t(r.U32() % 600) - 300;
      c.stride = int32_t(r.U32() % 1300);
      // The extra byte keeps the planes from being empty when stride or height is 0. The largest
      // is 1299 x 299 + 1 = 388402 bytes.
      std::vector<uint8_t> plane0(
          size_t(c.stride > 0 ? c.stride : 0) * size_t(c.height > 0 ? c.height : 0) + 1),
          plane1(plane0.size());
      for (size_t i = 0; i < plane1.size(); ++i) plane1[i] = uint8_t(i * 13);
      c.plane0 = plane0.data();
      c.plane1 = plane1.data();
      c.plane0_length = uint32_t(plane0.size());
      c.plane1_length = uint32_t(plane1.size());
      ASSize display{int32_t(r.U32() % 400), int32_t(r.U32() % 400)};
      ASPoint pos{int32_t(r.U32() % 2000) - 1000, int32_t(r.U32() % 2000) - 1000};
      input->SetCursor(r.U8(), &c, &display, &pos, 0);
    }
  }
  input->Release();
  unknown->Release();
  return 0;
}
