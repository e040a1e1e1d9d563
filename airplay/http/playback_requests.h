// Bodies and paths of the AirPlay playback-control requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bd_air {

struct play_request {
  std::string url;
  double start_position = 0;
  bool start_is_estimated = false;
};

// The text form of a POST "/play" body ("Content-Location: ..." and "Start-Position: ..." header
// lines); 0, or -1 without a location or without a start.
int parse_play_text(std::string_view body, play_request& out);

// The number after `key` (for example "value=") in a request path; false when absent or not a number.
bool number_in_path(std::string_view path, std::string_view key, double& value);

// "X-Apple-AssetAction" to the player's asset action (3 cache and show, 1 cache only, 2 show
// cached), or -1 for an action this receiver does not know.
int photo_action(std::string_view header);

struct slideshow_settings {
  bool has_duration = false;
  uint32_t slide_duration = 0;
  bool has_theme = false;
  std::string theme;
  bool playing = false;
};

// PUT "/slideshows/1": the XML property list's settings and state. The body need not be
// zero-terminated. 0, or -1 when it is not a property list, or k_plist_refused (plist_bounds.h)
// when it holds too many elements or nests too deep.
int parse_slideshow_settings(const char* body, size_t length, slideshow_settings& out);

}  // namespace bd_air
