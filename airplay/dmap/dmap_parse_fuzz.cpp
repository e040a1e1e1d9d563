/*
 * Drives the DMAP walker with arbitrary bytes from libFuzzer, through the metadata collector.
 */
#include "airplay/dmap/dmap_metadata.h"
#include "airplay/dmap/dmap_parser.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bd_air::dmap_metadata kept;
  bd_air::dmap_collect_metadata(data, size, kept);
  return 0;
}
