#include "dmap_metadata.h"
#include "dmap_parser.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    dmap_metadata kept;
    dmap_collect_metadata(data, size, kept);
    return 0;
}
