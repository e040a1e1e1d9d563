// Walker over a DMAP tagged tree (4-byte code, 4-byte big-endian length, payload), reporting each
// element to a table of optional callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bd_air {

struct dmap_callbacks {
  void (*container_start)(void* context, const char* code, const char* name);
  void (*container_end)(void* context, const char* code, const char* name);
  void (*signed_value)(void* context, const char* code, const char* name, int32_t value);
  void (*signed64_value)(void* context, const char* code, const char* name, int64_t value);
  void (*unsigned_value)(void* context, const char* code, const char* name, uint32_t value);
  void (*unsigned64_value)(void* context, const char* code, const char* name, uint64_t value);
  void (*date_value)(void* context, const char* code, const char* name, uint32_t value);
  // Strings and versions; `bytes` is not zero-terminated.
  void (*string_value)(void* context, const char* code, const char* name, const char* bytes,
                       size_t length);
  // Opaque data and integers of unusual sizes.
  void (*data_value)(void* context, const char* code, const char* name, const unsigned char* bytes,
                     size_t length);
  void* context;
};

// Containers nest at most this deep; deeper trees are refused.
constexpr int dmap_max_depth = 32;

// 0 when `data` is exactly a sequence of whole elements, -1 otherwise (also for null arguments).
// Elements before a fault have already been reported.
int dmap_parse(const dmap_callbacks* callbacks, const void* data, size_t length);

}  // namespace bd_air
