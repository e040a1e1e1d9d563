/*
 * Reads facts about the running process and its Linux host, such as ids, directories, CPU load and
 * kernel version, and converts or matches text: paths, IP addresses, lists, wildcards, UTF-8 and
 * letter case. Directory and program name getters end in copy_out, which takes the buffer's
 * capacity in the size argument and leaves the needed size there. The list checks cut their text
 * with split_list and stop at the first item that matches. CPU load is a difference against
 * process-wide atomics written by the preceding call, so a reading depends on the call before it.
 */
#include "common/platform/util/sysinfo.h"
#include "common/platform/util/ref_count.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/platform/util/clock.h"

#include "common/platform/util/ref_count.h"

namespace wdn {

namespace {

// The size written back counts the terminator and is set on r_full too, so a caller can allocate
// and ask again: "abc" needs 4. On r_full the buffer is left untouched.
result_t copy_out(const std::string& s, char* buf, uint32_t* size) {
  if (!buf || !size) return r_invalid_arg;
  uint32_t need = uint32_t(s.size() + 1);
  bool fits = *size >= need;
  *size = need;
  if (!fits) return r_full;
  std::memcpy(buf, s.c_str(), need);
  return r_ok;
}

std::string home_dir() {
  const char* h = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the paths built on it would start at the root.
  return h && *h ? h : "/tmp";
}

std::string exe_path() {
  char p[4096];
  // readlink writes no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", p, sizeof p - 1);
  if (n <= 0) return std::string();
  return std::string(p, size_t(n));
}

}  // namespace

uint32_t current_thread_id() {
  // Cached per thread, so the owner checks cost one system call per thread rather than one per
  // call.
  static thread_local uint32_t tid = uint32_t(gettid());
  return tid;
}

void wrong_thread_abort(const char* call, uint32_t owner) {
  std::fprintf(stderr, "wdn: %s called on thread %u, the object belongs to thread %u\n", call,
               current_thread_id(), owner);
  // abort does not flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

uint32_t get_process_id() {
  static const uint32_t pid = uint32_t(getpid());
  return pid;
}

std::string state_dir() {
  const char* x = std::getenv("XDG_STATE_HOME");
  // Only an absolute path is accepted; a relative one would depend on the current directory.
  if (x && *x == '/') return x;
  return home_dir() + "/.local/state";
}

result_t get_appdata_dir(char* buf, uint32_t* size) {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  std::string d = (x && *x == '/') ? std::string(x) : home_dir() + "/.config";
  // Created before the copy, so the directory is attempted even when the buffer turns out too
  // small.
  make_dirs(d.c_str());
  return copy_out(d, buf, size);
}

result_t get_exe_name(char* buf, uint32_t* size) {
  std::string p = exe_path();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
  std::string name = p.substr(p.rfind('/') + 1);
  // Cuts at the first dot, not the last: "tool.1.bin" becomes "tool".
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return copy_out(name, buf, size);
}

result_t get_exe_dir(char* buf, uint32_t* size) {
  std::string p = exe_path();
  // Keeps the trailing slash, so a file name can be appended directly; an unreadable link gives an
  // empty string.
  return copy_out(p.substr(0, p.rfind('/') + 1), buf, size);
}

bool dir_exists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_exists(const char* path) {
  struct stat st;
  // True for whatever exists and is not a directory, devices and sockets included. stat follows
  // symbolic links, so the target decides.
  return path && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

result_t make_dirs(const char* path) {
  if (!path) return r_ok;
  std::string p = path;
  // Starts at 1 to skip the root slash. For "/a/b" the loop makes "/a" at i = 2, and the call
  // after it makes "/a/b". Mode 0700 keeps new directories private to the user.
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (!dir_exists(part.c_str())) mkdir(part.c_str(), 0700);
  }
  if (!dir_exists(p.c_str())) mkdir(p.c_str(), 0700);
  return r_ok;
}

// Splits at the last slash, which stays with the folder: "/a/b" gives "/a/" and "b", "/a/" gives
// an empty name, and "b" an empty folder. The sizes are capacities on entry and lengths without
// the terminator on return, so a retry needs one byte more than reported.
result_t split_path(char* folder, char* name, uint32_t* folder_size, const char* path,
                    uint32_t* name_size) {
  if (!folder || !name || !folder_size || !path || !name_size) return r_invalid_arg;
  std::string t = path;
  size_t b = t.find_first_not_of("\r\n \t");
  size_t e = t.find_last_not_of("\r\n \t");
  // A blank path returns here, before the buffers or sizes are changed.
  if (b == std::string::npos) return r_invalid_arg;
  t = t.substr(b, e - b + 1);
  uint32_t fcap = *folder_size, ncap = *name_size;
  if (fcap) std::memset(folder, 0, fcap);
  if (ncap) std::memset(name, 0, ncap);
  size_t slash = t.rfind('/');
  // Every part is copied with its terminator, so the caller's buffers always end.
  auto put = [](char* dst, uint32_t cap, const std::string& s) {
    if (s.size() + 1 > cap) return false;
    std::memcpy(dst, s.c_str(), s.size() + 1);
    return true;
  };
  std::string f, n;
  if (slash == std::string::npos)
    n = t;
  else if (slash == t.size() - 1)
    f = t;
  else {
    f = t.substr(0, slash + 1);
    n = t.substr(slash + 1);
  }
  *folder_size = uint32_t(f.size());
  *name_size = uint32_t(n.size());
  bool ok = put(name, ncap, n);
  // put stands before && so that the folder is copied even when the name did not fit.
  ok = put(folder, fcap, f) && ok;
  return ok ? r_ok : r_buffer_too_small;
}

result_t get_cpu_count(uint32_t* count) {
  static const uint32_t n = [] {
    // sysconf may return -1; at least 1 is reported, because the CPU load is divided by this
    // count.
    long c = sysconf(_SC_NPROCESSORS_ONLN);
    return uint32_t(c > 0 ? c : 1);
  }();
  if (count) *count = n;
  return r_ok;
}

namespace {

// User plus system time of a process in 10 us units, from /proc.
bool process_time_10us(uint32_t pid, uint64_t* t) {
  char path[64];
  // A pid of 0 stands for the calling process.
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid ? pid : get_process_id());
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name may itself hold spaces and parentheses, so the fields are counted from the
  // last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  unsigned long utime = 0, stime = 0;
  // fields after the command: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
      2)
    return false;
  // Times in stat are in clock ticks; at 100 ticks a second one tick is 1000 units of 10 us.
  long hz = sysconf(_SC_CLK_TCK);
  *t = uint64_t(utime + stime) * 100000u / uint64_t(hz > 0 ? hz : 100);
  return true;
}

// The total seen by the last reading, kept without its pid: successive calls must ask for the same
// process for the difference to have a meaning.
std::atomic<uint32_t> g_prev_cpu{0};
std::atomic<uint32_t> g_cpu_stamp{0};
std::atomic<bool> g_cpu_stamped{false};

}  // namespace

int32_t process_cpu_usage(uint32_t pid, uint32_t elapsed_ms) {
  uint32_t cpus = 0;
  get_cpu_count(&cpus);
  // Both are divisors below; -1 marks a reading that could not be taken.
  if (elapsed_ms == 0 || cpus == 0) return -1;
  uint64_t t;
  if (!process_time_10us(pid, &t)) return -1;
  uint32_t now = uint32_t(t);
  // Units of 10 us divided by ms give percent: 100000 units (1 s of CPU) over 1000 ms is (100000 +
  // 500) / 1000 = 100, and 50 on 2 CPUs. Adding half the elapsed time rounds the first division.
  // Unsigned subtraction stays right when the 32-bit total wraps, after some 11.9 hours of CPU
  // time.
  uint32_t r = (now + elapsed_ms / 2 - g_prev_cpu.exchange(now)) / elapsed_ms / cpus;
  return int32_t(r);
}

int32_t process_cpu_usage_since_last(uint32_t pid) {
  uint32_t now = get_ticks();
  // The first call stamps the current tick, so its interval starts at itself and not at tick 0.
  if (!g_cpu_stamped.exchange(true)) g_cpu_stamp.store(now);
  uint32_t elapsed = tick_diff(now, g_cpu_stamp.exchange(now));
  return process_cpu_usage(pid, elapsed);
}

void get_system_info(uint32_t* major, uint32_t* minor, uint8_t* product_type, uint32_t* edition,
                     uint16_t* suite) {
  utsname u{};
  uname(&u);
  unsigned a = 0, b = 0;
  // Takes the leading two numbers of the release, so "6.8.0-generic" gives 6 and 8; parts that do
  // not parse stay 0.
  std::sscanf(u.release, "%u.%u", &a, &b);
  if (major) *major = a;
  if (minor) *minor = b;
  // Product type, edition and suite are constants here, and every output pointer may be null.
  if (product_type) *product_type = 1;
  if (edition) *edition = 0;
  if (suite) *suite = 0;
}

bool is_os_version(uint32_t major, uint32_t minor, uint8_t product_type, uint32_t edition) {
  uint32_t a, b, e;
  uint8_t p;
  get_system_info(&a, &b, &p, &e, nullptr);
  // Major and minor must match exactly, while 0 for product type or edition accepts any. As the
  // edition is reported as 0, a nonzero one never matches.
  return a == major && b == minor && (product_type == 0 || product_type == p) &&
         (edition == 0 || edition == e);
}

bool is_64bits_system() {
  utsname u{};
  if (uname(&u) != 0) return false;
  // Tests the machine name the kernel reports, not the width of this program.
  return std::strcmp(u.machine, "x86_64") == 0 || std::strcmp(u.machine, "aarch64") == 0;
}

void get_os_name(char* buf) {
  // The buffer must hold at least 256 bytes; no size is passed in.
  std::memset(buf, 0, 256);
  text_stream_t s(buf, 256);
  std::string pretty = "Linux";
  std::ifstream f("/etc/os-release");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=". The loop reads on, so a later entry replaces an earlier
    // one, and "Linux" remains if none is found.
    pretty = line.substr(12);
    if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"')
      pretty = pretty.substr(1, pretty.size() - 2);
  }
  utsname u{};
  uname(&u);
  s << pretty.c_str() << ", kernel " << static_cast<const char*>(u.release);
  if (is_64bits_system()) s << ", 64bits";
}

bool is_ipv4_text(const char* text) {
  in_addr a{};
  if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
  return a.s_addr != 0xFFFFFFFFu;
}

bool is_ipv6_text(const char* text) {
  if (!text) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  // Numeric only, so no name lookup takes place. Unlike inet_pton, getaddrinfo also accepts a
  // zone, as in "fe80::1%lo".
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &res) != 0) return false;
  freeaddrinfo(res);
  return true;
}

bool text_to_address(guid_t* out, const char* text, int32_t family) {
  if (!out || !text) return false;
  char buf[66];
  std::snprintf(buf, sizeof buf, "%s", text);
  if (family == family_ipv4) {
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return false;
    // Stored in network byte order. Only w0 is written for IPv4; the other words keep their old
    // contents.
    out->w0 = a.s_addr;
    return true;
  }
  if (family == family_ipv6 || family == AF_INET6) {
    std::string t = buf;
    size_t pct = t.find('%');
    // inet_pton refuses a zone suffix, so it is cut off and not kept in the result.
    if (pct != std::string::npos) t.resize(pct);
    in6_addr a{};
    if (inet_pton(AF_INET6, t.c_str(), &a) != 1) return false;
    std::memcpy(&out->w0, a.s6_addr, 16);
    return true;
  }
  return false;
}

const char* address_to_text(int32_t family, const guid_t* address, char* out, uint32_t out_size) {
  if (!address || !out || out_size == 0) return nullptr;
  if (family == family_ipv4) {
    in_addr a{};
    a.s_addr = address->w0;
    // Returns out itself, or null when out_size is too small; 16 bytes hold any IPv4 text and 46
    // any IPv6 text.
    return inet_ntop(AF_INET, &a, out, out_size);
  }
  if (family == family_ipv6 || family == AF_INET6) {
    in6_addr a{};
    std::memcpy(a.s6_addr, &address->w0, 16);
    return inet_ntop(AF_INET6, &a, out, out_size);
  }
  return nullptr;
}

// Writes out the groups that "::" stands for and separates the zone after '%'. Groups already
// present keep their spelling, so "1" is not padded. Either output may be null, and a null text
// leaves both unchanged.
void expand_ipv6_text(const char* text, std::string* address, std::string* zone) {
  if (!text) return;
  std::string t = text;
  size_t colons = 0;
  for (char c : t) colons += c == ':';
  size_t pct = t.find('%');
  std::string z = pct == std::string::npos ? "" : t.substr(pct + 1);
  std::string a = pct == std::string::npos ? t : t.substr(0, pct);
  size_t dc = a.find("::");
  if (dc != std::string::npos && colons < 8) {
    std::string head = a.substr(0, dc), tail = a.substr(dc + 2);
    char buf[128];
    text_stream_t s(buf, sizeof buf);
    if (!head.empty()) s << head << ":";
    // Counts the zero groups needed after the first "0000". "fe80::1" has 2 colons, so k = 7 - 2 =
    // 5 and six zero groups join the two given, making 8. "::1" has no head: k = 8 - 2 = 6, seven
    // zero groups plus one. A dotted IPv4 tail fills two groups, hence one less.
    long k = long(head.empty() ? 8 : 7) - long(colons) + (tail.empty() ? 1 : 0) -
             (a.find('.') != std::string::npos ? 1 : 0);
    s << "0000";
    for (long i = 0; i < k; ++i) s << ":0000";
    if (!tail.empty()) s << ":" << tail;
    a = std::string(s.view());
  } else if (dc != std::string::npos) {
    a.erase(dc, 1);
  }
  if (address) *address = a;
  if (zone) *zone = z;
}

void split_list(const std::string& text, std::vector<std::string>* out, char separator) {
  if (!out) return;
  out->clear();
  size_t start = 0;
  for (;;) {
    size_t p = text.find(separator, start);
    std::string piece =
        trim(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
    // Pieces are trimmed and empty ones dropped, so "a, ,b" split at ',' gives "a" and "b".
    if (!piece.empty()) out->push_back(piece);
    if (p == std::string::npos) break;
    start = p + 1;
  }
}

bool ip_in_subnet(const std::string& address, const std::string& pattern) {
  std::string a = trim(address), p = trim(pattern);
  size_t slash = p.find('/');
  // Without a prefix length the trimmed texts are compared as they are, not as parsed addresses.
  if (slash == std::string::npos) return a == p;
  std::string bits_text = trim(p.substr(slash + 1));
  char* end = nullptr;
  long bits = std::strtol(bits_text.c_str(), &end, 10);
  // *end rejects trailing characters such as in "24x"; the range is that of an IPv4 prefix.
  if (bits_text.empty() || *end || bits < 0 || bits > 32) return false;
  in_addr x{}, n{};
  if (inet_pton(AF_INET, a.c_str(), &x) != 1 ||
      inet_pton(AF_INET, trim(p.substr(0, slash)).c_str(), &n) != 1)
    return false;
  uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  return (ntohl(x.s_addr) & mask) == (ntohl(n.s_addr) & mask);
}

bool ip_in_list(const std::string& address, const std::string& list, char separator) {
  if (!is_ipv4_text(trim(address).c_str())) return false;
  std::vector<std::string> items;
  split_list(list, &items, separator);
  for (const std::string& i : items)
    if (ip_in_subnet(address, i)) return true;
  return false;
}

bool wildcard_match(const std::string& text, const std::string& pattern) {
  // Without '*' the lengths must agree, and '?' stands for any one character.
  if (pattern.find('*') == std::string::npos) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
      if (pattern[i] != '?' && pattern[i] != text[i]) return false;
    return true;
  }
  if (pattern == "*") return true;
  std::vector<std::string> tokens;
  // Only a star at either end becomes a token. One in the middle is implied by the gap between
  // neighbouring pieces, so "a**b" gives just "a" and "b".
  if (pattern.front() == '*') tokens.push_back("*");
  for (size_t i = 0; i < pattern.size();) {
    size_t j = pattern.find('*', i);
    if (j == std::string::npos) j = pattern.size();
    if (j > i) tokens.push_back(pattern.substr(i, j - i));
    i = j + 1;
  }
  if (pattern.back() == '*') tokens.push_back("*");
  size_t pos = 0;
  bool first_star = tokens.front() == "*";
  for (const std::string& tok : tokens) {
    if (tok == "*") continue;
    size_t f = text.find(tok, pos);
    if (f == std::string::npos) return false;
    // pos is 0 only for the first piece, which must sit at the start of the text unless the
    // pattern opens with a star.
    if (f > 0 && pos == 0 && !first_star) return false;
    pos = f + tok.size();
  }
  if (tokens.back() == "*" || pos == text.size()) return true;
  // The last token may match again further right.
  if (pos >= text.size()) return false;
  // Retries the last piece on what is left: for "a.log.log" and "*.log" the first hit ends at 5,
  // and the remaining ".log" then matches to its end. The text shrinks each time, so the recursion
  // ends.
  return wildcard_match(text.substr(pos), "*" + tokens.back());
}

bool wildcard_match_list(const std::string& text, const std::string& list, char separator) {
  std::vector<std::string> items;
  split_list(list, &items, separator);
  for (const std::string& i : items)
    if (wildcard_match(text, i)) return true;
  return false;
}

// Encodes as UTF-8 into a new[] array that the caller must free with delete[]. The count excludes
// the terminator, and on failure the outputs are not written.
result_t wide_to_multibyte(const wchar_t* text, char** out, uint32_t* converted) {
  if (!text || !out) return r_invalid_arg;
  std::string s;
  for (const wchar_t* p = text; *p; ++p) {
    uint32_t c = uint32_t(*p);
    // Surrogates and values above 0x10FFFF have no UTF-8 form, so U+FFFD takes their place.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      s += char(c);
    } else if (c < 0x800) {
      s += char(0xC0 | (c >> 6));
      s += char(0x80 | (c & 63));
    } else if (c < 0x10000) {
      // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
      s += char(0xE0 | (c >> 12));
      s += char(0x80 | ((c >> 6) & 63));
      s += char(0x80 | (c & 63));
    } else {
      s += char(0xF0 | (c >> 18));
      s += char(0x80 | ((c >> 12) & 63));
      s += char(0x80 | ((c >> 6) & 63));
      s += char(0x80 | (c & 63));
    }
  }
  char* a = new (std::nothrow) char[s.size() + 1]();
  if (!a) return r_alloc_failed;
  std::memcpy(a, s.data(), s.size());
  *out = a;
  if (converted) *converted = uint32_t(s.size());
  return r_ok;
}

result_t multibyte_to_wide(const char* text, wchar_t** out, uint32_t* converted) {
  if (!text || !out) return r_invalid_arg;
  std::wstring w;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    uint32_t c = *p;
    // The leading bits give the number of continuation bytes: 0xE2 >> 4 is 14, so two follow. -1
    // marks a byte that cannot start a character.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0) {
      w += wchar_t(0xFFFD);
      ++p;
      continue;
    }
    c &= extra == 0 ? 0x7F : (0x3F >> extra);
    ++p;
    bool bad = false;
    for (int i = 0; i < extra; ++i) {
      // The terminator fails this test too, so a cut-off sequence never reads past the end. The
      // byte that did not fit is not consumed and is decoded afresh.
      if ((*p >> 6) != 2) {
        bad = true;
        break;
      }
      c = c << 6 | (*p++ & 63);
    }
    w += bad ? wchar_t(0xFFFD) : wchar_t(c);
  }
  // Owned by the caller, who frees it with delete[].
  wchar_t* a = new (std::nothrow) wchar_t[w.size() + 1]();
  if (!a) return r_alloc_failed;
  std::memcpy(a, w.data(), w.size() * sizeof(wchar_t));
  *out = a;
  if (converted) *converted = uint32_t(w.size());
  return r_ok;
}

void make_random_guid(guid_t* out) {
  if (!out) return;
  uint32_t w[4] = {};
  size_t got = 0;
  while (got < sizeof w) {
    // getrandom may deliver fewer bytes than asked, so the loop continues from where it stopped.
    ssize_t n = getrandom(reinterpret_cast<char*>(w) + got, sizeof w - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  out->w0 = w[0];
  out->w1 = w[1];
  out->w2 = w[2];
  out->w3 = w[3];
}

char* to_lower_inplace(char* buf, size_t len) {
  if (!buf) return nullptr;
  // Stops at len or at the terminator, whichever comes first. Only ASCII letters change, so the
  // bytes of multi-byte UTF-8 characters stay intact whatever the locale.
  for (size_t i = 0; i < len && buf[i]; ++i)
    if (buf[i] >= 'A' && buf[i] <= 'Z') buf[i] = char(buf[i] - 'A' + 'a');
  return buf;
}

char* to_upper_inplace(char* buf, size_t len) {
  if (!buf) return nullptr;
  for (size_t i = 0; i < len && buf[i]; ++i)
    if (buf[i] >= 'a' && buf[i] <= 'z') buf[i] = char(buf[i] - 'a' + 'A');
  return buf;
}

}  // namespace wdn
