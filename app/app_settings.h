// What the shell reads from the user's settings file $XDG_CONFIG_HOME/vexo/data/VexoApp.ini
// (section "VexoChat"), and the session-key module it resolves from there or the environment.
#pragma once

#include <string>

namespace bd_app {

struct app_settings {
  std::string language;            // "com.client.langid"
  bool crash_handler_off = false;  // "com.vexo.test.disable_crash_handler" = yes (any case)
  std::string key_module;          // "key_module"
};

// $XDG_CONFIG_HOME/vexo/data/VexoApp.ini ($HOME/.config standing in for an unset variable).
std::string settings_path();
// Reads the file; a missing file gives the defaults.
app_settings read_settings(const std::string& path);

// Only the first 7 characters of the value count, as "yes" in any case.
bool is_yes_switch(const std::string& value);

// The session-key module: BEAMDOCK_KEY_MODULE from the environment wins over the settings.
// Empty when none is named. *refused (with a reason in *why) when the named path is not
// absolute, not a regular file, or it or its folder can be written by other users.
std::string resolve_key_module(const app_settings& s, bool* refused, std::string* why);
// Checks one path as above.
bool key_module_path_is_safe(const std::string& path, std::string* why);

}  // namespace bd_app
