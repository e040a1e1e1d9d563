/*
 * Adapts the typed AS channel creators to the untyped signatures of the engine's channel factory
 * table, and fills that table. Each adapter turns the observer pointer back into its interface,
 * calls its creator and returns the channel as an IWdNUnknown.
 */
#include "engine/channels/as/as_channel_factories.h"

#include "engine/channels/as/as_parse_channel.h"
#include "engine/channels/as/as_recv_channel.h"
#include "engine/channels/as/as_video_parse_channel.h"
#include "engine/channels/as/as_video_recv_channel.h"
#include "engine/channels/ds/ds_rtcp_bridge.h"

namespace Morvia {
namespace {

// The static_cast from void* is valid only if the caller's pointer was an IASRecvChannelObserver*
// when it became void*; a pointer to the derived object could be off by a base offset.
int32_t CreateRecv(uint32_t identifier, uint32_t variant, uint32_t convert, void* observer,
                   ITimeSchedule* schedule, IASSessionObj* session, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  // A typed local is needed because converting to IWdNUnknown* may adjust the pointer. `out` is
  // written on failure too, with null unless the creator set the channel.
  IASRecvChannel* channel = nullptr;
  const int32_t r = CreateASRecvChannel(identifier, variant, convert != 0,
                                        static_cast<IASRecvChannelObserver*>(observer), schedule,
                                        session, &channel);
  *out = channel;
  return r;
}

int32_t CreateVideoRecv(uint32_t identifier, uint32_t variant, void* observer,
                        ITimeSchedule* schedule, IASSessionObj* session, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  IASVideoRecvChannel* channel = nullptr;
  // The observer here is an IASVideoChannelObserver, an unrelated interface, so the two receive
  // adapters are not interchangeable.
  const int32_t r =
      CreateASVideoRecvChannel(identifier, variant, static_cast<IASVideoChannelObserver*>(observer),
                               schedule, session, &channel);
  *out = channel;
  return r;
}

int32_t CreateParse(uint32_t identifier, void* observer, IASSessionObj* session,
                    IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  IASParseChannel* channel = nullptr;
  const int32_t r = CreateASParseChannel(session, identifier,
                                         static_cast<IASRecvChannelObserver*>(observer), &channel);
  *out = channel;
  return r;
}

int32_t CreateVideoParse(uint32_t identifier, void* observer, IASSessionObj* session,
                         IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  IASVideoParseChannel* channel = nullptr;
  const int32_t r = CreateASVideoParseChannel(
      session, identifier, static_cast<IASVideoChannelObserver*>(observer), &channel);
  *out = channel;
  return r;
}

}  // namespace

void InstallASChannelFactories() {
  // Works on a copy of the current table, so entries not named here survive the store, and a
  // second call changes nothing.
  ShareChannelFactories f = GetShareChannelFactories();
  if (!f.create_as_recv) f.create_as_recv = &CreateRecv;
  if (!f.create_as_video_recv) f.create_as_video_recv = &CreateVideoRecv;
  if (!f.create_as_parse) f.create_as_parse = &CreateParse;
  if (!f.create_as_video_parse) f.create_as_video_parse = &CreateVideoParse;
  if (!f.rtcp_parse_compound) f.rtcp_parse_compound = &ParseSessionRtcp;
  SetShareChannelFactories(&f);
}

}  // namespace Morvia
