// Built with -ffp-contract=off: the model's single-precision steps must not fuse, so every
// build gives the same rates.
#include "engine/send/bitrate_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/avc/encoder/qrt_rate_ctrl.h"

namespace Morvia {

namespace {

// Clamps before the cast, because converting a float outside the range of uint32_t is undefined
// behaviour. 4294967296 is 2^32, the first value that no longer fits.
uint32_t TruncateRate(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

uint32_t SaturateRate(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

// Rounds to the nearest 5000, halves upward: 7499 gives 5000 and 7500 gives 10000. The 64-bit sum
// cannot wrap near the top of the range.
uint32_t RoundTo5000(uint32_t v) { return SaturateRate((uint64_t(v) + 2500) / 5000 * 5000); }

// Levels in one rung: a below the middle rate, b above, each at least one and kept as a byte.
uint8_t LevelSpan(int64_t half_step, int64_t from, int64_t to, int64_t step) {
  // Adding half a step rounds the distance to the nearest whole number of steps: 400000 to 450000
  // in steps of 20000 is 2.5 and gives 3. A reversed range ends up as 1.
  int64_t n = (half_step - from + to) / step;
  if (n <= 1) n = 1;
  return static_cast<uint8_t>(n);
}

}  // namespace

// Scales from a reference point: 1280 x 720 at 30 fps with factor 1 gives 1800000. The rate grows
// with the square root of the frame rate, so 7.5 fps halves it. Zero or negative input gives 0.
uint32_t EstimateBitrate(uint32_t width, uint32_t height, float frameRate, float factor) {
  if (width == 0 || height == 0 || !(frameRate > 0.0f) || !(factor > 0.0f)) return 0;
  // An area beyond 32 bits needs more than any rate can say.
  if (uint64_t(width) * height > UINT32_MAX) return UINT32_MAX;
  const uint32_t area = width * height;
  const float x = static_cast<float>(area) / 921600.0f;  // the area of 1280 x 720
  // The quotient of logarithms is log2(x), so the exponent rises by 0.025 per doubling of the
  // area. For 640 x 360, x is 0.25 and p is 0.75, about 636000 at 30 fps with factor 1.
  const float p = 0.8f + 0.025f * std::log10(x) / std::log10(2.0f);
  const float r = factor * 1800000.0f * ns_avc::qrtPowF(frameRate / 30.0f, 0.5f);
  return TruncateRate(r * ns_avc::qrtPowF(x, p));
}

BitrateRange EstimateBitrateRange(uint32_t width, uint32_t height, float frameRate, float factor,
                                  float lowFactor, float highFactor, float lowRefRate,
                                  float highRefRate) {
  BitrateRange out;
  out.base = EstimateBitrate(width, height, frameRate, factor);
  // Guards the divisions below. Example: base 1800000 at 30 fps with lowFactor 0.5 and lowRefRate
  // 7.5 gives a low of 450000.
  if (frameRate > 0.0f) {
    const float base = static_cast<float>(out.base);
    out.low = TruncateRate(lowFactor * base * ns_avc::qrtPowF(lowRefRate / frameRate, 0.5f));
    out.high = TruncateRate(highFactor * base * ns_avc::qrtPowF(highRefRate / frameRate, 0.5f));
  }
  out.step = (width <= 320 && height <= 240 && factor < 0.801f) ? 5000 : 20000;
  return out;
}

uint32_t SumLayerBitrates(const EncodeLevel& level) {
  uint64_t sum = 0;
  const uint32_t n = std::min(level.layerCount, kMaxEncodeLayers);
  for (uint32_t i = 0; i < n; ++i) sum += level.bitrate[i];
  return SaturateRate(sum);
}

// Expands each ladder step into a run of levels whose rates rise by a fixed step. Steps past
// kMaxLadderSteps are ignored and keep -1 in stepLevels, which needs stepCount entries. A bad
// layer count fails before any level is written; a full output array fails with the levels so far
// counted in levelCount.
bool BuildEncodeLevels(const LevelLadderStep* steps_in, size_t stepCount, EncodeLevel* levels,
                       size_t capacity, size_t* levelCount, int32_t* stepLevels) {
  if (!steps_in || !levels || !stepLevels || !levelCount) return false;
  LevelLadderStep steps[kMaxLadderSteps];
  const size_t count = std::min(stepCount, kMaxLadderSteps);
  std::copy(steps_in, steps_in + count, steps);
  for (size_t k = 0; k < stepCount; ++k) stepLevels[k] = -1;
  *levelCount = 0;
  for (size_t k = 0; k < count; ++k) {
    if (steps[k].layerCount < 1 || steps[k].layerCount > kMaxEncodeLayers) return false;
  }

  size_t out = 0;
  uint32_t prev_total = 0;
  for (size_t k = 0; k < count; ++k) {
    const LevelLadderStep& s = steps[k];
    const uint32_t n = s.layerCount;
    const uint32_t t = n - 1;
    const uint32_t w = s.width[t];
    const uint32_t h = s.height[t];
    const float r = s.frameRate[t];
    const BitrateRange range =
        EstimateBitrateRange(w, h, r, s.quality[t], s.lowFactor[t], s.highFactor[t],
                             s.lowRefRate[t], s.highRefRate[t]);
    const uint32_t base = range.base;
    const uint32_t step = range.step;
    int64_t low = range.low;
    int64_t high = range.high;

    // The lower layers go into the rung's first level; later levels copy them.
    uint64_t lower_sum = 0;
    if (n > 1) {
      if (out == capacity) {
        *levelCount = out;
        return false;
      }
      levels[out] = EncodeLevel{};
      for (uint32_t j = 0; j < t; ++j) {
        const uint32_t rate = RoundTo5000(
            EstimateBitrate(s.width[j], s.height[j], s.frameRate[j], s.quality[j]));
        levels[out].width[j] = s.width[j];
        levels[out].height[j] = s.height[j];
        levels[out].frameRate[j] = s.frameRate[j];
        levels[out].bitrate[j] = levels[out].bitrateAux1[j] = levels[out].bitrateAux2[j] = rate;
        levels[out].temporalLayers[j] = s.frameRate[j] >= 18.0f ? 3 : 2;
        lower_sum += rate;
      }
      // Keeps the total from falling below the previous step's last level: with 900000 there and
      // 300000 in the lower layers, the top layer starts at 600000 or more.
      if (k > 0) low = std::max(low, int64_t(prev_total) - int64_t(lower_sum));
    }

    bool same_as_previous = false;
    // A single-layer step ends part of the way to its successor's rate. From base 1000000 and next
    // 1800000, a large picture stops at 1200000 and a small one at 1160000.
    if (n == 1 && k + 1 < count) {
      const LevelLadderStep& next = steps[k + 1];
      if (next.layerCount == n) {
        const uint32_t nt = next.layerCount - 1;
        const uint64_t next_rate =
            EstimateBitrate(next.width[nt], next.height[nt], next.frameRate[nt], next.quality[nt]);
        high = (w >= 640 || h >= 360) ? int64_t((3 * uint64_t(base) + next_rate) / 4)
                                      : int64_t((4 * uint64_t(base) + next_rate) / 5);
      } else {
        high = EstimateBitrate(w, h, r, s.highFactor[t]);
      }
    }
    if (n == 1 && k > 0) {
      // Starts where the previous step ended, so the rates join up.
      low = prev_total;
      const LevelLadderStep& prev = steps[k - 1];
      const uint32_t pt = prev.layerCount - 1;
      same_as_previous = prev.width[pt] == w && prev.height[pt] == h;
    }

    const int64_t half_step = int64_t(step) >> 1;
    uint8_t below = LevelSpan(half_step, low, base, step);
    const uint8_t above = LevelSpan(half_step, base, high, step);
    uint64_t first = RoundTo5000(uint32_t(std::min<int64_t>(low, UINT32_MAX)));
    // The level at this rate runs at the step's nominal frame rate r; the levels below and above
    // are scaled from it.
    const uint64_t middle = first + uint64_t(below) * step;
    // At an unchanged size the first level would repeat the previous step's last one, so it is
    // skipped. Taking one off below keeps middle in place.
    if (same_as_previous) {
      first += step;
      below = uint8_t(below - 1);
    }
    const uint8_t levels_in_step = uint8_t(below + above + 1);

    for (uint32_t i = 0; i < levels_in_step; ++i) {
      if (out == capacity) {
        *levelCount = out;
        return false;
      }
      const uint64_t rate64 = first + uint64_t(i) * step;
      const uint32_t rate = SaturateRate(rate64);
      EncodeLevel& level = levels[out];
      // Copying the level before carries the lower layers along; the top layer is overwritten
      // below.
      if (n > 1 && i > 0) {
        level = levels[out - 1];
      } else if (n == 1) {
        level = EncodeLevel{};
      }
      level.layerCount = n;
      // The frame rate follows the square of the rate: with r 30 and middle 400000, a rate of
      // 360000 gives 0.81 * 30 = 24.3 fps.
      float fr = ns_avc::qrtPowF(float(rate) / float(middle), 2.0f) * r;
      if (out > 0 && levels[out - 1].width[t] == w && levels[out - 1].height[t] == h)
        fr = std::max(fr, levels[out - 1].frameRate[t]);
      fr = std::max(fr, s.lowRefRate[t]);
      // Applied last, so the upper limit wins over both the previous level's rate and the lower
      // limit.
      if (fr >= s.highRefRate[t]) fr = s.highRefRate[t];
      level.frameRate[t] = fr;
      level.width[t] = w;
      level.height[t] = h;
      level.bitrate[t] = level.bitrateAux1[t] = level.bitrateAux2[t] = rate;
      // Judged by the nominal rate r, not fr, so all levels of a step have the same temporal layer
      // count.
      level.temporalLayers[t] = r >= 18.0f ? 3 : 2;
      // For the last step or a large picture this is overwritten up to the step's highest level;
      // for the others it stays at the middle one.
      if (k + 1 == count || w >= 640 || h >= 360 || rate64 == middle) stepLevels[k] = int32_t(out);
      ++out;
    }
    if (out > 0) prev_total = SumLayerBitrates(levels[out - 1]);
  }
  *levelCount = out;
  return true;
}

// Kind 0 turns both flags off, 1 turns both on, and any other kind sets refFeedback alone.
void InitLevelOptions(EncodeLevelOptions* options, int32_t kind) {
  if (!options) return;
  options->kind = kind;
  options->refFeedback = kind != 0;
  options->word3 = 1;
  options->dualPath = kind == 1;
  options->word5 = options->word6 = options->word7 = -1;
}

}  // namespace Morvia
