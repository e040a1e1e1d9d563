/*
 * Supplies the program's texts, facts about the machine, a private cache folder, the DNS-SD start
 * and Unicode conversions. Text lookups go through one atomic table pointer, which
 * set_string_language stores and res_string loads, so one choice serves direct callers, UTF-16
 * copies and the callback given to the servers. The DNS-SD part probes, starts the daemon if it
 * may, and probes again; g_avahi_started carries that start over to leave_bonjour_service.
 * Failures come back as null, false, an empty string or a default value.
 */
#include "app/system_helpers.h"

#include "app/app_log.h"

#include "airplay/server/server_messages.h"
#include "net/net_adaptors.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// POSIX leaves this declaration to the program; run_program hands it on so that the child gets the
// same environment.
extern char** environ;

namespace bd_app {

using bd_air::k_show_text_size;
using bd_air::set_server_string_loader;

namespace {

struct string_entry {
  int id;
  const char* text;
};

constexpr int k_english = 1033;

// Searched from the front, so an id must appear once: a second entry with the same id would never
// be found. The texts are UTF-8, which get_res_string relies on.
constexpr string_entry k_strings[] = {
    {128, "beamdock"},
    {60050, "Share iPad/iPhone"},
    {60051,
     "zAveza/rOza Zeruz failed to start because TCP port 7100 is in use. Close other "
     "applications and try again."},
    {60052,
     "There is no sound. zAveza/rOza Zeruz failed to initialize PC audio device. Select another "
     "audio device and try again."},
    {60053, "zAveza/rOza Zeruz failed due to rendering. Stop share and try again."},
    {60054, "Please connect to the same network as this PC."},
    {60055, "AirPlay"},
    {60056, "Mirroring"},
    {60057, "(Can't see it? Restart iPhone/iPad)"},
    {60058, "OOPS..."},
    {60059, "Content is not supported."},
    {60060, "Follow the instructions below on your iPhone/iPad."},
    {60061, "Choose Wi-Fi network"},
    {60062, "Select"},
    {60063, "Choose"},
    {60064, "Enable"},
    {60065, "Password"},
    {60066, "Share iPhone/iPad/Mac Screen"},
    {60067, "Connect to the same network as this room"},
};

struct string_table {
  int language;
  const string_entry* entries;
  size_t count;
};

// One table per language of the program's resources; English is the only one it carries.
constexpr string_table k_tables[] = {
    {k_english, k_strings, sizeof k_strings / sizeof k_strings[0]},
};

// Points at English from the start, so lookups work before a language is set. The tables are
// constants that live as long as the program, so a thread still reading the old table is not
// disturbed by a store.
std::atomic<const string_table*> g_table{&k_tables[0]};

bool server_string(int id, char out[k_show_text_size]) {
  const char* text = res_string(id);
  if (!text) return false;
  std::snprintf(out, k_show_text_size, "%s", text);
  return true;
}

bool g_avahi_started = false;

// Runs path as given, without a PATH search; argv must end with a null pointer. A failed spawn, a
// death by signal, a nonzero exit status and a timeout all give false.
bool run_program(const char* path, const char* const* argv, int timeout_ms) {
  pid_t pid = 0;
  if (::posix_spawn(&pid, path, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  // WNOHANG returns 0 while the child runs, hence the poll every 20 ms. On timeout the child is
  // killed and then waited for, so that no zombie stays behind.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr const char* k_avahi_daemon = "/usr/sbin/avahi-daemon";

}  // namespace

int set_string_language(const std::string& setting) {
  int wanted = k_english;
  // At most five digits reach atoi, so it cannot overflow or meet a sign or letter: "12ab" and
  // "-1" keep English here, while "65536" is parsed but then matches no table.
  if (!setting.empty() && setting.size() <= 5 &&
      setting.find_first_not_of("0123456789") == std::string::npos)
    wanted = std::atoi(setting.c_str());
  const string_table* chosen = &k_tables[0];
  for (const auto& t : k_tables)
    if (t.language == wanted) chosen = &t;
  g_table.store(chosen);
  bd_log("init res manager: %d", chosen->language);
  return chosen->language;
}

const char* res_string(int id) {
  // Loaded once, so a language change during the search cannot mix two tables.
  const string_table* t = g_table.load();
  for (size_t i = 0; i < t->count; ++i)
    if (t->entries[i].id == id) return t->entries[i].text;
  return nullptr;
}

int get_res_string(int id, char16_t* buf, int length) {
  const char* text = res_string(id);
  if (!text || !buf || length <= 0) return 0;
  const std::u16string wide = utf8_to_utf16(text);
  // length counts UTF-16 units including the terminator: with length 8, a longer text gives 7
  // units and a zero.
  const int n =
      static_cast<int>(wide.size()) < length - 1 ? static_cast<int>(wide.size()) : length - 1;
  std::memcpy(buf, wide.data(), static_cast<size_t>(n) * sizeof(char16_t));
  buf[n] = 0;
  return n;
}

void install_server_strings() { set_server_string_loader(server_string); }

bool get_wifi_network_name(char* buf, size_t size) {
  std::string ssid;
  // An SSID has at most 32 bytes, and the terminator makes 33.
  if (!buf || size < 33 || wdn::get_connected_wlan(ssid) != 0) return false;
  if (ssid.empty() || ssid.size() > 32) return false;
  std::memcpy(buf, ssid.data(), ssid.size());
  buf[ssid.size()] = 0;
  return true;
}

void get_monitor_size(int* width, int* height) {
  int w = 1920, h = 1080;
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    if (Display* d = XOpenDisplay(nullptr)) {
      Screen* s = DefaultScreenOfDisplay(d);
      // Both dimensions are taken from the screen or neither is, so a default is never paired with
      // a real value. They are copied before XCloseDisplay, which frees the screen data.
      if (s && WidthOfScreen(s) > 0 && HeightOfScreen(s) > 0) {
        w = WidthOfScreen(s);
        h = HeightOfScreen(s);
      }
      XCloseDisplay(d);
    }
  }
  if (width) *width = w;
  if (height) *height = h;
}

void cap_screen_size(int* width, int* height) {
  if (*width > 1920) *width = 1920;
  if (*height > 1080) *height = 1080;
}

std::string host_name() {
  // The zeroed last byte is kept out of the call, because a name that is cut may come back without
  // a terminator.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "BeamDock";
  return name;
}

std::string cache_folder_under(const std::string& root) {
  if (root.empty() || root[0] != '/') return {};
  std::string path = root;
  // mkdir makes one level at a time, so root must already exist. EEXIST is accepted here because
  // the checks below judge what stands at the final path.
  for (const char* part : {"/vexo", "/bdcache"}) {
    path += part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
  }
  struct stat st;
  // lstat looks at a link itself, so a link to a folder fails the folder test; a folder of another
  // user fails the owner test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return {};
  // An existing folder may be too open: 0755 & 077 leaves 055, so it is narrowed to 0700.
  if ((st.st_mode & 077) && ::chmod(path.c_str(), 0700) != 0) return {};
  // Proved writable by a file of our own making.
  const std::string probe = path + "/bdtest.XXXXXX";
  // mkstemp writes the name it chose into its argument, so it needs a modifiable copy, which then
  // names the file to remove.
  std::string buffer = probe;
  const int fd = ::mkstemp(buffer.data());
  if (fd < 0) return {};
  ::close(fd);
  ::unlink(buffer.c_str());
  return path + "/";
}

std::string get_cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // An absolute XDG_CACHE_HOME is final: if no folder can be made there, HOME is not tried. A
  // relative value is ignored and HOME is used.
  if (xdg && xdg[0] == '/') return cache_folder_under(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return cache_folder_under(std::string(home) + "/.cache");
  return {};
}

bool is_bonjour_service_usable() {
  ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  // Loaded at run time, so a machine without the library gets false here instead of a program that
  // cannot start.
  void* lib = ::dlopen("libdns_sd.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  using reply_fn = void (*)(void*, uint32_t, uint32_t, int32_t, const char*, void*);
  using enumerate_fn = int32_t (*)(void**, uint32_t, uint32_t, reply_fn, void*);
  using dealloc_fn = void (*)(void*);
  auto enumerate = reinterpret_cast<enumerate_fn>(::dlsym(lib, "DNSServiceEnumerateDomains"));
  auto dealloc = reinterpret_cast<dealloc_fn>(::dlsym(lib, "DNSServiceRefDeallocate"));
  bool usable = false;
  if (enumerate && dealloc) {
    void* ref = nullptr;
    // Browse domains (0x40): answers only when the daemon does.
    const int32_t r = enumerate(
        &ref, 0x40, 0, [](void*, uint32_t, uint32_t, int32_t, const char*, void*) {}, nullptr);
    usable = r == 0;
    // Must come before dlclose, since dealloc is code inside the library.
    if (ref) dealloc(ref);
  }
  ::dlclose(lib);
  return usable;
}

bool ensure_bonjour_service() {
  if (is_bonjour_service_usable()) return true;
  if (::access(k_avahi_daemon, X_OK) != 0) {
    bd_log("no DNS-SD daemon and avahi-daemon is not installed: running without publication");
    return false;
  }
  if (::geteuid() != 0) {
    bd_log("no DNS-SD daemon; avahi-daemon needs to be started by the system");
    return false;
  }
  // With -D the daemon detaches and the process started here exits, which is what run_program
  // waits for.
  const char* argv[] = {k_avahi_daemon, "-D", nullptr};
  if (!run_program(k_avahi_daemon, argv, 5000)) {
    bd_log("avahi-daemon did not start");
    return false;
  }
  // Set before the wait, so that leave_bonjour_service also reports a daemon that started but
  // never answered.
  g_avahi_started = true;
  for (int i = 0; i < 30; ++i) {
    if (is_bonjour_service_usable()) {
      bd_log("started avahi-daemon");
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bd_log("avahi-daemon started but does not answer");
  return false;
}

void leave_bonjour_service() {
  if (!g_avahi_started) return;
  g_avahi_started = false;
  bd_log(
      "stop bonjour server: avahi-daemon, started by this receiver, is left running for the "
      "other programs that publish through it");
}

std::string cut_utf8(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[n] is the first byte left out, and exists because the text is longer than max_bytes. For
  // "ab" plus a three-byte character and a limit of 4, n goes from 4 to 2 and "ab" remains.
  size_t n = max_bytes;
  // Back up over continuation bytes to the start of the character that does not fit.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string utf16_to_utf8(const char16_t* text, size_t length) {
  std::string out;
  if (!text) return out;
  for (size_t i = 0; i < length && text[i]; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low half is used up here, so the
      // index skips it.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+20AC splits into 2, 02 and 2C, giving the bytes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Also keeps the reads of s[i + k] below inside the text. Only one byte is skipped, so a text
    // that ends in E2 82 gives two U+FFFD.
    if (len == 0 || i + len > n) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (len > 1) {
      // Strips the length marker from the lead byte: for three bytes the mask is 0x0F and E2
      // leaves 2.
      c &= 0x3F >> (len - 1);
      bool ok = true;
      for (size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) ok = false;
        c = (c << 6) | (s[i + k] & 0x3F);
      }
      if (!ok) {
        out += u'\uFFFD';
        // Only the lead byte is dropped; the bytes after it are read afresh, so C3 61 gives U+FFFD
        // and then "a".
        ++i;
        continue;
      }
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      // For U+1F600 the rest is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten,
      // 0x200, give DE00.
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

}  // namespace bd_app
