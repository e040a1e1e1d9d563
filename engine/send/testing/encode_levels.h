#pragma once
// Level tables for the send channel tests: single-layer levels at 30 fps.
#include <cstdint>
#include <vector>

#include "engine/send/encode_level.h"

namespace Morvia::test {

inline EncodeLevel OneLayerLevel(uint32_t w, uint32_t h, uint32_t bitrate,
                                 uint8_t temporal_layers = 2) {
  EncodeLevel l;
  l.layerCount = 1;
  l.width[0] = w;
  l.height[0] = h;
  l.frameRate[0] = 30;
  l.bitrate[0] = bitrate;
  l.temporalLayers[0] = temporal_layers;
  return l;
}

// count levels of w x h; level i runs at (i + 1) * step bits per second.
inline std::vector<EncodeLevel> OneLayerTable(uint32_t w, uint32_t h, uint32_t count,
                                              uint32_t step) {
  std::vector<EncodeLevel> t;
  for (uint32_t i = 0; i < count; ++i) t.push_back(OneLayerLevel(w, h, (i + 1) * step));
  return t;
}

}  // namespace Morvia::test
