#pragma once
// The engine's interfaces. Operations 0 to 2 of every IWdNUnknown-based interface are the
// object-model operations; callback interfaces that callers implement start at operation 0.

#include <cstdint>

#include "engine/core/wdn_unknown.h"

namespace Morvia {

// How the samples of a YUV picture read (VideoFormat::colour): their range and matrix. Zero, what
// a picture whose source says nothing gets, is limited range with the BT.601 matrix.
enum : uint32_t {
  kColourFullRange = 1,  // luma and chroma over 0..255 (else luma 16..235, chroma 16..240)
  kColourBt709 = 2,      // the BT.709 matrix (else BT.601)
  kColourBits = 3,
};

struct VideoFormat {
  uint32_t code = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t colour = 0;  // kColour bits of a YUV picture
};

struct VideoRect {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The extra record of IVideoInput::Deliver; null means rate 30.0 and flags 0.
struct DeliveryRecord {
  float rate = 30.0f;
  uint32_t flags = 0;
};

enum : uint32_t {
  kDeliverResamplerOnly = 1,  // scale with the general resampler only
  kDeliverRepeat = 2,         // repeats the previous picture
  kDeliverUpscale2x = 8,
};

// Frame format codes.
enum : uint32_t {
  kFrameI420 = 1,
  kFrameYV12 = 2,
  kFrameRgb24 = 5,  // 3 bytes per pixel, rows padded to 4 bytes, top row first
};

struct IVideoFrame : IWdNUnknown {
  virtual int32_t GetBufferSize(uint32_t* out) = 0;
  virtual int32_t GetBuffer(uint8_t** out) = 0;
  virtual int32_t GetDataPointer(uint8_t** out) = 0;
  virtual int32_t GetDataLength(uint32_t* out) = 0;
  virtual int32_t GetFormat(VideoFormat* out) = 0;
  virtual int32_t GetRect(VideoRect* out) = 0;
  virtual int32_t GetFlags(uint32_t* out) = 0;
  virtual int32_t SetDataPointer(uint8_t* pointer) = 0;
  virtual int32_t SetDataLength(uint32_t length) = 0;
  virtual int32_t SetFormat(const VideoFormat* format) = 0;
  virtual int32_t SetRect(const VideoRect* rect) = 0;
  virtual int32_t SetFlags(uint32_t flags) = 0;
  virtual int32_t SetUserValue(uint32_t value) = 0;
  virtual int32_t GetUserValue(uint32_t* out) = 0;
};

struct IVideoFrameAllocator : IWdNUnknown {
  virtual int32_t AllocFrame(uint32_t size, IVideoFrame** out) = 0;
  virtual int32_t GetAlignment(uint32_t* out) = 0;
};

struct IVideoInput : IWdNUnknown {
  virtual int32_t Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) = 0;
};

struct IVideoInputGuard : IWdNUnknown {
  virtual int32_t Lock() = 0;
  virtual int32_t Unlock() = 0;
};

// 0xFFFFFFFF (or 0) in a component means no limit.
struct LimitPair {
  uint32_t first = 0xFFFFFFFFu;
  uint32_t second = 0xFFFFFFFFu;
};

struct IVideoInputQuery : IWdNUnknown {
  virtual int32_t QueryLimits(LimitPair* out) = 0;
};

struct IVideoOutput : IWdNUnknown {
  virtual int32_t Connect(IVideoInput* input) = 0;
  virtual int32_t Disconnect() = 0;
  virtual int32_t GetConnected(IVideoInput** out) = 0;
};

struct IVideoTeeOutput : IWdNUnknown {
  virtual int32_t AddOutput(IVideoInput* input) = 0;
  virtual int32_t RemoveOutput(IVideoInput* input) = 0;
  virtual int32_t GetOutput(uint32_t index, IVideoInput** out) = 0;
};

struct IInputExtra : IWdNUnknown {
  virtual int32_t OnExtra(uint32_t a, uint32_t b, uint32_t c) = 0;
};

// Screen-share data. The cursor record is filled by the receive channel.
struct ASCursorRecord {
  int32_t hot_x = 0;
  int32_t hot_y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;  // bytes per row of each plane
  uint8_t unused = 0;
  uint8_t bits_per_pixel = 0;       // 32 or 1
  const uint8_t* plane0 = nullptr;  // 1 bit: the AND mask
  const uint8_t* plane1 =
      nullptr;  // 32 bits: the pixels (blue, green, red, alpha); 1 bit: XOR mask
  // Bytes readable from each plane; consumers that keep a copy check stride x height against
  // them (0: unknown, and refused by those consumers).
  uint32_t plane0_length = 0;
  uint32_t plane1_length = 0;
};

struct ASSize {
  int32_t width = 0;
  int32_t height = 0;
};

struct ASPoint {
  int32_t x = 0;
  int32_t y = 0;
};

struct IASInput : IWdNUnknown {
  virtual int32_t SetCursor(uint32_t identity, const ASCursorRecord* cursor,
                            const ASSize* display_size, const ASPoint* position, uint32_t time) = 0;
  virtual int32_t SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                             const VideoFormat* format, const VideoRect* rect,
                             const VideoRect* changed, uint32_t changed_flag,
                             const ASSize* screen_size, uint32_t time) = 0;
};

struct IASInputGuard : IWdNUnknown {
  virtual int32_t Lock() = 0;
  virtual int32_t Unlock() = 0;
};

struct IASInputQuery : IWdNUnknown {
  virtual int32_t QueryLimits(LimitPair* out) = 0;
};

struct IASOutput : IWdNUnknown {
  virtual int32_t Connect(IASInput* input) = 0;
  virtual int32_t Disconnect() = 0;
  virtual int32_t GetConnected(IASInput** out) = 0;
};

// The share receive channel (made through the DS session's channel factory). Slots 3 to 5 are
// the share-data output.
struct IDSRecvChannel : IASOutput {
  virtual int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) = 0;
  virtual int32_t ReceiveCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length,
                                      uint32_t tick) = 0;
  // The audio playout position as 32.32 fixed-point seconds (high word seconds).
  virtual int32_t SetAudioReference(uint32_t low, uint32_t high) = 0;
  // 1: play out without audio sync; 0: follow the audio reference.
  virtual int32_t SetFreeRunPlayout(uint8_t value) = 0;
  virtual int32_t SetDecompressor(void* decompressor) = 0;
  virtual int32_t SetFecParam(int32_t mode, uint8_t fec_payload_type) = 0;
  virtual int32_t GetFecParam(int32_t* mode, uint8_t* fec_payload_type) = 0;
  virtual int32_t PollRecoveryRequest() = 0;
};

// What the share receive channel asks of the stream's sender; the observer argument of
// IDSSession::CreateRecvChannel points to one. Called from the channel's threads.
struct IDSRecvChannelObserver_RealTime {
  virtual int32_t RequestRecovery(uint8_t layer, uint16_t frame_number, uint16_t value,
                                  uint8_t flag) = 0;
  virtual int32_t OnFrameTime(uint64_t frame_time_ms) = 0;
  virtual int32_t OnDecoderEvent(const char* text, uint32_t length) = 0;

 protected:
  ~IDSRecvChannelObserver_RealTime() = default;
};

// Tasks and timers. Sinks are not referenced: owners keep them alive until run or cancelled.
struct ITaskSink {
  virtual void Run() = 0;
  virtual void Cancelled() = 0;

 protected:
  ~ITaskSink() = default;
};

struct ITaskWorker : IWdNUnknown {
  virtual int32_t PostTask(ITaskSink* task) = 0;
  virtual int32_t CancelTask(ITaskSink* task) = 0;
};

struct ITimeScheduleSink {
  virtual int32_t OnTimer() = 0;

 protected:
  ~ITimeScheduleSink() = default;
};

using TimerHandle = uintptr_t;

struct ITimeSchedule : IWdNUnknown {
  virtual int32_t SetTimer(uint32_t due_ms, bool periodic, ITimeScheduleSink* sink,
                           TimerHandle* out) = 0;
  virtual int32_t KillTimer(TimerHandle handle) = 0;
};

// The AirPlay video source and what its creator supplies.
struct IBeamDockVideoSource : IVideoTeeOutput {
  virtual int32_t Start() = 0;
  virtual int32_t Stop() = 0;
  // value0 carries the rotation; kPacketKeyFlag marks a record that starts a decodable picture.
  virtual int32_t PushData(const uint8_t* data, uint32_t length, uint32_t value0,
                           uint32_t value1) = 0;
  virtual int32_t SetClockReference(uint32_t timestamp) = 0;
  virtual int32_t ClearClockReference() = 0;
};

inline constexpr uint32_t kPacketKeyFlag = 1u << 16;

struct IBeamDockVideoSourceTranscodePlugin {
  virtual int32_t Initialize() = 0;
  virtual int32_t Reset() = 0;
  virtual int32_t Transcode(const uint8_t* data, uint32_t length, uint32_t value0, uint32_t value1,
                            IVideoFrameAllocator* allocator) = 0;
  virtual int32_t TakeFrame(IVideoFrame** out, uint32_t* timestamp) = 0;
  virtual int32_t ReleasePacket(const uint8_t* data, uint32_t length) = 0;

 protected:
  ~IBeamDockVideoSourceTranscodePlugin() = default;
};

struct IBeamDockVideoSourceObserver_RealTime {
  virtual int32_t OnClock(uint32_t clock) = 0;

 protected:
  ~IBeamDockVideoSourceObserver_RealTime() = default;
};

}  // namespace Morvia
