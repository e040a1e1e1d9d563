// The SILK decoder's entry points as the engine uses them; empty when the codec is not built in.
#pragma once
#include "player/h/ostra_playback.h"

namespace ns_liveplay {

// Fills `record` for payload type 112 (32000 Hz mono); false when no SILK decoder exists.
bool CreateSilkRecord(DecoderRecord* record);
void DestroySilkRecord(DecoderRecord* record);

}  // namespace ns_liveplay
