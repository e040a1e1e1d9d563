// PNG pictures and the X resource string reach the window layer from files and the X server.
#include <cstdint>
#include <string>

#include "platform/ui/canvas.h"
#include "platform/ui/desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bd_ui::Image img;
  if (bd_ui::DecodePng(data, size, &img)) {
    if (img.width() <= 0 || img.height() > bd_ui::kMaxPngSide) __builtin_trap();
    // Premultiplied: no colour above its alpha.
    for (int32_t y = 0; y < img.height(); ++y) {
      for (int32_t x = 0; x < img.width(); ++x) {
        const uint32_t p = img.pixel(x, y);
        const uint32_t a = p >> 24;
        if (((p >> 16) & 255) > a || ((p >> 8) & 255) > a || (p & 255) > a) __builtin_trap();
      }
    }
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  const int dpi = bd_ui::ParseXftDpi(text.c_str());
  if (dpi < 1 || dpi > 960) __builtin_trap();
  return 0;
}
