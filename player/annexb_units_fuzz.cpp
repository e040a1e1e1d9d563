// Units from the mirroring stream, any bytes: the scans stay inside the unit and find a NAL unit
// type exactly when a start code followed by a header of that type lies in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "player/annexb_units.h"

namespace {

bool has_type(const uint8_t* data, size_t size, int type) {
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == type)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_liveplay;
  if (has_idr_slice(data, size) != has_type(data, size, 5)) std::abort();
  if (has_sequence_parameters(data, size) != has_type(data, size, 7)) std::abort();
  return 0;
}
