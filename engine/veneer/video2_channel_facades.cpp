#include "engine/veneer/video2_channel_facades.h"
