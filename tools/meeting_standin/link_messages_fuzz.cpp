// The receiver's documents and data records as the stand-in reads them.
#include <cstddef>
#include <cstdint>

#include "tools/meeting_standin/link_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bd_standin::parse_receiver_command(data, size);
  const bd_standin::receiver_record r = bd_standin::parse_receiver_record(data, size);
  (void)r;
  uint32_t index = 0;
  bd_standin::screen_payload_index(data, size, &index);
  return 0;
}
