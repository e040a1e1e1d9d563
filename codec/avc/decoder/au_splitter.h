// Cuts an Annex B byte stream into access units (one coded picture each, with the parameter
// sets and other units that precede it).
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ns_avc {

// Returns (offset, length) of each access unit of data.
std::vector<std::pair<size_t, size_t>> qrtSplitAccessUnits(const uint8_t* data, size_t length);

}  // namespace ns_avc
