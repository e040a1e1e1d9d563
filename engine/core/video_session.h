#pragma once
// Video sessions: the owners of one camera-video connection's channels. CVideoSession creates
// the first-generation receive, parse and send channels and hands sender-report timing to them;
// CVideoSession2 serves the second-generation channels and also sends the connection's RTCP
// reports (at most one every ten seconds, the first at once).
//
// The channel rooms install the channel factories and the RTCP parser and builders
// (SetVideoChannelFactories); the core cannot depend on them.
//
// Locks: the session lock guards the send owner (send channel) and send-channel creation; the
// map lock the channel maps, receive/parse creation and RTCP dispatch; CVideoSession2's report
// lock serialises SendReports. Session and map locks are recursive (a channel registers itself
// from inside its own creation call, on the same thread); no path holds two of the three.

#include <cstdint>

#include "engine/core/engine_interfaces.h"
#include "engine/core/share_session.h"
#include "engine/core/video_frame.h"

namespace Morvia {

inline constexpr WdNIID IID_IVideoRecvChannel2 = {
    0xE80B9C5E, 0x4D7E, 0x4222, {0xAD, 0x01, 0xA2, 0xEF, 0x57, 0x22, 0x39, 0x31}};
inline constexpr WdNIID IID_IVideoSendChannel2 = {
    0x3FF79C64, 0xD874, 0x40F6, {0x9D, 0xE8, 0xEB, 0x76, 0x50, 0xA6, 0x8D, 0xF2}};

// ---- first generation ----

// What CVideoSession calls on its receive and parse channels with each sender report of their
// source: NTP fraction (low word), NTP seconds (high word), RTP time.
struct IVideoSessionChannel {
  virtual void UpdatePlayout(uint32_t ntp_low, uint32_t ntp_high, uint32_t rtp_time) = 0;

 protected:
  ~IVideoSessionChannel() = default;
};

// CVideoSession's face towards its channels.
struct IVideoSessionObj {
  virtual void SetSendOwner(void* value) = 0;
  virtual void ClearSendOwner() = 0;
  virtual void SetRecvChannelEntry(uint32_t identifier, IVideoSessionChannel* channel) = 0;
  virtual void RemoveRecvChannelEntry(uint32_t identifier) = 0;
  virtual void SetParseChannelEntry(uint32_t identifier, IVideoSessionChannel* channel) = 0;
  virtual void RemoveParseChannelEntry(uint32_t identifier) = 0;
  virtual void SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) = 0;
  virtual void SendRtcp(uint32_t channel, const uint8_t* data, uint32_t length) = 0;
  virtual CSimpleBufferPool* GetBufferPool() = 0;
  virtual ITaskWorker** GetTaskWorkerSlot() = 0;

 protected:
  ~IVideoSessionObj() = default;
};

struct IVideoSession : IWdNUnknown {
  // decoder_kind and observer go to the receive channel; a null allocator means the shared one.
  virtual int32_t CreateRecvChannel(uint32_t identifier, uint32_t decoder_kind, void* observer,
                                    IVideoFrameAllocator* allocator, IWdNUnknown** out) = 0;
  virtual int32_t CreateSendChannel(uint32_t v0, uint32_t v1, uint32_t v2, IWdNUnknown** out) = 0;
  virtual int32_t CreateParseChannel(uint32_t identifier, void* observer, IWdNUnknown** out) = 0;
  virtual int32_t ProcessRtcp(const uint8_t* data, uint32_t length) = 0;
};

// ---- second generation ----

// One reception report block (RFC 3550 6.4.1). A channel fills the first four fields; the
// session fills last_sr and delay_since_last_sr.
struct VideoReportBlock {
  uint32_t ssrc = 0;
  uint32_t lost = 0;  // cumulative lost << 8 | fraction lost
  uint32_t highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;              // middle 32 bits of the last sender report's NTP time
  uint32_t delay_since_last_sr = 0;  // 1/65536 s
};

// The sender information of a sender report.
struct VideoSenderInfo {
  uint64_t ntp = 0;  // seconds in the high word
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
};

// A second-generation receive channel's face towards its session. Called on the session's
// threads, never while the channel holds a lock of its own.
struct IVideoRecvChannel2Obj {
  virtual bool GetReportBlock(VideoReportBlock* out) = 0;
  virtual void SetRtpReference(uint32_t ntp_low, uint32_t ntp_high, uint32_t rtp_time) = 0;

 protected:
  ~IVideoRecvChannel2Obj() = default;
};

// A second-generation send channel's face towards its session.
struct IVideoSendChannel2Obj {
  virtual uint32_t GetChannelId() = 0;
  // True when the channel has sent media and its sender-report clock is set.
  virtual bool GetSenderReport(VideoSenderInfo* out) = 0;
  virtual void RequestKeyFrame() = 0;

 protected:
  ~IVideoSendChannel2Obj() = default;
};

// CVideoSession2's face towards its channels.
struct IVideoSession2Obj {
  virtual void SetSendChannel(IVideoSendChannel2Obj* channel) = 0;
  virtual void AddRecvEntry(uint32_t identifier, IVideoRecvChannel2Obj* channel) = 0;
  virtual void ClearSendChannel() = 0;
  virtual void RemoveRecvEntry(uint32_t identifier) = 0;
  virtual void SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) = 0;
  // Called by the receive channels for every accepted packet; sends a report when one is due.
  virtual void SendReports() = 0;

 protected:
  ~IVideoSession2Obj() = default;
};

// The second-generation receive channel (IID_IVideoRecvChannel2; IVideoOutput gives the same
// pointer). Operations after the output's: 6 and 7.
struct IVideoRecvChannel2 : IVideoOutput {
  virtual int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t tick) = 0;
  // The local clock reference: a 64-bit NTP time (high word seconds) as of now.
  virtual int32_t SetAudioReference(uint32_t ntp_low, uint32_t ntp_high) = 0;
};

// The second-generation send channel (IID_IVideoSendChannel2); operation 4 takes the NTP time
// the session gives it right after creation. Further operations belong to the send room.
struct IVideoSendChannel2 : IVideoInput {
  virtual int32_t SetNtpReference(uint64_t ntp) = 0;
};

// The values CreateRecvChannel2 hands to the channel.
struct VideoRecvChannel2Params {
  uint32_t payload_type = 0;
  uint32_t no_timestamp = 0;  // non-zero: frames are told apart without RTP timestamps
  uint32_t codec_type = 0;    // 0 H.264 (RFC 6184), 1 H.263 (RFC 2190)
  uint32_t decoder_kind = 0;
  void* observer = nullptr;
};

// Send-channel kinds of CreateSendChannel2.
enum : uint32_t { kVideoSend2H264 = 0, kVideoSend2H263 = 1 };

struct IVideoSession2 : IWdNUnknown {
  virtual int32_t CreateRecvChannel2(uint32_t identifier, const VideoRecvChannel2Params* params,
                                     IVideoFrameAllocator* allocator, IVideoRecvChannel2** out) = 0;
  virtual int32_t CreateSendChannel2(uint32_t v0, uint32_t v1, uint32_t kind, uint32_t value,
                                     IVideoSendChannel2** out) = 0;
  virtual int32_t ProcessRtcp(const uint8_t* data, uint32_t length) = 0;
};

// ---- hooks ----

// Channel factories, the RTCP parser and the report builders, installed by the channel rooms
// (and by tests). A missing factory makes creation answer kErrFail; a missing parser makes
// ProcessRtcp do nothing; missing builders make SendReports send nothing. Builders given a null
// buffer only report the length they would write.
struct VideoChannelFactories {
  int32_t (*create_video_recv)(uint32_t identifier, uint32_t decoder_kind, void* observer,
                               ITimeSchedule* schedule, IVideoFrameAllocator* allocator,
                               IVideoSessionObj* session, IWdNUnknown** out) = nullptr;
  int32_t (*create_video_parse)(IVideoSessionObj* session, uint32_t identifier, void* observer,
                                IWdNUnknown** out) = nullptr;
  int32_t (*create_video_send)(uint32_t v0, uint32_t v1, uint32_t v2, IVideoSessionObj* session,
                               IWdNUnknown** out) = nullptr;
  int32_t (*create_video_recv2)(uint32_t identifier, const VideoRecvChannel2Params* params,
                                ITimeSchedule* schedule, IVideoFrameAllocator* allocator,
                                IVideoSession2Obj* session, IVideoRecvChannel2** out) = nullptr;
  // Indexed by kind (kVideoSend2H264, kVideoSend2H263).
  int32_t (*create_video_send2[2])(uint32_t v0, uint32_t v1, uint32_t value,
                                   IVideoSession2Obj* session, IVideoSendChannel2** out) = {};
  int32_t (*rtcp_parse_compound)(const uint8_t* data, uint32_t length,
                                 ISessionRtcpSink* sink) = nullptr;
  bool (*build_sr)(uint32_t ssrc, const VideoSenderInfo& info, const VideoReportBlock* blocks,
                   int count, uint8_t* buffer, size_t size, size_t* out_length) = nullptr;
  bool (*build_rr)(uint32_t ssrc, const VideoReportBlock* blocks, int count, uint8_t* buffer,
                   size_t size, size_t* out_length) = nullptr;
};

// Copies the table; null clears it.
void SetVideoChannelFactories(const VideoChannelFactories* factories);
VideoChannelFactories GetVideoChannelFactories();

// At most this many blocks go into one report (the 5-bit count of RFC 3550).
inline constexpr int kMaxReportBlocks = 31;
// A report is sent at most this often unless one is due.
inline constexpr uint32_t kReportIntervalMs = 10000;

// The middle 32 bits of a 64-bit NTP time (RFC 3550's LSR field).
constexpr uint32_t NtpMiddle32(uint64_t ntp) { return uint32_t(ntp >> 16); }
// Milliseconds (taken modulo 2^32) as 1/65536 s, worked out in 64 bits.
constexpr uint32_t MillisecondsToDlsr(uint32_t ms) { return uint32_t((uint64_t(ms) << 16) / 1000); }

int32_t CreateVideoSession(IRtpTransport* transport, IVideoSession** out);
int32_t CreateVideoSession2(IRtpTransport* transport, IVideoSession2** out);

}  // namespace Morvia
