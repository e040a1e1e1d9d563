#include "engine/veneer/video_channel_facades.h"
