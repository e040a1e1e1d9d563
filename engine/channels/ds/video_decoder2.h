// The second-generation channel's decoder: a frame given as a list of H.264 NAL units, decoded
// straight into allocator frames, with non-square sample aspect ratios corrected by scaling.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/avc/qrt_decoder.h"
#include "codec/base/qrt_buffer_callback.h"
#include "codec/vpp/util/qrt_trace.h"
#include "engine/channels/ds/lent_frames.h"
#include "engine/channels/video/video_frame_record.h"
#include "engine/core/engine_threads.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_process.h"

namespace Morvia {

class CQrtWrapper;

class IVideoDecoder2 {
 public:
  virtual ~IVideoDecoder2() = default;
  virtual bool Init(int kind, IVideoDecoderEventSink* event_sink,
                    IVideoFrameAllocator* allocator) = 0;
  virtual void Uninit() = 0;
  // On success *out holds one reference for the caller.
  virtual bool Decode(const VideoFrameRecord& frame, IVideoFrame** out, uint8_t* need_key) = 0;
  virtual void SetDecodeFlag(bool flag) = 0;
  virtual bool GetLastPictureInfo(int32_t* value) = 0;
  virtual void Flush() = 0;
  virtual void SetText(const char* text) = 0;
};

class CVideoDecoder2 final : public IVideoDecoder2,
                             public qrtIBufferCallBack,
                             public qrtIEventCallBack,
                             public CVideoProcess {
 public:
  CVideoDecoder2() = default;
  ~CVideoDecoder2() override { Uninit(); }

  bool Init(int kind, IVideoDecoderEventSink* event_sink, IVideoFrameAllocator* allocator) override;
  void Uninit() override;
  bool Decode(const VideoFrameRecord& frame, IVideoFrame** out, uint8_t* need_key) override;
  void SetDecodeFlag(bool flag) override;
  bool GetLastPictureInfo(int32_t* value) override;
  void Flush() override;
  void SetText(const char* text) override;

  qrtStatus Acquire(uint8_t** out, int size, int alignment) override;
  qrtStatus AddRef(uint8_t* buffer) override;
  qrtStatus Release(uint8_t* buffer) override;
  qrtStatus Event(int kind, void* data) override;

  size_t LentCount() const { return lent_.size(); }

 private:
  void UninitLocked();  // lock_ held
  // A copy of the picture at its display aspect, or null when allocation or scaling fails.
  IVideoFrame* CorrectAspect(IVideoFrame* decoded, const qrtPicture& picture, int32_t a, int32_t b);

  qrtIDecoder* decoder_ = nullptr;
  CQrtWrapper* wrapper_ = nullptr;
  IVideoDecoderEventSink* event_sink_ = nullptr;
  CCritSec lock_;
  CLentFrames lent_;
  IVideoFrameAllocator* allocator_ = nullptr;
  std::vector<qrtNalPiece> nal_entries_;
};

}  // namespace Morvia
