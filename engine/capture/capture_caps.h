#pragma once
// Capability lists, device quirks and the choice of a capture type. A device's formats arrive
// as pairs of a concrete type and, for drivers that describe ranges, its stream capabilities
// (sizes with a granularity and a frame-interval range, in 100 ns units).

#include <cstdint>
#include <string>
#include <vector>

#include "engine/capture/capture_interfaces.h"

namespace Morvia {

struct CapMediaType {
  uint32_t fourcc = 0;
  int32_t width = 0;
  int32_t height = 0;           // negative for bottom-up RGB
  int64_t avg_time_per_frame = 0;  // 100 ns units, 0 unknown
};

struct CapStreamCaps {
  int32_t min_width = 0, min_height = 0;
  int32_t max_width = 0, max_height = 0;
  int32_t granularity_x = 0, granularity_y = 0;
  int64_t min_interval = 0, max_interval = 0;  // 100 ns units
};

struct CapPair {
  CapMediaType type;
  bool has_caps = false;
  CapStreamCaps caps;
};

inline constexpr int64_t kCapIntervalUnlimited = 0x7FFFFFFFFFFFFFFF;
inline constexpr int64_t kCapDefaultInterval = 333333;  // 30 frames per second

constexpr uint32_t MakeFourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}

// V4L2 pixel formats as capture codes: YU12 1, YV12 2, YUYV 3, UYVY 4, BGR3 5, MJPG 13, others 0.
int32_t CapFormatOfFourcc(uint32_t fourcc, int32_t height = 1);
// 0 for codes that name no single pixel format (0, and those no device lists).
uint32_t CapFourccOfFormat(int32_t code);

bool CapStreamCapsValid(const CapStreamCaps& caps);
// Appends the records of one pair to list (duplicates within 0.01 of each rate are skipped).
void AppendCapRecords(const CapPair& pair, std::vector<VideoCapCapability>* list);
// A standard size fitted into valid capabilities; false when it does not fit.
bool FitCapSize(const CapStreamCaps& caps, int32_t w, int32_t h, int32_t* out_w, int32_t* out_h);
bool CapPairAcceptsSize(const CapPair& pair, int32_t w, int32_t h);

struct CapDeviceIdentity {
  std::string path;
  std::string name;
  int vendor = -1;
  int product = -1;
};
// The quirk entry a device selects, -1 for none.
int SelectCapQuirk(const CapDeviceIdentity& id);
void ApplyCapQuirk(int entry, std::vector<VideoCapCapability>* list);

struct CapChoice {
  bool has_type = false;  // false: the device keeps its current type
  CapMediaType type;
};

// device_kind: 1 and 2 keep the device's own type once a request is known to be listed.
// False when nothing fits, or for a frame rate that is not positive.
bool ChooseCapMediaType(const std::vector<CapPair>& pairs,
                        const std::vector<VideoCapCapability>& list, int quirk, int device_kind,
                        const VideoCapCapability* wanted, float fps, CapChoice* out);

}  // namespace Morvia
