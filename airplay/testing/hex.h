// Hexadecimal helpers for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bd_air::test {

// Turns text into bytes and bytes back into lowercase hex. Parsing skips each character that is
// not a hex digit, so spaces and line breaks may split the text.
inline std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    // A negative hi means no first digit is pending: "4f 2" gives 0x4f, and the lone 2 is dropped.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

inline std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

}  // namespace bd_air::test
