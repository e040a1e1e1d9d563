// The second-generation channel's H.263 decoder: one reassembled picture per call, decoded by
// libavcodec's H.263 decoder (single-threaded, so every picture comes out of its own call) and
// copied into a tightly packed I420 frame of the caller's allocator.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/channels/ds/video_decoder2.h"
#include "engine/core/engine_threads.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace Morvia {

class CVideoDecoder2_H263 final : public IVideoDecoder2 {
 public:
  CVideoDecoder2_H263() = default;
  ~CVideoDecoder2_H263() override { Uninit(); }
  CVideoDecoder2_H263(const CVideoDecoder2_H263&) = delete;
  CVideoDecoder2_H263& operator=(const CVideoDecoder2_H263&) = delete;

  // `kind` is not used; the allocator gets one reference.
  bool Init(int kind, IVideoDecoderEventSink* event_sink, IVideoFrameAllocator* allocator) override;
  void Uninit() override;
  // The record must hold exactly one buffer (the picture). A picture the codec cannot decode
  // sets need_key.
  bool Decode(const VideoFrameRecord& frame, IVideoFrame** out, uint8_t* need_key) override;
  void SetDecodeFlag(bool) override {}
  bool GetLastPictureInfo(int32_t*) override { return false; }
  void Flush() override;
  void SetText(const char*) override {}

 private:
  void UninitLocked();
  IVideoFrame* CopyPicture(const AVFrame* picture);

  CCritSec lock_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* picture_ = nullptr;
  IVideoFrameAllocator* allocator_ = nullptr;
  std::vector<uint8_t> input_;  // the picture with the codec's zeroed padding
};

}  // namespace Morvia
