#pragma once
// The send path's bit-rate model (the rate a picture size needs at a frame rate and quality
// factor) and the builder that turns a short ladder of picture sizes into the level table the
// encode controller walks.

#include <cstddef>
#include <cstdint>

#include "engine/send/encode_level.h"

namespace Morvia {

// One rung of the ladder; the last of its `layerCount` layers is the rung's top layer.
struct LevelLadderStep {
  uint32_t layerCount = 1;  // 1..5
  uint32_t width[kMaxEncodeLayers] = {};
  uint32_t height[kMaxEncodeLayers] = {};
  float frameRate[kMaxEncodeLayers] = {};
  float quality[kMaxEncodeLayers] = {};
  float lowFactor[kMaxEncodeLayers] = {};
  float highFactor[kMaxEncodeLayers] = {};
  float lowRefRate[kMaxEncodeLayers] = {};
  float highRefRate[kMaxEncodeLayers] = {};
};

struct BitrateRange {
  uint32_t base = 0;
  uint32_t low = 0;
  uint32_t high = 0;
  uint32_t step = 0;
};

constexpr size_t kMaxLadderSteps = 8;

// Bits per second; 0 for an empty picture, a non-positive rate or factor; saturates at
// UINT32_MAX.
uint32_t EstimateBitrate(uint32_t width, uint32_t height, float frameRate, float factor);
BitrateRange EstimateBitrateRange(uint32_t width, uint32_t height, float frameRate, float factor,
                                  float lowFactor, float highFactor, float lowRefRate,
                                  float highRefRate);
uint32_t SumLayerBitrates(const EncodeLevel& level);

// Builds the table from up to kMaxLadderSteps steps into levels[0..capacity). stepLevels
// (stepCount entries) receives each step's chosen level, -1 for steps not reached. False for
// null pointers, a step whose layer count is not 1..5, or a table too small for every level
// (those built stay valid and are counted in *levelCount).
bool BuildEncodeLevels(const LevelLadderStep* steps, size_t stepCount, EncodeLevel* levels,
                       size_t capacity, size_t* levelCount, int32_t* stepLevels);

// Sets kind, refFeedback, word3, dualPath and words 5..7; leaves the rest as the caller set them.
void InitLevelOptions(EncodeLevelOptions* options, int32_t kind);

}  // namespace Morvia
