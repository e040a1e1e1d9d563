#include <cstddef>
#include <cstdint>
#include <vector>

#include "player/alac.h"

// Frames from outside: any bytes must decode or be refused without reading past them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ns_liveplay;
    if (size < 2) return 0;
    const bool wide = data[0] & 1;
    alac_state_t* s = alac_create(wide ? 24 : 16, 2);
    if (!s) return 0;
    s->frame_length = 1 + (data[1] & 0x3F) * 16;
    s->bit_depth = wide ? 24 : 16;
    s->rice_history_mult = 40;
    s->rice_initial_history = 10;
    s->rice_limit = 14;
    if (alac_allocate_buffers(s) == 0) {
        std::vector<uint8_t> frame(data + 2, data + size);
        std::vector<uint8_t> out(size_t(s->frame_length) * s->bytes_per_frame);
        uint32_t n = 0;
        alac_decode_frame(s, frame.data(), frame.size(), out.data(), out.size(), &n);
    }
    alac_destroy(s);
    return 0;
}
