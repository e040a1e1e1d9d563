// Small helpers for the text fields of request headers and bodies.
#pragma once

#include <string_view>

namespace bd_air {

// Without leading and trailing blanks, tabs and line breaks.
inline std::string_view trim_field(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace bd_air
