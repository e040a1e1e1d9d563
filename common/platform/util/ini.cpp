/*
 * Parses an ini file into memory, serves lookups and edits there, and writes the result back;
 * helpers at the end derive a configuration path from a program name. Reading sends key lines
 * through set_value, so file contents and callers' edits follow the same rules on case, duplicates
 * and creation. Calls by name become indexes through find_section and find_key, whose -1 fails the
 * later index checks and ends as a default, an empty result or false. Edits stay in memory until
 * write_file runs.
 */
#include "common/platform/util/ini.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>

#include "common/platform/util/text_stream.h"

namespace wdn {

namespace {

std::string cut(const std::string& s) {
  size_t b = s.find_first_not_of("\r\n \t");
  // A blank string has no first character to keep, so it must leave before the length e - b + 1 is
  // computed.
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of("\r\n \t");
  return s.substr(b, e - b + 1);
}

// A format of numeric conversions only: nothing can write an unbounded text.
bool numeric_format(const char* f) {
  // Steps over an optional *, width digits and length letters to reach the conversion letter:
  // "%d,%5lf" passes, while %s, %c, %[ and %n are refused.
  for (const char* p = f; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    if (*p == '*') ++p;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'j' || *p == 'z' || *p == 't' || *p == 'q')
      ++p;
    // The end of the string is tested first because strchr would match the terminating zero and
    // accept a format ending in a bare %.
    if (!*p || !std::strchr("diouxXeEfFgGaA", *p)) return false;
  }
  return true;
}

}  // namespace

// Folds a copy, so stored names keep the case they were given. The unsigned char casts matter:
// toupper and tolower are undefined for negative values other than EOF.
std::string ini_t::fold(const std::string& s) const {
  std::string r = s;
  for (char& c : r)
    c = char(fold_upper_ ? std::toupper(static_cast<unsigned char>(c))
                         : std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Classifies a line by whichever of ; # [ = comes first in it. Entries add to what the object
// already holds, and a false return leaves those stored so far in place.
bool ini_t::read_file() {
  std::ifstream f(path_, std::ios::binary);
  if (!f) return false;
  std::string current;
  for (std::string line; std::getline(f, line);) {
    // A CRLF blank line would otherwise reach the control character test below and fail the whole
    // file.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    unsigned char c0 = static_cast<unsigned char>(line[0]);
    if (c0 < 0x20 || c0 > 0x7E) {
      std::printf("Failing on int8_t %d\n", int(int8_t(c0)));
      return false;
    }
    // "url=a[b]" is a key line because = comes first, while "a[1]=x" is a header for section 1.
    size_t p = line.find_first_of(";#[=");
    if (p == std::string::npos) continue;
    char c = line[p];
    if (c == ';' || c == '#') {
      std::string comment = line.substr(p + 1);
      if (!sections_.empty())
        add_section_comment(current, comment);
      else
        header_.push_back(comment);
    } else if (c == '[') {
      // The last ] closes the name, so "[a]x]" names a]x. Without a ] after the [, the line is
      // skipped and the current section stays.
      size_t q = line.rfind(']');
      if (q == std::string::npos || q <= p) continue;
      current = line.substr(p + 1, q - p - 1);
      // A repeated header adds another section, yet its keys land in the first one of that name,
      // because set_value finds that one.
      add_section(current);
    } else {
      std::string key = cut(line.substr(0, p));
      std::string value = line.substr(p + 1);
      // A value ends at the first ; or #, so " 80 ; main" is stored as 80 once cut.
      size_t hash = value.find_first_of(";#");
      if (!value.empty() && hash != std::string::npos) value.resize(hash);
      // Keys ahead of any header create a section with an empty name; a key seen twice keeps its
      // last value.
      set_value(current, key, cut(value), true);
    }
  }
  return !sections_.empty();
}

// Section comments go directly under their header so that reading the file back attaches them to
// the same section. Their position among the keys is not kept, and # comments come out with ;.
bool ini_t::write_file() const {
  std::FILE* f = std::fopen(path_.c_str(), "w");
  if (!f) return false;
  for (const std::string& c : header_) std::fprintf(f, ";%s\n", c.c_str());
  if (!header_.empty()) std::fputs("\n", f);
  for (size_t i = 0; i < sections_.size(); ++i) {
    std::fprintf(f, "[%s]\n", names_[i].c_str());
    for (const std::string& c : sections_[i].comments) std::fprintf(f, ";%s\n", c.c_str());
    for (size_t k = 0; k < sections_[i].keys.size(); ++k)
      std::fprintf(f, "%s=%s\n", sections_[i].keys[k].c_str(), sections_[i].values[k].c_str());
    std::fputs("\n", f);
  }
  std::fclose(f);
  return true;
}

// With duplicate names the first match wins; later ones are reachable by index.
int32_t ini_t::find_section(const std::string& name) const {
  std::string n = fold(name);
  for (size_t i = 0; i < names_.size(); ++i)
    if (fold(names_[i]) == n) return int32_t(i);
  return -1;
}

int32_t ini_t::find_key(int32_t s, const std::string& key) const {
  if (!valid(s)) return -1;
  std::string k = fold(key);
  const auto& keys = sections_[size_t(s)].keys;
  for (size_t i = 0; i < keys.size(); ++i)
    if (fold(keys[i]) == k) return int32_t(i);
  return -1;
}

// Does not look for an existing name. Both vectors must grow together, since one index serves
// both.
int32_t ini_t::add_section(const std::string& name) {
  sections_.emplace_back();
  names_.push_back(name);
  return int32_t(names_.size() - 1);
}

std::string ini_t::section_name(int32_t s) const {
  return valid(s) ? names_[size_t(s)] : std::string();
}

int32_t ini_t::key_count(int32_t s) const {
  return valid(s) ? int32_t(sections_[size_t(s)].keys.size()) : 0;
}

std::string ini_t::key_name(int32_t s, int32_t k) const {
  if (!valid(s) || k < 0 || size_t(k) >= sections_[size_t(s)].keys.size()) return std::string();
  return sections_[size_t(s)].keys[size_t(k)];
}

bool ini_t::set_value_at(int32_t s, int32_t k, const std::string& value) {
  if (!valid(s) || k < 0 || size_t(k) >= sections_[size_t(s)].values.size()) return false;
  sections_[size_t(s)].values[size_t(k)] = value;
  return true;
}

// With create false, a missing section or key changes nothing and gives false. Otherwise key and
// value are pushed as a pair, which keeps their indexes aligned.
bool ini_t::set_value(const std::string& section, const std::string& key, const std::string& value,
                      bool create) {
  int32_t s = find_section(section);
  if (s < 0) {
    if (!create) return false;
    s = add_section(section);
  }
  int32_t k = find_key(s, key);
  if (k < 0) {
    if (!create) return false;
    sections_[size_t(s)].keys.push_back(key);
    sections_[size_t(s)].values.push_back(value);
    return true;
  }
  sections_[size_t(s)].values[size_t(k)] = value;
  return true;
}

bool ini_t::set_int(const std::string& section, const std::string& key, int32_t value,
                    bool create) {
  char buf[24];
  int32_t n;
  to_dec(buf, value, &n);
  return set_value(section, key, buf, create);
}

bool ini_t::set_float(const std::string& section, const std::string& key, double value,
                      bool create) {
  char buf[64];
  to_fixed(buf, value, 2);
  return set_value(section, key, buf, create);
}

bool ini_t::set_formatted(const std::string& section, const std::string& key, const char* format,
                          ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  // Text longer than 2047 characters is cut to fit the buffer and its terminating zero.
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return set_value(section, key, buf, true);
}

std::string ini_t::value_at(int32_t s, int32_t k, const std::string& def) const {
  if (!valid(s) || k < 0 || size_t(k) >= sections_[size_t(s)].values.size()) return def;
  return sections_[size_t(s)].values[size_t(k)];
}

std::string ini_t::get_value(const std::string& section, const std::string& key,
                             const std::string& def) const {
  int32_t s = find_section(section);
  // A missing section makes find_key return -1 as well, so value_at answers def.
  return value_at(s, find_key(s, key), def);
}

// The default travels as text and is parsed back. It stands in for a missing key, not for a bad
// value: a stored "abc" gives 0.
int32_t ini_t::get_int(const std::string& section, const std::string& key, int32_t def) const {
  char buf[24];
  int32_t n;
  to_dec(buf, def, &n);
  return int32_t(std::strtol(get_value(section, key, buf).c_str(), nullptr, 10));
}

double ini_t::get_float(const std::string& section, const std::string& key, double def) const {
  char buf[64];
  to_fixed(buf, def, 2);
  return std::strtod(get_value(section, key, buf).c_str(), nullptr);
}

int32_t ini_t::get_formatted(const std::string& section, const std::string& key, const char* format,
                             ...) const {
  // Refusal comes before the arguments are touched, so the caller's variables keep their values.
  if (!format || !numeric_format(format)) return 0;
  std::string v = get_value(section, key, "");
  if (v.empty()) return 0;
  va_list ap;
  va_start(ap, format);
  int n = std::vsscanf(v.c_str(), format, ap);
  va_end(ap);
  return n < 0 ? 0 : n;
}

bool ini_t::delete_key(const std::string& section, const std::string& key) {
  int32_t s = find_section(section);
  // A missing section also yields k = -1, so the one test below covers both cases.
  int32_t k = find_key(s, key);
  if (k < 0) return false;
  auto& sec = sections_[size_t(s)];
  sec.keys.erase(sec.keys.begin() + k);
  sec.values.erase(sec.values.begin() + k);
  return true;
}

// Sections after the erased one move down by one, so indexes a caller holds beyond it no longer
// fit.
bool ini_t::delete_section(const std::string& section) {
  int32_t s = find_section(section);
  if (s < 0) return false;
  sections_.erase(sections_.begin() + s);
  names_.erase(names_.begin() + s);
  return true;
}

void ini_t::clear() {
  sections_.clear();
  names_.clear();
  header_.clear();
}

std::string ini_t::header_comment(int32_t i) const {
  return i >= 0 && size_t(i) < header_.size() ? header_[size_t(i)] : std::string();
}

bool ini_t::delete_header_comment(int32_t i) {
  if (i < 0 || size_t(i) >= header_.size()) return false;
  header_.erase(header_.begin() + i);
  return true;
}

int32_t ini_t::section_comment_count(int32_t s) const {
  return valid(s) ? int32_t(sections_[size_t(s)].comments.size()) : 0;
}

bool ini_t::add_section_comment(int32_t s, const std::string& text) {
  if (!valid(s)) return false;
  sections_[size_t(s)].comments.push_back(text);
  return true;
}

std::string ini_t::section_comment(int32_t s, int32_t i) const {
  if (!valid(s) || i < 0 || size_t(i) >= sections_[size_t(s)].comments.size()) return std::string();
  return sections_[size_t(s)].comments[size_t(i)];
}

bool ini_t::delete_section_comment(int32_t s, int32_t i) {
  if (!valid(s) || i < 0 || size_t(i) >= sections_[size_t(s)].comments.size()) return false;
  auto& c = sections_[size_t(s)].comments;
  c.erase(c.begin() + i);
  return true;
}

bool ini_t::clear_section_comments(int32_t s) {
  if (!valid(s)) return false;
  sections_[size_t(s)].comments.clear();
  return true;
}

std::string config_home_dir() {
  const char* h = std::getenv("WDN_HOME");
  if (!h) return std::string();
  std::string t = trim(h);
  if (t.empty()) return t;
  if (t.back() != '/') t += '/';
  return t;
}

std::string file_name_of(const char* path) {
  if (!path) return std::string();
  const char* s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}

std::string name_suffix(const char* text) {
  if (!text) return std::string();
  const char* d = std::strrchr(text, '-');
  return d ? d + 1 : std::string();
}

// strtol stops at the first non-digit: app-2.exe has the suffix 2.exe and gives 2. A missing or
// non-numeric suffix gives 0.
int32_t name_suffix_number(const char* text) {
  std::string s = name_suffix(text);
  return s.empty() ? 0 : int32_t(std::strtol(s.c_str(), nullptr, 10));
}

std::string config_path(const char* name) {
  std::string home = config_home_dir();
  if (home.empty()) return home;
  std::string folder = home + "conf/";
  // The directory is removed first, so a dash in /opt/my-dir/app is not taken for a suffix.
  std::string suffix = name_suffix(file_name_of(name).c_str());
  return suffix.empty() ? folder + "wdn.cfg" : folder + "wdn-" + suffix + ".cfg";
}

// Returns a pointer into the caller's buffer, possibly past its start, and zeroes trailing blanks.
// The text must be writable, and a heap block must be freed through its original pointer. length
// is not written when text is null.
char* trim_in_place(char* text, uint32_t* length) {
  if (!text) return nullptr;
  while (*text && std::iswspace(wint_t(static_cast<unsigned char>(*text)))) ++text;
  size_t n = std::strlen(text);
  while (n > 0 && std::iswspace(wint_t(static_cast<unsigned char>(text[n - 1])))) text[--n] = 0;
  if (length) *length = uint32_t(n);
  return text;
}

}  // namespace wdn
