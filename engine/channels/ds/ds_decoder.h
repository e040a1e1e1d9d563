// The shared-screen channel's decoder: one screen-content decoder of the in-house codec, fed one
// bare NAL unit per frame, decoding into a picture buffer of its own; a reference tracker that
// decides whether a frame's reference is usable; and what the channel reports back to the
// sender (the last frame tried, the last admitted).
//
// Threads: CheckAndRecord runs on the engine's task worker, Decode on the channel's decode
// thread, the queries on either; every public operation takes the object's lock. The codec's
// callbacks run inside Decode on the decoding thread.
#pragma once

#include <cstdint>

#include "codec/avc/qrt_decoder.h"
#include "codec/base/qrt_buffer_callback.h"
#include "codec/vpp/util/qrt_trace.h"
#include "engine/channels/ds/frame_ref_tracker.h"
#include "engine/channels/ds/lent_frames.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/video_frame.h"

namespace Morvia {

class CQrtWrapper;

// A decoded picture: planar 4:2:0, tightly packed, in the decoder's own buffer (valid until the
// next Decode or Uninit).
struct DSDecodedPicture {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t plane_info[3] = {0, 0, 0};  // 1, the luma and chroma strides
  VideoRect rect;                     // the picture's visible part
  uint32_t counter = 0;               // pictures decoded so far
  int32_t qp = 0;
  int32_t macroblocks = 0;
  uint32_t colour = 0;  // range and matrix (kColour bits)
};

class CDSDecoder : public qrtIEventCallBack, public qrtIBufferCallBack {
 public:
  using IDSDecoderSink = IVideoDecoderEventSink;

  CDSDecoder() = default;
  ~CDSDecoder() override { Uninit(); }
  CDSDecoder(const CDSDecoder&) = delete;
  CDSDecoder& operator=(const CDSDecoder&) = delete;

  // kind 1 selects codec decoder kind 5, anything else kind 4. sink (not owned) receives the
  // codec's dump names.
  bool Init(uint32_t kind, IDSDecoderSink* sink);
  void Uninit();
  bool CheckAndRecord(const VideoFrameDesc& frame);
  // need_key is set when only an independent frame can be decoded next: after a picture that
  // failed to decode, and after the codec's own "needs a key frame" results.
  bool Decode(const VideoFrameDesc& frame, DSDecodedPicture* out, bool* need_key);
  bool GetLastTried(uint8_t* layer, uint16_t* frame_number);
  bool GetLastAdmitted(uint16_t* frame_number);
  void SetText(const char* value);

  // Codec callbacks.
  qrtStatus Acquire(uint8_t** out, int size, int alignment) override;
  qrtStatus AddRef(uint8_t*) override { return 0; }
  qrtStatus Release(uint8_t*) override { return 0; }
  qrtStatus Event(int kind, void* data) override;

 private:
  bool has_last_frame_ = false;
  uint8_t last_layer_ = 0;
  uint16_t last_frame_number_ = 0;
  qrtIDecoder* decoder_ = nullptr;
  CQrtWrapper* wrapper_ = nullptr;
  IDSDecoderSink* sink_ = nullptr;
  CCritSec lock_;
  uint32_t decoded_count_ = 0;
  bool wait_for_key_ = false;
  FrameRefTracker tracker_;
  CHeapMem picture_{32};
};

}  // namespace Morvia
