/*
 * Fills the vacant entries of the engine's shared factory table with two functions that adapt the
 * concrete send channels' Create calls to the table's untyped signature. The installer works on a
 * copy and stores it back whole, so entries it doesn't touch keep their values.
 */
#include "engine/send/as_send_channel_factories.h"

#include "engine/core/share_session.h"
#include "engine/send/as_send_channel.h"
#include "engine/send/as_video_send_channel.h"

namespace Morvia {
namespace {

int32_t CreateAsSend(uint32_t id, uint32_t mode, void* observer, IASSessionObj* session,
                     IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  IASSendChannel* channel = nullptr;
  // The cast is unchecked: a non-null `observer` must have become void* from an
  // IASSendChannelObserver_RealTime pointer.
  const int32_t r = CASSendChannel::Create(
      id, int32_t(mode), static_cast<IASSendChannelObserver_RealTime*>(observer), session, &channel);
  *out = channel;
  return r;
}

int32_t CreateAsVideoSend(uint32_t id, uint32_t mode, void* observer, IASSessionObj* session,
                          IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  // Null unless Create writes it.
  IASVideoSendChannel* channel = nullptr;
  const int32_t r = CASVideoSendChannel::Create(
      id, int32_t(mode), static_cast<IASSendChannelObserver_RealTime*>(observer), session, &channel);
  *out = channel;
  return r;
}

}  // namespace

void InstallASSendChannelFactories() {
  ShareChannelFactories f = GetShareChannelFactories();
  if (!f.create_as_send) f.create_as_send = &CreateAsSend;
  if (!f.create_as_video_send) f.create_as_video_send = &CreateAsVideoSend;
  SetShareChannelFactories(&f);
}

}  // namespace Morvia
