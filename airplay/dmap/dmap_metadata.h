// Now-playing texts collected from a sender's DMAP metadata.
#pragma once

#include <cstddef>
#include <string>

namespace bd_air {

struct dmap_metadata {
  std::string album;
  std::string artist;
  std::string title;
};

// String callback for dmap_parse with a dmap_metadata as context: a non-empty album, artist or
// item name replaces the kept text; other names are ignored.
void keep_metadata(void* metadata, const char* code, const char* name, const char* bytes,
                   size_t length);

// Parses `body` into `metadata`; the parser's result (texts met before a fault are kept).
int dmap_collect_metadata(const void* body, size_t length, dmap_metadata& metadata);

}  // namespace bd_air
