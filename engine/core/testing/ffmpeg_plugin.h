#pragma once
// Test and benchmark helpers: cutting an Annex B stream into access units, and a transcode plug-in
// that decodes them with libavcodec into engine frames (format 1, buffer sizes rounded up to 16).

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/core/engine_interfaces.h"

namespace Morvia::test {

// Cuts an Annex B stream into access units: a unit starts at an access unit delimiter, SPS,
// PPS or SEI after a slice, or at a slice whose first_mb_in_slice is 0 after a slice.
struct AccessUnit {
  std::vector<uint8_t> bytes;
  bool key = false;
};

inline std::vector<AccessUnit> SplitAccessUnits(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;  // offsets of start codes
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<AccessUnit> units;
  AccessUnit current;
  bool has_slice = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k];
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    size_t header = begin + (s[begin + 2] == 1 ? 3 : 4);
    int type = s[header] & 0x1f;
    bool is_slice = type == 1 || type == 5;
    bool first_mb_zero = is_slice && header + 1 < s.size() && (s[header + 1] & 0x80);
    bool starts_unit = has_slice && (type == 9 || type == 7 || type == 8 || type == 6 ||
                                     (is_slice && first_mb_zero));
    if (starts_unit) {
      units.push_back(std::move(current));
      current = AccessUnit{};
      has_slice = false;
    }
    current.bytes.insert(current.bytes.end(), s.begin() + begin, s.begin() + end);
    if (type == 5) current.key = true;
    has_slice = has_slice || is_slice;
  }
  if (!current.bytes.empty()) units.push_back(std::move(current));
  return units;
}

// What the test pushes for each unit: its index and where its bytes are (owned by the test).
struct PacketRecord {
  uint32_t index;
  const uint8_t* data;
  uint32_t length;  // 0: drain the decoder
};

// Decodes with libavcodec into frames of the engine's format 1 (planar 4:2:0), buffer sizes
// rounded up to multiples of 16 like the player's video sink.
class FfmpegPlugin final : public IBeamDockVideoSourceTranscodePlugin {
 public:
  int32_t Initialize() override {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx_) return kErrFail;
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return kErrFail;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    return packet_ && frame_ ? 0 : kErrFail;
  }
  int32_t Reset() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
    return 0;
  }
  int32_t Transcode(const uint8_t* data, uint32_t length, uint32_t, uint32_t,
                    IVideoFrameAllocator* allocator) override {
    if (length != sizeof(PacketRecord)) return kErrInvalidArg;
    PacketRecord rec;
    std::memcpy(&rec, data, sizeof rec);
    {
      std::lock_guard<std::mutex> l(m);
      transcoded.push_back(rec.index);
    }
    allocator_ = allocator;
    int r;
    if (rec.length == 0) {
      r = avcodec_send_packet(ctx_, nullptr);
    } else {
      packet_->data = const_cast<uint8_t*>(rec.data);
      packet_->size = int(rec.length);
      r = avcodec_send_packet(ctx_, packet_);
    }
    return r < 0 ? kErrFail : 0;
  }
  int32_t TakeFrame(IVideoFrame** out, uint32_t* timestamp) override {
    *out = nullptr;
    *timestamp = 0;
    if (avcodec_receive_frame(ctx_, frame_) < 0) return 0;
    uint32_t w = uint32_t(frame_->width), h = uint32_t(frame_->height);
    uint32_t bw = (w + 15) & ~15u, bh = (h + 15) & ~15u;
    IVideoFrame* f = nullptr;
    if (frame_->format != AV_PIX_FMT_YUV420P ||
        allocator_->AllocFrame(bw * bh * 3 / 2, &f) != kOk) {
      av_frame_unref(frame_);
      return kErrFail;
    }
    uint8_t* dst = nullptr;
    f->GetDataPointer(&dst);
    uint8_t* planes[3] = {dst, dst + bw * bh, dst + bw * bh + (bw / 2) * (bh / 2)};
    uint32_t strides[3] = {bw, bw / 2, bw / 2};
    for (int p = 0; p < 3; ++p) {
      uint32_t rows = p ? h / 2 : h, cols = p ? w / 2 : w;
      for (uint32_t y = 0; y < rows; ++y) {
        std::memcpy(planes[p] + y * strides[p], frame_->data[p] + y * frame_->linesize[p], cols);
      }
    }
    VideoFormat fmt{kFrameI420, bw, bh};
    VideoRect rect{0, 0, w, h};
    f->SetFormat(&fmt);
    f->SetRect(&rect);
    f->SetDataLength(bw * bh * 3 / 2);
    f->SetFlags(0);
    av_frame_unref(frame_);
    if (on_frame) on_frame(f);
    *out = f;
    return 0;
  }
  int32_t ReleasePacket(const uint8_t*, uint32_t) override {
    ++released;
    return 0;
  }

  std::mutex m;
  std::vector<uint32_t> transcoded;  // guarded by m
  std::atomic<int> released{0};
  std::function<void(IVideoFrame*)> on_frame;  // on the worker, as each frame is handed out

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  IVideoFrameAllocator* allocator_ = nullptr;
};

}  // namespace Morvia::test
