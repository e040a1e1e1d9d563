// Process-wide facts of the servers: the receiver identifier and the pairing identity.
#include "airplay/log/air_log.h"
#include "airplay/pairing/device_key.h"
#include "airplay/server/server_base.h"

#include "net/net_adaptors.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace bd_air {

using bd_air::air_log;
using bd_air::log_level;

namespace {

// Only the first 6 of the 8 bytes are written, so bytes 7 and 8 never show. The 18 characters hold
// the longer form: 12 digits, 5 colons and the closing null.
std::string mac_text(const uint8_t mac[8], bool colons) {
  char text[18] = {};
  int n = 0;
  for (int i = 0; i < 6; ++i)
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                       colons && i ? ":%02X" : "%02X", mac[i]);
  return text;
}

// A relative or empty XDG_CONFIG_HOME is passed over for HOME, and an unset or empty HOME for
// /tmp.
std::string config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.config";
}

// Works from the top down: for /a/b/c it tries /a, /a/b, then the whole path, once find returns
// npos. Folders already there pass as EEXIST, and only the last one has its mode forced to 0700.
bool make_private_dirs(const std::string& path) {
  for (size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return ::chmod(path.c_str(), 0700) == 0;
}

// 1 read 32 bytes, 0 missing or of another size (to be replaced), -1 unreadable.
int read_seed(const std::string& path, uint8_t seed[32]) {
  // A symbolic link in place of the file fails with ELOOP, so it counts as unreadable, not as
  // missing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  // Larger than a seed, so that a file too long is noticed: one of 40 bytes gives 40 in got, not a
  // seed cut to 32.
  uint8_t buffer[64];
  size_t got = 0;
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof buffer) break;
  }
  ::close(fd);
  if (failed) return -1;
  if (got != 32) return 0;
  std::memcpy(seed, buffer, 32);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return 1;
}

bool write_seed(const std::string& folder, const std::string& path, const uint8_t seed[32]) {
  if (!make_private_dirs(folder)) return false;
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  // With O_EXCL the file must be created by this call, so mode 0600 holds from its first byte.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Synced before the rename, so that the final name does not come to stand for data not yet on
  // disk.
  const bool ok = ::write(fd, seed, 32) == 32 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// When it returns false, out holds the last all-zero text, or is empty for a count of 0.
bool receiver_id_from(const adaptor_mac* macs, size_t count, std::string* out, bool colons) {
  out->clear();
  for (size_t i = 0; i < count; ++i) {
    *out = mac_text(macs[i].mac, colons);
    if (*out != (colons ? "00:00:00:00:00:00" : "000000000000")) return true;
    if (colons) air_log(log_level::debug, "mac address is 0: %s", out->c_str());
  }
  return false;
}

bool get_receiver_id(std::string* out, bool colons) {
  wdn::net_adaptors_t* head = wdn::net_adaptors_t::enum_netadaptors();
  std::vector<adaptor_mac> macs;
  for (const wdn::net_adaptors_t* a = head; a; a = a->m_next) {
    adaptor_mac m;
    std::memcpy(m.mac, a->m_mac, sizeof m.mac);
    macs.push_back(m);
  }
  wdn::net_adaptors_t::free_list(head);
  return receiver_id_from(macs.data(), macs.size(), out, colons);
}

std::string pairing_key_path() { return config_home() + "/vexo/sharing/sk"; }

// The lock covers the file and the two statics, so two first callers cannot each make a seed. A
// readable seed is used as it is, and a missing or wrongly sized one is replaced on disk.
bool load_pairing_key(uint8_t public_key[32]) {
  static std::mutex lock;
  static uint8_t unsaved_seed[32];
  static bool have_unsaved = false;
  std::lock_guard<std::mutex> hold(lock);
  const std::string path = pairing_key_path();
  const std::string folder = path.substr(0, path.rfind('/'));
  uint8_t seed[32] = {};
  uint8_t key[32] = {};
  const int read = read_seed(path, seed);
  bool ok;
  // A later call in the same run takes up the seed kept in memory, so the identity stays the same
  // while the file is unreadable.
  if (read == -1 && have_unsaved) std::memcpy(seed, unsaved_seed, 32);
  if (read == 1 || (read == -1 && have_unsaved)) {
    ok = bd_air::make_device_key(seed, key, false);
  } else {
    ok = bd_air::make_device_key(seed, key, true);
    if (read == 0) {
      if (ok && !write_seed(folder, path, seed))
        air_log(log_level::error, "pairing key not stored in %s", folder.c_str());
    } else {
      // Not ours to replace: the identity of this run is not kept.
      air_log(log_level::error, "pairing key file unreadable, left alone: %s", path.c_str());
      std::memcpy(unsaved_seed, seed, 32);
      have_unsaved = ok;
    }
  }
  OPENSSL_cleanse(seed, sizeof seed);
  // On failure the caller's buffer is left untouched.
  if (ok) std::memcpy(public_key, key, 32);
  return ok;
}

}  // namespace bd_air
