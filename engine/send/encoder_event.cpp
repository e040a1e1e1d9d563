#include "engine/send/encoder_event.h"

#include <algorithm>
#include <cstring>

namespace Morvia {

qrtStatus CEncoderEventCallBack::Event(int kind, void* data) {
  if (kind != kQrtEventTrace || !data) return 0;
  IEncoderTraceSink* sink = TraceSink();
  if (!sink) return 0;
  const auto* event = static_cast<const qrtTraceEvent*>(data);
  // The length field is the sender's word; never let it reach past the text it came with.
  const int32_t held = int32_t(strnlen(event->text, sizeof event->text - 1)) + 1;
  sink->OnEncoderTrace(event->text, std::clamp(event->length, 0, held));
  return 0;
}

}  // namespace Morvia
