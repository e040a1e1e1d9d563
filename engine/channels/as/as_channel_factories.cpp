#include "engine/channels/as/as_channel_factories.h"

#include "engine/channels/as/as_recv_channel.h"
#include "engine/channels/as/as_video_recv_channel.h"
#include "engine/channels/ds/ds_rtcp_bridge.h"

namespace Morvia {
namespace {

int32_t CreateRecv(uint32_t identifier, uint32_t variant, uint32_t convert, uint32_t,
                   ITimeSchedule* schedule, IASSessionObj* session, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  IASRecvChannel* channel = nullptr;
  const int32_t r =
      CreateASRecvChannel(identifier, variant, convert != 0, nullptr, schedule, session, &channel);
  *out = channel;
  return r;
}

int32_t CreateVideoRecv(uint32_t identifier, uint32_t variant, uint32_t, ITimeSchedule* schedule,
                        IASSessionObj* session, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  IASVideoRecvChannel* channel = nullptr;
  const int32_t r =
      CreateASVideoRecvChannel(identifier, variant, nullptr, schedule, session, &channel);
  *out = channel;
  return r;
}

}  // namespace

void InstallASChannelFactories() {
  ShareChannelFactories f = GetShareChannelFactories();
  if (!f.create_as_recv) f.create_as_recv = &CreateRecv;
  if (!f.create_as_video_recv) f.create_as_video_recv = &CreateVideoRecv;
  if (!f.rtcp_parse_compound) f.rtcp_parse_compound = &ParseSessionRtcp;
  SetShareChannelFactories(&f);
}

}  // namespace Morvia
