// Decodes one H.264 frame buffer per call through the in-house decoder, which writes its
// pictures straight into frames of the caller's allocator.
#pragma once

#include <cstdint>

#include "codec/avc/qrt_decoder.h"
#include "codec/base/qrt_buffer_callback.h"
#include "codec/vpp/util/qrt_trace.h"
#include "engine/channels/ds/frame_ref_tracker.h"
#include "engine/channels/ds/lent_frames.h"
#include "engine/core/engine_threads.h"

namespace Morvia {

class CQrtWrapper;

class CVideoDecoder : public qrtIBufferCallBack, public qrtIEventCallBack {
 public:
  CVideoDecoder() = default;
  ~CVideoDecoder() override { Uninit(); }
  CVideoDecoder(const CVideoDecoder&) = delete;
  CVideoDecoder& operator=(const CVideoDecoder&) = delete;

  // kind 1 selects the codec's second decoder kind. The allocator's alignment must be a
  // multiple of 16; event_sink (not owned) receives the codec's dump names.
  bool Init(IVideoFrameAllocator* allocator, int kind, IVideoDecoderEventSink* event_sink);
  void Uninit();
  // On success *out holds one reference for the caller. need_key is set when only an
  // independent frame can be decoded next.
  bool Decode(const VideoFrameDesc& desc, IVideoFrame** out, uint8_t* need_key);
  void SetDecodeFlag(bool flag);
  bool CheckAndRecord(const VideoFrameDesc& desc);
  bool GetLastAdmitted(uint16_t* number);
  bool GetLastTried(uint8_t* layer, uint16_t* number);
  bool GetLastPictureInfo(int32_t* value);
  void SetText(const char* text);

  // Codec callbacks, run inside the decode call on the decoding thread under the decoder's lock:
  // the event sink must not call back into the decoder.
  qrtStatus Acquire(uint8_t** out, int size, int alignment) override;
  qrtStatus AddRef(uint8_t* buffer) override;
  qrtStatus Release(uint8_t* buffer) override;
  qrtStatus Event(int kind, void* data) override;

  size_t LentCount() const { return lent_.size(); }

 private:
  void UninitLocked();  // lock_ held

  bool has_decoded_ = false;
  uint8_t last_layer_ = 0;
  uint16_t last_number_ = 0;
  qrtIDecoder* decoder_ = nullptr;
  CQrtWrapper* wrapper_ = nullptr;
  IVideoDecoderEventSink* event_sink_ = nullptr;
  CCritSec lock_;
  CLentFrames lent_;
  IVideoFrameAllocator* allocator_ = nullptr;
  bool need_key_ = false;
  FrameRefTracker tracker_;
};

// Helpers the decoders of this folder share.
namespace video_decoder_detail {
// Allocator present with an alignment that is a non-zero multiple of 16.
bool AllocatorUsable(IVideoFrameAllocator* allocator);
// Takes the shared codec wrapper, creates a decoder of codec_kind and initialises it.
bool OpenDecoder(int codec_kind, int mode, qrtIBufferCallBack* buffers, qrtIEventCallBack* events,
                 CQrtWrapper** wrapper, qrtIDecoder** decoder);
void CloseDecoder(CQrtWrapper** wrapper, qrtIDecoder** decoder);
// "%s_%d" of the codec's event text (at most 64 bytes) and a frame number, with its length
// including the terminator.
void ForwardEventName(IVideoDecoderEventSink* sink, const void* text, int number);
// Engine frame format of a codec picture format (0 when there is none).
uint32_t EngineFormatOf(uint32_t codec_format);
// The kColour bits of a decoded picture: its sequence's range, and BT.709 when it names that
// matrix (BT.601 for every other).
uint32_t ColourOf(const qrtPicture& picture);
// One Annex B frame buffer as the codec's input, its frame number passed as the unit's hint.
struct AnnexBFrameInput {
  explicit AnnexBFrameInput(const VideoFrameDesc& desc);
  AnnexBFrameInput(const AnnexBFrameInput&) = delete;
  AnnexBFrameInput& operator=(const AnnexBFrameInput&) = delete;
  uint32_t side[4];
  qrtDecUnit unit;
  qrtDecInput input;
};
}  // namespace video_decoder_detail

}  // namespace Morvia
