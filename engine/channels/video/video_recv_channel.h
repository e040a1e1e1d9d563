// The video receive channel: one H.264 video stream of the share-stream format (payload type 98,
// header-extension elements 3 and 5, FEC packets) is repaired, reassembled, admitted by its
// references, decoded and delivered on time to the one connected IVideoInput. It asks the
// sender for recovery (per layer, at most every 201 ms) and for key frames. The first video
// session creates it through CreateVideoRecvChannel (InstallVideoChannelFactories).
//
// Threads: ReceiveRtpPacket and the interface slots come from the caller's thread; FEC and
// reassembly run on the session's task worker, decoding and delivery on the channel's decode
// thread; the session calls UpdatePlayout with each sender report.
#pragma once

#include <cstdint>

#include "engine/core/engine_interfaces.h"
#include "engine/core/video_session.h"

namespace Morvia {

inline constexpr WdNIID IID_IVideoRecvChannel = {
    0x8FAB9EC3, 0xD24A, 0x45CB, {0xA7, 0x99, 0xDA, 0xED, 0xF4, 0x84, 0xC4, 0x26}};

inline constexpr uint8_t kVideoMediaPayloadType = 98;

// What the channel asks of the stream's sender. The recovery message is 6 bytes: layer, frame
// number (big-endian), a second frame number (big-endian), flag.
struct IVideoRecvChannelObserver_RealTime {
  virtual int32_t RequestRecovery(const uint8_t* message, uint32_t length) = 0;
  virtual int32_t OnFrameTime(uint64_t frame_time_ms) = 0;
  virtual int32_t OnDecoderEvent(const char* text, uint32_t length) = 0;

 protected:
  ~IVideoRecvChannelObserver_RealTime() = default;
};

// The size record of each decoded frame given to a frame-information sink.
struct VideoFrameInfoRecord {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t frame_number = 0;
  uint8_t layer = 0;
  uint8_t independent = 0;
  uint8_t reference = 0;
  uint32_t rect_width = 0;
  uint32_t rect_height = 0;
};

struct IVideoFrameInfoSink {
  virtual void OnFrameInfo(const uint8_t* data, uint32_t length, uint32_t rotation, uint64_t delay,
                           uint8_t mapped, uint64_t frame_time,
                           const VideoFrameInfoRecord* record) = 0;

 protected:
  ~IVideoFrameInfoSink() = default;
};

struct IVideoRecvChannel : IVideoOutput {
  // 0 when queued; kErrInvalidArg for no data or a length of 0 or above 2048; 1 for a packet of
  // another stream, of payload type 98 without element 3, or of a foreign type under FEC.
  virtual int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) = 0;
  virtual int32_t SetAudioReference(uint32_t ntp_low, uint32_t ntp_high) = 0;
  virtual int32_t SetDecompressor(void* decompressor) = 0;  // an IDSDecompressor
  virtual int32_t SetFrameInfoSink(IVideoFrameInfoSink* sink) = 0;
  virtual int32_t SetFecParam(int32_t mode, uint8_t fec_payload_type) = 0;
  virtual int32_t GetFecParam(int32_t* mode, uint8_t* fec_payload_type) = 0;
  virtual int32_t NotImplemented12(void*, void*, void*) = 0;
  // 0 with the last delivery's time, 1 before the first delivery.
  virtual int32_t GetLastFrameTime(uint32_t* last_frame_time, uint32_t* now) = 0;
  // Reading the largest gap resets it.
  virtual int32_t GetStatistics(uint32_t* width, uint32_t* height, uint64_t* received_bytes,
                                uint32_t* frames, uint32_t* largest_gap, uint32_t* queued) = 0;
  virtual int32_t SetDecodeFlag(uint8_t flag) = 0;
  // Non-zero: ask for a key frame when none came for a while.
  virtual int32_t SetKeyRequestMode(uint8_t mode) = 0;
  virtual int32_t GetLastPictureInfo(int32_t* value) = 0;
  virtual int32_t RequestKeyFrameNow() = 0;
  // Frames older than `rtp_timestamp` that leave decoding within `duration_ms` are dropped.
  virtual int32_t SetSkipWindow(uint32_t rtp_timestamp, uint32_t duration_ms) = 0;
};

// decoder_kind 1 selects the second decoder kind. *out gets one reference.
int32_t CreateVideoRecvChannel(uint32_t channel_id, uint32_t decoder_kind,
                               IVideoRecvChannelObserver_RealTime* observer,
                               ITimeSchedule* scheduler, IVideoFrameAllocator* allocator,
                               IVideoSessionObj* session, IVideoRecvChannel** out);

// Makes CreateVideoRecvChannel and CreateVideoParseChannel the first video sessions' receive- and
// parse-channel factories where none is installed. The parse factory's observer argument points
// to an IVideoRecvChannelObserver_RealTime or is null.
void InstallVideoChannelFactories();

}  // namespace Morvia
