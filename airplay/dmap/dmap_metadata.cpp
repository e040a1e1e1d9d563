/*
 * Turns a DMAP body into the album, artist and title of what is playing. One call fills a callback
 * table with a single string callback and hands it to the walker, which calls back for each text
 * it meets.
 */
#include "airplay/dmap/dmap_metadata.h"

#include "airplay/dmap/dmap_parser.h"

#include <strings.h>

namespace bd_air {

void keep_metadata(void* metadata, const char*, const char* name, const char* bytes,
                   size_t length) {
  // An empty text keeps the earlier one.
  if (!metadata || !name || length == 0) return;
  auto& kept = *static_cast<dmap_metadata*>(metadata);
  if (strcasecmp(name, "daap.songalbum") == 0)
    kept.album.assign(bytes, length);
  else if (strcasecmp(name, "daap.songartist") == 0)
    kept.artist.assign(bytes, length);
  else if (strcasecmp(name, "dmap.itemname") == 0)
    kept.title.assign(bytes, length);
}

int dmap_collect_metadata(const void* body, size_t length, dmap_metadata& metadata) {
  // Zeroed, so the walker skips the kinds not asked for here.
  dmap_callbacks callbacks{};
  callbacks.string_value = keep_metadata;
  callbacks.context = &metadata;
  return dmap_parse(&callbacks, body, length);
}

}  // namespace bd_air
