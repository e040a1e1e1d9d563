// Screen clips made here (no FFmpeg): slides and pages of text-like glyph lines that fade into
// each other, scroll and stop, jump a page, or cut to other scenes, as I420 pictures made on
// demand. Their samples stay inside studio range (luma 16-234, chroma 16-239), which the screen
// usages' range conversion turns back into exactly the input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/entry/still_clips.h"

namespace screen_clips {

// An I420 page, its rows even in number.
struct Page {
  int w = 0, h = 0;
  std::vector<uint8_t> data;  // w x h luma, then U and V of (w/2) x (h/2)
  uint8_t* U() { return data.data() + static_cast<size_t>(w) * h; }
  uint8_t* V() { return U() + static_cast<size_t>(w / 2) * (h / 2); }
  const uint8_t* U() const { return data.data() + static_cast<size_t>(w) * h; }
  const uint8_t* V() const { return U() + static_cast<size_t>(w / 2) * (h / 2); }
};

// Lines of 8x16 glyph cells (random 6x12 patterns, spaces between words) over the page's left
// two thirds below a title bar of larger cells; light text on dark or dark text on light.
inline Page TextPage(int w, int h, int seed, bool dark) {
  Page p;
  p.w = w;
  p.h = h & ~1;
  p.data.assign(static_cast<size_t>(w) * p.h * 3 / 2, 0);
  const uint8_t bg = dark ? 46 : 212, fg = dark ? 206 : 38;
  std::memset(p.data.data(), bg, static_cast<size_t>(w) * p.h);
  std::memset(p.U(), dark ? 142 : 126, static_cast<size_t>(w / 2) * (p.h / 2));
  std::memset(p.V(), dark ? 118 : 130, static_cast<size_t>(w / 2) * (p.h / 2));
  std::mt19937 rng(static_cast<uint32_t>(seed));
  auto glyph = [&](int x0, int y0, int scale) {
    const uint32_t bits = static_cast<uint32_t>(rng());
    for (int y = 0; y < 12 * scale; ++y)
      for (int x = 0; x < 6 * scale; ++x)
        if ((bits >> ((y / scale / 3) * 6 + x / scale)) & 1)
          p.data[static_cast<size_t>(y0 + y) * w + x0 + x] = fg;
  };
  // The title bar: a band of its own colour with a line of double-size glyphs.
  const int bar = std::min(p.h, 64);
  for (int y = 0; y < bar / 2; ++y) {
    std::memset(p.U() + static_cast<size_t>(y) * (w / 2), dark ? 100 : 160, w / 2);
    std::memset(p.V() + static_cast<size_t>(y) * (w / 2), dark ? 160 : 96, w / 2);
  }
  for (int x = 32; x + 16 <= w / 2 && bar >= 40; x += 16)
    if (rng() % 7) glyph(x, 12, 2);
  for (int line = bar + 16; line + 16 <= p.h; line += 24) {
    const int end = 32 + static_cast<int>(rng() % static_cast<uint32_t>(w * 2 / 3));
    for (int x = 32; x + 8 <= std::min(end, w); x += 8)
      if (rng() % 6) glyph(x, line, 1);
  }
  return p;
}

// The page's w x h window at (left, top) (even, clamped to the page) into `frame` (I420).
inline void Crop(const Page& p, int left, int top, int w, int h, uint8_t* frame) {
  left = std::clamp(left, 0, p.w - w) & ~1;
  top = std::clamp(top, 0, p.h - h) & ~1;
  for (int r = 0; r < h; ++r)
    std::memcpy(frame + static_cast<size_t>(r) * w,
                &p.data[static_cast<size_t>(top + r) * p.w + left], static_cast<size_t>(w));
  const uint8_t* src[2] = {p.U(), p.V()};
  for (int c = 0; c < 2; ++c)
    for (int r = 0; r < h / 2; ++r)
      std::memcpy(frame + static_cast<size_t>(w) * h + static_cast<size_t>(c) * (w / 2) * (h / 2) +
                      static_cast<size_t>(r) * (w / 2),
                  src[c] + static_cast<size_t>(top / 2 + r) * (p.w / 2) + left / 2,
                  static_cast<size_t>(w / 2));
}

// The page's window of w x h at row `top` (even) into `frame` (I420).
inline void Window(const Page& p, int top, int w, int h, uint8_t* frame) {
  Crop(p, 0, top, w, h, frame);
}

// A slide for a second, a 1 s cross-fade into a slide of the other theme, which then stays.
inline still_clips::Source SlideFade(int w, int h) {
  const auto a = std::make_shared<Page>(TextPage(w, h, 11, false));
  const auto b = std::make_shared<Page>(TextPage(w, h, 12, true));
  return [=](int i, uint8_t* frame) {
    const size_t n = static_cast<size_t>(w) * h * 3 / 2;
    const int alpha = std::clamp(i - 30, 0, 30);  // of 30
    for (size_t k = 0; k < n; ++k)
      frame[k] = static_cast<uint8_t>((a->data[k] * (30 - alpha) + b->data[k] * alpha + 15) / 30);
  };
}

// A page of text scrolling up `speed` rows a picture for two seconds, then standing still.
inline still_clips::Source StoppedScroll(int w, int h, int speed) {
  const auto page = std::make_shared<Page>(TextPage(w, h + 60 * speed, 13, false));
  return [=](int i, uint8_t* frame) { Window(*page, speed * std::min(i, 60), w, h, frame); };
}

// A page of text scrolling up `speed` rows a picture that jumps a whole picture height every
// `every` inputs, as paging down does.
inline still_clips::Source PageJumps(int w, int h, int speed, int every, int inputs) {
  const int travel = inputs * speed + (inputs / every + 1) * h;
  const auto page = std::make_shared<Page>(TextPage(w, h + travel, 14, true));
  return [=](int i, uint8_t* frame) { Window(*page, i * speed + i / every * h, w, h, frame); };
}

// A new scene every 20 inputs, a slide every second one (light and dark in turn); between them
// the flat and the detailed still, each standing still or panning 8 rows a picture.
inline still_clips::Source SlideCuts(int w, int h) {
  const auto light = std::make_shared<Page>(TextPage(w, h, 15, false));
  const auto dark = std::make_shared<Page>(TextPage(w, h, 16, true));
  return [=](int i, uint8_t* frame) {
    const int scene = i / 20, k = i % 20;
    if (scene % 2 == 0) {
      const Page& p = scene / 2 % 2 ? *dark : *light;
      std::memcpy(frame, p.data.data(), p.data.size());
      return;
    }
    const still_clips::Still& s =
        scene / 2 % 2 ? still_clips::DetailedStill() : still_clips::FlatStill();
    const int x = scene / 4 % 2 ? still_clips::Still::kW - w : 0;
    still_clips::Window(s, x, 8 * k * (scene / 2 % 2), w, h, false, frame);
  };
}

// A desktop of one-sample lines every 6 samples across and down, with a window of text that is
// dragged over it for a second (18 samples right and 10 down a picture), then let go.
inline still_clips::Source WindowDrag(int w, int h) {
  const auto window = std::make_shared<Page>(TextPage(w * 3 / 8 & ~15, h * 3 / 8, 17, false));
  const auto desk = std::make_shared<Page>();
  desk->w = w;
  desk->h = h & ~1;
  desk->data.assign(static_cast<size_t>(w) * desk->h * 3 / 2, 0);
  for (int y = 0; y < desk->h; ++y)
    for (int x = 0; x < w; ++x)
      desk->data[static_cast<size_t>(y) * w + x] = x % 6 == 0 || y % 6 == 0 ? 196 : 58;
  std::memset(desk->U(), 150, static_cast<size_t>(w / 2) * (desk->h / 2));
  std::memset(desk->V(), 108, static_cast<size_t>(w / 2) * (desk->h / 2));
  return [=](int i, uint8_t* frame) {
    std::memcpy(frame, desk->data.data(), desk->data.size());
    const int x0 = 16 + 18 * std::min(i, 30), y0 = 16 + 10 * std::min(i, 30);
    const Page& p = *window;
    const int ww = std::min(p.w, w - x0), wh = std::min(p.h, desk->h - y0) & ~1;
    for (int r = 0; r < wh; ++r)
      std::memcpy(frame + static_cast<size_t>(y0 + r) * w + x0,
                  &p.data[static_cast<size_t>(r) * p.w], static_cast<size_t>(ww));
    for (int c = 0; c < 2; ++c) {
      uint8_t* plane = frame + static_cast<size_t>(w) * desk->h +
                       static_cast<size_t>(c) * (w / 2) * (desk->h / 2);
      const uint8_t* src = c ? p.V() : p.U();
      for (int r = 0; r < wh / 2; ++r)
        std::memcpy(plane + static_cast<size_t>(y0 / 2 + r) * (w / 2) + x0 / 2,
                    src + static_cast<size_t>(r) * (p.w / 2), static_cast<size_t>(ww / 2));
    }
  };
}

// A page of text twice the picture's size each way, seen through a window that pans diagonally
// (28 samples right and 16 down a picture) for a second, then stops.
inline still_clips::Source DiagonalPanStop(int w, int h) {
  const auto page = std::make_shared<Page>(TextPage(2 * w, 2 * h, 18, false));
  return [=](int i, uint8_t* frame) {
    Crop(*page, 28 * std::min(i, 30), 16 * std::min(i, 30), w, h, frame);
  };
}

// The detailed still panning 8 rows a picture for a second, then a cut to the flat drawing,
// which stays.
inline still_clips::Source CutToStill(int w, int h) {
  return [=](int i, uint8_t* frame) {
    if (i < 30)
      still_clips::Window(still_clips::DetailedStill(), 0, 8 * i, w, h, false, frame);
    else
      still_clips::Window(still_clips::FlatStill(), 0, 0, w, h, false, frame);
  };
}

}  // namespace screen_clips
