#pragma once
// The second video engine: the engine interface, the outbound transport its session sends
// through, and the second-generation send and receive facades over one shared record.

#include "engine/core/share_session.h"
#include "engine/veneer/veneer.h"
#include "engine/veneer/video2_channel_facades.h"

namespace Veneer {

class CVeneer_VideoEngine2 final : public VideoEngine2,
                                   public Morvia::IRtpTransport,
                                   public CVeneer_VideoSendChannel2,
                                   public CVeneer_VideoRecvChannel2 {
 public:
  using Observer = VideoEngine2Observer;
  explicit CVeneer_VideoEngine2(VideoEngine2Observer* host_observer) { observer = host_observer; }
  ~CVeneer_VideoEngine2() override;
  static int32_t MakeSession(CVeneer_VideoEngine2* e);

  VideoSendChannel2* GetVideoSendChannel2() override { return this; }
  VideoRecvChannel2* GetVideoRecvChannel2() override { return this; }
  int32_t SetRtcpSwitch(uint8_t value) override;
  int32_t QueryRtcpSwitch() override;
  int32_t InboundRtcp(const uint8_t* data, uint32_t length) override;

  int32_t SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) override;
  int32_t SendRtcp(uint32_t channel, const uint8_t* data, uint32_t length, uint32_t flag0,
                   uint32_t flag1) override;
};

int32_t CreateVideoEngine2On(Morvia::GContent* content, VideoEngine2Observer* observer,
                             VideoEngine2** out);

}  // namespace Veneer
