// Binary property-list bodies of the stream set-up requests and the receiver information.
#pragma once

#include "airplay/http/plist_bounds.h"

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bd_air {

// Typed reads of one node of a parsed property list: nullopt when the node is absent or of
// another type. Text holding a NUL is refused, since every text field ends up a C string.
// Data is a view into the node and lives as long as it does.
std::optional<std::string> plist_text(plist_t node);
std::optional<std::string_view> plist_bytes(plist_t node);
std::optional<uint64_t> plist_uint(plist_t node);
std::optional<double> plist_real(plist_t node);

// The root of a binary body when it passes the bounds of plist_bounds.h and is a dictionary (the
// caller frees it with plist_free); null otherwise, with *verdict telling a body the bounds refused
// (logged) from one that is no dictionary or no property list.
plist_t read_bounded_dictionary(const void* body, size_t length, plist_verdict* verdict);

// What a binary SETUP body says; absent keys stay empty.
struct setup_body {
  bool has_streams = false;
  bool stream_is_dictionary = false;
  std::optional<uint64_t> type, ct, spf, connection_id;
  bool has_ekey = false;
  uint8_t ekey[72] = {};
  bool has_eiv = false;
  uint8_t eiv[16] = {};
  std::optional<uint64_t> timing_port;
  std::optional<std::string> model, os_build_version;
};

// 0, or -1 when the root is not a dictionary, "streams" has no element 0, or "ekey" / "eiv"
// have the wrong size; k_plist_refused for a body outside the bounds (as for every body parser
// here).
int parse_setup_body(const uint8_t* body, size_t length, setup_body* out);

int build_setup_reply_screen(bool first, uint32_t timing_port, uint32_t event_port,
                             uint32_t data_port, bool with_stream, std::vector<char>* out);
int build_setup_reply_audio(bool first, uint32_t timing_port, uint32_t event_port,
                            uint32_t control_port, uint32_t server_port, std::vector<char>* out);

struct info_facts {
  const std::map<std::string, std::string>* properties = nullptr;
  uint32_t width = 0, height = 0;
  uint8_t public_key[32] = {};
};
int build_info_reply(const info_facts& facts, std::vector<char>* out);

// "/stream": "param1" of 72 bytes and "param2" of 16 bytes, both required.
int parse_stream_body(const uint8_t* body, size_t length, uint8_t key_data[72], uint8_t iv[16]);

// TEARDOWN: "streams"[0]."type" as 96, 110 or 0; *type is left alone when the entry is missing
// (-1).
int parse_teardown_body(const uint8_t* body, size_t length, int* type);

// Audio format code of a "ct" value: k for 2^k up to 8, else 255.
uint8_t audio_format_from_ct(uint64_t ct);

// Standard base64 text of the bytes.
std::string base64_text(const uint8_t* data, size_t length);

}  // namespace bd_air
