#include "engine/veneer/video_capture_facade.h"
