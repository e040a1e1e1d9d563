#pragma once
// The second video engine's send and receive channel facades.

#include "engine/veneer/shared_data.h"
#include "engine/veneer/video_facades.h"

namespace Veneer {

class CVeneer_VideoSendChannel2 : public VideoSendChannel2,
                                  public virtual CVeneer_VideoSharedData2 {};

class CVeneer_VideoRecvChannel2 : public VideoRecvChannel2,
                                  public virtual CVeneer_VideoSharedData2 {};

}  // namespace Veneer
