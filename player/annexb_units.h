// What an Annex B unit (start codes, as the mirroring stream gives them) holds. Length-prefixed
// units (MP4) need the demuxer's flags instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ns_liveplay {

// Whether the unit holds a NAL unit of type 5 (an IDR slice).
bool has_idr_slice(const uint8_t* data, size_t size);
// Whether the unit holds a sequence parameter set (NAL unit type 7).
bool has_sequence_parameters(const uint8_t* data, size_t size);

}  // namespace ns_liveplay
