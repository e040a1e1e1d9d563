/*
 * Feeds arbitrary bytes to ParseUevent, whose result is ignored.
 */
#include <cstddef>
#include <cstdint>

#include "platform/v4l2/uevent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bd::Uevent e;
  bd::ParseUevent(reinterpret_cast<const char*>(data), size, &e);
  return 0;
}
