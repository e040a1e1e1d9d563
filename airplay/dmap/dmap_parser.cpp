/*
 * Walks a buffer of DMAP elements and reports each one through a table of optional callbacks. The
 * walk and the report of a single element call each other: the walk checks that an element fits,
 * the report finds its type in the content table or guesses it, and a container sends its payload
 * back into the walk one level deeper. A fault at any depth passes up as -1 and ends the whole
 * parse.
 */
#include "airplay/dmap/dmap_parser.h"

#include "airplay/dmap/dmap_content_codes.h"

#include <cstdio>
#include <cstring>

namespace bd_air {

namespace {

// Big-endian; n may be at most 8, or the first bytes are shifted out.
uint64_t read_be(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Guess for codes the table does not know: a nested tree, printable text, or a number.
uint8_t guess_type(const unsigned char* payload, size_t length) {
  // Looks like a nested element: four letters, then a length smaller than the payload. In "plain
  // text" the bytes after "plai" read as a huge length, so it stays text.
  if (length >= 8 && is_letter(payload[0]) && is_letter(payload[1]) && is_letter(payload[2]) &&
      is_letter(payload[3]) && read_be(payload + 4, 4) < length)
    return dmap_type_container;
  for (size_t i = 0; i < length; ++i)
    if (payload[i] < 0x20 || payload[i] > 0x7E) return dmap_type_unsigned;
  // An empty payload ends here too, as an empty string.
  return dmap_type_string;
}

class dmap_walker {
 public:
  explicit dmap_walker(const dmap_callbacks& cb) : cb_(cb) {}

  int walk(const unsigned char* p, size_t length, const dmap_content_code* enclosing, int depth) {
    // The top level is depth 0, so 32 nested containers pass and the 33rd fails.
    if (depth > dmap_max_depth) return -1;
    size_t pos = 0;
    while (length - pos >= 8) {
      const unsigned char* element = p + pos;
      const uint64_t size = read_be(element + 4, 4);
      // Compared with what is left after the 8-byte head, so pos can't run past length and length
      // - pos can't wrap around.
      if (size > length - pos - 8) return -1;
      if (report(element, element + 8, static_cast<size_t>(size), enclosing, depth) != 0) return -1;
      pos += 8 + static_cast<size_t>(size);
    }
    // One to seven bytes left over are a fault.
    return pos == length ? 0 : -1;
  }

 private:
  int report(const unsigned char* raw_code, const unsigned char* payload, size_t length,
             const dmap_content_code* enclosing, int depth) {
    char code[5];
    // The code in the data has no terminator, while callbacks take it as a C string. It also
    // serves as the name when the table has no entry.
    memcpy(code, raw_code, 4);
    code[4] = '\0';
    const dmap_content_code* entry = dmap_find_content(raw_code);
    const char* name = code;
    uint8_t type;
    if (entry) {
      name = entry->name;
      type = entry->type;
      if (type == dmap_type_list_item)
        type =
            enclosing && enclosing->item_type ? enclosing->item_type : uint8_t{dmap_type_container};
    } else {
      type = guess_type(payload, length);
    }

    switch (type) {
      case dmap_type_container: {
        if (cb_.container_start) cb_.container_start(cb_.context, code, name);
        // A fault inside leaves at once, so container_end is not called for a container that was
        // started.
        if (walk(payload, length, entry, depth + 1) != 0) return -1;
        if (cb_.container_end) cb_.container_end(cb_.context, code, name);
        return 0;
      }
      case dmap_type_signed:
      case dmap_type_unsigned:
        report_integer(type == dmap_type_signed, code, name, payload, length);
        return 0;
      case dmap_type_date:
        if (length == 4) {
          // A date of another size is reported as opaque data instead.
          if (cb_.date_value)
            cb_.date_value(cb_.context, code, name, static_cast<uint32_t>(read_be(payload, 4)));
        } else if (cb_.data_value) {
          cb_.data_value(cb_.context, code, name, payload, length);
        }
        return 0;
      case dmap_type_string:
        if (cb_.string_value)
          cb_.string_value(cb_.context, code, name, reinterpret_cast<const char*>(payload), length);
        return 0;
      case dmap_type_version:
        // Two 16-bit halves: 00 03 00 0C becomes "3.12". The longest text, "65535.65535", fits the
        // 16 bytes, and the text lives only for the length of the callback.
        if (length >= 4 && cb_.string_value) {
          char text[16];
          const int n =
              snprintf(text, sizeof text, "%u.%u", static_cast<unsigned>(read_be(payload, 2)),
                       static_cast<unsigned>(read_be(payload + 2, 2)));
          cb_.string_value(cb_.context, code, name, text, static_cast<size_t>(n));
        }
        return 0;
      case dmap_type_data:
        if (cb_.data_value) cb_.data_value(cb_.context, code, name, payload, length);
        return 0;
      default:
        // A list item typed as a list item again has no meaning.
        return -1;
    }
  }

  void report_integer(bool is_signed, const char* code, const char* name,
                      const unsigned char* payload, size_t length) {
    if (length != 1 && length != 2 && length != 4 && length != 8) {
      if (cb_.data_value) cb_.data_value(cb_.context, code, name, payload, length);
      return;
    }
    const uint64_t raw = read_be(payload, length);
    if (length == 8) {
      if (is_signed && cb_.signed64_value)
        cb_.signed64_value(cb_.context, code, name, static_cast<int64_t>(raw));
      else if (!is_signed && cb_.unsigned64_value)
        cb_.unsigned64_value(cb_.context, code, name, raw);
      return;
    }
    if (is_signed) {
      // Moves the value's sign bit to the top and back down: FF FE has shift 48 and yields -2.
      const unsigned shift = 64 - 8 * static_cast<unsigned>(length);
      const auto value = static_cast<int64_t>(raw << shift) >> shift;
      if (cb_.signed_value) cb_.signed_value(cb_.context, code, name, static_cast<int32_t>(value));
    } else if (cb_.unsigned_value) {
      cb_.unsigned_value(cb_.context, code, name, static_cast<uint32_t>(raw));
    }
  }

  // A reference, so the table must outlive the walker.
  const dmap_callbacks& cb_;
};

}  // namespace

int dmap_parse(const dmap_callbacks* callbacks, const void* data, size_t length) {
  // Null data is refused even with length 0.
  if (!callbacks || !data) return -1;
  dmap_walker walker(*callbacks);
  return walker.walk(static_cast<const unsigned char*>(data), length, nullptr, 0);
}

}  // namespace bd_air
