/*
 * Turns the pairs a capture driver reports into a flat list of capabilities, trims that list for
 * particular devices, and picks the pair that best serves a request. AppendCapRecords is meant to
 * run once per pair on a shared list, then ApplyCapQuirk with the entry from SelectCapQuirk, and
 * ChooseCapMediaType last, since it accepts only formats and sizes found in the list.
 * CapStreamCapsValid decides throughout whether a pair's ranges count or just its concrete type.
 * Nothing is kept between calls.
 */
#include "engine/capture/capture_caps.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <strings.h>

namespace Morvia {
namespace {

constexpr uint32_t kFourccYU12 = MakeFourcc('Y', 'U', '1', '2');
constexpr uint32_t kFourccYV12 = MakeFourcc('Y', 'V', '1', '2');
constexpr uint32_t kFourccYUYV = MakeFourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t kFourccUYVY = MakeFourcc('U', 'Y', 'V', 'Y');
constexpr uint32_t kFourccBGR3 = MakeFourcc('B', 'G', 'R', '3');
constexpr uint32_t kFourccMJPG = MakeFourcc('M', 'J', 'P', 'G');

// INT32_MIN has no positive counterpart, and std::abs on it is undefined, so it maps to the
// largest height instead.
int32_t AbsHeight(int32_t h) { return h == INT32_MIN ? INT32_MAX : std::abs(h); }

// Distance of two intervals without overflow.
double IntervalDistance(int64_t a, int64_t b) { return std::fabs(double(a) - double(b)); }

bool SameRate(float a, float b) { return std::fabs(a - b) < 0.01f; }

// Format and size must match exactly, the two rates within 0.01, because rates computed from
// rounded intervals differ slightly. The earlier record stays.
void AddUnique(std::vector<VideoCapCapability>* list, const VideoCapCapability& r) {
  for (const auto& e : *list) {
    if (e.format == r.format && e.width == r.width && e.height == r.height &&
        SameRate(e.max_fps, r.max_fps) && SameRate(e.min_fps, r.min_fps)) {
      return;
    }
  }
  list->push_back(r);
}

// The smallest min + k * step (k whole) that reaches target, by division.
int32_t StepUp(int32_t min, int32_t step, int32_t target) {
  // Adding step - 1 rounds the division up: min 160, step 16 and target 170 give 25 / 16 = 1 and
  // so 176. Needs a step above zero; 64 bits keep the sums from overflowing.
  int64_t k = (int64_t(target) - min + step - 1) / step;
  return int32_t(std::min<int64_t>(int64_t(min) + k * step, INT32_MAX));
}

// Raises a size below min to min and refuses one above max. The maximum is tested before the step
// is looked at, so it fits even when the driver gives no granularity.
bool FitAxis(int32_t min, int32_t max, int32_t step, int32_t v, int32_t* out) {
  if (v > max) return false;
  if (v == max) {
    *out = v;
  } else if (min < v) {
    if (step <= 0) return false;
    *out = StepUp(min, step, v);
  } else {
    *out = min;
  }
  return true;
}

// Both ends are accepted whatever the step. Between them the distance from min must be a whole
// number of steps: with min 160 and step 16, 176 passes and 170 does not.
bool AxisAccepts(int32_t min, int32_t max, int32_t step, int32_t v) {
  if (v < min || v > max) return false;
  if (v == min || v == max) return true;
  if (step <= 0) return false;
  return (v - min) % step == 0;
}

bool IsRecognisedFourcc(uint32_t f) {
  return f == kFourccBGR3 || f == kFourccYU12 || f == kFourccYV12 || f == kFourccYUYV ||
         f == kFourccUYVY || f == kFourccMJPG;
}

const char* const kQuirkPaths0[] = {
    "\\\\?\\pci#ven_1131&dev_7160&subsys_12abf50a&rev_03#6&18ce0a54&0&000800e1#"
    "{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\{6f814be9-9af6-43cf-9249-c0340100021c}",
    "\\\\?\\pci#ven_1131&dev_7160&subsys_12abf50a&rev_03#6&18ce0a54&0&000800e1#"
    "{e5323777-f976-4f5b-9b55-b94699c46e44}\\{6f814be9-9af6-43cf-9249-c0340100021c}",
};
const char* const kQuirkPaths4[] = {
    "\\\\?\\display#int3470#4&12e90977&0&uid13424#{e5323777-f976-4f5b-9b55-b94699c46e44}"
    "\\{649de5b5-df74-4c87-a104-168e88f607dc}",
    "\\\\?\\display#int3470#4&12e90977&0&uid13424#{e5323777-f976-4f5b-9b55-b94699c46e44}"
    "\\{8f80ed42-946e-4a08-a7c4-b34db9e5d536}",
};

// Compares the whole path without regard to case; a longer path that merely begins with an entry
// does not match.
bool PathIsOneOf(const std::string& path, const char* const (&list)[2]) {
  for (const char* p : list) {
    if (strcasecmp(path.c_str(), p) == 0) return true;
  }
  return false;
}

// The entry numbers are those SelectCapQuirk returns, so the two switch together when an entry is
// added. An entry unknown here keeps every record.
bool QuirkKeeps(int entry, const VideoCapCapability& r) {
  auto size = [&](int w, int h) { return r.width == w && r.height == h; };
  switch (entry) {
    case 0:
      return size(1920, 1080);
    case 1:
      return size(1920, 1080) || size(1280, 720);
    case 2:
      return size(1280, 720);
    case 3:
      return r.format != kCapMJPG;
    case 4:
      if (r.format == kCapNV12) return size(1920, 1440) || size(1920, 1080);
      if (r.format == kCapYUY2) return size(1920, 1440) || size(1280, 720) || size(640, 480);
      return false;
    case 5:
      return !(size(640, 480) && r.format != kCapYUY2);
    default:
      return true;
  }
}

}  // namespace

int32_t CapFormatOfFourcc(uint32_t fourcc, int32_t height) {
  switch (fourcc) {
    case kFourccYU12:
      return kCapI420;
    case kFourccYV12:
      return kCapYV12;
    case kFourccYUYV:
      return kCapYUY2;
    case kFourccUYVY:
      return kCapUYVY;
    case kFourccBGR3:
      // Only for this format does the sign of the height choose the code; elsewhere it is ignored.
      return height < 0 ? kCapRgb24BottomUp : kCapRgb24TopDown;
    case kFourccMJPG:
      return kCapMJPG;
    default:
      return kCapAny;
  }
}

uint32_t CapFourccOfFormat(int32_t code) {
  switch (code) {
    case kCapI420:
      return kFourccYU12;
    case kCapYV12:
      return kFourccYV12;
    case kCapYUY2:
      return kFourccYUYV;
    case kCapUYVY:
      return kFourccUYVY;
    case kCapRgb24TopDown:
    // Both row orders share one fourcc, so the direction is lost on the way back.
    case kCapRgb24BottomUp:
      return kFourccBGR3;
    case kCapMJPG:
      return kFourccMJPG;
    default:
      return 0;
  }
}

// Intervals of at least 1 keep the divisions in AppendCapRecords away from zero. Granularity and
// the order of the two intervals are not checked here; the code that uses them copes with a zero
// step or a reversed range.
bool CapStreamCapsValid(const CapStreamCaps& c) {
  return c.min_interval >= 1 && c.max_interval >= 1 && c.max_width > 0 && c.max_height > 0 &&
         c.min_width > 0 && c.min_height > 0 && c.max_width >= c.min_width &&
         c.max_height >= c.min_height;
}

// Width is fitted first, so when the height fails out_w may already have been written. Use the
// results only on true.
bool FitCapSize(const CapStreamCaps& c, int32_t w, int32_t h, int32_t* out_w, int32_t* out_h) {
  return FitAxis(c.min_width, c.max_width, c.granularity_x, w, out_w) &&
         FitAxis(c.min_height, c.max_height, c.granularity_y, h, out_h);
}

void AppendCapRecords(const CapPair& pair, std::vector<VideoCapCapability>* list) {
  VideoCapCapability r;
  r.format = CapFormatOfFourcc(pair.type.fourcc, pair.type.height);
  if (!pair.has_caps || !CapStreamCapsValid(pair.caps)) {
    // An unknown interval counts as 333333 units, about 30 frames per second.
    int64_t avg = pair.type.avg_time_per_frame ? pair.type.avg_time_per_frame : kCapDefaultInterval;
    r.width = pair.type.width;
    r.height = AbsHeight(pair.type.height);
    r.max_fps = r.min_fps = float(10000000.0 / double(avg));
    AddUnique(list, r);
    return;
  }
  const CapStreamCaps& c = pair.caps;
  // The shortest interval gives the highest rate: 333333 units are about 30 frames per second,
  // 2000000 are 5.
  r.max_fps = float(10000000.0 / double(c.min_interval));
  r.min_fps = c.max_interval == kCapIntervalUnlimited ? 1.0f
                                                       : float(10000000.0 / double(c.max_interval));
  static const int32_t kStandard[][2] = {{160, 120}, {320, 240}, {640, 480}, {176, 144},
                                         {352, 288}, {704, 576}, {160, 90},  {320, 180},
                                         {640, 360}, {1280, 720}};
  std::vector<std::pair<int32_t, int32_t>> sizes = {{c.min_width, c.min_height},
                                                    {c.max_width, c.max_height}};
  for (const auto& s : kStandard) {
    int32_t w, h;
    if (FitCapSize(c, s[0], s[1], &w, &h)) sizes.emplace_back(w, h);
  }
  // Several standard sizes can end up the same: with a minimum of 320 by 240, both 160 by 120 and
  // 176 by 144 are raised to it. Duplicates from earlier pairs are left to AddUnique.
  std::vector<std::pair<int32_t, int32_t>> seen;
  for (const auto& s : sizes) {
    if (std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
    seen.push_back(s);
    r.width = s.first;
    r.height = s.second;
    AddUnique(list, r);
  }
}

bool CapPairAcceptsSize(const CapPair& pair, int32_t w, int32_t h) {
  if (pair.has_caps && CapStreamCapsValid(pair.caps)) {
    const CapStreamCaps& c = pair.caps;
    return AxisAccepts(c.min_width, c.max_width, c.granularity_x, w) &&
           AxisAccepts(c.min_height, c.max_height, c.granularity_y, h);
  }
  // Without usable ranges only the type's own size will do; a height of -480 counts as 480.
  return pair.type.width == w && AbsHeight(pair.type.height) == h;
}

// The first match wins. Vendor and product default to -1, so a device without known ids can match
// by path only.
int SelectCapQuirk(const CapDeviceIdentity& id) {
  if (PathIsOneOf(id.path, kQuirkPaths0)) return 0;
  if (id.vendor == 0x04B4 && id.product == 0x00F9) return 1;
  if (id.vendor == 0x095D && id.product == 0x9101 &&
      id.name == "Polycom CX5000 Active Speaker Video") {
    return 2;
  }
  if (id.vendor == 0x04F2 && id.product == 0xB169) return 3;
  if (PathIsOneOf(id.path, kQuirkPaths4)) return 4;
  if (id.vendor == 0x1778 && id.product == 0x0208) return 5;
  return -1;
}

void ApplyCapQuirk(int entry, std::vector<VideoCapCapability>* list) {
  if (entry < 0) return;
  // The order of the remaining records is preserved, which matters because ChooseCapMediaType
  // takes the first one as the default of a device with a quirk.
  list->erase(std::remove_if(list->begin(), list->end(),
                             [entry](const VideoCapCapability& r) { return !QuirkKeeps(entry, r); }),
              list->end());
}

bool ChooseCapMediaType(const std::vector<CapPair>& pairs,
                        const std::vector<VideoCapCapability>& list, int quirk, int device_kind,
                        const VideoCapCapability* wanted, float fps, CapChoice* out) {
  *out = CapChoice();
  VideoCapCapability request;
  // With no request, a device without a quirk keeps its current type, reported as true with
  // has_type false. With a quirk, the first record left in the list becomes the request, at its
  // highest rate.
  if (!wanted) {
    if (quirk < 0 || list.empty()) return true;
    request = list.front();
    fps = request.max_fps;
  } else {
    request = *wanted;
    bool listed = false;
    for (const auto& r : list) {
      // Rates are not compared; a rate the device lacks leads to the nearest interval further
      // down.
      if (r.format == request.format && r.width == request.width && r.height == request.height) {
        listed = true;
        break;
      }
    }
    if (!listed) return false;
    if (device_kind == 1 || device_kind == 2) return true;
  }
  // A rate of zero or less would divide by zero below.
  if (!(fps > 0)) return false;

  uint32_t subtype = 0;
  if (request.format != kCapAny) {
    subtype = CapFourccOfFormat(request.format);
    if (!subtype) return false;
  }
  std::vector<const CapPair*> candidates;
  for (const auto& p : pairs) {
    if (!CapPairAcceptsSize(p, request.width, request.height)) continue;
    if (subtype && p.type.fourcc != subtype) continue;
    candidates.push_back(&p);
  }
  if (candidates.empty()) return false;
  if (request.format == kCapAny) {
    // Types whose fourcc is not among the recognised ones move to the front, and each group keeps
    // the driver's order. The order counts because the earlier of two equally close candidates
    // wins.
    std::stable_sort(candidates.begin(), candidates.end(), [](const CapPair* a, const CapPair* b) {
      return !IsRecognisedFourcc(a->type.fourcc) && IsRecognisedFourcc(b->type.fourcc);
    });
  }
  // Rates below one frame in a thousand seconds are no camera's.
  if (fps < 0.001f) return false;
  // Rounds to the nearest unit, so 30 frames per second become 333333. The lower bound on fps
  // keeps the quotient near 10^10 at most, well within 64 bits.
  const int64_t requested = int64_t(10000000.0 / double(fps) + 0.5);
  auto interval_of = [&](const CapPair* p) {
    if (p->has_caps && CapStreamCapsValid(p->caps)) {
      // Not std::clamp: a driver may report the range upside down.
      if (requested < p->caps.min_interval) return p->caps.min_interval;
      return requested > p->caps.max_interval ? p->caps.max_interval : requested;
    }
    return p->type.avg_time_per_frame;
  };
  const CapPair* best = candidates[0];
  int64_t best_interval = interval_of(best);
  // An exact interval ends the search, and only a strictly closer one replaces the best so far.
  for (size_t i = 1; i < candidates.size() && best_interval != requested; ++i) {
    int64_t iv = interval_of(candidates[i]);
    if (IntervalDistance(iv, requested) < IntervalDistance(best_interval, requested)) {
      best = candidates[i];
      best_interval = iv;
    }
  }
  out->has_type = true;
  out->type = best->type;
  // The size and interval overwrite those of the copied type, because a pair with ranges may have
  // been chosen for a size other than the one its type names.
  out->type.avg_time_per_frame = best_interval;
  out->type.width = request.width;
  out->type.height = request.height;
  return true;
}

}  // namespace Morvia
