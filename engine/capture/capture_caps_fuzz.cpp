/*
 * Cuts the fuzzer's input into fixed-size records, treats each as a driver's pair and runs them
 * through list building, quirk filtering and type choice, asking for every listed record in turn.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/capture/capture_caps.h"

// What a driver reports, as pairs, through the list building and the type choice.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Raw {
    uint32_t fourcc;
    int32_t width, height;
    int64_t avg;
    uint8_t has_caps;
    int32_t minw, minh, maxw, maxh, gx, gy;
    int64_t min_iv, max_iv;
  };
  std::vector<Morvia::CapPair> pairs;
  // The cap of 64 pairs bounds the quadratic work of duplicate checks and choices.
  for (size_t at = 0; at + sizeof(Raw) <= size && pairs.size() < 64; at += sizeof(Raw)) {
    Raw r;
    // Copied because data need not be aligned for Raw.
    std::memcpy(&r, data + at, sizeof r);
    Morvia::CapPair p;
    static const uint32_t kFourccs[] = {Morvia::MakeFourcc('Y', 'U', 'Y', 'V'),
                                        Morvia::MakeFourcc('M', 'J', 'P', 'G'),
                                        Morvia::MakeFourcc('Y', 'U', '1', '2'), 0};
    p.type = {kFourccs[r.fourcc % 4], r.width, r.height, r.avg};
    p.has_caps = r.has_caps & 1;
    p.caps = {r.minw, r.minh, r.maxw, r.maxh, r.gx, r.gy, r.min_iv, r.max_iv};
    pairs.push_back(p);
  }
  std::vector<Morvia::VideoCapCapability> list;
  for (const auto& p : pairs) Morvia::AppendCapRecords(p, &list);
  // The input size selects entries -1 to 5.
  Morvia::ApplyCapQuirk(int(size % 7) - 1, &list);
  Morvia::CapChoice choice;
  for (const auto& r : list) {
    // Kind 3 avoids the early return that kinds 1 and 2 take.
    Morvia::ChooseCapMediaType(pairs, list, -1, 3, &r, r.max_fps, &choice);
  }
  Morvia::ChooseCapMediaType(pairs, list, 0, 3, nullptr, 0, &choice);
  return 0;
}
