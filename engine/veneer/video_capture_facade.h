#pragma once
// The video engine's capture facade.

#include "engine/veneer/shared_data.h"
#include "engine/veneer/video_facades.h"

namespace Veneer {

class CVeneer_VideoCapture : public VideoCapture, public virtual CVeneer_VideoSharedData {};

}  // namespace Veneer
