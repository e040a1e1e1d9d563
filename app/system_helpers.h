// Small process-wide helpers of the shell: the program's string table, facts about the machine
// (Wi-Fi network, monitor size, host name), the photo-cache folder and the DNS-SD daemon.
#pragma once

#include <string>

namespace bd_app {

// The language of the strings: the setting "com.client.langid" (a language identifier in
// decimal, 1033 English) when it names one the program has a table for, else 1033, the only
// table the program carries. Answers the language chosen; logs "init res manager: %d".
int set_string_language(const std::string& setting);
// The program's string table in the chosen language (English until chosen); null for an
// unknown id.
const char* res_string(int id);
// Copies string id as UTF-16 into buf (NUL-terminated, cut to fit); the characters copied,
// 0 when the id is unknown or there is no room.
int get_res_string(int id, char16_t* buf, int length);
// Feeds the servers' texts (load_server_string) from the string table.
void install_server_strings();

// The connected Wi-Fi network's name into buf (at least 33 bytes); false (buf untouched) when
// none is connected.
bool get_wifi_network_name(char* buf, size_t size);

// The size of the X11 screen when DISPLAY names a reachable one, else 1920 x 1080.
void get_monitor_size(int* width, int* height);
// What the servers are told: each dimension capped on its own at 1920 x 1080.
void cap_screen_size(int* width, int* height);

// The host name (the default service name); "BeamDock" when it cannot be read.
std::string host_name();

// $XDG_CACHE_HOME/vexo/bdcache/ (else $HOME/.cache/...), created 0700 and proved writable, with
// its trailing slash; empty when no private writable folder could be made.
std::string get_cache_folder();
// The same rule from a given cache root (tests).
std::string cache_folder_under(const std::string& cache_root);

// True when the DNS-SD client library answers (a connection to its daemon can be made).
bool is_bonjour_service_usable();
// When DNS-SD does not answer and avahi-daemon is installed, starts it (only as root: it
// needs the system bus) and waits up to 3 s for it to answer. True when DNS-SD answers after.
bool ensure_bonjour_service();
// At exit: a daemon that ensure_bonjour_service() started is the system's, which other programs
// may have published through meanwhile; it is left running, and the log says so.
void leave_bonjour_service();

// Cuts UTF-8 text to at most max_bytes by whole characters.
std::string cut_utf8(const std::string& text, size_t max_bytes);
// UTF-16 (little-endian bytes, up to a NUL) to UTF-8; bad surrogates become U+FFFD.
std::string utf16_to_utf8(const char16_t* text, size_t length);
std::u16string utf8_to_utf16(const std::string& text);

}  // namespace bd_app
