#pragma once
// 128-bit identifiers of sessions and tunnel pairs.
#include <string>

#include "net/net_base.h"

namespace wdn {

// A random (version 4) identifier; 0, or 999 when no randomness was available.
int uuid_create(guid_t& out);
// Bytes 0-7 as a little-endian u64 first, then bytes 8-15: -1, 0 or 1.
int uuid_compare(const guid_t& a, const guid_t& b);
inline bool uuid_equal(const guid_t& a, const guid_t& b) { return uuid_compare(a, b) == 0; }
// Reads the 8-4-4-4-12 text form (words 1 and 0, then 3 and 2); 0 when both halves
// were read, -1 otherwise (out is cleared first).
int uuid_from_string(const std::string& text, guid_t& out);

}  // namespace wdn
