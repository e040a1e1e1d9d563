/*
 * Turns the bodies, paths and headers of playback requests into plain values. Text input is cut
 * into string views, and these share one strict number parser; property lists first pass a size
 * and nesting check and are then walked as an XML tree. The parsers that fill a struct reset it
 * first, so nothing survives from an earlier call, but after a failure its contents should not be
 * used.
 */
#include "airplay/http/playback_requests.h"

#include "airplay/audio/text_fields.h"
#include "airplay/http/plist_bounds.h"

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <strings.h>
#include <tinyxml2.h>

namespace bd_air {

namespace {

// Accepts text only if strtod consumes all of it: "30" passes, "30x" and "soon" do not, and
// isfinite turns away "inf" and overflowing input such as "1e999". The copy supplies the
// terminator strtod needs. value is overwritten even when the result is false.
bool to_double(std::string_view text, double& value) {
  const std::string copy(trim_field(text));
  char* end = nullptr;
  value = strtod(copy.c_str(), &end);
  return !copy.empty() && end == copy.c_str() + copy.size() && std::isfinite(value);
}

// The value of header line `name` ("Name: value"), names compared without regard to case.
bool header_line(std::string_view body, std::string_view name, std::string_view& value) {
  size_t start = 0;
  while (start < body.size()) {
    // Either character ends a line, so "\r\n" yields an extra empty line, which has no colon and
    // is skipped.
    size_t end = body.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = trim_field(body.substr(start, end - start));
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view key = trim_field(line.substr(0, colon));
      // Sizes are compared first, so a longer name that merely begins the same does not match.
      if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
        // A view into body, valid only as long as body is.
        value = trim_field(line.substr(colon + 1));
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

// In a plist dictionary the value is the element right after its key; null when the key comes
// last.
const tinyxml2::XMLElement* value_after(const tinyxml2::XMLElement* key) {
  return key->NextSiblingElement();
}

}  // namespace

int parse_play_text(std::string_view body, play_request& out) {
  out = play_request{};
  std::string_view location, start;
  if (!header_line(body, "Content-Location", location) || location.empty()) return -1;
  // Start-Position wins if both are present, and an unreadable one fails without trying the other
  // header.
  if (header_line(body, "Start-Position", start)) {
    if (!to_double(start, out.start_position)) return -1;
  } else if (header_line(body, "Start-Estimated-Date", start)) {
    // Only the header's presence counts; its value is not read and start_position stays 0.
    out.start_is_estimated = true;
  } else {
    return -1;
  }
  out.url = std::string(location);
  return 0;
}

bool number_in_path(std::string_view path, std::string_view key, double& value) {
  const size_t at = path.find(key);
  if (at == std::string_view::npos) return false;
  std::string_view text = path.substr(at + key.size());
  // Without an '&', find gives npos and the whole rest is kept. For "/scrub?position=30" the key
  // is at 7, the number starts at 16, and "30" is left.
  text = text.substr(0, text.find('&'));
  return to_double(text, value);
}

int photo_action(std::string_view header) {
  if (header.empty()) return 3;
  if (header == "cacheOnly") return 1;
  if (header == "displayCached") return 2;
  return -1;
}

int parse_slideshow_settings(const char* body, size_t length, slideshow_settings& out) {
  out = slideshow_settings{};
  // Must precede the bounds check, which calls null malformed and would turn this -1 into
  // k_plist_refused.
  if (!body) return -1;
  // Runs before TinyXML builds its tree, so oversized or deeply nested input is turned away before
  // nodes are allocated for it.
  if (check_xml_plist(body, length) != plist_verdict::ok) return k_plist_refused;
  // TinyXML reads up to a terminator; the body from the wire has none.
  const std::string text(body, length);
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) return -1;
  const tinyxml2::XMLElement* plist = doc.FirstChildElement("plist");
  const tinyxml2::XMLElement* dict = plist ? plist->FirstChildElement("dict") : nullptr;
  if (!dict) return -1;
  for (const auto* key = dict->FirstChildElement("key"); key;
       key = key->NextSiblingElement("key")) {
    const char* name = key->GetText();
    const tinyxml2::XMLElement* value = value_after(key);
    // GetText is null for an empty key; such a key, or one with nothing after it, is skipped and
    // the walk goes on.
    if (!name || !value) continue;
    if (strcmp(name, "settings") == 0 && strcmp(value->Name(), "dict") == 0) {
      for (const auto* inner = value->FirstChildElement("key"); inner;
           inner = inner->NextSiblingElement("key")) {
        const char* setting = inner->GetText();
        const tinyxml2::XMLElement* v = value_after(inner);
        if (!setting || !v) continue;
        if (strcmp(setting, "slideDuration") == 0) {
          unsigned duration = 0;
          // Read into a local, so a value that is not an unsigned number leaves both duration
          // fields at their defaults.
          if (v->QueryUnsignedText(&duration) == tinyxml2::XML_SUCCESS) {
            out.slide_duration = duration;
            out.has_duration = true;
          }
        } else if (strcmp(setting, "theme") == 0) {
          // An empty theme element has null text, which must not reach std::string; it counts as a
          // theme that is present but empty.
          out.theme = v->GetText() ? v->GetText() : "";
          out.has_theme = true;
        }
      }
    } else if (strcmp(name, "state") == 0) {
      // Case is ignored, so "PLAYING" is true; "paused" or an empty element gives false.
      out.playing = value->GetText() && strcasecmp(value->GetText(), "playing") == 0;
    }
  }
  return 0;
}

}  // namespace bd_air
