/*
 * Locates and reads the user's settings, then vets the key module path that they or the
 * environment name. An empty string means nothing usable was found: read_settings turns an empty
 * path into defaults, and resolve_key_module returns one both when no module is named and when it
 * is refused, told apart by the refused flag.
 */
#include "app/app_settings.h"

#include "common/platform/util/ini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace bd_app {

namespace {

constexpr const char* k_section = "VexoChat";

// Writable by someone else than its owner, and the owner is neither us nor root.
bool open_to_others(const struct stat& st, std::string* why, const std::string& path) {
  // Either test alone is enough to report the path: mode 0664 fails here even when root owns the
  // file.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *why = path + " can be written by other users";
    return true;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *why = path + " belongs to another user";
    return true;
  }
  return false;
}

}  // namespace

std::string settings_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string root;
  // A relative or empty value counts as unset, so HOME is tried next.
  if (xdg && xdg[0] == '/') {
    root = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    root = std::string(home) + "/.config";
  } else {
    return {};
  }
  return root + "/vexo/data/VexoApp.ini";
}

bool is_yes_switch(const std::string& value) {
  const std::string first = value.substr(0, 7);
  // The length must be exactly 3, so trailing text is not ignored: "yes please" is cut to "yes
  // ple", 7 characters, and gives false.
  if (first.size() != 3) return false;
  return std::tolower(static_cast<unsigned char>(first[0])) == 'y' &&
         std::tolower(static_cast<unsigned char>(first[1])) == 'e' &&
         std::tolower(static_cast<unsigned char>(first[2])) == 's';
}

app_settings read_settings(const std::string& path) {
  app_settings s;
  if (path.empty()) return s;
  wdn::ini_t ini(path);
  if (!ini.read_file()) return s;
  s.language = ini.get_value(k_section, "com.client.langid");
  s.crash_handler_off =
      is_yes_switch(ini.get_value(k_section, "com.vexo.test.disable_crash_handler"));
  s.key_module = ini.get_value(k_section, "key_module");
  return s;
}

bool key_module_path_is_safe(const std::string& path, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = "key module path is not absolute: " + path;
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "key module is not a file: " + path;
    return false;
  }
  if (open_to_others(st, why, path)) return false;
  // For "/key.so" the last slash is at 0, and length 1 keeps "/" as the folder instead of an empty
  // string.
  const std::string folder = path.substr(0, path.rfind('/') ? path.rfind('/') : 1);
  if (::stat(folder.c_str(), &st) != 0) {
    *why = "key module folder cannot be read: " + folder;
    return false;
  }
  // A world-writable folder with the sticky bit (as /tmp) still lets others replace nothing of
  // ours, but a module there could be swapped before it is first loaded: refused as well.
  return !open_to_others(st, why, folder);
}

std::string resolve_key_module(const app_settings& s, bool* refused, std::string* why) {
  *refused = false;
  const char* env = std::getenv("BEAMDOCK_KEY_MODULE");
  // A set but empty variable falls back to the settings; a refused one does not.
  const std::string path = env && *env ? std::string(env) : s.key_module;
  if (path.empty()) return {};
  if (!key_module_path_is_safe(path, why)) {
    *refused = true;
    return {};
  }
  return path;
}

}  // namespace bd_app
