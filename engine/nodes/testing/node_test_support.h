#pragma once
// Shared by the node tests: frames from plain bytes, gradient pictures and a recording AS input.

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/video_frame.h"

namespace Morvia::test {

inline ComPtr<IVideoFrameAllocator> MakeAllocator() {
  ComPtr<IVideoFrameAllocator> a;
  CreateVideoFrameAllocator(a.Receive());
  return a;
}

// A frame holding a copy of bytes with the given format, rectangle and flags.
inline ComPtr<IVideoFrame> MakeFrame(IVideoFrameAllocator* alloc, const std::vector<uint8_t>& bytes,
                                     VideoFormat format, VideoRect rect = {}, uint32_t flags = 0) {
  ComPtr<IVideoFrame> f;
  alloc->AllocFrame(uint32_t(bytes.size()), f.Receive());
  uint8_t* p = nullptr;
  f->GetDataPointer(&p);
  std::memcpy(p, bytes.data(), bytes.size());
  f->SetDataLength(uint32_t(bytes.size()));
  f->SetFormat(&format);
  f->SetRect(&rect);
  f->SetFlags(flags);
  return f;
}

// A smooth I420 picture (diagonal luma ramp, flat-ish chroma) so scalers agree closely.
inline std::vector<uint8_t> GradientI420(int w, int h, int seed = 0) {
  std::vector<uint8_t> v(size_t(w) * h * 3 / 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) v[size_t(y) * w + x] = uint8_t((x * 200 / w + y * 50 / h + seed) & 255);
  uint8_t* u = v.data() + size_t(w) * h;
  uint8_t* vv = u + size_t(w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      u[size_t(y) * (w / 2) + x] = uint8_t(64 + x * 64 / w);
      vv[size_t(y) * (w / 2) + x] = uint8_t(160 + y * 64 / h);
    }
  return v;
}

inline std::vector<uint8_t> FrameBytesOf(IVideoFrame* f) {
  uint8_t* p = nullptr;
  uint32_t n = 0;
  f->GetDataPointer(&p);
  f->GetDataLength(&n);
  return std::vector<uint8_t>(p, p + n);
}

class RecordingASInput final : public CWdNUnknown, public IASInput, public IASInputQuery {
 public:
  struct Picture {
    std::vector<uint8_t> data;
    VideoFormat format;
    VideoRect rect;
    VideoRect changed;
    uint32_t changed_flag;
    bool had_rects;
  };
  static RecordingASInput* Create() {
    auto* r = new RecordingASInput();
    r->CWdNUnknown::AddRef();
    return r;
  }
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid) {
      if (*iid == IID_IASInput) return WdNGetInterface(static_cast<IASInput*>(this), out);
      if (has_limits && *iid == IID_IASInputQuery) {
        return WdNGetInterface(static_cast<IASInputQuery*>(this), out);
      }
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t SetCursor(uint32_t, const ASCursorRecord*, const ASSize*, const ASPoint*,
                    uint32_t) override {
    std::lock_guard<std::mutex> l(m_);
    cursors++;
    return kOk;
  }
  int32_t SetPicture(uint32_t, const uint8_t* data, uint32_t length, const VideoFormat* format,
                     const VideoRect* rect, const VideoRect* changed, uint32_t changed_flag,
                     const ASSize*, uint32_t) override {
    if (hook) hook();
    std::lock_guard<std::mutex> l(m_);
    pictures.push_back({std::vector<uint8_t>(data, data + length), *format, *rect,
                        changed ? *changed : VideoRect{}, changed_flag, changed != nullptr});
    return kOk;
  }
  int32_t QueryLimits(LimitPair* out) override {
    *out = limits;
    return kOk;
  }
  size_t PictureCount() {
    std::lock_guard<std::mutex> l(m_);
    return pictures.size();
  }

  bool has_limits = false;
  LimitPair limits;
  int cursors = 0;
  std::vector<Picture> pictures;
  std::function<void()> hook;

 private:
  std::mutex m_;
};

}  // namespace Morvia::test
