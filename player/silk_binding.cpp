#include "silk_binding.h"

namespace ns_liveplay {

// The SILK room provides these once it is linked in (BD_HAVE_SILK); until then payload type
// 112 needs a decoder registered by the producer.
bool CreateSilkRecord(DecoderRecord*) { return false; }
void DestroySilkRecord(DecoderRecord*) {}

}  // namespace ns_liveplay
