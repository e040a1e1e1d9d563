#pragma once
// Records of the send path's encoding levels and processor load: the level table the level
// builders make and the encode controller walks (cheapest level first), its options, and the
// performance report. Plain records, copied by value.

#include <cstdint>

namespace Morvia {

constexpr uint32_t kMaxEncodeLayers = 5;

// Spatial layers count from 0 (smallest) to layerCount - 1 (the top layer).
struct EncodeLevel {
  uint32_t layerCount = 0;  // 1..5
  uint32_t width[kMaxEncodeLayers] = {};
  uint32_t height[kMaxEncodeLayers] = {};
  float frameRate[kMaxEncodeLayers] = {};
  uint32_t bitrate[kMaxEncodeLayers] = {};  // bits per second
  uint32_t bitrateAux1[kMaxEncodeLayers] = {};
  uint32_t bitrateAux2[kMaxEncodeLayers] = {};
  uint8_t temporalLayers[kMaxEncodeLayers] = {};  // 2 or 3
};

// Ten words, copied whole with the table; words 1, 3, 5, 6 and 7 are carried for the owner.
struct EncodeLevelOptions {
  int32_t kind = 0;  // 1, 2: layer rates may exceed the table's; 2: temporal loss model; 4: fixed fields
  int32_t word1 = 0;
  int32_t refFeedback = 0;  // receiver reference feedback in use
  int32_t word3 = 0;
  int32_t dualPath = 0;  // a second path's bandwidth limits the level too
  int32_t word5 = 0;
  int32_t word6 = 0;
  int32_t word7 = 0;
  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
};

enum PerformanceLevel : uint32_t {
  kPerformanceSpare = 0,
  kPerformanceHold = 1,
  kPerformanceOverloaded = 2,
};

struct PerformanceReport {
  uint32_t level = kPerformanceHold;  // PerformanceLevel
  uint32_t reportKind = 1;            // at least 1
  uint32_t detail = 0;                // not read by the controllers
  float measure = 0.0f;               // not read by the controllers
};

}  // namespace Morvia
