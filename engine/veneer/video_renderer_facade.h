#pragma once
// The video engine's renderer facade.

#include "engine/veneer/shared_data.h"
#include "engine/veneer/video_facades.h"

namespace Veneer {

class CVeneer_VideoRenderer : public VideoRenderer, public virtual CVeneer_VideoSharedData {};

}  // namespace Veneer
