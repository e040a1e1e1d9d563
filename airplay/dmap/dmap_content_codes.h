// The DMAP content-code table: every code a sender's tagged metadata may carry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bd_air {

enum dmap_type : uint8_t {
  dmap_type_none = 0,
  dmap_type_unsigned = 1,
  dmap_type_signed = 2,
  dmap_type_string = 3,
  dmap_type_data = 4,
  dmap_type_date = 5,
  dmap_type_version = 6,
  dmap_type_container = 7,
  dmap_type_list_item = 8,  // typed by the enclosing container's list-item type
};

struct dmap_content_code {
  char code[5];       // four bytes, zero-terminated
  uint8_t type;       // dmap_type
  uint8_t item_type;  // for containers listing plain values; 0 otherwise
  const char* name;
};

// Sorted by the code's bytes (unsigned), so lookups are a binary search.
const dmap_content_code* dmap_content_table(size_t* count);
// The entry of a 4-byte code, or null.
const dmap_content_code* dmap_find_content(const unsigned char code[4]);
// The dotted name of a 4-byte code, or null.
const char* dmap_content_name(const unsigned char code[4]);

uint32_t dmap_version_number();
const char* dmap_version_text();

}  // namespace bd_air
