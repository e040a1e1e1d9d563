#pragma once
// Screen-like test pictures for the screen-content encoder's tests (I420, packed).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace ns_avc::test {

// A screen of text lines (dark glyphs with soft edges on a light page, one line in colour)
// scrolled up by `scroll` rows per picture, one more glyph typed per picture, and a photo-like
// region at the lower right.
inline std::vector<uint8_t> ScreenFrame(int w, int h, int t, int scroll) {
  std::vector<uint8_t> f(static_cast<size_t>(w * h * 3 / 2));
  uint8_t* y = f.data();
  uint8_t* u = y + w * h;
  uint8_t* v = u + (w / 2) * (h / 2);
  for (int i = 0; i < w * h; ++i) y[i] = 235;
  std::memset(u, 128, static_cast<size_t>((w / 2) * (h / 2)));
  std::memset(v, 128, static_cast<size_t>((w / 2) * (h / 2)));
  const int glyphs_per_line = (w - 8) / 7;
  for (int py = 0; py < h; ++py) {
    const int doc = py + t * scroll;  // document row shown at py
    const int line = doc / 13, row = doc % 13;
    if (row < 2 || row > 10) continue;
    for (int g = 0; g < glyphs_per_line; ++g) {
      // Typing: the last line grows by one glyph per picture.
      if (line == 3 && g > 2 + t) break;
      std::mt19937 rng(static_cast<uint32_t>(line * 977 + g));
      const uint32_t bits = rng();
      for (int gx = 0; gx < 5; ++gx) {
        if (!((bits >> ((row - 2) * 3 + gx)) & 1) && gx != static_cast<int>(bits % 5)) continue;
        const int px = 4 + 7 * g + gx;
        if (px >= w) break;
        y[py * w + px] = gx == 4 ? 140 : 24;  // a soft right edge
        if (line % 4 == 1) {
          u[(py / 2) * (w / 2) + px / 2] = 170;
          v[(py / 2) * (w / 2) + px / 2] = 100;
        }
      }
    }
  }
  for (int py = h / 2; py < h; ++py)
    for (int px = w / 2; px < w; ++px)
      y[py * w + px] = static_cast<uint8_t>(
          100 + 50 * std::sin(px * 0.21 + t * 0.3) * std::cos(py * 0.17) + ((px * py) & 7));
  return f;
}

}  // namespace ns_avc::test
