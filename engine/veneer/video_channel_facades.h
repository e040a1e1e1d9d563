#pragma once
// The video engine's send, receive and parse channel facades.

#include "engine/veneer/shared_data.h"
#include "engine/veneer/video_facades.h"

namespace Veneer {

class CVeneer_VideoSendChannel : public VideoSendChannel, public virtual CVeneer_VideoSharedData {};

class CVeneer_VideoRecvChannel : public VideoRecvChannel, public virtual CVeneer_VideoSharedData {};

class CVeneer_VideoParseChannel : public VideoParseChannel,
                                  public virtual CVeneer_VideoSharedData {};

}  // namespace Veneer
