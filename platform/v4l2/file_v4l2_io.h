#pragma once
// A V4L2 back end over plain files, for machines without cameras: devices are described in
// code, frames come from raw files (one frame after another), nodes come and go at will.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/v4l2/v4l2_io.h"

namespace bd {

struct FileV4l2Interval {
  uint32_t numerator = 1;
  uint32_t denominator = 30;
};

struct FileV4l2Format {
  uint32_t fourcc = 0;
  uint32_t width = 0, height = 0;  // a discrete size, or the minimum of a stepwise range
  std::vector<FileV4l2Interval> intervals = {{1, 30}};
  // Stepwise sizes and intervals (min above, max and steps here).
  bool stepwise = false;
  uint32_t max_width = 0, max_height = 0, step_width = 1, step_height = 1;
  FileV4l2Interval min_interval, max_interval;
};

struct FileV4l2Control {
  uint32_t id = 0;
  int32_t minimum = 0, maximum = 0, step = 1, default_value = 0, value = 0;
};

struct FileV4l2Device {
  std::string node;  // "/dev/video0"
  std::string card = "File Camera";
  std::string driver = "uvcvideo";
  std::string by_id;  // the /dev/v4l/by-id link, empty for none
  uint32_t caps = 0;  // 0: video capture with streaming
  int vendor = -1, product = -1;
  std::vector<FileV4l2Format> formats;
  std::vector<std::string> inputs = {"Camera 1"};
  std::vector<FileV4l2Control> controls;
  std::string frame_file;
  // Lengths of the frames in the file in turn (compressed streams); empty: the format's size.
  std::vector<uint32_t> frame_lengths;
  bool loop = false;
  // Frames (counted from 0) that arrive with half their bytes.
  std::vector<uint32_t> short_frames;
};

class FileV4l2Io final : public V4l2Io {
 public:
  FileV4l2Io();
  ~FileV4l2Io() override;

  void AddDevice(const FileV4l2Device& device);
  void RemoveDevice(const std::string& node);
  // Frames handed out by the node since it was added.
  uint32_t FramesDelivered(const std::string& node);
  // Ioctl requests failing with EIO from now on (0 clears).
  void FailRequest(unsigned long request);
  // The last value set on a control of the node.
  bool ControlValue(const std::string& node, uint32_t id, int32_t* value);

  int Open(const std::string& node) override;
  void Close(int fd) override;
  int Ioctl(int fd, unsigned long request, void* arg) override;
  void* Mmap(int fd, size_t length, off_t offset) override;
  void Munmap(void* address, size_t length) override;
  int Poll(int fd, int timeout_ms) override;
  std::vector<std::string> ListNodes() override;
  std::string ByIdLink(const std::string& node) override;
  bool UsbIds(const std::string& node, int* vendor, int* product) override;

  struct State;

 private:
  std::shared_ptr<State> StateOf(int fd);
  int Handle(State& s, unsigned long request, void* arg);
  bool NextFrame(State& s, uint32_t index);

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<State>> devices_;
  std::map<int, std::shared_ptr<State>> open_;
  int next_fd_ = 1 << 20;
  unsigned long failing_ = 0;
};

}  // namespace bd
