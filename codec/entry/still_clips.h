// Moving clips over a detailed still made here (no FFmpeg): pans at any speed, a pan that
// changes speed and direction, cross-fades and cuts, as I420 pictures made on demand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace still_clips {

// The still, 3072x2304 in full-size planes (chroma too, so that a window at any sample position
// gives I420 by averaging): shading at three scales, hard-edged discs, bars and dots, and fixed grain
// of +-20 on luma that moves with the picture, the fine detail a quarter-size picture blurs.
struct Still {
  static constexpr int kW = 3072, kH = 2304;
  std::vector<uint8_t> y, u, v;
};

// Smooth noise of `cell`-sample cells, 0..63 (bilinear between random values on the grid).
inline std::vector<uint8_t> Shading(int w, int h, int cell, std::mt19937* rng) {
  const int gw = w / cell + 2, gh = h / cell + 2;
  std::vector<int> grid(static_cast<size_t>(gw) * gh);
  for (int& g : grid) g = static_cast<int>((*rng)() % 64);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const int gy = y / cell, fy = y % cell;
    for (int x = 0; x < w; ++x) {
      const int gx = x / cell, fx = x % cell;
      const int* r0 = &grid[static_cast<size_t>(gy) * gw + gx];
      const int* r1 = r0 + gw;
      const int top = r0[0] * (cell - fx) + r0[1] * fx, bottom = r1[0] * (cell - fx) + r1[1] * fx;
      out[static_cast<size_t>(y) * w + x] =
          static_cast<uint8_t>((top * (cell - fy) + bottom * fy) / (cell * cell));
    }
  }
  return out;
}

inline const Still& DetailedStill() {
  static const Still still = [] {
    constexpr int w = Still::kW, h = Still::kH;
    const size_t n = static_cast<size_t>(w) * h;
    std::mt19937 rng(85);
    Still s;
    const std::vector<uint8_t> a = Shading(w, h, 256, &rng), b = Shading(w, h, 32, &rng),
                               c = Shading(w, h, 4, &rng);
    std::vector<int> luma(n);
    for (size_t i = 0; i < n; ++i) luma[i] = 16 + (4 * a[i] + 2 * b[i] + 3 * c[i]) / 3;
    s.u = Shading(w, h, 192, &rng);
    s.v = Shading(w, h, 128, &rng);
    for (size_t i = 0; i < n; ++i) {
      s.u[i] = static_cast<uint8_t>(96 + s.u[i]);
      s.v[i] = static_cast<uint8_t>(96 + s.v[i]);
    }
    // Discs and bars with hard edges, each of one level, and small dots.
    for (int k = 0; k < 40000; ++k) {
      const int cx = static_cast<int>(rng() % w), cy = static_cast<int>(rng() % h);
      const int r = k < 900 ? 6 + static_cast<int>(rng() % 70) : 1 + static_cast<int>(rng() % 5);
      const int level = 16 + static_cast<int>(rng() % 220);
      // Tall bars, wide bars and discs in turn.
      const bool bar = k % 3 != 2;
      const int rx = k % 3 == 0 ? r / 4 + 2 : r, ry = k % 3 == 1 ? r / 4 + 2 : r;
      for (int y = std::max(0, cy - ry); y < std::min(h, cy + ry); ++y)
        for (int x = std::max(0, cx - rx); x < std::min(w, cx + rx); ++x) {
          const int dx = x - cx, dy = y - cy;
          if (!bar && dx * dx + dy * dy > r * r) continue;
          luma[static_cast<size_t>(y) * w + x] = (luma[static_cast<size_t>(y) * w + x] + 3 * level) / 4;
        }
    }
    s.y.resize(n);
    for (size_t i = 0; i < n; ++i)
      s.y[i] = static_cast<uint8_t>(std::clamp(luma[i] + static_cast<int>(rng() % 41) - 20, 16, 235));
    return s;
  }();
  return still;
}

// A still of little detail, as many screens and drawings are: wide smooth gradients with large
// flat shapes of hard edges on them and no grain, so that most of any window tells nothing of
// its motion.
inline const Still& FlatStill() {
  static const Still still = [] {
    constexpr int w = Still::kW, h = Still::kH;
    const size_t n = static_cast<size_t>(w) * h;
    std::mt19937 rng(91);
    Still s;
    const std::vector<uint8_t> a = Shading(w, h, 768, &rng), b = Shading(w, h, 384, &rng);
    s.y.resize(n);
    for (size_t i = 0; i < n; ++i) s.y[i] = static_cast<uint8_t>(40 + 2 * a[i] + b[i]);
    s.u = Shading(w, h, 512, &rng);
    s.v = Shading(w, h, 640, &rng);
    for (size_t i = 0; i < n; ++i) {
      s.u[i] = static_cast<uint8_t>(100 + s.u[i] / 2);
      s.v[i] = static_cast<uint8_t>(100 + s.v[i] / 2);
    }
    // Rectangles and discs of one colour each, 60-600 samples across.
    for (int k = 0; k < 28; ++k) {
      const int cx = static_cast<int>(rng() % w), cy = static_cast<int>(rng() % h);
      const int rx = 30 + static_cast<int>(rng() % 270), ry = 30 + static_cast<int>(rng() % 270);
      const bool disc = k % 3 == 0;
      const auto ly = static_cast<uint8_t>(16 + rng() % 219),
                 lu = static_cast<uint8_t>(40 + rng() % 176),
                 lv = static_cast<uint8_t>(40 + rng() % 176);
      for (int y = std::max(0, cy - ry); y < std::min(h, cy + ry); ++y)
        for (int x = std::max(0, cx - rx); x < std::min(w, cx + rx); ++x) {
          const int dx = x - cx, dy = y - cy;
          if (disc &&
              int64_t{dx} * dx * ry * ry + int64_t{dy} * dy * rx * rx > int64_t{rx} * rx * ry * ry)
            continue;
          const size_t i = static_cast<size_t>(y) * w + x;
          s.y[i] = ly;
          s.u[i] = lu;
          s.v[i] = lv;
        }
    }
    return s;
  }();
  return still;
}

// The still seen through a w x h window at (x, y) (inside the still), as I420 into `frame`;
// `mirror` flips it left to right.
inline void Window(const Still& s, int x, int y, int w, int h, bool mirror, uint8_t* frame) {
  for (int r = 0; r < h; ++r) {
    const uint8_t* src = s.y.data() + static_cast<size_t>(y + r) * Still::kW + x;
    uint8_t* dst = frame + static_cast<size_t>(r) * w;
    if (mirror)
      for (int k = 0; k < w; ++k) dst[k] = src[w - 1 - k];
    else
      std::copy_n(src, w, dst);
  }
  uint8_t* planes[2] = {frame + static_cast<size_t>(w) * h,
                        frame + static_cast<size_t>(w) * h + static_cast<size_t>(w / 2) * (h / 2)};
  const std::vector<uint8_t>* full[2] = {&s.u, &s.v};
  for (int p = 0; p < 2; ++p)
    for (int r = 0; r < h / 2; ++r) {
      const uint8_t* a = full[p]->data() + static_cast<size_t>(y + 2 * r) * Still::kW + x;
      const uint8_t* b = a + Still::kW;
      uint8_t* dst = planes[p] + static_cast<size_t>(r) * (w / 2);
      for (int k = 0; k < w / 2; ++k) {
        const int c = mirror ? w - 2 - 2 * k : 2 * k;
        dst[k] = static_cast<uint8_t>((a[c] + a[c + 1] + b[c] + b[c + 1] + 2) / 4);
      }
    }
}

inline void Window(int x, int y, int w, int h, bool mirror, uint8_t* frame) {
  Window(DetailedStill(), x, y, w, h, mirror, frame);
}

// The window's corner for each input of a walk that moves by the given steps, turning back at
// the still's edges; it starts in the middle.
struct Walk {
  Walk(int w, int h) : max_x(Still::kW - w), max_y(Still::kH - h), x(max_x / 2), y(max_y / 2) {}
  static int Reflect(int p, int max) {
    while (p < 0 || p > max) p = p < 0 ? -p : 2 * max - p;
    return p;
  }
  void Step(int vx, int vy) {
    x = Reflect(x + vx, max_x);
    y = Reflect(y + vy, max_y);
  }
  int max_x, max_y, x, y;
};

using Source = std::function<void(int i, uint8_t* frame)>;

// A pan of (vx, vy) samples a picture over `still` (the detailed one when null).
inline Source Pan(int w, int h, int vx, int vy, const Still* still = nullptr) {
  return [=](int i, uint8_t* frame) {
    Walk walk(w, h);
    for (int k = 0; k < i; ++k) walk.Step(vx, vy);
    Window(still ? *still : DetailedStill(), walk.x, walk.y, w, h, false, frame);
  };
}

// The vertical speeds of the pan that changes speed and direction every 10 inputs.
inline constexpr int kSpeeds[] = {8, -250, 40, -126, 3, 200, -60, 150, -24, 100, -250, 1, 170, -40, 8};

inline Source SpeedChangingPan(int w, int h, const Still* still = nullptr) {
  return [=](int i, uint8_t* frame) {
    Walk walk(w, h);
    for (int k = 0; k < i; ++k)
      walk.Step(k / 10 % 3 == 2 ? kSpeeds[k / 10 % 15] / 4 : 0, kSpeeds[k / 10 % 15]);
    Window(still ? *still : DetailedStill(), walk.x, walk.y, w, h, false, frame);
  };
}

// A pan that speeds up smoothly, by `accel` rows a picture every 10 inputs.
inline Source AcceleratingPan(int w, int h, int accel, const Still* still = nullptr) {
  return [=](int i, uint8_t* frame) {
    Walk walk(w, h);
    for (int k = 0; k < i; ++k) walk.Step(0, accel * k / 10);
    Window(still ? *still : DetailedStill(), walk.x, walk.y, w, h, false, frame);
  };
}

// A pan of `vy_a` rows a picture over one part of the still fading, over 30 inputs from input
// 45 on, into another part that the first never shows, which pans by `vy_b` rows a picture.
inline Source CrossFade(int w, int h, int vy_b, int vy_a = 4) {
  return [=](int i, uint8_t* frame) {
    const size_t n = static_cast<size_t>(w) * h * 3 / 2;
    std::vector<uint8_t> b(n);
    Window(0, vy_a * i, w, h, false, frame);
    Window(Still::kW - w, Still::kH - h - 600 + vy_b * i, w, h, false, b.data());
    const int alpha = std::clamp(i - 45, 0, 30);  // of 30
    for (size_t k = 0; k < n; ++k)
      frame[k] = static_cast<uint8_t>((frame[k] * (30 - alpha) + b[k] * alpha + 15) / 30);
  };
}

// A new scene every 20 inputs, each an 8-row pan: the still's four corners in turn, mirrored on
// every second round.
inline Source CutEvery20(int w, int h) {
  return [=](int i, uint8_t* frame) {
    const int scene = i / 20, k = i % 20;
    const int x = scene % 2 ? Still::kW - w : 0;
    const int y = scene / 2 % 2 ? Still::kH - h - 8 * k : 8 * k;
    Window(x, y, w, h, scene / 4 % 2 == 1, frame);
  };
}

}  // namespace still_clips
