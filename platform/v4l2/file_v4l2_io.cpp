/*
 * Emulates V4L2 capture devices in memory, with frame bytes read from a plain file. AddDevice
 * builds one State per node, Open ties a made-up descriptor to it, and Ioctl checks the descriptor
 * before Handle plays the driver. A consumer follows the usual order: set a format, request
 * buffers, map and queue them, start streaming, then poll and dequeue. NextFrame reads the file
 * during the dequeue itself, so no thread runs in the background. lock_ guards the two maps and
 * the State objects they share.
 */
#include "platform/v4l2/file_v4l2_io.h"

#include <errno.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <thread>

namespace bd {

// Shared by devices_ and open_, so a descriptor that is still open keeps its State alive after
// RemoveDevice or after the node is added again.
struct FileV4l2Io::State {
  FileV4l2Device device;
  bool present = true;
  int owner = -1;  // the descriptor that holds the buffers
  // Points into device.formats of this same State; copying a State or changing that vector later
  // would leave it pointing at the wrong place.
  const FileV4l2Format* format = nullptr;
  uint32_t width = 0, height = 0, sizeimage = 0, bytesperline = 0;
  FileV4l2Interval interval;
  uint32_t input = 0;
  bool streaming = false;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<uint32_t> bytesused;
  // Buffer indexes in the order they were queued; the front one receives the next frame.
  std::deque<uint32_t> queued;
  std::ifstream file;
  uint32_t frame_number = 0;  // frames read from the file
  uint32_t delivered = 0;
  // Once set it stays set, so a file that has run out never becomes ready again for this State.
  bool exhausted = false;
};

namespace {

// Turns a buffer index into an offset and back: index 2 becomes 134217728, and Mmap divides that
// by the spacing to get 2 again. With at most 8 buffers the largest offset still fits in 32 bits.
constexpr uint32_t kBufferSpacing = 1u << 26;  // mmap offset per buffer

// For planar formats this is the stride of the first plane, one byte per pixel. MJPEG and unlisted
// formats give 0, as they have no known stride.
uint32_t BytesPerLine(uint32_t fourcc, uint32_t width) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_RGB565:
    case V4L2_PIX_FMT_RGB555:
      return width * 2;
    case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB24:
      return width * 3;
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_RGBX32:
    case V4L2_PIX_FMT_XRGB32:
    case V4L2_PIX_FMT_BGRX32:
      return width * 4;
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_YUV422P:
    case V4L2_PIX_FMT_GREY:
      return width;
    default:
      return 0;
  }
}

// Chroma dimensions of YUV420 round up so that odd sizes keep their last column and row: 5x3 needs
// 15 + 2 * 3 * 2 = 27 bytes. A format unknown to BytesPerLine gets size 0.
uint32_t ImageSize(uint32_t fourcc, uint32_t width, uint32_t height) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
      return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
      return width * height + width * ((height + 1) / 2);
    case V4L2_PIX_FMT_YUV422P:
      return width * height + 2 * ((width + 1) / 2) * height;
    // Compressed frames vary in length, so this is a capacity, not an exact size: 640x480 gives
    // 614400 bytes. NextFrame refuses a listed length above it.
    case V4L2_PIX_FMT_MJPEG:
      return width * height * 2;
    default:
      return BytesPerLine(fourcc, width) * height;
  }
}

// Copies at most size - 1 bytes, so the field stays zero-terminated and longer names are cut. size
// must be at least 1, or the subtraction wraps.
void CopyName(uint8_t* dst, size_t size, const std::string& s) {
  std::memset(dst, 0, size);
  std::memcpy(dst, s.data(), std::min(size - 1, s.size()));
}

bool SizeFits(const FileV4l2Format& f, uint32_t w, uint32_t h) {
  if (!f.stepwise) return f.width == w && f.height == h;
  auto axis = [](uint32_t v, uint32_t min, uint32_t max, uint32_t step) {
    // The maximum is accepted even when it lies off the step grid: with 160 to 1000 in steps of
    // 16, 1000 passes although 840 % 16 is 8. Testing v >= min first keeps v - min from wrapping,
    // and a step of 0 counts as 1.
    return v >= min && v <= max && (v == max || (v - min) % std::max(1u, step) == 0);
  };
  return axis(w, f.width, f.max_width, f.step_width) && axis(h, f.height, f.max_height, f.step_height);
}

}  // namespace

FileV4l2Io::FileV4l2Io() = default;
FileV4l2Io::~FileV4l2Io() = default;

void FileV4l2Io::AddDevice(const FileV4l2Device& device) {
  auto s = std::make_shared<State>();
  s->device = device;
  if (!s->device.caps) s->device.caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  if (!s->device.formats.empty()) {
    // Taken from the copy inside the State, not from the parameter, because s->format keeps its
    // address.
    const auto& f = s->device.formats.front();
    s->format = &f;
    s->width = f.width;
    s->height = f.height;
    s->bytesperline = BytesPerLine(f.fourcc, f.width);
    s->sizeimage = ImageSize(f.fourcc, f.width, f.height);
    // A discrete first format must list at least one interval, since front() on an empty vector is
    // undefined.
    s->interval = f.stepwise ? f.min_interval : f.intervals.front();
  }
  std::lock_guard<std::mutex> l(lock_);
  // Adding a node again replaces its entry; descriptors opened earlier go on using the previous
  // State.
  devices_[device.node] = s;
}

void FileV4l2Io::RemoveDevice(const std::string& node) {
  std::lock_guard<std::mutex> l(lock_);
  auto it = devices_.find(node);
  if (it == devices_.end()) return;
  // Open descriptors still reach this State, and the flag is how they learn of the removal: Ioctl
  // then fails with ENODEV and Poll returns -1.
  it->second->present = false;
  devices_.erase(it);
}

uint32_t FileV4l2Io::FramesDelivered(const std::string& node) {
  std::lock_guard<std::mutex> l(lock_);
  auto it = devices_.find(node);
  return it == devices_.end() ? 0 : it->second->delivered;
}

// Holds one request code for all devices; a second call replaces the first.
void FileV4l2Io::FailRequest(unsigned long request) {
  std::lock_guard<std::mutex> l(lock_);
  failing_ = request;
}

// Until a VIDIOC_S_CTRL succeeds this is the value from the device description. When the node or
// control is unknown, *value is left untouched.
bool FileV4l2Io::ControlValue(const std::string& node, uint32_t id, int32_t* value) {
  std::lock_guard<std::mutex> l(lock_);
  auto it = devices_.find(node);
  if (it == devices_.end()) return false;
  for (const auto& c : it->second->device.controls) {
    if (c.id == id) {
      *value = c.value;
      return true;
    }
  }
  return false;
}

int FileV4l2Io::Open(const std::string& node) {
  std::lock_guard<std::mutex> l(lock_);
  auto it = devices_.find(node);
  if (it == devices_.end()) {
    errno = ENOENT;
    return -1;
  }
  // Numbers count up from 1048576 and are not reused, so a closed descriptor can't come to mean
  // another device. They have meaning only to this class, not to the operating system.
  int fd = next_fd_++;
  open_[fd] = it->second;
  return fd;
}

void FileV4l2Io::Close(int fd) {
  std::lock_guard<std::mutex> l(lock_);
  auto it = open_.find(fd);
  if (it == open_.end()) return;
  State& s = *it->second;
  // Closing a descriptor that doesn't own the buffers leaves a running stream alone. For the
  // owner, the buffers go but the file position and frame counters stay, so the next stream
  // continues after the last frame read.
  if (s.owner == fd) {
    s.owner = -1;
    s.streaming = false;
    s.buffers.clear();
    s.bytesused.clear();
    s.queued.clear();
  }
  open_.erase(it);
}

// The caller must hold lock_; locking here again would deadlock, as std::mutex is not recursive.
std::shared_ptr<FileV4l2Io::State> FileV4l2Io::StateOf(int fd) {
  auto it = open_.find(fd);
  return it == open_.end() ? nullptr : it->second;
}

int FileV4l2Io::Ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> l(lock_);
  auto s = StateOf(fd);
  if (!s) {
    errno = EBADF;
    return -1;
  }
  if (!s->present) {
    errno = ENODEV;
    return -1;
  }
  // Comes before the ownership step, so a request made to fail on purpose doesn't claim the
  // buffers.
  if (failing_ && request == failing_) {
    errno = EIO;
    return -1;
  }
  // The first descriptor to issue a buffer or streaming request becomes the owner, even if Handle
  // then rejects the request. Others get EBUSY for these requests until the owner closes, but can
  // still query formats and controls.
  if (request == VIDIOC_REQBUFS || request == VIDIOC_QBUF || request == VIDIOC_DQBUF ||
      request == VIDIOC_STREAMON || request == VIDIOC_STREAMOFF || request == VIDIOC_QUERYBUF) {
    if (s->owner >= 0 && s->owner != fd) {
      errno = EBUSY;
      return -1;
    }
    s->owner = fd;
  }
  int r = Handle(*s, request, arg);
  return r;
}

// Fills buffers[index] with the next frame and records its length in bytesused. It needs a valid
// index and lock_ held. False means that there is no file or no further frame.
bool FileV4l2Io::NextFrame(State& s, uint32_t index) {
  if (s.exhausted || s.device.frame_file.empty()) return false;
  if (!s.file.is_open()) s.file.open(s.device.frame_file, std::ios::binary);
  const auto& lengths = s.device.frame_lengths;
  // The second attempt exists for looping: the first may hit the end of the file, and after
  // rewinding the read is tried once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t length =
        lengths.empty() ? s.sizeimage : lengths[s.frame_number % uint32_t(lengths.size())];
    std::vector<uint8_t>& buffer = s.buffers[index];
    // The length is checked before reading so a frame can't overrun its buffer. A partial frame at
    // the end of the file fails the read and counts as the end.
    if (length <= buffer.size() &&
        s.file.read(reinterpret_cast<char*>(buffer.data()), std::streamsize(length))) {
      uint32_t used = length;
      const auto& shorts = s.device.short_frames;
      // Only the reported length is halved; the whole frame was read, so the next one still starts
      // at the right file position.
      if (std::find(shorts.begin(), shorts.end(), s.frame_number) != shorts.end()) used /= 2;
      s.bytesused[index] = used;
      ++s.frame_number;
      return true;
    }
    // If no frame has been read yet, rewinding can't help, for instance when the file is empty or
    // didn't open.
    if (!s.device.loop || s.frame_number == 0) break;
    // The failed read left error bits set, and seekg would fail while failbit remains.
    s.file.clear();
    s.file.seekg(0);
    // Realigns the length table with the start of the file: with three lengths and a failure at
    // frame 5, 5 % 3 is 2, so the number drops to 3 and the first length is used again.
    if (!lengths.empty()) s.frame_number -= s.frame_number % uint32_t(lengths.size());
  }
  s.exhausted = true;
  return false;
}

// Called with lock_ held. Cases return 0 on success, set errno and return -1 for special errors,
// or break out of the switch to the shared EINVAL at the end. That EINVAL also tells a caller that
// an enumeration is over.
int FileV4l2Io::Handle(State& s, unsigned long request, void* arg) {
  const FileV4l2Device& d = s.device;
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* c = static_cast<v4l2_capability*>(arg);
      std::memset(c, 0, sizeof *c);
      CopyName(c->driver, sizeof c->driver, d.driver);
      CopyName(c->card, sizeof c->card, d.card);
      CopyName(c->bus_info, sizeof c->bus_info, "file:" + d.node);
      c->version = 0x060100;
      c->device_caps = d.caps;
      c->capabilities = d.caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* f = static_cast<v4l2_fmtdesc*>(arg);
      // formats may hold the same fourcc several times, once per size, yet it must be listed once.
      // YUYV at two sizes plus MJPEG gives index 0 YUYV, index 1 MJPEG, and EINVAL for 2.
      std::vector<uint32_t> seen;
      for (const auto& fmt : d.formats) {
        if (std::find(seen.begin(), seen.end(), fmt.fourcc) == seen.end()) seen.push_back(fmt.fourcc);
      }
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= seen.size()) break;
      f->pixelformat = seen[f->index];
      f->flags = f->pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
      CopyName(f->description, sizeof f->description, "file format");
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* f = static_cast<v4l2_frmsizeenum*>(arg);
      uint32_t i = 0;
      for (const auto& fmt : d.formats) {
        if (fmt.fourcc != f->pixel_format) continue;
        // i counts just the entries with the requested fourcc, so the index is relative to that
        // pixel format.
        if (i++ != f->index) continue;
        if (fmt.stepwise) {
          f->type = V4L2_FRMSIZE_TYPE_STEPWISE;
          f->stepwise = {fmt.width, fmt.max_width, fmt.step_width,
                         fmt.height, fmt.max_height, fmt.step_height};
        } else {
          f->type = V4L2_FRMSIZE_TYPE_DISCRETE;
          f->discrete = {fmt.width, fmt.height};
        }
        return 0;
      }
      break;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* f = static_cast<v4l2_frmivalenum*>(arg);
      for (const auto& fmt : d.formats) {
        if (fmt.fourcc != f->pixel_format || !SizeFits(fmt, f->width, f->height)) continue;
        if (fmt.stepwise) {
          // This break leaves only the for loop; the one after the loop leaves the switch and
          // yields EINVAL. A stepwise format has a single entry, at index 0.
          if (f->index != 0) break;
          f->type = V4L2_FRMIVAL_TYPE_STEPWISE;
          f->stepwise.min = {fmt.min_interval.numerator, fmt.min_interval.denominator};
          f->stepwise.max = {fmt.max_interval.numerator, fmt.max_interval.denominator};
          f->stepwise.step = {1, fmt.min_interval.denominator};
          return 0;
        }
        if (f->index >= fmt.intervals.size()) break;
        f->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        f->discrete = {fmt.intervals[f->index].numerator, fmt.intervals[f->index].denominator};
        return 0;
      }
      break;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !s.format) break;
      if (request != VIDIOC_G_FMT) {
        // Existing buffers were sized from the current sizeimage. The format is locked until they
        // are released by a VIDIOC_REQBUFS with count 0 or by closing the owner.
        if (s.streaming || !s.buffers.empty()) {
          errno = EBUSY;
          return -1;
        }
        const FileV4l2Format* pick = nullptr;
        for (const auto& fmt : d.formats) {
          if (fmt.fourcc == f->fmt.pix.pixelformat &&
              SizeFits(fmt, f->fmt.pix.width, f->fmt.pix.height)) {
            pick = &fmt;
            break;
          }
        }
        // An unsupported request succeeds with a substitute, so callers must read the reply: a
        // device with only YUYV 640x480 answers 640x480 when asked for 1280x720. For a stepwise
        // format the substitute is its minimum size.
        uint32_t w = pick ? f->fmt.pix.width : s.format->width;
        uint32_t h = pick ? f->fmt.pix.height : s.format->height;
        if (!pick) pick = s.format;
        // VIDIOC_TRY_FMT gets the same answer without changing the State.
        if (request == VIDIOC_S_FMT) {
          s.format = pick;
          s.width = w;
          s.height = h;
          s.bytesperline = BytesPerLine(pick->fourcc, w);
          s.sizeimage = ImageSize(pick->fourcc, w, h);
        }
        f->fmt.pix.pixelformat = pick->fourcc;
        f->fmt.pix.width = w;
        f->fmt.pix.height = h;
        f->fmt.pix.bytesperline = BytesPerLine(pick->fourcc, w);
        f->fmt.pix.sizeimage = ImageSize(pick->fourcc, w, h);
        f->fmt.pix.field = V4L2_FIELD_NONE;
        return 0;
      }
      f->fmt.pix.pixelformat = s.format->fourcc;
      f->fmt.pix.width = s.width;
      f->fmt.pix.height = s.height;
      f->fmt.pix.bytesperline = s.bytesperline;
      f->fmt.pix.sizeimage = s.sizeimage;
      f->fmt.pix.field = V4L2_FIELD_NONE;
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) break;
      // A zero denominator isn't a usable interval and keeps the present one, which the reply
      // reports. The interval is stored and reported but doesn't pace the frames.
      if (request == VIDIOC_S_PARM && p->parm.capture.timeperframe.denominator != 0) {
        s.interval = {p->parm.capture.timeperframe.numerator,
                      p->parm.capture.timeperframe.denominator};
      }
      p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      p->parm.capture.timeperframe = {s.interval.numerator, s.interval.denominator};
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) break;
      if (s.streaming) {
        errno = EBUSY;
        return -1;
      }
      uint32_t count = std::min<uint32_t>(r->count, 8);
      // Replaces all buffers, so pointers from earlier Mmap calls become invalid. The count is
      // capped at 8 and written back; a count of 0 frees everything.
      s.buffers.assign(count, std::vector<uint8_t>(s.sizeimage));
      s.bytesused.assign(count, 0);
      s.queued.clear();
      r->count = count;
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP) break;
      if (request == VIDIOC_DQBUF) {
        // The order matters: front() needs a non-empty queue, and NextFrame consumes file data. On
        // failure the buffer stays queued. The end of the file also reports EAGAIN, like a camera
        // with nothing ready.
        if (!s.streaming || s.queued.empty() || !NextFrame(s, s.queued.front())) {
          errno = EAGAIN;
          return -1;
        }
        uint32_t index = s.queued.front();
        s.queued.pop_front();
        ++s.delivered;
        b->index = index;
        b->bytesused = s.bytesused[index];
        b->length = uint32_t(s.buffers[index].size());
        b->m.offset = index * kBufferSpacing;
        // delivered was just incremented, so the first frame gets sequence 0. Stopping and
        // restarting the stream doesn't reset it.
        b->sequence = s.delivered - 1;
        b->flags = V4L2_BUF_FLAG_MAPPED;
        return 0;
      }
      if (b->index >= s.buffers.size()) break;
      b->length = uint32_t(s.buffers[b->index].size());
      b->m.offset = b->index * kBufferSpacing;
      if (request == VIDIOC_QBUF) s.queued.push_back(b->index);
      return 0;
    }
    case VIDIOC_STREAMON:
      if (s.buffers.empty()) break;
      s.streaming = true;
      return 0;
    case VIDIOC_STREAMOFF:
      s.streaming = false;
      // Buffers stay allocated and mapped, but they must be queued again before the next frame can
      // arrive.
      s.queued.clear();
      return 0;
    case VIDIOC_ENUMINPUT: {
      auto* in = static_cast<v4l2_input*>(arg);
      if (in->index >= d.inputs.size()) break;
      CopyName(in->name, sizeof in->name, d.inputs[in->index]);
      in->type = V4L2_INPUT_TYPE_CAMERA;
      return 0;
    }
    case VIDIOC_G_INPUT:
      *static_cast<int*>(arg) = int(s.input);
      return 0;
    case VIDIOC_S_INPUT: {
      int i = *static_cast<int*>(arg);
      // The sign is tested first, as a negative value cast to size_t would become huge.
      if (i < 0 || size_t(i) >= d.inputs.size()) break;
      s.input = uint32_t(i);
      return 0;
    }
    case VIDIOC_QUERYCTRL: {
      auto* q = static_cast<v4l2_queryctrl*>(arg);
      for (const auto& c : d.controls) {
        if (c.id != q->id) continue;
        q->type = V4L2_CTRL_TYPE_INTEGER;
        q->minimum = c.minimum;
        q->maximum = c.maximum;
        q->step = c.step;
        q->default_value = c.default_value;
        q->flags = 0;
        CopyName(q->name, sizeof q->name, "control");
        return 0;
      }
      break;
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
      auto* c = static_cast<v4l2_control*>(arg);
      for (auto& ctl : s.device.controls) {
        if (ctl.id != c->id) continue;
        if (request == VIDIOC_S_CTRL) {
          // An out-of-range value is refused rather than clamped, and the old one stays.
          if (c->value < ctl.minimum || c->value > ctl.maximum) {
            errno = ERANGE;
            return -1;
          }
          ctl.value = c->value;
        } else {
          c->value = ctl.value;
        }
        return 0;
      }
      break;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
  errno = EINVAL;
  return -1;
}

// Hands out memory of the buffer vector itself, so frames written by NextFrame appear there
// without copying. The pointer lasts until the buffers are requested anew or the owner closes.
// Offsets that aren't a multiple of the spacing, unknown indexes and excess lengths give null.
void* FileV4l2Io::Mmap(int fd, size_t length, off_t offset) {
  std::lock_guard<std::mutex> l(lock_);
  auto s = StateOf(fd);
  if (!s || offset < 0 || uint64_t(offset) % kBufferSpacing != 0) return nullptr;
  size_t index = size_t(uint64_t(offset) / kBufferSpacing);
  if (index >= s->buffers.size() || length > s->buffers[index].size()) return nullptr;
  return s->buffers[index].data();
}

// Nothing to release: the State owns the memory.
void FileV4l2Io::Munmap(void*, size_t) {}

// 1 means that a dequeue is worth trying, not that it will succeed: the end of the file is noticed
// only by the read in VIDIOC_DQBUF.
int FileV4l2Io::Poll(int fd, int timeout_ms) {
  {
    std::lock_guard<std::mutex> l(lock_);
    auto s = StateOf(fd);
    if (!s || !s->present) return -1;
    if (s->streaming && !s->queued.empty() && !s->exhausted) return 1;
  }
  // Sleeps outside the block above so that other threads can take lock_ meanwhile. The wait is cut
  // to 10 ms, so 0 may come well before a longer timeout has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 10)));
  return 0;
}

std::vector<std::string> FileV4l2Io::ListNodes() {
  std::lock_guard<std::mutex> l(lock_);
  std::vector<std::string> nodes;
  for (const auto& d : devices_) nodes.push_back(d.first);
  std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
    // Shorter names first gives numeric order: /dev/video2 comes before /dev/video10.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return nodes;
}

std::string FileV4l2Io::ByIdLink(const std::string& node) {
  std::lock_guard<std::mutex> l(lock_);
  auto it = devices_.find(node);
  return it == devices_.end() ? std::string() : it->second->device.by_id;
}

bool FileV4l2Io::UsbIds(const std::string& node, int* vendor, int* product) {
  std::lock_guard<std::mutex> l(lock_);
  auto it = devices_.find(node);
  // A negative vendor marks a device without USB ids; the outputs are then left unset.
  if (it == devices_.end() || it->second->device.vendor < 0) return false;
  *vendor = it->second->device.vendor;
  *product = it->second->device.product;
  return true;
}

}  // namespace bd
