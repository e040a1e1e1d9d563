/*
 * Joins everything a host needs for first-generation video in one object, so the facades, the
 * transport and the engine interface all work on the same observer, content object and session. A
 * host enters through VideoEngine and asks it for a facade; the session enters through
 * IRtpTransport.
 */
#pragma once
// The video engine: the engine interface, the outbound transport its session sends through, and
// the five video facades over one shared record.

#include "engine/core/share_session.h"
#include "engine/veneer/veneer.h"
#include "engine/veneer/video_capture_facade.h"
#include "engine/veneer/video_channel_facades.h"
#include "engine/veneer/video_renderer_facade.h"

namespace Veneer {

class CVeneer_VideoEngine final : public VideoEngine,
                                  public Morvia::IRtpTransport,
                                  public CVeneer_VideoSendChannel,
                                  public CVeneer_VideoRecvChannel,
                                  public CVeneer_VideoParseChannel,
                                  public CVeneer_VideoRenderer,
                                  public CVeneer_VideoCapture {
 public:
  using Observer = VideoEngineObserver;
  // The observer lives in the shared base, so it is assigned in the body. It may be null; relays
  // then answer 0.
  explicit CVeneer_VideoEngine(VideoEngineObserver* host_observer) { observer = host_observer; }
  ~CVeneer_VideoEngine() override;
  static int32_t MakeSession(CVeneer_VideoEngine* e);

  // The getters return this object under another base type and add no reference, so the pointers
  // are valid only until the engine is destroyed.
  VideoSendChannel* GetVideoSendChannel() override { return this; }
  VideoRecvChannel* GetVideoRecvChannel() override { return this; }
  VideoParseChannel* GetVideoParseChannel() override { return this; }
  VideoRenderer* GetVideoRenderer() override { return this; }
  VideoCapture* GetVideoCapture() override { return this; }
  int32_t SetRtcpSwitch(uint8_t value) override;
  int32_t QueryRtcpSwitch() override;
  int32_t InboundRtcp(const uint8_t* data, uint32_t length) override;

  int32_t SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) override;
  int32_t SendRtcp(uint32_t channel, const uint8_t* data, uint32_t length, uint32_t flag0,
                   uint32_t flag1) override;
};

// Creates the engine on a content object supplied by the caller, which lets tests put in their
// own.
int32_t CreateVideoEngineOn(Morvia::GContent* content, VideoEngineObserver* observer,
                            VideoEngine** out);

}  // namespace Veneer
