#pragma once
// Share sessions: the owner of one media connection's channels. A session creates receive,
// parse and send channels by channel identifier through the installed channel factories, gives
// them shared services (packet pool, task worker, time schedule, outbound transport) and routes
// incoming RTCP to the channel it concerns.
//
// Locks: session_lock_ guards the send owner and send-channel creation; map_lock_ the channel
// map, receive/parse creation and RTCP dispatch. Both are recursive: a channel registers itself
// from inside its own creation call, on the same thread. No path holds both.

#include <map>

#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/video_frame.h"

namespace Morvia {

// Outbound packets, implemented by the connection's owner; not referenced by the session.
struct IRtpTransport {
  virtual int32_t SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) = 0;
  virtual int32_t SendRtcp(uint32_t channel, const uint8_t* data, uint32_t length, uint32_t flag0,
                           uint32_t flag1) = 0;

 protected:
  ~IRtpTransport() = default;
};

// The sender information of a sender report.
struct RtcpSenderRecord {
  uint32_t ntp_fraction = 0;
  uint32_t ntp_seconds = 0;
  uint32_t rtp_time = 0;
};

// What the RTCP compound parser reports to a session, one call per sub-packet. Operation 0 is a
// sender report for one source; the others carry the remaining packet kinds. (The parser's own
// callback interface lives with the RTCP packets; the channel room bridges the two.)
struct ISessionRtcpSink {
  virtual void OnSenderReport(uint32_t ssrc, const RtcpSenderRecord* record, const uint8_t* blocks,
                              uint32_t block_count) = 0;
  virtual void OnReceiverReport(uint32_t ssrc, const uint8_t* blocks, uint32_t block_count) = 0;
  virtual void OnSourceDescription(const uint8_t* data, uint32_t length) = 0;
  virtual void OnBye(uint32_t ssrc) = 0;
  virtual void OnApplication(uint32_t ssrc, const uint8_t* data, uint32_t length) = 0;
  virtual void OnGenericNack(uint32_t sender, uint32_t media, const uint8_t* data,
                             uint32_t length) = 0;
  virtual void OnTransportFeedback(uint32_t sender, uint32_t media, const uint8_t* data,
                                   uint32_t length) = 0;
  virtual void OnPictureLoss(uint32_t sender, uint32_t media) = 0;
  virtual void OnFullIntraRequest(uint32_t sender, uint32_t media) = 0;

 protected:
  ~ISessionRtcpSink() = default;
};

// The channel's face towards its session: operation 0 takes a sender report's timing.
struct ISessionChannel {
  virtual void OnSenderReport(uint32_t ntp_fraction, uint32_t ntp_seconds, uint32_t rtp_time) = 0;

 protected:
  ~ISessionChannel() = default;
};

// The session's face towards its channels (both kinds of session share it).
struct IDSSessionObj {
  virtual void SetSendOwner(void* value) = 0;
  virtual void SetChannelEntry(uint32_t identifier, ISessionChannel* channel) = 0;
  virtual void ClearSendOwner() = 0;
  virtual void RemoveChannelEntry(uint32_t identifier) = 0;
  virtual void SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) = 0;
  virtual void SendRtcp(uint32_t channel, const uint8_t* data, uint32_t length) = 0;
  virtual CSimpleBufferPool* GetBufferPool() = 0;
  virtual ITaskWorker** GetTaskWorkerSlot() = 0;

 protected:
  ~IDSSessionObj() = default;
};
using IASSessionObj = IDSSessionObj;

struct IDSSession : IWdNUnknown {
  virtual int32_t CreateRecvChannel(uint32_t identifier, uint32_t value, void* observer,
                                    IWdNUnknown** out) = 0;
  virtual int32_t NotImplemented4(void*, void*, void*, void*) = 0;
  virtual int32_t ProcessRtcp(const uint8_t* data, uint32_t length) = 0;
};

// The observer arguments point to the channel kind's observer interface (the host's unit, or
// null); the channels call it from their own threads.
struct IASSession : IWdNUnknown {
  virtual int32_t CreateRecvChannel(uint32_t identifier, uint32_t v0, uint32_t v1, void* observer,
                                    IWdNUnknown** out) = 0;
  virtual int32_t CreateSendChannel(uint32_t identifier, uint32_t v1, void* observer,
                                    IWdNUnknown** out) = 0;
  virtual int32_t CreateParseChannel(uint32_t identifier, void* observer, IWdNUnknown** out) = 0;
  virtual int32_t CreateASVideoRecv(uint32_t identifier, uint32_t v0, void* observer,
                                    IWdNUnknown** out) = 0;
  virtual int32_t CreateASVideoSend(uint32_t identifier, uint32_t v1, void* observer,
                                    IWdNUnknown** out) = 0;
  virtual int32_t CreateASVideoParse(uint32_t identifier, void* observer, IWdNUnknown** out) = 0;
  virtual int32_t ProcessRtcp(const uint8_t* data, uint32_t length) = 0;
};

// Channel factories and the RTCP compound parser, installed by the channel rooms (and by tests).
// A missing factory makes creation answer kErrFail; a missing parser makes ProcessRtcp do nothing.
struct ShareChannelFactories {
  int32_t (*create_ds_recv)(uint32_t identifier, uint32_t value, void* observer,
                            ITimeSchedule* schedule, IDSSessionObj* session,
                            IWdNUnknown** out) = nullptr;
  int32_t (*create_as_recv)(uint32_t identifier, uint32_t v0, uint32_t v1, void* observer,
                            ITimeSchedule* schedule, IASSessionObj* session,
                            IWdNUnknown** out) = nullptr;
  int32_t (*create_as_parse)(uint32_t identifier, void* observer, IASSessionObj* session,
                             IWdNUnknown** out) = nullptr;
  int32_t (*create_as_video_recv)(uint32_t identifier, uint32_t v0, void* observer,
                                  ITimeSchedule* schedule, IASSessionObj* session,
                                  IWdNUnknown** out) = nullptr;
  int32_t (*create_as_video_parse)(uint32_t identifier, void* observer, IASSessionObj* session,
                                   IWdNUnknown** out) = nullptr;
  int32_t (*create_as_send)(uint32_t identifier, uint32_t v1, void* observer,
                            IASSessionObj* session, IWdNUnknown** out) = nullptr;
  int32_t (*create_as_video_send)(uint32_t identifier, uint32_t v1, void* observer,
                                  IASSessionObj* session, IWdNUnknown** out) = nullptr;
  int32_t (*rtcp_parse_compound)(const uint8_t* data, uint32_t length,
                                 ISessionRtcpSink* callback) = nullptr;
};

// Copies the table; null clears it.
void SetShareChannelFactories(const ShareChannelFactories* factories);
// A copy of the installed table, so that one entry can be changed and the table set again.
ShareChannelFactories GetShareChannelFactories();

int32_t CreateDSSession(IRtpTransport* transport, IDSSession** out);
int32_t CreateASSession(IRtpTransport* transport, IASSession** out);

}  // namespace Morvia
