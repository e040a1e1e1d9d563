/*
 * Turns V4L2 nodes into ranked capture devices and answers questions about their names, ids and
 * formats. The maker creates a device for each usable node, drops excluded names and sorts the
 * rest before anyone can ask for one. A device opens its node briefly to identify it and again
 * when its formats are needed, and keeps no descriptor in between. The format pass yields type
 * pairs, which are expanded into capability records and then adjusted by the quirk; both lists are
 * filled under one lock and feed the media-type choice.
 */
#include "engine/capture/video_cap_device.h"

#include <linux/videodev2.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "engine/capture/capture_convert.h"
#include "engine/core/engine_iids.h"
#include "platform/v4l2/v4l2_io.h"

namespace Morvia {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// Drivers are outside our control: sizes and steps beyond any camera are not taken.
constexpr uint32_t kMaxSide = 16384;
bool SaneSize(uint32_t w, uint32_t h) { return w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide; }

// Converts a fraction of a second to 100 ns units, rounding down: 1/30 gives 333333. A zero
// denominator gives 0, which ReadIntervals treats as no usable interval.
int64_t IntervalOf(const v4l2_fract& f) {
  if (f.denominator == 0) return 0;
  return int64_t(f.numerator) * 10000000 / f.denominator;
}

std::string NarrowPath(const wchar_t* w) {
  std::string s;
  for (; *w; ++w) s.push_back(*w < 128 ? char(*w) : '?');
  return s;
}

// The interval range the node offers at one size; false when it lists none.
bool ReadIntervals(bd::V4l2Io& io, int fd, uint32_t fourcc, uint32_t w, uint32_t h,
                   std::vector<int64_t>* discrete, int64_t* min, int64_t* max) {
  // A discrete list ends with its smallest and largest interval in min and max: 333333 and 666666
  // for 30 and 15 fps. When the node lists nothing, both are left as the caller set them.
  discrete->clear();
  // The fixed bound ends the loop even if a driver never reports the end of its list.
  for (uint32_t i = 0; i < 256; ++i) {
    v4l2_frmivalenum e{};
    e.index = i;
    e.pixel_format = fourcc;
    e.width = w;
    e.height = h;
    if (io.Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) != 0) break;
    if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      int64_t iv = IntervalOf(e.discrete);
      if (iv > 0) discrete->push_back(iv);
      continue;
    }
    *min = IntervalOf(e.stepwise.min);
    *max = IntervalOf(e.stepwise.max);
    return *min > 0 && *max > 0;
  }
  if (discrete->empty()) return false;
  *min = *std::min_element(discrete->begin(), discrete->end());
  *max = *std::max_element(discrete->begin(), discrete->end());
  return true;
}

}  // namespace

bool ReadV4L2CapPairs(int fd, std::vector<CapPair>* pairs) {
  bd::V4l2Io& io = bd::CurrentV4l2Io();
  // A failed query just ends its own list, so a node that lists no formats gives true with no
  // pairs.
  pairs->clear();
  for (uint32_t f = 0; f < 64; ++f) {
    v4l2_fmtdesc d{};
    d.index = f;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io.Ioctl(fd, VIDIOC_ENUM_FMT, &d) != 0) break;
    // Only what a capturer can turn into frames is listed (compressed video besides MJPG is
    // not).
    if (CapFormatOfFourcc(d.pixelformat) == kCapAny && !CaptureConvertsToI420(d.pixelformat)) {
      continue;
    }
    for (uint32_t s = 0; s < 256; ++s) {
      v4l2_frmsizeenum e{};
      e.index = s;
      e.pixel_format = d.pixelformat;
      if (io.Ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &e) != 0) break;
      std::vector<int64_t> discrete;
      int64_t min_iv = 0, max_iv = 0;
      if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        const uint32_t w = e.discrete.width, h = e.discrete.height;
        if (!SaneSize(w, h)) continue;
        bool ranged = ReadIntervals(io, fd, d.pixelformat, w, h, &discrete, &min_iv, &max_iv);
        CapPair p;
        p.type = {d.pixelformat, int32_t(w), int32_t(h), 0};
        // ReadIntervals returns true for a discrete list as well, so the list is tested before the
        // range.
        if (!discrete.empty()) {
          // A discrete list is a set of plain types, one per interval.
          for (int64_t iv : discrete) {
            p.type.avg_time_per_frame = iv;
            pairs->push_back(p);
          }
        } else if (ranged) {
          p.type.avg_time_per_frame = min_iv;
          p.has_caps = true;
          p.caps = {int32_t(w), int32_t(h), int32_t(w), int32_t(h), 1, 1, min_iv, max_iv};
          pairs->push_back(p);
        } else {
          pairs->push_back(p);
        }
        continue;
      }
      // Stepwise or continuous sizes: one type at the largest size with the range beside it.
      const auto& sw = e.stepwise;
      if (!SaneSize(sw.min_width, sw.min_height) || !SaneSize(sw.max_width, sw.max_height) ||
          sw.step_width > kMaxSide || sw.step_height > kMaxSide) {
        // Leaves only this format; the next one is still enumerated.
        break;
      }
      // The result is not needed: when no intervals are listed both bounds stay 0, and a discrete
      // list is reduced to its smallest and largest.
      ReadIntervals(io, fd, d.pixelformat, sw.max_width, sw.max_height, &discrete, &min_iv,
                    &max_iv);
      CapPair p;
      p.type = {d.pixelformat, int32_t(sw.max_width), int32_t(sw.max_height), min_iv};
      p.has_caps = true;
      p.caps = {int32_t(sw.min_width), int32_t(sw.min_height), int32_t(sw.max_width),
                int32_t(sw.max_height), int32_t(std::max(1u, sw.step_width)),
                int32_t(std::max(1u, sw.step_height)), min_iv, max_iv};
      pairs->push_back(p);
      break;
    }
  }
  return true;
}

// Higher ranks are listed first. The order of the checks decides: software kind, then virtual or
// splitter names, then integrated cameras, then vendor. So an "Integrated Camera" from vendor
// 0x046D ranks 1, not 3, and one with "virtual" in its name ranks 0.
int VideoCapDeviceRank(const std::string& name, int vendor, int kind) {
  if (kind == kDeviceKindSoftware) return 0;  // a loopback source, whatever it calls itself
  static const char* const kExact[] = {"VaryCam", "ScreenCamera", "CyberLink Webcam Splitter",
                                       "CyberLink YouCam", "screen-capture-recorder"};
  static const char* const kContains[] = {"e2esoft vcam", "virtual", "split", "multi",
                                          "multy",        "many",    "magic"};
  const std::string lower = Lower(name);
  for (const char* e : kExact) {
    if (strcasecmp(name.c_str(), e) == 0) return 0;
  }
  for (const char* c : kContains) {
    // Fragments match even inside a longer word: "split" also finds "Splitter". They must be lower
    // case, because the name has been lowered.
    if (lower.find(c) != std::string::npos) return 0;
  }
  if (strcasecmp(name.c_str(), "Integrated Camera") == 0 ||
      lower.find("integrated") != std::string::npos) {
    return 1;
  }
  if (vendor == 0x046D) return 3;
  return 2;
}

// Names decide before ids: 2 for a known name, 1 for a listed vendor and product pair, 0
// otherwise. Prefixes and the last set of fragments ignore case, while "HD" and the maker names
// beside it must match exactly.
int VideoCapHDClass(const std::string& name, int vendor, int product) {
  static const char* const kPrefixes[] = {"Microsoft LifCam Studio", "Logitech Webcam Pro 9000",
                                          "Blackmagic",  "BCC950 ConferenceCam",
                                          "TANGDBERG HD", "Microsoft LifeCam Cinema"};
  for (const char* p : kPrefixes) {
    if (StartsWithNoCase(name, p)) return 2;
  }
  if (name.find("HD") != std::string::npos) {
    for (const char* maker : {"Microsoft", "Logitech", "FaceTime", "Live! Cam"}) {
      if (name.find(maker) != std::string::npos) return 2;
    }
  }
  const std::string lower = Lower(name);
  for (const char* c : {"conference", "usb 3.0", "usb3.0"}) {
    if (lower.find(c) != std::string::npos) return 2;
  }
  if ((vendor == 0x25C1 && product == 0x0004) ||
      (vendor == 0x1CE2 && (product == 0x4887 || product == 0x4888 || product == 0x4889))) {
    return 1;
  }
  return 0;
}

bool VideoCapDeviceExcluded(const std::string& name) {
  return name.empty() || name.find("(VFW)") != std::string::npos ||
         name.find("[VFW]") != std::string::npos;
}

// Lengths count the closing NUL. A null buffer or a length below 1 asks for the size: for "cam"
// *len becomes 4. With a buffer that is too short, say 3, nothing is copied, *len becomes 0 and
// the call fails.
int32_t CopyUtf8Out(const std::string& s, char* buf, int* len) {
  if (!len) return kErrInvalidArg;
  const int needed = int(s.size()) + 1;
  if (!buf || *len < 1) {
    *len = needed;
    return kOk;
  }
  if (*len < needed) {
    *len = 0;
    return kErrFail;
  }
  std::memcpy(buf, s.c_str(), size_t(needed));
  *len = needed;
  return kOk;
}

// ---- CV4L2VideoCapDevice ----

CV4L2VideoCapDevice* CV4L2VideoCapDevice::Create(const std::string& node) {
  bd::V4l2Io& io = bd::CurrentV4l2Io();
  int fd = io.Open(node);
  if (fd < 0) return nullptr;
  v4l2_capability cap{};
  bool ok = io.Ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
  io.Close(fd);
  if (!ok) return nullptr;
  // capabilities covers the whole physical device, device_caps this node alone. A camera may also
  // have metadata nodes, which the test below would let through if it used the wider set.
  uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) return nullptr;
  auto* d = new (std::nothrow) CV4L2VideoCapDevice();
  if (!d) return nullptr;
  d->CWdNUnknown::AddRef();
  d->node_ = node;
  // card is a fixed array, so the length is bounded in case the text fills it with no closing NUL.
  d->name_.assign(reinterpret_cast<const char*>(cap.card),
                  strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
  d->path_ = io.ByIdLink(node);
  if (d->path_.empty()) d->path_ = node;
  io.UsbIds(node, &d->vendor_, &d->product_);
  const std::string driver(reinterpret_cast<const char*>(cap.driver),
                           strnlen(reinterpret_cast<const char*>(cap.driver), sizeof cap.driver));
  d->kind_ = driver == "v4l2 loopback" || driver == "v4l2loopback" ? kDeviceKindSoftware
                                                                   : kDeviceKindHardware;
  // Uses the path, name and ids, so it must come after all of them are set.
  d->quirk_ = SelectCapQuirk({d->path_, d->name_, d->vendor_, d->product_});
  return d;
}

int32_t CV4L2VideoCapDevice::QueryInterface(const WdNIID* iid, void** out) {
  if (iid && out) {
    if (*iid == IID_IVideoCapDevice) return WdNGetInterface(static_cast<IVideoCapDevice*>(this), out);
    if (*iid == IID_IVideoCapDeviceWin) {
      return WdNGetInterface(static_cast<IVideoCapDeviceWin*>(this), out);
    }
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

int32_t CV4L2VideoCapDevice::GetFriendlyName(char* buf, int* len) {
  if (name_.empty()) return kErrFail;
  return CopyUtf8Out(name_, buf, len);
}

int32_t CV4L2VideoCapDevice::GetDevicePath(char* buf, int* len) {
  return CopyUtf8Out(path_, buf, len);
}

int32_t CV4L2VideoCapDevice::IsSameDevicePath(const wchar_t* path) {
  if (!path) return kErrInvalidArg;
  const std::string p = NarrowPath(path);
  // 0 means the same device and 1 another. The stored path is compared without regard to case, the
  // node name exactly.
  return strcasecmp(p.c_str(), path_.c_str()) == 0 || p == node_ ? 0 : 1;
}

int32_t CV4L2VideoCapDevice::GetHDClass(int* out) {
  if (out) *out = VideoCapHDClass(name_, vendor_, product_);
  return kOk;
}

int32_t CV4L2VideoCapDevice::GetUsbIds(int* vendor, int* product) {
  if (vendor_ < 0) return kErrFail;
  if (vendor) *vendor = vendor_;
  if (product) *product = product_;
  return kOk;
}

int32_t CV4L2VideoCapDevice::Reserved(int* out) {
  if (out) *out = 0;
  return kOk;
}

int32_t CV4L2VideoCapDevice::GetCaptureApi(int* out) {
  if (!out) return kErrInvalidArg;
  *out = 0;
  return kOk;
}

int32_t CV4L2VideoCapDevice::GetCounterpart(int api, IVideoCapDevice** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  if (api != 0) return kErrFail;  // no second capture stack on this platform
  return WdNGetInterface(static_cast<IVideoCapDevice*>(this), reinterpret_cast<void**>(out));
}

int CV4L2VideoCapDevice::rank() {
  // -1 marks a rank not worked out yet; real ranks run from 0 to 3, and what they depend on is
  // fixed in Create.
  if (rank_ < 0) rank_ = VideoCapDeviceRank(name_, vendor_, kind_);
  return rank_;
}

bool CV4L2VideoCapDevice::EnsureCapabilities() {
  // Held through the whole read, so a second caller waits and then finds the lists filled.
  CAutoLock<CCritSec> l(lock_);
  // Empty records mean not read yet, so a node that gave none is read again on the next call.
  if (!caps_.empty()) return true;
  bd::V4l2Io& io = bd::CurrentV4l2Io();
  int fd = io.Open(node_);
  if (fd < 0) return false;
  std::vector<CapPair> pairs;
  ReadV4L2CapPairs(fd, &pairs);
  io.Close(fd);
  std::vector<VideoCapCapability> list;
  for (const auto& p : pairs) AppendCapRecords(p, &list);
  // The quirk is given the records only; pairs_ keeps what the node reported.
  ApplyCapQuirk(quirk_, &list);
  pairs_ = std::move(pairs);
  caps_ = std::move(list);
  return true;
}

int32_t CV4L2VideoCapDevice::GetCapability(uint32_t index, VideoCapCapability* out) {
  if (!out) return kErrInvalidArg;
  // Takes and frees lock_ itself, so it runs before the lock below. Its result can be ignored:
  // after a failed read the list is empty and the index test fails.
  EnsureCapabilities();
  CAutoLock<CCritSec> l(lock_);
  if (index >= caps_.size()) return kErrFail;
  *out = caps_[index];
  return kOk;
}

int32_t CV4L2VideoCapDevice::CapabilityCount() {
  EnsureCapabilities();
  CAutoLock<CCritSec> l(lock_);
  return int32_t(caps_.size());
}

bool CV4L2VideoCapDevice::ChooseMediaType(const VideoCapCapability* wanted, float fps,
                                          CapChoice* out) {
  // Without a wanted capability or a quirk the choice goes ahead on whatever lists are loaded,
  // perhaps empty, and the node is not opened for it.
  if (wanted || quirk_ >= 0) {
    if (!EnsureCapabilities()) return false;
  }
  CAutoLock<CCritSec> l(lock_);
  return ChooseCapMediaType(pairs_, caps_, quirk_, kind_, wanted, fps, out);
}

// ---- makers ----

CV4L2VideoCapDeviceMaker::~CV4L2VideoCapDeviceMaker() {
  // Gives back the reference from Create; a device handed out by GetDevice lives on through the
  // reference its caller holds.
  for (auto* d : devices_) d->Release();
}

void CV4L2VideoCapDeviceMaker::Enumerate() {
  for (const std::string& node : bd::CurrentV4l2Io().ListNodes()) {
    CV4L2VideoCapDevice* d = CV4L2VideoCapDevice::Create(node);
    if (!d) continue;
    if (VideoCapDeviceExcluded(d->name())) {
      d->Release();
      continue;
    }
    devices_.push_back(d);
  }
  // Highest rank first, and equal ranks keep the order of ListNodes: 2, 0, 3, 2 becomes 3, 2, 2,
  // 0.
  std::stable_sort(devices_.begin(), devices_.end(),
                   [](CV4L2VideoCapDevice* a, CV4L2VideoCapDevice* b) { return a->rank() > b->rank(); });
}

int32_t CV4L2VideoCapDeviceMaker::QueryInterface(const WdNIID* iid, void** out) {
  if (iid && out && *iid == IID_IVideoCapDeviceMaker) {
    return WdNGetInterface(static_cast<IVideoCapDeviceMaker*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

int32_t CV4L2VideoCapDeviceMaker::GetDevice(uint32_t index, IVideoCapDevice** out) {
  if (!out) return kErrInvalidArg;
  if (index >= devices_.size()) return kErrFail;
  *out = devices_[index];
  (*out)->AddRef();
  return kOk;
}

int32_t CV4L2VideoCapDeviceMaker::GetDeviceCount(int* out) {
  if (!out) return kErrInvalidArg;
  *out = int(devices_.size());
  return kOk;
}

int32_t CreateDSVideoCapDeviceMaker(IVideoCapDeviceMaker** out) {
  if (!out) return kErrInvalidArg;
  auto* m = new (std::nothrow) CV4L2VideoCapDeviceMaker();
  if (!m) return kErrOutOfMemory;
  m->CWdNUnknown::AddRef();
  // Finding no devices is still success: the maker then reports a count of 0.
  m->Enumerate();
  *out = m;
  return kOk;
}

int32_t CreateMFVideoCapDeviceMaker(IVideoCapDeviceMaker** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  return kErrFail;  // as a system before Media Foundation's capture sources
}

int32_t CreateHybridVideoCapDeviceMaker(IVideoCapDeviceMaker** out) {
  if (!out) return kErrInvalidArg;
  IVideoCapDeviceMaker* mf = nullptr;
  if (CreateMFVideoCapDeviceMaker(&mf) >= 0 && mf) mf->Release();
  // Without a second stack the merged list is the V4L2 list.
  return CreateDSVideoCapDeviceMaker(out);
}

}  // namespace Morvia
