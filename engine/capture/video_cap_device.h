#pragma once
// Capture devices found through Video4Linux: one object per node that can capture video, with
// its name, by-id path, USB ids, capability list and quirk entry, and the makers that list them
// in rank order. Media Foundation does not exist here: its maker fails and the hybrid maker
// lists the V4L2 devices.

#include <string>
#include <vector>

#include "engine/capture/capture_caps.h"
#include "engine/capture/capture_interfaces.h"
#include "engine/core/engine_threads.h"

namespace Morvia {

// Device kinds: 2 software (loopback) sources, 3 hardware.
enum : int { kDeviceKindSoftware = 2, kDeviceKindHardware = 3 };

class CV4L2VideoCapDevice final : public CWdNUnknown,
                                  public IVideoCapDevice,
                                  public IVideoCapDeviceWin {
 public:
  // Null when the node cannot be opened or does not capture video.
  static CV4L2VideoCapDevice* Create(const std::string& node);

  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t GetFriendlyName(char* buf, int* len) override;
  int32_t GetCapability(uint32_t index, VideoCapCapability* out) override;
  int32_t GetDevicePath(char* buf, int* len) override;
  int32_t IsSameDevicePath(const wchar_t* path) override;
  int32_t HasPropertyPage() override { return 1; }
  int32_t ShowPropertyPage(const char*, int, void*) override { return kErrFail; }
  int32_t GetHDClass(int* out) override;
  int32_t GetUsbIds(int* vendor, int* product) override;
  int32_t Reserved(int* out) override;
  int32_t GetCaptureApi(int* out) override;
  int32_t GetCounterpart(int api, IVideoCapDevice** out) override;

  const std::string& node() const { return node_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  int kind() const { return kind_; }
  int rank();
  int quirk() const { return quirk_; }
  // Builds the lists on first use; false when the device cannot be read.
  bool EnsureCapabilities();
  int32_t CapabilityCount();
  // The media-type choice for a capturer (capture_caps.h).
  bool ChooseMediaType(const VideoCapCapability* wanted, float fps, CapChoice* out);

 private:
  CV4L2VideoCapDevice() = default;
  ~CV4L2VideoCapDevice() override = default;

  std::string node_;
  std::string name_;
  std::string path_;
  int vendor_ = -1, product_ = -1;
  int kind_ = kDeviceKindHardware;
  int rank_ = -1;
  int quirk_ = -1;
  CCritSec lock_;                         // guards the lists
  std::vector<CapPair> pairs_;            // guarded by lock_
  std::vector<VideoCapCapability> caps_;  // guarded by lock_
};

// Reads the V4L2 format enumeration of an open node as type/capability pairs.
bool ReadV4L2CapPairs(int fd, std::vector<CapPair>* pairs);

// Device ranking (software sources, kind 2, rank lowest) and the name tables.
int VideoCapDeviceRank(const std::string& name, int vendor, int kind);
int VideoCapHDClass(const std::string& name, int vendor, int product);
bool VideoCapDeviceExcluded(const std::string& name);

class CV4L2VideoCapDeviceMaker final : public CWdNUnknown, public IVideoCapDeviceMaker {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t GetDevice(uint32_t index, IVideoCapDevice** out) override;
  int32_t GetDeviceCount(int* out) override;

 private:
  friend int32_t CreateDSVideoCapDeviceMaker(IVideoCapDeviceMaker** out);
  CV4L2VideoCapDeviceMaker() = default;
  ~CV4L2VideoCapDeviceMaker() override;
  void Enumerate();
  std::vector<CV4L2VideoCapDevice*> devices_;  // one reference each; fixed after creation
};

int32_t CreateDSVideoCapDeviceMaker(IVideoCapDeviceMaker** out);
int32_t CreateMFVideoCapDeviceMaker(IVideoCapDeviceMaker** out);
int32_t CreateHybridVideoCapDeviceMaker(IVideoCapDeviceMaker** out);

// UTF-8 out with the in/out length convention of the device interfaces.
int32_t CopyUtf8Out(const std::string& s, char* buf, int* len);

}  // namespace Morvia
