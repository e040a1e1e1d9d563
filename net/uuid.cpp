#include "net/uuid.h"

#include <sys/random.h>

#include <cctype>
#include <cstring>

namespace wdn {
namespace {

uint64_t half(const guid_t& g, int which) {
  uint8_t b[16];
  std::memcpy(b, &g, 16);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[which * 8 + i];
  return v;
}

// Leading hexadecimal digits (at most 16) as a number; false when there are none.
bool read_hex64(const std::string& s, size_t& pos, uint64_t& out) {
  size_t start = pos;
  out = 0;
  while (pos < s.size() && pos - start < 16 && std::isxdigit(static_cast<unsigned char>(s[pos]))) {
    char c = s[pos++];
    out = out << 4 | static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                               ? c - '0'
                                               : (std::tolower(c) - 'a' + 10));
  }
  return pos > start;
}

}  // namespace

int uuid_create(guid_t& out) {
  uint8_t b[16];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return 999;
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static_assert(sizeof(guid_t) == 16, "identifier size");
  std::memcpy(&out, b, 16);
  return 0;
}

int uuid_compare(const guid_t& a, const guid_t& b) {
  for (int h = 0; h < 2; ++h) {
    uint64_t x = half(a, h), y = half(b, h);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int uuid_from_string(const std::string& text, guid_t& out) {
  out = guid_t{};
  if (text.size() < 36) return -1;
  std::string s = text;
  // Drop the first, second and fourth dash (positions 8, 12 and 21 as the text shrinks).
  for (size_t p : {size_t(8), size_t(12), size_t(21)}) s.erase(p, 1);
  size_t pos = 0;
  uint64_t first = 0, second = 0;
  if (!read_hex64(s, pos, first)) return -1;
  out.w0 = static_cast<uint32_t>(first);
  out.w1 = static_cast<uint32_t>(first >> 32);
  if (pos >= s.size() || s[pos] != '-') return -1;
  ++pos;
  if (!read_hex64(s, pos, second)) return -1;
  out.w2 = static_cast<uint32_t>(second);
  out.w3 = static_cast<uint32_t>(second >> 32);
  return 0;
}

}  // namespace wdn
