/*
 * Joins the AS engine's parts in one object by multiple inheritance. The host asks the engine for
 * a facade and gets the same object back through another base, and the session sends through the
 * transport base. The facades therefore live and die with the engine, and CreateASEngineOn allows
 * another content object underneath.
 */
#pragma once
// The AS engine: one object holding the engine interface, the outbound transport its session
// sends through, and the eight AS facades over one shared record.

#include "engine/core/share_session.h"
#include "engine/veneer/as_capture_facade.h"
#include "engine/veneer/as_parse_facades.h"
#include "engine/veneer/as_recv_facades.h"
#include "engine/veneer/as_send_facades.h"
#include "engine/veneer/as_view_facade.h"
#include "engine/veneer/veneer.h"

namespace Veneer {

// Several facades declare virtual functions with the same signature, such as Destroy(Handle). Each
// is implemented in its own CVeneer_ base; a Destroy(Handle) declared in this class would override
// all of them at once.
class CVeneer_ASEngine final : public ASEngine,
                               public Morvia::IRtpTransport,
                               public CVeneer_ASSendChannel,
                               public CVeneer_ASRecvChannel,
                               public CVeneer_ASParseChannel,
                               public CVeneer_ASVideoRecvChannel,
                               public CVeneer_ASVideoSendChannel,
                               public CVeneer_ASVideoParseChannel,
                               public CVeneer_ASView,
                               public CVeneer_ASCapture {
 public:
  using Observer = ASEngineObserver;
  // The observer is an inherited member, so it is set in the body; an initialiser list can name
  // only the class's own members and its bases.
  explicit CVeneer_ASEngine(ASEngineObserver* host_observer) { observer = host_observer; }
  ~CVeneer_ASEngine() override;
  static int32_t MakeSession(CVeneer_ASEngine* e);

  // Returning this converts to the facade's base part. No reference is added, so the pointer is
  // good only until the engine is destroyed.
  ASSendChannel* GetASSendChannel() override { return this; }
  ASRecvChannel* GetASRecvChannel() override { return this; }
  ASParseChannel* GetASParseChannel() override { return this; }
  ASVideoRecvChannel* GetASVideoRecvChannel() override { return this; }
  ASVideoSendChannel* GetASVideoSendChannel() override { return this; }
  ASVideoParseChannel* GetASVideoParseChannel() override { return this; }
  ASView* GetASView() override { return this; }
  ASCapture* GetASCapture() override { return this; }
  int32_t SetRtcpSwitch(uint8_t value) override;
  int32_t QueryRtcpSwitch() override;
  int32_t InboundRtcp(const uint8_t* data, uint32_t length) override;

  int32_t SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) override;
  int32_t SendRtcp(uint32_t channel, const uint8_t* data, uint32_t length, uint32_t flag0,
                   uint32_t flag1) override;
};

// For tests: an AS engine over the given entry object instead of the process's.
int32_t CreateASEngineOn(Morvia::GContent* content, ASEngineObserver* observer, ASEngine** out);

}  // namespace Veneer
