// Decoders of the AS channels. Each AS frame is one bare NAL unit of the in-house screen-content
// codec with a layer and explicit frame references:
// - CASDecoder decodes frames into a planar 4:2:0 picture of its own and, when asked and the
//   processing library offers chroma upsampling, into a full-resolution three-plane picture;
// - CASVideoDecoder is the lighter decoder of the AS-video channels (their frame descriptors,
//   their reference tracker, a wait for a key frame after a severe error), with its own lock;
// - CASParseHelper runs the codec in parse-only mode to learn a frame's picture size.
// CASDecoder and CASParseHelper have no lock: their channel calls them from one thread at a time.
#pragma once

#include <cstdint>

#include "codec/avc/qrt_decoder.h"
#include "codec/base/qrt_buffer_callback.h"
#include "codec/vpp/util/qrt_trace.h"
#include "engine/channels/as/as_frame_ref_tracker.h"
#include "engine/channels/ds/frame_ref_tracker.h"
#include "engine/channels/ds/lent_frames.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_process.h"

namespace Morvia {

class CQrtWrapper;

// Format codes of decoded AS pictures.
enum : uint32_t {
  kASPictureI420 = 1,  // planar 4:2:0, tightly packed
  kASPicture444 = 6,   // three full-size planes (Y, U, V), rows of the picture's width
};

// One decoded picture; `data` stays valid until the decoder's next Decode or Uninit.
struct ASDecodedPicture {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  VideoFormat format;  // {kASPictureI420 or kASPicture444, width, height}
  VideoRect rect;      // what changed with this frame
  uint32_t counter = 0;
  int32_t qp = 0;
  int32_t macroblocks = 0;  // of the changed rectangle
};

class CASDecoder : public qrtIEventCallBack, public CVideoProcess, public qrtIBufferCallBack {
 public:
  using IASDecoderSink = IVideoDecoderEventSink;

  CASDecoder() = default;
  ~CASDecoder() override { Uninit(); }
  CASDecoder(const CASDecoder&) = delete;
  CASDecoder& operator=(const CASDecoder&) = delete;

  // variant 1 selects the second screen-content decoder. convert asks for three-plane output
  // where the processing library's upsampling mode allows it. sink (not owned) takes dump names.
  bool Init(int variant, bool convert, IASDecoderSink* sink);
  void Uninit();
  // Checks the frame's references (asking `recovery` once when they are missing), decodes it
  // and records the outcome. Lost frames (no data) always fail.
  bool Decode(const ASFrameInfo& info, IRequestRecovering* recovery, ASDecodedPicture* out);
  // The second word of the codec's last-picture record.
  bool GetStatistic(int32_t* value);
  void SetDumpFlags(const char* value);
  // The last frame that got as far as the codec.
  bool GetLastTried(uint8_t* layer, uint16_t* frame_number, uint8_t* is_reference) const;
  const CASFrameRefTracker& Tracker() const { return tracker_; }

  // Codec callbacks.
  qrtStatus Acquire(uint8_t** out, int size, int alignment) override;
  qrtStatus AddRef(uint8_t*) override { return 0; }
  qrtStatus Release(uint8_t*) override { return 0; }
  qrtStatus Event(int kind, void* data) override;

 private:
  // Replaces the outputs by the upsampled picture when the mode allows; false leaves them.
  bool Upsample(const qrtPicture& picture, ASDecodedPicture* out);

  bool last_decode_set_ = false;
  uint8_t last_layer_ = 0;
  uint16_t last_frame_no_ = 0;
  uint8_t last_is_reference_ = 0;
  qrtIDecoder* decoder_ = nullptr;
  CQrtWrapper* wrapper_ = nullptr;
  IASDecoderSink* sink_ = nullptr;
  uint32_t frame_counter_ = 0;
  CASFrameRefTracker tracker_;
  CHeapMem picture_store_{32};
  CHeapMem rgb_store_{32};
  uint32_t rgb_width_ = 0;  // size of the picture rgb_store_ holds (0: none yet)
  uint32_t rgb_height_ = 0;
  bool convert_ = false;
};

class CASVideoDecoder : public qrtIEventCallBack, public qrtIBufferCallBack {
 public:
  using IASVideoDecoderSink = IVideoDecoderEventSink;

  CASVideoDecoder() = default;
  ~CASVideoDecoder() override { Uninit(); }
  CASVideoDecoder(const CASVideoDecoder&) = delete;
  CASVideoDecoder& operator=(const CASVideoDecoder&) = delete;

  // variant 1 selects the codec's second video decoder kind.
  bool Init(int variant, IASVideoDecoderSink* sink);
  void Uninit();
  // The channel runs CheckAndUpdate first; need_key is set when only a key frame can follow.
  bool Decode(const VideoFrameDesc& desc, ASDecodedPicture* out, bool* need_key);
  bool GetStatistic(int32_t* value);
  bool CheckAndUpdate(const VideoFrameDesc& desc);
  // The tracker's last admitted frame.
  bool GetLastKey(uint16_t* frame_number);
  bool GetLastTried(uint8_t* layer, uint16_t* frame_number);
  void SetDumpFlags(const char* value);

  qrtStatus Acquire(uint8_t** out, int size, int alignment) override;
  qrtStatus AddRef(uint8_t*) override { return 0; }
  qrtStatus Release(uint8_t*) override { return 0; }
  qrtStatus Event(int kind, void* data) override;

 private:
  void UninitLocked();

  bool last_decode_set_ = false;
  uint8_t last_layer_ = 0;
  uint16_t last_frame_no_ = 0;
  qrtIDecoder* decoder_ = nullptr;
  CQrtWrapper* wrapper_ = nullptr;
  IASVideoDecoderSink* sink_ = nullptr;
  CCritSec lock_;
  uint32_t frame_counter_ = 0;
  bool wait_for_key_ = false;
  FrameRefTracker tracker_;
  CHeapMem picture_store_{32};
};

class CASParseHelper {
 public:
  CASParseHelper() = default;
  ~CASParseHelper() { Uninit(); }
  CASParseHelper(const CASParseHelper&) = delete;
  CASParseHelper& operator=(const CASParseHelper&) = delete;

  bool Init();
  void Uninit();
  // True with the frame's picture size when its references were there and it parsed; a frame
  // without a picture (a parameter set) parses with size 0 x 0.
  bool Parse(const ASFrameInfo& info, IRequestRecovering* recovery, uint32_t* width,
             uint32_t* height);
  void SetDumpFlags(const char* value);
  bool GetLastTried(uint8_t* layer, uint16_t* frame_number, uint8_t* is_reference) const;

 private:
  bool last_decode_set_ = false;
  uint8_t last_layer_ = 0;
  uint16_t last_frame_no_ = 0;
  uint8_t last_is_reference_ = 0;
  qrtIDecoder* decoder_ = nullptr;
  CQrtWrapper* wrapper_ = nullptr;
  CASFrameRefTracker tracker_;
};

}  // namespace Morvia
