#pragma once
// What the video send channel tests share: a codec factory that keeps the camera encoder's
// reconstruction (the picture a faithful decoder must show), engine pictures from the frame
// allocator, tight I420 copies of a picture's rectangle and a look into H.264 RTP payloads.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "codec/entry/qrt_codec.h"
#include "engine/core/video_frame.h"
#include "engine/send/engine_encoder.h"

namespace Morvia::test {

// Camera encoders (usage below 4) write their reconstruction into a picture of up to
// kMaxSide x kMaxSide; screen encoders are made plainly. Both count frames instead of reading
// the clock, so the rate control does not depend on the machine's speed.
class ReconEncoderFactory final : public IQrtEncoderFactory {
 public:
  static constexpr int kMaxSide = 768;
  // keep_recon false: frame counting only (for a factory several channels share).
  explicit ReconEncoderFactory(bool keep_recon = true)
      : keep_recon_(keep_recon), mem_(size_t(kMaxSide) * kMaxSide * 3 / 2) {
    recon_.width = kMaxSide;
    recon_.height = kMaxSide;
    recon_.format = kQrtI420;
    ns_util::qrtSetPicturePlanes(&recon_, mem_.data());
  }
  qrtIEncoder* Create(int usage) override {
    qrtIReleasable* r = nullptr;
    if (qrtCreateEncoder(&r, usage) != 0) return nullptr;
    auto* e = static_cast<qrtIEncoder*>(r);
    ++live_;
    int32_t frame_clock = 1;
    e->Option(kQrtEncOptFrameClock, &frame_clock, nullptr);
    if (usage < 4 && keep_recon_) {
      qrtPicture* p = &recon_;
      e->Option(kQrtEncOptRecon, nullptr, &p);
    }
    return e;
  }
  void Destroy(qrtIEncoder* e) override {
    qrtReleaseObject(e);
    --live_;
  }
  // Encoders made and not yet destroyed.
  int Live() const { return live_.load(); }
  // The last reconstruction's top-left w x h as tight I420. Call on the encoding thread between
  // two pictures (the packet callbacks).
  std::vector<uint8_t> Recon(uint32_t w, uint32_t h) const {
    std::vector<uint8_t> out;
    out.reserve(size_t(w) * h * 3 / 2);
    for (int p = 0; p < 3; ++p) {
      const uint32_t pw = p ? w / 2 : w, ph = p ? h / 2 : h;
      for (uint32_t y = 0; y < ph; ++y) {
        const uint8_t* row = recon_.plane[p] + size_t(y) * uint32_t(recon_.stride[p]);
        out.insert(out.end(), row, row + pw);
      }
    }
    return out;
  }

 private:
  bool keep_recon_;
  std::vector<uint8_t> mem_;
  qrtPicture recon_{};
  std::atomic<int> live_{0};
};

// An allocator picture of W x H in format `code` (4:2:0 or 4:2:2 sizes), its bytes from
// fill(index) ; one reference for the caller.
template <class Fill>
IVideoFrame* MakeEnginePicture(IVideoFrameAllocator* allocator, uint32_t code, uint32_t w,
                               uint32_t h, Fill fill, VideoRect rect = {}) {
  const uint32_t size = code == 3 || code == 4 ? 2 * w * h : w * h * 3 / 2;
  IVideoFrame* f = nullptr;
  if (allocator->AllocFrame(size, &f) != kOk) return nullptr;
  uint8_t* p = nullptr;
  f->GetDataPointer(&p);
  for (uint32_t i = 0; i < size; ++i) p[i] = fill(i);
  VideoFormat format{code, w, h};
  f->SetFormat(&format);
  f->SetRect(&rect);
  f->SetDataLength(size);
  f->SetFlags(0);
  return f;
}

// The rectangle of a 4:2:0 picture (the whole picture for an empty one) as tight I420.
inline std::vector<uint8_t> TightI420(IVideoFrame* frame) {
  VideoFormat format;
  VideoRect rect;
  uint8_t* data = nullptr;
  frame->GetFormat(&format);
  frame->GetRect(&rect);
  frame->GetDataPointer(&data);
  if (rect.width == 0 || rect.height == 0) rect = {0, 0, format.width, format.height};
  const uint32_t w = format.width, h = format.height;
  const uint8_t* planes[3] = {data, data + w * h, data + w * h + (w / 2) * (h / 2)};
  const uint32_t strides[3] = {w, w / 2, w / 2};
  std::vector<uint8_t> out;
  for (int p = 0; p < 3; ++p) {
    const uint32_t s = p ? 1 : 0;
    for (uint32_t y = rect.top >> s; y < (rect.top + rect.height) >> s; ++y) {
      const uint8_t* row = planes[p] + y * strides[p] + (rect.left >> s);
      out.insert(out.end(), row, row + (rect.width >> s));
    }
  }
  return out;
}

// The NAL unit type a single-NAL or FU-A payload starts or continues.
inline int PayloadNalType(const uint8_t* payload, size_t length) {
  if (length < 1) return -1;
  const int type = payload[0] & 0x1F;
  if (type == 28) return length < 2 ? -1 : payload[1] & 0x1F;
  return type;
}

}  // namespace Morvia::test
