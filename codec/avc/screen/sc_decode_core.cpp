#include "codec/avc/screen/sc_decode_core.h"

namespace ns_avc {

// Without its state (no memory) the core stays camera-like, and the factory refuses it.
qrtCScDecodeCore::qrtCScDecodeCore() : content_(qrtCScreenContent::Create()) {
  screen_ = content_.get();
}

qrtCScDecodeCore::~qrtCScDecodeCore() = default;

}  // namespace ns_avc
