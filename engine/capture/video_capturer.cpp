/*
 * Turns a V4L2 node into a source of engine frames. CreateVideoCapturer finds the V4L2 device
 * behind the given object and lets Setup open the node and fix the format. Start maps the buffers,
 * starts the capture thread and waits for its first buffer. CaptureLoop then takes each filled
 * buffer, copies it through MakeFrame, shapes and delivers the frame under the output lock and
 * returns the buffer to the driver. Teardown takes one of two paths, depending on whether the last
 * reference goes on the capture thread. Camera controls go through an extension object that
 * borrows the same descriptor.
 */
#include "engine/capture/video_capturer.h"

#include <errno.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>

#include "engine/capture/capture_convert.h"
#include "engine/core/engine_iids.h"
#include "platform/v4l2/v4l2_io.h"

namespace Morvia {
namespace {

constexpr uint32_t kFourccI420 = MakeFourcc('Y', 'U', '1', '2');
constexpr uint32_t kFourccMjpg = MakeFourcc('M', 'J', 'P', 'G');
constexpr int kPollMs = 100;

struct ControlMap {
  int property;
  uint32_t id;
};
// The relative pan, tilt and zoom properties map to speed controls, so a value there starts a
// movement that lasts until it is set to zero; relative focus moves by an amount.
constexpr ControlMap kControls[] = {
    {kPtzfPan, V4L2_CID_PAN_ABSOLUTE},          {kPtzfTilt, V4L2_CID_TILT_ABSOLUTE},
    {kPtzfZoom, V4L2_CID_ZOOM_ABSOLUTE},        {kPtzfFocus, V4L2_CID_FOCUS_ABSOLUTE},
    {kPtzfPanRelative, V4L2_CID_PAN_SPEED},     {kPtzfTiltRelative, V4L2_CID_TILT_SPEED},
    {kPtzfZoomRelative, V4L2_CID_ZOOM_CONTINUOUS}, {kPtzfFocusRelative, V4L2_CID_FOCUS_RELATIVE},
};

// Returns 0 for a property outside the table, which the callers turn into kErrInvalidArg.
uint32_t ControlOf(int property) {
  for (const auto& c : kControls) {
    if (c.property == property) return c.id;
  }
  return 0;
}

// Bytes of an engine frame row for RGB24: rows padded to 4 bytes.
uint32_t Rgb24Stride(int32_t width) { return uint32_t(((int64_t(width) * 24 + 31) / 32) * 4); }

}  // namespace

// ---- CDSVideoCapExtend ----

CDSVideoCapExtend::CDSVideoCapExtend(IWdNUnknown* outer, int fd) : CWdNUnknown2(outer), fd_(fd) {
  // One usable control is enough to offer the camera interface, so the probe ends at the first one
  // that exists and is not disabled.
  for (const auto& c : kControls) {
    v4l2_queryctrl q{};
    q.id = c.id;
    if (bd::CurrentV4l2Io().Ioctl(fd_, VIDIOC_QUERYCTRL, &q) == 0 &&
        !(q.flags & V4L2_CTRL_FLAG_DISABLED)) {
      has_controls_ = true;
      break;
    }
  }
}

int32_t CDSVideoCapExtend::NonDelegatingQueryInterface(const WdNIID* iid, void** out) {
  if (iid && out && *iid == IID_IVideoCameraPTZF) {
    // A camera without usable controls denies the interface here, so callers learn it from the
    // query and not from failing calls.
    if (!has_controls_) {
      *out = nullptr;
      return kErrNoInterface;
    }
    return WdNGetInterface(static_cast<IVideoCameraPTZF*>(this), out);
  }
  return CWdNUnknown2::NonDelegatingQueryInterface(iid, out);
}

int32_t CDSVideoCapExtend::Get(int property, int* value) {
  uint32_t id = ControlOf(property);
  if (!id) return kErrInvalidArg;
  v4l2_control c{id, 0};
  if (bd::CurrentV4l2Io().Ioctl(fd_, VIDIOC_G_CTRL, &c) != 0) return kErrFail;
  if (value) *value = c.value;
  return kOk;
}

int32_t CDSVideoCapExtend::Set(int property, int value) {
  uint32_t id = ControlOf(property);
  if (!id) return kErrInvalidArg;
  bd::V4l2Io& io = bd::CurrentV4l2Io();
  // Focus set by hand has no defined effect while autofocus runs, so autofocus is switched off
  // first. The result is ignored and the focus request goes ahead either way.
  if (property == kPtzfFocus || property == kPtzfFocusRelative) {
    v4l2_control manual{V4L2_CID_FOCUS_AUTO, 0};
    io.Ioctl(fd_, VIDIOC_S_CTRL, &manual);  // cameras without autofocus refuse it
  }
  v4l2_control c{id, value};
  return io.Ioctl(fd_, VIDIOC_S_CTRL, &c) == 0 ? kOk : kErrFail;
}

int32_t CDSVideoCapExtend::GetRange(int property, int* min, int* max, int* step, int* def) {
  uint32_t id = ControlOf(property);
  if (!id) return kErrInvalidArg;
  v4l2_queryctrl q{};
  q.id = id;
  // A driver may answer the query for a control it has disabled, so the flag is checked as well as
  // the result.
  if (bd::CurrentV4l2Io().Ioctl(fd_, VIDIOC_QUERYCTRL, &q) != 0 ||
      (q.flags & V4L2_CTRL_FLAG_DISABLED)) {
    return kErrFail;
  }
  if (min) *min = q.minimum;
  if (max) *max = q.maximum;
  if (step) *step = q.step;
  if (def) *def = q.default_value;
  return kOk;
}

// ---- CVideoCapturer ----

CVideoCapturer::~CVideoCapturer() { Teardown(); }

void CVideoCapturer::Teardown() {
  if (OnCaptureThread()) {
    // The last reference went inside a delivery: the loop ends without touching this object.
    {
      CAutoLock<CCritSec> l(OutputLock());
      stop_ = true;
    }
    // A thread cannot join itself, so it is detached. EndCapture joins and is therefore no use
    // here, which is why the buffers are given back directly.
    thread_.Detach();
    UnmapBuffers();
  } else {
    Stop();
  }
  // The extension uses fd_ without owning it, so it goes before the descriptor is closed. Setup
  // may have failed at any step, so each member may still be unset.
  delete extend_;
  extend_ = nullptr;
  if (fd_ >= 0) bd::CurrentV4l2Io().Close(fd_);
  fd_ = -1;
  if (device_) device_->Release();
  device_ = nullptr;
  if (allocator_) allocator_->Release();
  allocator_ = nullptr;
}

int32_t CVideoCapturer::QueryInterface(const WdNIID* iid, void** out) {
  if (iid && out) {
    if (*iid == IID_IVideoCapturer || *iid == IID_IVideoOutput) {
      return WdNGetInterface(static_cast<IVideoCapturer*>(this), out);
    }
    if (*iid == IID_IVideoCapCropping) {
      return WdNGetInterface(static_cast<IVideoCapCropping*>(this), out);
    }
    if (*iid == IID_IVideoCapRotation) {
      return WdNGetInterface(static_cast<IVideoCapRotation*>(this), out);
    }
    if (*iid == IID_IVideoCrossBar) {
      // An empty list means fewer than two inputs, where there is nothing to switch.
      if (inputs_.empty()) {
        *out = nullptr;
        return kErrNoInterface;
      }
      return WdNGetInterface(static_cast<IVideoCrossBar*>(this), out);
    }
    if (*iid == IID_IVideoCameraPTZF) {
      if (!extend_) {
        *out = nullptr;
        return kErrNoInterface;
      }
      // The non-delegating query is needed: the extension's plain QueryInterface forwards to its
      // outer object and would come straight back here.
      return extend_->NonDelegatingQueryInterface(iid, out);
    }
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// Decides whether the format the driver settled on can be delivered and matches the request.
// Without a request, any format that MakeFrame can copy or convert will do; with one, the size
// must match exactly too.
bool CVideoCapturer::Accepts(uint32_t fourcc, int32_t width, int32_t height) const {
  const int32_t code = CapFormatOfFourcc(fourcc, height);
  // Formats that frames do not carry are converted to I420.
  const bool plain = code == kCapI420 || code == kCapYV12 || code == kCapYUY2 ||
                     code == kCapUYVY || code == kCapRgb24TopDown ||
                     CaptureConvertsToI420(fourcc);
  if (!has_request_) return plain;
  const bool size = width == request_.width && height == request_.height;
  switch (request_.format) {
    case kCapAny:
      return plain && size;
    case kCapI420:
    case kCapMJPG:
      return code == kCapI420 && size;  // MJPG leaves the decoder as I420
    default:
      return code == request_.format && size;
  }
}

bool CVideoCapturer::Setup(CV4L2VideoCapDevice* device, const VideoCapCapability* wanted,
                           float fps, IVideoFrameAllocator* allocator) {
  // Both references are taken before the first possible failure, because Teardown releases
  // whatever these members hold.
  device_ = device;
  device_->AddRef();
  allocator_ = allocator;
  allocator_->AddRef();
  if (wanted) {
    const int32_t f = wanted->format;
    if (!((f >= 0 && f <= 6) || f == kCapMJPG)) return false;
    has_request_ = true;
    request_ = *wanted;
  }
  bd::V4l2Io& io = bd::CurrentV4l2Io();
  fd_ = io.Open(device_->node());
  if (fd_ < 0) return false;

  CapChoice choice;
  if (!device_->ChooseMediaType(wanted, fps, &choice)) return false;
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (choice.has_type) {
    fmt.fmt.pix.pixelformat = choice.type.fourcc;
    fmt.fmt.pix.width = uint32_t(choice.type.width);
    // The chosen type's height may be negative, while V4L2 takes an unsigned one; the comparison
    // below drops the sign in the same way.
    fmt.fmt.pix.height = uint32_t(std::abs(choice.type.height));
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (io.Ioctl(fd_, VIDIOC_S_FMT, &fmt) != 0) return false;
    // Drivers adjust what they cannot do; an adjusted type is not the one chosen.
    if (fmt.fmt.pix.pixelformat != choice.type.fourcc ||
        int32_t(fmt.fmt.pix.width) != choice.type.width ||
        int32_t(fmt.fmt.pix.height) != std::abs(choice.type.height)) {
      return false;
    }
    if (choice.type.avg_time_per_frame > 0) {
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // The frame time is in units of 100 ns, 10000000 to the second. For 25 frames a second it is
      // 400000; the common divisor is 400000, so the driver is asked for 1/25.
      uint64_t num = uint64_t(choice.type.avg_time_per_frame), den = 10000000;
      uint64_t g = std::gcd(num, den);
      parm.parm.capture.timeperframe = {uint32_t(num / g), uint32_t(den / g)};
      if (io.Ioctl(fd_, VIDIOC_S_PARM, &parm) != 0) return false;
    }
  } else if (io.Ioctl(fd_, VIDIOC_G_FMT, &fmt) != 0) {
    return false;
  }
  // From here on the driver's answer counts, whether the format was set above or, with no type
  // chosen, only read.
  fourcc_ = fmt.fmt.pix.pixelformat;
  width_ = int32_t(fmt.fmt.pix.width);
  height_ = int32_t(fmt.fmt.pix.height);
  bytes_per_line_ = fmt.fmt.pix.bytesperline;
  // The limit also keeps the 32-bit size sums in MakeFrame from overflowing: 16384 x 16384 x 3
  // bytes is 805306368.
  if (width_ <= 0 || height_ <= 0 || width_ > 16384 || height_ > 16384) return false;
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The rate is the inverse of the driver's frame time, so 1/25 gives 25. If the driver reports
  // none, or a zero in either part, fps_ keeps its default of 30.
  if (io.Ioctl(fd_, VIDIOC_G_PARM, &parm) == 0 && parm.parm.capture.timeperframe.numerator &&
      parm.parm.capture.timeperframe.denominator) {
    fps_ = float(double(parm.parm.capture.timeperframe.denominator) /
                 parm.parm.capture.timeperframe.numerator);
  }
  // MJPG is judged as I420, since that is what leaves the decoder.
  if (!Accepts(fourcc_ == kFourccMjpg ? kFourccI420 : fourcc_, width_, height_)) return false;

  for (int i = 0; i < 64; ++i) {
    v4l2_input in{};
    in.index = uint32_t(i);
    // Inputs are numbered from 0 without gaps, so the first refused index ends the list; 64 bounds
    // the loop should a driver never refuse.
    if (io.Ioctl(fd_, VIDIOC_ENUMINPUT, &in) != 0) break;
    inputs_.push_back(i);
  }
  // A single input leaves nothing to route. The empty list then makes the crossbar methods fail
  // and hides their interface.
  if (inputs_.size() < 2) inputs_.clear();
  // A failed allocation is tolerated: the capturer works without camera control and QueryInterface
  // reports no such interface.
  extend_ = new (std::nothrow) CDSVideoCapExtend(PrimaryUnknown(), fd_);
  if (fourcc_ == kFourccMjpg) decoder_.Prepare();
  return true;
}

// Maps and queues every buffer, then starts streaming. On failure it leaves what it has done so
// far in place, and the caller must run UnmapBuffers.
bool CVideoCapturer::MapBuffers() {
  bd::V4l2Io& io = bd::CurrentV4l2Io();
  v4l2_requestbuffers req{};
  req.count = kBufferCount;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (io.Ioctl(fd_, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) return false;
  // The driver may grant more or fewer buffers than asked for and writes its number back into
  // req.count.
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (io.Ioctl(fd_, VIDIOC_QUERYBUF, &b) != 0) return false;
    Mapping m;
    m.length = b.length;
    m.address = io.Mmap(fd_, b.length, off_t(b.m.offset));
    if (!m.address) return false;
    // Recorded before it is queued, so that UnmapBuffers also finds it when the queueing fails.
    buffers_.push_back(m);
    if (io.Ioctl(fd_, VIDIOC_QBUF, &b) != 0) return false;
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  return io.Ioctl(fd_, VIDIOC_STREAMON, &type) == 0;
}

// The order matters: stopping the stream takes the buffers away from the driver, then they are
// unmapped, and last a request with count 0 frees them, which a driver may refuse while they are
// still mapped. Results are ignored, so this also serves after a MapBuffers that failed halfway.
void CVideoCapturer::UnmapBuffers() {
  bd::V4l2Io& io = bd::CurrentV4l2Io();
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  io.Ioctl(fd_, VIDIOC_STREAMOFF, &type);
  for (auto& m : buffers_) io.Munmap(m.address, m.length);
  buffers_.clear();
  v4l2_requestbuffers req{};
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  io.Ioctl(fd_, VIDIOC_REQBUFS, &req);
}

int32_t CVideoCapturer::Start() {
  if (OnCaptureThread()) {
    // From inside a delivery: running, or on its way out after a Stop and unable to restart
    // itself.
    CAutoLock<CCritSec> l(OutputLock());
    return stop_ ? kErrFail : kOk;
  }
  CAutoLock<CCritSec> serial(start_lock_);
  {
    CAutoLock<CCritSec> l(OutputLock());
    if (running_ && !stop_) return kOk;
  }
  EndCapture();  // a capture stopped from its own thread
  if (fd_ < 0 || !MapBuffers()) {
    UnmapBuffers();
    return kErrFail;
  }
  {
    CAutoLock<CCritSec> l(first_lock_);
    // Reset before the thread starts; otherwise the result of an earlier capture would end the
    // wait below at once.
    first_result_ = 0;
  }
  {
    CAutoLock<CCritSec> l(OutputLock());
    // Cleared before the thread starts, since the loop reads it on its first turn.
    stop_ = false;
    running_ = true;
  }
  bool ok = thread_.Start(&CVideoCapturer::ThreadMain, this);
  if (ok) {
    // A camera that never sends must not hold the caller for ever. The capture thread never
    // waits for start_lock_, so a delivery that calls back cannot hold this wait up.
    CAutoLock<CCritSec> l(first_lock_);
    uint32_t waited = 0;
    // Each turn counts as 100 ms, so 50 turns make up the limit of 5000. Both a result of -1 and a
    // wait that runs out with 0 count as failure.
    while (first_result_ == 0 && waited < kFirstFrameWaitMs) {
      first_wake_.TimedWait(first_lock_, 100);
      waited += 100;
    }
    ok = first_result_ == 1;
  }
  if (!ok) {
    // first_lock_ has been given up by now. Joining with it held would hang, as the capture thread
    // takes it to publish its result.
    EndCapture();
    return kErrFail;
  }
  return kOk;
}

int32_t CVideoCapturer::Stop() {
  if (OnCaptureThread()) {
    CAutoLock<CCritSec> l(OutputLock());
    stop_ = true;
    return kOk;
  }
  CAutoLock<CCritSec> serial(start_lock_);
  EndCapture();
  return kOk;
}

// Does nothing when no capture is running, so Start and Stop may call it freely.
void CVideoCapturer::EndCapture() {
  {
    CAutoLock<CCritSec> l(OutputLock());
    if (!running_) return;
    stop_ = true;
  }
  // Joined without the output lock, which the loop takes on every turn; holding it here would
  // deadlock. The buffers go only after the join, when the loop can no longer read them.
  thread_.Join();
  UnmapBuffers();
  CAutoLock<CCritSec> l(OutputLock());
  running_ = false;
}

void CVideoCapturer::ThreadMain(void* self) { static_cast<CVideoCapturer*>(self)->CaptureLoop(); }

void CVideoCapturer::CaptureLoop() {
  bd::V4l2Io& io = bd::CurrentV4l2Io();
  // Only the first result counts: the -1 at the end of the loop does not overwrite a 1 published
  // earlier.
  auto publish_first = [this](int result) {
    CAutoLock<CCritSec> l(first_lock_);
    if (first_result_ == 0) {
      first_result_ = result;
      first_wake_.Broadcast();
    }
  };
  // Set by the thread itself before any delivery, so that calls made from inside a delivery are
  // recognised as coming from this thread.
  capture_thread_ = std::this_thread::get_id();
  for (;;) {
    {
      CAutoLock<CCritSec> l(OutputLock());
      if (stop_) break;
    }
    int r = io.Poll(fd_, kPollMs);
    if (r < 0) break;
    // A quiet camera brings the loop back here every 100 ms, which bounds how long a stop request
    // goes unnoticed.
    if (r == 0) continue;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (io.Ioctl(fd_, VIDIOC_DQBUF, &b) != 0) {
      // Nothing was ready after all, so the loop polls again; any other error ends the capture.
      if (errno == EAGAIN) continue;
      break;
    }
    IVideoFrame* frame = nullptr;
    // An index outside the mappings gives no frame, but the buffer is still handed back below.
    if (b.index < buffers_.size()) {
      const Mapping& m = buffers_[b.index];
      // Never past the mapping, whatever the driver claims.
      frame = MakeFrame(static_cast<const uint8_t*>(m.address),
                        uint32_t(std::min<size_t>(b.bytesused, m.length)));
    }
    // The delivery may drop the last reference: the capturer then goes once the buffer is back
    // with the driver, on this thread.
    bool requeued = false;
    const bool alive = RunHeld([&] {
      if (frame) {
        CAutoLock<CCritSec> l(OutputLock());
        // Checked again because a stop may have come in while the frame was being copied; that
        // frame is then not delivered.
        if (!stop_) {
          Shape(frame);
          DeliveryRecord record{fps_, 0};
          DeliverLocked(frame, timeGetTime(), &record);
        }
      }
      // Published for any buffer taken from the driver, even one that made no frame, and only
      // after the delivery has returned.
      publish_first(1);
      // Done inside RunHeld, while the descriptor and the buffers still exist; after the last
      // reference has gone they do not.
      requeued = io.Ioctl(fd_, VIDIOC_QBUF, &b) == 0;
    });
    if (frame) frame->Release();
    // The object is gone at this point, so only locals may be used: the frame above, but no member
    // and no publish_first.
    if (!alive) return;
    if (!requeued) break;
  }
  // Wakes a Start that is still waiting when the loop ends before its first buffer.
  publish_first(-1);
  // The system may give a finished thread's id to a new one, which must not be taken for the
  // capture thread.
  capture_thread_ = std::thread::id();
}

IVideoFrame* CVideoCapturer::MakeFrame(const uint8_t* data, uint32_t used) {
  const uint32_t w = uint32_t(width_), h = uint32_t(height_);
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const bool converted = fourcc_ == kFourccMjpg || CaptureConvertsToI420(fourcc_);
  const int32_t code = converted ? kCapI420 : CapFormatOfFourcc(fourcc_, height_);
  uint32_t out_size;
  switch (code) {
    case kCapI420:
    case kCapYV12:
      // Chroma sizes are rounded up for odd pictures: 641 x 481 has planes of 321 x 241, so 308321
      // + 2 x 77361 = 463043 bytes.
      out_size = w * h + 2 * cw * ch;
      break;
    case kCapYUY2:
    case kCapUYVY:
      out_size = w * 2 * h;
      break;
    case kCapRgb24TopDown:
      // Rows are padded to 4 bytes: a width of 101 needs 303 bytes and gets 304.
      out_size = Rgb24Stride(width_) * h;
      break;
    default:
      return nullptr;
  }
  IVideoFrame* frame = nullptr;
  // The decoder says how much room its destination needs, so MJPG allocates that; the data length
  // set at the end is out_size for every format.
  const uint32_t alloc_size =
      fourcc_ == kFourccMjpg ? uint32_t(CMjpgDecoder::DestinationSize(width_, height_)) : out_size;
  if (allocator_->AllocFrame(alloc_size, &frame) < 0 || !frame) return nullptr;
  uint8_t* dst = nullptr;
  frame->GetDataPointer(&dst);
  bool ok = dst != nullptr;
  if (ok && fourcc_ == kFourccMjpg) {
    ok = decoder_.DecodeMjpgToI420(dst, alloc_size, data, used, width_, height_);
  } else if (ok) {
    // A buffer short of its format is dropped: the picture would be torn.
    if (converted) {
      ok = ConvertCaptureToI420(fourcc_, data, used, bytes_per_line_, w, h, dst);
    } else if (code == kCapI420 || code == kCapYV12) {
      // A driver stride smaller than the row is taken as tight packing. With width 640, height 480
      // and stride 704, the chroma stride is 352 and need is 704 x 480 + 2 x 352 x 240 = 506880
      // bytes, which is copied down to 460800.
      const uint32_t ys = bytes_per_line_ >= w ? bytes_per_line_ : w;
      const uint32_t cs = bytes_per_line_ >= w ? (ys + 1) / 2 : cw;
      const uint64_t need = uint64_t(ys) * h + 2ull * cs * ch;
      ok = used >= need;
      if (ok) {
        for (uint32_t y = 0; y < h; ++y) std::memcpy(dst + size_t(y) * w, data + size_t(y) * ys, w);
        // The chroma planes keep their order, so YV12 stays YV12 and the format code tells the
        // reader which comes first.
        for (int p = 0; p < 2; ++p) {
          const uint8_t* src = data + size_t(ys) * h + size_t(p) * cs * ch;
          uint8_t* out = dst + size_t(w) * h + size_t(p) * cw * ch;
          for (uint32_t y = 0; y < ch; ++y) std::memcpy(out + size_t(y) * cw, src + size_t(y) * cs, cw);
        }
      }
    } else {
      const uint32_t bpp = code == kCapRgb24TopDown ? 3 : 2;
      const uint32_t row = w * bpp;
      const uint32_t src_stride = bytes_per_line_ >= row ? bytes_per_line_ : row;
      const uint32_t dst_stride = code == kCapRgb24TopDown ? Rgb24Stride(width_) : row;
      // The last row may come without its padding. YUY2 at 640 x 480 with stride 1344 needs 1344 x
      // 479 + 1280 = 645056 bytes, not 645120.
      ok = used >= uint64_t(src_stride) * (h - 1) + row;
      if (ok) {
        for (uint32_t y = 0; y < h; ++y) {
          std::memcpy(dst + size_t(y) * dst_stride, data + size_t(y) * src_stride, row);
        }
      }
    }
    // An MJPG picture that fails to decode is dropped as well but not counted here, as it takes
    // the other branch.
    if (!ok) short_dropped_++;
  }
  if (!ok) {
    frame->Release();
    return nullptr;
  }
  frame->SetDataLength(out_size);
  VideoFormat format{uint32_t(code), w, h};
  frame->SetFormat(&format);
  VideoRect zero;
  frame->SetRect(&zero);
  return frame;
}

// Lends the frame to the cropping and rotation objects, which reach it through the four methods
// below. Those use shaping_ unchecked, so they may be called only from within Apply. The crop ends
// up in the frame's rectangle and the rotation in its flags.
void CVideoCapturer::Shape(IVideoFrame* frame) {
  shaping_ = frame;
  cropping_.Apply(this);
  rotation_.Apply(this);
  shaping_ = nullptr;
}

void CVideoCapturer::GetOutputSize(uint32_t* width, uint32_t* height) {
  VideoFormat format;
  shaping_->GetFormat(&format);
  *width = format.width;
  *height = format.height;
}

void CVideoCapturer::GetCaptureArea(VideoRect* area) { shaping_->GetRect(area); }

void CVideoCapturer::SetCaptureCrop(const VideoRect& crop) { shaping_->SetRect(&crop); }

void CVideoCapturer::SetCaptureRotation(uint32_t degrees) { shaping_->SetFlags(degrees); }

// Reports the format as delivered and before cropping or rotation, so an MJPG camera shows up as
// I420. The members are fixed by Setup, so it also answers while stopped.
int32_t CVideoCapturer::GetCurrentFormat(VideoFormat* out, float* fps) {
  if (!out && !fps) return kErrInvalidArg;
  if (fd_ < 0) return kErrFail;
  if (out) {
    const bool converted = fourcc_ == kFourccMjpg || CaptureConvertsToI420(fourcc_);
    int32_t code = converted ? kCapI420 : CapFormatOfFourcc(fourcc_, height_);
    *out = VideoFormat{uint32_t(code), uint32_t(width_), uint32_t(height_)};
  }
  if (fps) *fps = fps_;
  return kOk;
}

int32_t CVideoCapturer::GetCaptureDevice(IVideoCapDevice** out) {
  if (!out) return kErrInvalidArg;
  *out = device_;
  // The caller gets a reference of its own and must release it.
  device_->AddRef();
  return kOk;
}

int32_t CVideoCapturer::GetInputName(int index, char* buf, int* len) {
  if (index < 0 || size_t(index) >= inputs_.size()) return kErrFail;
  v4l2_input in{};
  in.index = uint32_t(inputs_[size_t(index)]);
  if (bd::CurrentV4l2Io().Ioctl(fd_, VIDIOC_ENUMINPUT, &in) != 0) return kErrFail;
  // The driver's name is a fixed array, so the length is bounded by its size in case no terminator
  // is found.
  std::string name(reinterpret_cast<const char*>(in.name),
                   strnlen(reinterpret_cast<const char*>(in.name), sizeof in.name));
  return CopyUtf8Out(name, buf, len);
}

// The crossbar has a single output, number 0, which carries the device's name.
int32_t CVideoCapturer::GetOutputName(int index, char* buf, int* len) {
  if (inputs_.empty() || index != 0) return kErrFail;
  return CopyUtf8Out(device_->name(), buf, len);
}

int32_t CVideoCapturer::Route(int input, int output) {
  if (inputs_.empty() || output != 0 || input < 0 || size_t(input) >= inputs_.size()) {
    return kErrFail;
  }
  // Callers count positions in inputs_; the driver wants its own index, which is stored there.
  int i = inputs_[size_t(input)];
  return bd::CurrentV4l2Io().Ioctl(fd_, VIDIOC_S_INPUT, &i) == 0 ? kOk : kErrFail;
}

int32_t CVideoCapturer::GetRoute(int* input, int* output) {
  if (!input || !output) return kErrInvalidArg;
  if (inputs_.empty()) return kErrFail;
  int i = -1;
  if (bd::CurrentV4l2Io().Ioctl(fd_, VIDIOC_G_INPUT, &i) != 0) return kErrFail;
  auto it = std::find(inputs_.begin(), inputs_.end(), i);
  // The driver is on an input outside the list, so neither out value is written.
  if (it == inputs_.end()) return kUnchanged;
  *input = int(it - inputs_.begin());
  *output = 0;
  return kOk;
}

int32_t CVideoCapturer::SetCropping(int mode) {
  // The lock keeps the mode from changing while Shape is working on a frame.
  CAutoLock<CCritSec> l(OutputLock());
  cropping_.SetMode(mode);
  return kOk;
}

int32_t CVideoCapturer::GetCropping(int* mode) {
  if (!mode) return kErrInvalidArg;
  CAutoLock<CCritSec> l(OutputLock());
  *mode = cropping_.GetMode();
  return kOk;
}

int32_t CVideoCapturer::SetRotation(int rotation) {
  CAutoLock<CCritSec> l(OutputLock());
  rotation_.SetCode(rotation);
  return kOk;
}

int32_t CVideoCapturer::GetRotation(int* rotation) {
  if (!rotation) return kErrInvalidArg;
  CAutoLock<CCritSec> l(OutputLock());
  *rotation = rotation_.GetCode();
  return kOk;
}

int32_t CreateVideoCapturer(IWdNUnknown* device, const VideoCapCapability* wanted, float fps,
                            IVideoFrameAllocator* allocator, IVideoCapturer** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  if (!device || !allocator) return kErrInvalidArg;
  ComPtr<IVideoCapDeviceWin> win;
  int32_t r = QueryAs(device, IID_IVideoCapDeviceWin, win);
  if (r < 0) return r;
  int api = 0;
  win->GetCaptureApi(&api);
  if (api != 0) return kErrFail;  // no Media Foundation capturer here
  ComPtr<IVideoCapDevice> dev;
  if (QueryAs(device, IID_IVideoCapDevice, dev) < 0) return kErrFail;
  // Setup needs the concrete class for its node and its choice of format, so another
  // implementation of the interface is refused.
  auto* v4l2 = dynamic_cast<CV4L2VideoCapDevice*>(dev.Get());
  if (!v4l2) return kErrFail;
  auto* c = new (std::nothrow) CVideoCapturer();
  if (!c) return kErrOutOfMemory;
  // Taken before Setup, so that on failure the release runs the destructor and undoes whatever was
  // reached. On success this reference passes to the caller.
  c->CWdNUnknown::AddRef();
  if (!c->Setup(v4l2, wanted, fps, allocator)) {
    c->CWdNUnknown::Release();
    return kErrFail;
  }
  *out = c;
  return kOk;
}

}  // namespace Morvia
