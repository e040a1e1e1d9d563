// Command documents and data records as they arrive from the link.
#include <cstddef>
#include <cstdint>

#include "app/rodozev/rodozev_command.h"
#include "app/rodozev/rodozev_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bd_rodozev::parse_command(data, size);
  bd_rodozev::record_view r = bd_rodozev::parse_record(data, size);
  // Every view stays inside the input.
  volatile uint8_t sink = 0;
  if (r.payload_length) sink = r.payload[r.payload_length - 1];
  if (r.qos_header) sink = r.qos_header[8];
  (void)sink;
  return 0;
}
