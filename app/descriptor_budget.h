// The process's descriptors: the soft limit raised to the hard one at start, and a test of
// whether a new descriptor would eat into those kept back for the connections that matter most.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bd_app {

// Raises the soft descriptor limit to the hard one; the soft limit in force after (0 when it
// cannot be read).
uint64_t raise_descriptor_limit();

// True when fewer than `reserve` descriptors are left under the soft limit, judged by the
// lowest free descriptor number: the kernel hands out the lowest free one, so every number
// below it is in use.
bool descriptors_within_reserve(size_t reserve);

}  // namespace bd_app
