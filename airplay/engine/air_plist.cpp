/*
 * Turns binary property lists from senders into plain structures and builds the replies as binary
 * lists. Incoming bodies pass a structural check before libplist parses them, and typed getters
 * then treat a value of the wrong type as absent. The parsers report a body refused by that check
 * separately from one that is merely malformed or incomplete. In the builders a new node is handed
 * to its parent, so freeing the root frees the whole tree.
 */
#include "airplay/engine/air_plist.h"

#include "airplay/log/air_log.h"

#include <openssl/evp.h>
#include <plist/plist.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace bd_air {

namespace {

// The 256-byte display identification block that receivers report, as the senders expect it.
constexpr uint8_t k_edid[256] = {
    0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0x04, 0x72, 0xFF, 0x03, 0x20, 0x20, 0x20, 0x20,
    0x0B, 0x19, 0x01, 0x03, 0x80, 0x3E, 0x22, 0x78, 0x2E, 0x08, 0xA5, 0xA2, 0x57, 0x4F, 0xA2, 0x28,
    0x0F, 0x50, 0x54, 0xBF, 0xEF, 0x80, 0x81, 0xC0, 0x81, 0x20, 0x81, 0x80, 0x95, 0x20, 0xB3, 0x20,
    0x81, 0x40, 0xD1, 0xC0, 0x71, 0x4F, 0x04, 0x74, 0x20, 0x30, 0xF2, 0x70, 0x5A, 0x80, 0xB0, 0x58,
    0x8A, 0x20, 0x6D, 0x55, 0x21, 0x20, 0x20, 0x1A, 0x20, 0x20, 0x20, 0xFF, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0xFD, 0x20, 0x17,
    0x50, 0x1E, 0x63, 0x1E, 0x20, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0xFC,
    0x20, 0x41, 0x63, 0x65, 0x72, 0x20, 0x42, 0x32, 0x38, 0x36, 0x48, 0x4B, 0x0A, 0x20, 0x01, 0xE7,
    0x02, 0x03, 0x29, 0xF1, 0x4F, 0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x11, 0x12, 0x13, 0x1F, 0x14,
    0x06, 0x07, 0x20, 0x22, 0x23, 0x09, 0x07, 0x07, 0x83, 0x01, 0x20, 0x20, 0x6C, 0x03, 0x0C, 0x20,
    0x10, 0x20, 0x20, 0x3C, 0x20, 0x20, 0x40, 0x01, 0x03, 0x0E, 0x1F, 0x20, 0x80, 0x51, 0x20, 0x1E,
    0x30, 0x40, 0x80, 0x37, 0x20, 0x6D, 0x55, 0x21, 0x20, 0x20, 0x1C, 0x02, 0x3A, 0x80, 0x18, 0x71,
    0x38, 0x2D, 0x40, 0x58, 0x2C, 0x45, 0x20, 0x6D, 0x55, 0x21, 0x20, 0x20, 0x1E, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x5C,
};

constexpr uint32_t k_audio_formats = 67108860;

// plist_t is a plain void pointer, so the owner needs this deleter to release the tree. Only root
// nodes belong in it; children are freed with their root.
struct plist_free_t {
  void operator()(plist_t p) const { plist_free(p); }
};
using plist_ptr = std::unique_ptr<void, plist_free_t>;

// Debian's libplist++ (2.2) leaks the wrappers of nested arrays and dictionaries, so bodies are
// read and written with the C layer.
plist_ptr read_dictionary(const uint8_t* body, size_t length, int* refused) {
  // A body counts as refused when the check rejected it for a reason other than being malformed. A
  // valid list whose root is not a dictionary has verdict ok, so it is not counted as refused.
  plist_verdict verdict;
  plist_ptr p(read_bounded_dictionary(body, length, &verdict));
  *refused = !p && verdict != plist_verdict::ok && verdict != plist_verdict::malformed;
  return p;
}

// The node returned still belongs to the dictionary and is valid only as long as the tree.
plist_t find(plist_t dict, const char* key, plist_type type) {
  plist_t n = plist_dict_get_item(dict, key);
  return n && plist_get_node_type(n) == type ? n : nullptr;
}

std::optional<uint64_t> find_uint(plist_t dict, const char* key) {
  return plist_uint(plist_dict_get_item(dict, key));
}

std::optional<std::string> find_string(plist_t dict, const char* key) {
  return plist_text(plist_dict_get_item(dict, key));
}

// A data value of exactly `size` bytes: 1 taken, 0 absent or not data, -1 data of another size.
int find_data(plist_t dict, const char* key, uint8_t* out, size_t size) {
  // The exact size is checked before the copy, so the buffer is either filled completely or left
  // untouched.
  const auto v = plist_bytes(plist_dict_get_item(dict, key));
  if (!v) return 0;
  if (v->size() != size) return -1;
  std::memcpy(out, v->data(), size);
  return 1;
}

// Element 0 of an array value; null when absent or empty.
plist_t first_element(plist_t dict, const char* key) {
  plist_t a = find(dict, key, PLIST_ARRAY);
  return a && plist_array_get_size(a) > 0 ? plist_array_get_item(a, 0) : nullptr;
}

// The dictionary takes over the new node, so the caller has nothing to free.
void set_uint(plist_t d, const char* key, uint64_t value) {
  plist_dict_set_item(d, key, plist_new_uint(value));
}

// Stores the characters as a data node, not a string node. The callers pass base64 text, so a
// reader gets that text and has to decode it.
void set_text_data(plist_t d, const char* key, const std::string& text) {
  plist_dict_set_item(d, key, plist_new_data(text.data(), text.size()));
}

void set_string(plist_t d, const char* key, const std::string& text) {
  plist_dict_set_item(d, key, plist_new_string(text.c_str()));
}

// An array holding one element (taken over).
plist_t array_of(plist_t element) {
  plist_t a = plist_new_array();
  plist_array_append_item(a, element);
  return a;
}

// Consumes the tree and copies the serialised bytes, because libplist's buffer has to go back
// through its own free function. If nothing was written, the length stays 0 and the result is -1.
int finish(plist_ptr root, std::vector<char>* out) {
  char* bin = nullptr;
  uint32_t n = 0;
  plist_to_bin(root.get(), &bin, &n);
  out->assign(bin, bin + n);
  plist_to_bin_free(bin);
  return out->empty() ? -1 : 0;
}

}  // namespace

// The caller owns the returned tree and must free it. Null can come with verdict ok, when the list
// is well formed but its root is something else.
plist_t read_bounded_dictionary(const void* body, size_t length, plist_verdict* verdict) {
  *verdict = plist_verdict::malformed;
  // libplist takes a 32-bit length, so a longer body is turned away here before the cast below
  // could shorten it.
  if (!body || length == 0 || length > UINT32_MAX) return nullptr;
  *verdict = check_binary_plist(static_cast<const uint8_t*>(body), length);
  // The check has to come before the parser, which would otherwise be the first to walk the
  // sender's offsets and counts.
  if (*verdict != plist_verdict::ok) {
    air_log(log_level::warning, "property-list body of %zu bytes refused: %s", length,
            plist_verdict_text(*verdict));
    return nullptr;
  }
  plist_t root = nullptr;
  plist_from_bin(static_cast<const char*>(body), static_cast<uint32_t>(length), &root);
  // The getters assume a dictionary, so any other root is freed here and reported as null.
  if (root && plist_get_node_type(root) != PLIST_DICT) {
    plist_free(root);
    root = nullptr;
  }
  return root;
}

std::optional<std::string> plist_text(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  // Text with a zero byte inside is refused, since code that treats it as a C string would see a
  // shorter value than its length says.
  if (!text || std::memchr(text, 0, length)) return std::nullopt;
  return std::string(text, length);
}

// The view points into the node, so it must not outlive the tree; copy the bytes to keep them.
std::optional<std::string_view> plist_bytes(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  uint64_t length = 0;
  const char* data = plist_get_data_ptr(node, &length);
  if (!data && length) return std::nullopt;
  // An empty data value gives an empty view, which differs from no value at all.
  return std::string_view(data ? data : "", data ? length : 0);
}

std::optional<uint64_t> plist_uint(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

std::optional<double> plist_real(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_REAL) return std::nullopt;
  double v = 0;
  plist_get_real_val(node, &v);
  return v;
}

std::string base64_text(const uint8_t* data, size_t length) {
  // Four characters for each group of up to 3 bytes, plus one for the zero that EVP_EncodeBlock
  // writes. For 32 bytes that is 4 * 11 + 1 = 45, cut to 44 below.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Maps the single-bit values 1, 2, 4 and 8 to the indexes 0 to 3. Anything else, such as 3, gives
// 255.
uint8_t audio_format_from_ct(uint64_t ct) {
  switch (ct) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    default:
      return 255;
  }
}

// Apart from the stream list and the key sizes, missing or mistyped fields stay unset and are left
// for the caller to judge. The output is reset only once the body has been read; after a later -1
// it may be partly filled.
int parse_setup_body(const uint8_t* body, size_t length, setup_body* out) {
  int refused;
  auto tree = read_dictionary(body, length, &refused);
  if (!tree) return refused ? k_plist_refused : -1;
  plist_t root = tree.get();
  *out = setup_body{};
  if (find(root, "streams", PLIST_ARRAY)) {
    // Only the first stream is read. An empty array is an error, while a body with no array at all
    // is accepted.
    plist_t s = first_element(root, "streams");
    if (!s) return -1;
    out->has_streams = true;
    // An element that is not a dictionary still counts as a stream, but its fields stay unset and
    // the second flag tells the caller.
    if (plist_get_node_type(s) == PLIST_DICT) {
      out->stream_is_dictionary = true;
      out->type = find_uint(s, "type");
      out->ct = find_uint(s, "ct");
      out->spf = find_uint(s, "spf");
      out->connection_id = find_uint(s, "streamConnectionID");
    }
  }
  if (find(root, "ekey", PLIST_DATA)) {
    out->has_ekey = true;
    // The key must fill its field exactly; a data value of another size rejects the whole body.
    if (find_data(root, "ekey", out->ekey, sizeof out->ekey) != 1) return -1;
  }
  // A missing vector only clears the flag, whereas one of the wrong size is an error.
  const int iv = find_data(root, "eiv", out->eiv, sizeof out->eiv);
  if (iv < 0) return -1;
  out->has_eiv = iv == 1;
  out->timing_port = find_uint(root, "timingPort");
  out->model = find_string(root, "model");
  out->os_build_version = find_string(root, "osBuildVersion");
  return 0;
}

// The event port goes only into the first reply, the timing port into each. The stream entry is
// added only on request, so a reply can carry ports alone.
int build_setup_reply_screen(bool first, uint32_t timing_port, uint32_t event_port,
                             uint32_t data_port, bool with_stream, std::vector<char>* out) {
  plist_ptr root(plist_new_dict());
  if (first) set_uint(root.get(), "eventPort", event_port);
  if (with_stream) {
    plist_t stream = plist_new_dict();
    set_uint(stream, "dataPort", data_port);
    set_uint(stream, "type", 110);
    plist_dict_set_item(root.get(), "streams", array_of(stream));
  }
  set_uint(root.get(), "timingPort", timing_port);
  return finish(std::move(root), out);
}

// Unlike the screen reply, this one has a stream entry each time and gives the timing port only in
// the first reply.
int build_setup_reply_audio(bool first, uint32_t timing_port, uint32_t event_port,
                            uint32_t control_port, uint32_t server_port, std::vector<char>* out) {
  plist_ptr root(plist_new_dict());
  if (first) set_uint(root.get(), "eventPort", event_port);
  plist_t stream = plist_new_dict();
  set_uint(stream, "controlPort", control_port);
  set_uint(stream, "dataPort", server_port);
  set_uint(stream, "type", 96);
  plist_dict_set_item(root.get(), "streams", array_of(stream));
  if (first) set_uint(root.get(), "timingPort", timing_port);
  return finish(std::move(root), out);
}

int build_info_reply(const info_facts& facts, std::vector<char>* out) {
  // An empty map stands in when the caller has no properties, so the lookups below need no null
  // check.
  static const std::map<std::string, std::string> none;
  const auto& props = facts.properties ? *facts.properties : none;
  // A property that is not set gives null and its entry is left out of the reply, rather than sent
  // empty.
  auto prop = [&](const char* key) -> const std::string* {
    auto it = props.find(key);
    return it == props.end() ? nullptr : &it->second;
  };
  // Base 16 accepts an optional 0x prefix and stops at the first other character: "0x44,0x1" gives
  // 68, and text with no digits gives 0.
  auto hex = [](const std::string& s) { return std::strtoull(s.c_str(), nullptr, 16); };

  plist_ptr root(plist_new_dict());
  plist_t r = root.get();
  plist_t formats = plist_new_array();
  // The same format mask is reported for both types, so the two entries differ only in their type.
  for (uint64_t type : {100u, 101u}) {
    plist_t f = plist_new_dict();
    set_uint(f, "audioInputFormats", k_audio_formats);
    set_uint(f, "audioOutputFormats", k_audio_formats);
    set_uint(f, "type", type);
    plist_array_append_item(formats, f);
  }
  // The array is filled before it is attached; from here on the root owns it.
  plist_dict_set_item(r, "audioFormats", formats);
  if (auto* v = prop("deviceid")) set_string(r, "deviceID", *v);

  plist_t display = plist_new_dict();
  set_text_data(display, "edid", base64_text(k_edid, sizeof k_edid));
  set_uint(display, "features", 14);
  set_uint(display, "height", facts.height);
  set_uint(display, "heightPixels", facts.height);
  set_uint(display, "heightPhysical", 0);
  set_uint(display, "widthPhysical", 0);
  plist_dict_set_item(display, "overscanned", plist_new_bool(1));
  plist_dict_set_item(display, "refreshRate", plist_new_real(1.0 / 30.0));
  plist_dict_set_item(display, "rotation", plist_new_bool(0));
  set_string(display, "uuid", "e5f7a68d-7b0f-4305-984b-974f677a150b");
  set_uint(display, "width", facts.width);
  set_uint(display, "widthPixels", facts.width);
  plist_dict_set_item(r, "displays", array_of(display));

  if (auto* v = prop("features")) set_uint(r, "features", hex(*v));
  if (auto* v = prop("model")) set_string(r, "model", *v);
  if (auto* v = prop("srvname")) set_string(r, "name", *v);
  // The raw key is sent as base64 text inside a data node, 44 characters for its 32 bytes.
  set_text_data(r, "pk", base64_text(facts.public_key, sizeof facts.public_key));
  if (auto* v = prop("srcvers")) set_string(r, "sourceVersion", *v);
  if (auto* v = prop("flags")) set_uint(r, "statusFlags", hex(*v));
  if (auto* v = prop("vv")) set_string(r, "vv", *v);
  return finish(std::move(root), out);
}

// Both values must be present with their exact sizes, 72 and 16 bytes. The key is copied first, so
// after a -1 the outputs may be partly written and must not be used.
int parse_stream_body(const uint8_t* body, size_t length, uint8_t key_data[72], uint8_t iv[16]) {
  int refused;
  auto tree = read_dictionary(body, length, &refused);
  if (!tree) return refused ? k_plist_refused : -1;
  plist_t root = tree.get();
  return find_data(root, "param1", key_data, 72) == 1 && find_data(root, "param2", iv, 16) == 1
             ? 0
             : -1;
}

// Looks at the first stream only. Types 96 and 110 are passed on and any other number becomes 0
// with success, so 130 gives 0; a missing type is an error.
int parse_teardown_body(const uint8_t* body, size_t length, int* type) {
  int refused;
  auto tree = read_dictionary(body, length, &refused);
  if (!tree) return refused ? k_plist_refused : -1;
  plist_t first = first_element(tree.get(), "streams");
  if (!first || plist_get_node_type(first) != PLIST_DICT) return -1;
  auto t = find_uint(first, "type");
  if (!t) return -1;
  *type = (*t == 96 || *t == 110) ? static_cast<int>(*t) : 0;
  return 0;
}

}  // namespace bd_air
