/*
 * Holds the in-memory picture's pixel access and the choice of window backend: X11 first, headless
 * on request or when no display opens.
 */
#include "platform/ui/window.h"

#include <cstring>

#include "platform/ui/headless_window.h"
#include "platform/ui/x11_window.h"

namespace bd_ui {

// Negative sizes become 0 before the size_t casts, which would otherwise ask for a huge buffer.
Image::Image(int32_t width, int32_t height)
    : width_(width > 0 ? width : 0),
      height_(height > 0 ? height : 0),
      stride_(width_ * 4),
      pixels_(size_t(width_) * size_t(height_) * 4) {}

uint32_t Image::pixel(int32_t x, int32_t y) const {
  uint32_t v;
  std::memcpy(&v, row(y) + int64_t(x) * 4, 4);
  return v;
}

void Image::set_pixel(int32_t x, int32_t y, uint32_t argb) {
  std::memcpy(row(y) + int64_t(x) * 4, &argb, 4);
}

void Image::fill(uint32_t argb) {
  for (int32_t y = 0; y < height_; ++y) {
    for (int32_t x = 0; x < width_; ++x) set_pixel(x, y, argb);
  }
}

std::unique_ptr<Window> Window::Create(const WindowOptions& options, WindowEvents* events) {
  if (options.width <= 0 || options.height <= 0) return nullptr;
  if (!options.headless) {
    // One connection, no probe first: the probe's close would reset a server that resets when
    // its last client leaves.
    bool no_display = false;
    std::unique_ptr<Window> w = X11Window::Create(options, events, &no_display);
    // Null with no_display false means the display opened but the window could not be made: the
    // caller gets null, not a headless window.
    if (w || !no_display) return w;
  }
  return std::make_unique<HeadlessWindow>(options, events);
}

}  // namespace bd_ui
