/*
 * Looks up single settings in a sectioned key=value text file. ReadConfigValue finds the text, and
 * the two numeric readers parse it and apply their own range rules, leaving *out alone when they
 * return false. Each call opens and scans the file again, so an edit is seen by the next call.
 */
#include "engine/send/video_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Morvia {

namespace {

struct ConfigFileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// getline allocates and regrows data, so the destructor frees it on every return path.
struct ConfigLineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  ~ConfigLineBuffer() { std::free(data); }
};

// Fails only when no digits are found; trailing text is ignored, so "12abc" gives 12.
bool ParseConfigNumber(const char* text, long* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text) return false;
  *out = v;
  return true;
}

}  // namespace

// A variable set to an empty string counts as unset. An empty result means there is no path to
// read.
std::string VideoConfigPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/vexo/video.cfg";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config/vexo/video.cfg";
  return {};
}

// value must have room for kVideoConfigFieldMax + 1 bytes, and is written only on success.
bool ReadConfigValue(const char* section, const char* key, char* value, const char* path) {
  if (!section || !key || !value) return false;
  const size_t section_len = std::strlen(section);
  const size_t key_len = std::strlen(key);
  if (section_len == 0 || section_len > kVideoConfigFieldMax) return false;
  if (key_len == 0 || key_len > kVideoConfigFieldMax) return false;
  const std::string file = path ? std::string(path) : VideoConfigPath();
  if (file.empty()) return false;
  std::unique_ptr<FILE, ConfigFileCloser> f(std::fopen(file.c_str(), "re"));
  if (!f) return false;

  ConfigLineBuffer line;
  bool in_section = false;
  ssize_t n;
  while ((n = getline(&line.data, &line.capacity, f.get())) >= 0) {
    const char* text = line.data;
    if (!in_section) {
      // section must include its opening bracket, and is compared as a prefix: "[cam" also matches
      // "[camera]", while "[cam]" does not.
      in_section = text[0] == '[' && std::strncmp(text, section, section_len) == 0;
      continue;
    }
    if (text[0] == '#') continue;
    // The next header ends the search, so a later section of the same name is not reached.
    if (text[0] == '[') return false;
    const char* eq = static_cast<const char*>(std::memchr(text, '=', size_t(n)));
    if (!eq) continue;
    // The key must fill everything before '=': "width =640" does not match "width".
    if (size_t(eq - text) != key_len || std::memcmp(text, key, key_len) != 0) continue;
    const char* v = eq + 1;
    const size_t v_len = std::strcspn(v, "\r\n");
    // Only the first matching line counts: a value too long for the field is not found.
    if (v_len > kVideoConfigFieldMax) return false;
    std::memcpy(value, v, v_len);
    value[v_len] = '\0';
    return true;
  }
  return false;
}

bool ReadConfigSize(const char* section, const char* key, uint32_t* out, const char* path) {
  char text[kVideoConfigFieldMax + 1];
  long v = 0;
  if (!out || !ReadConfigValue(section, key, text, path) || !ParseConfigNumber(text, &v)) return false;
  // Out-of-range numbers are clamped, then the lowest bit is cleared to keep sizes even: 5 gives
  // 16, 641 gives 640, 9000 gives 4096.
  if (v < 16) v = 16;
  if (v > 4096) v = 4096;
  *out = uint32_t(v) & ~1u;
  return true;
}

bool ReadConfigPositive(const char* section, const char* key, uint32_t* out, const char* path) {
  char text[kVideoConfigFieldMax + 1];
  long v = 0;
  if (!out || !ReadConfigValue(section, key, text, path) || !ParseConfigNumber(text, &v)) return false;
  // Rejected rather than clamped, so 0 or -5 leaves the caller's value in place.
  if (v <= 0 || v > long(UINT32_MAX)) return false;
  *out = uint32_t(v);
  return true;
}

}  // namespace Morvia
