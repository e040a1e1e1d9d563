#include "engine/veneer/video_renderer_facade.h"
