#include "platform/crash/crash_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bd_crash {

namespace {

constexpr int k_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t k_max_report = 2 * 1024 * 1024;
constexpr size_t k_alt_stack = 64 * 1024;
constexpr const char* k_version = "5.1.57273.1215";

char g_folder[512];
char g_last[640];
struct attachment {
  char path[512];
  char name[64];
};
attachment g_attachments[8];
std::atomic<int> g_attachment_count{0};
std::atomic<bool> g_installed{false};
// The signal being reported, 0 while none is.
std::atomic<int> g_signal{0};
std::atomic<unsigned> g_report_seconds{k_report_seconds};
struct sigaction g_previous[sizeof k_signals / sizeof k_signals[0]];
void* g_alt_stack = nullptr;

// ---- async-signal-safe output ----

struct out {
  int fd = -1;
  size_t written = 0;
  bool full = false;
  char line[1024];
  size_t n = 0;

  void put(const char* s) {
    while (*s && n < sizeof line - 1) line[n++] = *s++;
  }
  void hex(uint64_t v, int digits = 16) {
    char buf[17];
    for (int i = digits - 1; i >= 0; --i) {
      buf[i] = "0123456789ABCDEF"[v & 15];
      v >>= 4;
    }
    buf[digits] = 0;
    put(buf);
  }
  void dec(uint64_t v, int width = 0) {
    char buf[24];
    int i = 23;
    buf[i] = 0;
    do {
      buf[--i] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && i > 0);
    while (23 - i < width && i > 0) buf[--i] = '0';
    put(buf + i);
  }
  // Ends the line; once the report has reached its cap no more lines are written.
  void end() {
    put("\n");
    if (!full && fd >= 0) {
      if (written + n > k_max_report) {
        full = true;
      } else {
        size_t off = 0;
        while (off < n) {
          const ssize_t w = ::write(fd, line + off, n - off);
          if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            break;
          }
          off += static_cast<size_t>(w);
        }
        written += n;
      }
    }
    n = 0;
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
  }
  return "NA";
}

// UTC civil date from seconds since the epoch (no library call: gmtime is not safe here).
void civil(int64_t t, int* y, int* mo, int* d, int* h, int* mi, int* s) {
  int64_t days = t / 86400;
  int64_t rem = t % 86400;
  *h = static_cast<int>(rem / 3600);
  *mi = static_cast<int>(rem % 3600 / 60);
  *s = static_cast<int>(rem % 60);
  days += 719468;
  const int64_t era = days / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *mo = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*mo <= 2));
}

// Opens a new report file: never an existing file, never through a link.
int open_report(char* path, size_t size, int y, int mo, int d, int h, int mi, int s) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    out o;
    o.put(g_folder);
    o.put("/wdncrash_");
    o.dec(mo, 2);
    o.dec(d, 2);
    o.dec(y, 4);
    o.put("_");
    o.dec(h, 2);
    o.dec(mi, 2);
    o.dec(s, 2);
    o.put("_");
    o.dec(static_cast<uint64_t>(::getpid()));
    if (attempt) {
      o.put("_");
      o.dec(attempt);
    }
    o.put(".log");
    if (o.n >= size) return -1;
    std::memcpy(path, o.line, o.n);
    path[o.n] = 0;
    const int fd =
        ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// One line of /proc/self/maps: "start-end perms offset dev inode path".
struct map_line {
  uintptr_t start = 0, end = 0;
  bool readable = false, executable = false;
  const char* path = nullptr;  // into the line; null for an anonymous mapping
};

uintptr_t parse_hex(const char*& s) {
  uintptr_t v = 0;
  for (;; ++s) {
    const char c = *s;
    if (c >= '0' && c <= '9')
      v = v << 4 | static_cast<uintptr_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = v << 4 | static_cast<uintptr_t>(c - 'a' + 10);
    else
      return v;
  }
}

map_line parse_map_line(const char* line) {
  map_line m;
  const char* s = line;
  m.start = parse_hex(s);
  if (*s == '-') ++s;
  m.end = parse_hex(s);
  if (*s == ' ' && s[1] && s[2] && s[3]) {
    m.readable = s[1] == 'r';
    m.executable = s[3] == 'x';
  }
  m.path = std::strchr(line, '/');
  return m;
}

// Calls f(line) for every line of /proc/self/maps (cut at 599 characters), read in pieces;
// stops early when f answers false.
template <class F>
void for_each_map_line(F f) {
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  char buf[4096];
  char line[600];
  size_t ln = 0;
  for (bool more = true; more;) {
    const ssize_t r = ::read(maps, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (ssize_t i = 0; i < r && more; ++i) {
      if (buf[i] != '\n') {
        if (ln < sizeof line - 1) line[ln++] = buf[i];
        continue;
      }
      line[ln] = 0;
      more = f(static_cast<const char*>(line));
      ln = 0;
    }
  }
  ::close(maps);
}

// The executable mappings, one line each.
void write_modules(out& o) {
  for_each_map_line([&](const char* line) {
    const map_line m = parse_map_line(line);
    if (!m.executable) return true;
    o.put(m.path ? m.path : "[anonymous]");
    o.put(", loaded at ");
    o.put(line);
    o.end();
    return !o.full;
  });
}

// Where a call stack may be read: the executable ranges (return addresses point into them)
// and the readable mapping that holds the stack pointer.
struct code_map {
  static constexpr int k_max = 512;
  uintptr_t lo[k_max], hi[k_max];
  int count = 0;
  uintptr_t stack_lo = 0, stack_hi = 0;

  void read(uintptr_t sp) {
    for_each_map_line([&](const char* line) {
      const map_line m = parse_map_line(line);
      if (m.executable && count < k_max) {
        lo[count] = m.start;
        hi[count] = m.end;
        ++count;
      }
      if (m.readable && m.start <= sp && sp < m.end) {
        stack_lo = m.start;
        stack_hi = m.end;
      }
      return true;
    });
  }
  bool is_code(uintptr_t a) const {
    for (int i = 0; i < count; ++i)
      if (lo[i] <= a && a < hi[i]) return true;
    return false;
  }
  // A whole aligned word of the stack mapping at a.
  bool on_stack(uintptr_t a) const {
    return a % sizeof(uintptr_t) == 0 && a >= stack_lo && a + sizeof(uintptr_t) <= stack_hi;
  }
};

constexpr int k_max_frames = 64;

// Return addresses along the frame-pointer chain from fp; every word read lies inside the stack
// mapping, so a broken chain ends the walk rather than faulting. Plain loads outside the
// sanitizers' view: the words read are the stack's own.
__attribute__((no_sanitize("address", "thread"))) int walk_frames(const code_map& map,
                                                                    uintptr_t fp,
                                                                    uintptr_t* frames,
                                                                    int n) {
  while (n < k_max_frames && map.on_stack(fp) && map.on_stack(fp + sizeof(uintptr_t))) {
    const uintptr_t next = reinterpret_cast<const uintptr_t*>(fp)[0];
    const uintptr_t ret = reinterpret_cast<const uintptr_t*>(fp)[1];
    if (!map.is_code(ret)) break;
    frames[n++] = ret;
    if (next <= fp) break;
    fp = next;
  }
  return n;
}

// Code without frame pointers leaves no chain: the stack's words from sp on that point into
// code stand in for it (some of them are stale).
__attribute__((no_sanitize("address", "thread"))) int scan_stack(const code_map& map,
                                                                   uintptr_t sp, uintptr_t* frames,
                                                                   int n) {
  constexpr uintptr_t k_scan_bytes = 64 * 1024;
  for (uintptr_t a = sp & ~uintptr_t(sizeof(uintptr_t) - 1);
       n < k_max_frames && map.on_stack(a) && a - sp < k_scan_bytes; a += sizeof(uintptr_t)) {
    const uintptr_t word = *reinterpret_cast<const uintptr_t*>(a);
    if (map.is_code(word)) frames[n++] = word;
  }
  return n;
}

void write_call_stack(out& o, uintptr_t ip, uintptr_t sp, uintptr_t fp) {
  code_map map;
  map.read(sp);
  uintptr_t frames[k_max_frames];
  int n = 0;
  if (ip) frames[n++] = ip;
  const int chained = walk_frames(map, fp, frames, n);
  const bool scanned = chained - n < 2;
  n = scanned ? scan_stack(map, sp, frames, n) : chained;
  if (scanned) {
    o.put("\t(no frame chain: code addresses found on the stack)");
    o.end();
  }
  for (int i = 0; i < n && !o.full; ++i) {
    o.put("\t");
    o.hex(frames[i]);
    o.end();
  }
}

void write_report(int fd, int sig, const siginfo_t* info, const ucontext_t* uc) {
  out o;
  o.fd = fd;
  o.put("===============[VexoApp Exception] Log Begin===============");
  o.end();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  int y, mo, d, h, mi, s;
  civil(now.tv_sec, &y, &mo, &d, &h, &mi, &s);
  o.put("[VexoApp Exception] Time: ");
  o.dec(mo, 2);
  o.put("/");
  o.dec(d, 2);
  o.put("/");
  o.dec(y, 4);
  o.put(" ");
  o.dec(h, 2);
  o.put(":");
  o.dec(mi, 2);
  o.put(":");
  o.dec(s, 2);
  o.put(" UTC");
  o.end();
  o.put("[VexoApp Exception] Application: PID = ");
  o.dec(static_cast<uint64_t>(::getpid()));
  o.put(", client version: [");
  o.put(k_version);
  o.put("]");
  o.end();
  if (sig) {
    o.put("[VexoApp Exception] Signal: ");
    o.dec(static_cast<uint64_t>(sig));
    o.put(" [");
    o.put(signal_name(sig));
    o.put("], code ");
    o.dec(static_cast<uint64_t>(static_cast<uint32_t>(info ? info->si_code : 0)));
    if (info && info->si_code == SI_USER) {
      o.put(", sent by pid ");
      o.dec(static_cast<uint64_t>(info->si_pid));
    }
    o.end();
    o.put("[VexoApp Exception] Fault address: ");
    o.hex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
    o.end();
  } else {
    o.put("[VexoApp Exception] Report requested");
    o.end();
  }
  if (uc) {
    const greg_t* g = uc->uc_mcontext.gregs;
    o.put("[VexoApp Exception] Address: ");
    o.hex(static_cast<uint64_t>(g[REG_RIP]));
    o.end();
    o.end();
    o.put("[VexoApp Exception] Registers:");
    o.end();
    struct reg {
      const char* name;
      int index;
    };
    static const reg regs[] = {
        {"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX},   {"RDX", REG_RDX}, {"RSI", REG_RSI},
        {"RDI", REG_RDI}, {"RBP", REG_RBP}, {"RSP", REG_RSP},   {"R8", REG_R8},   {"R9", REG_R9},
        {"R10", REG_R10}, {"R11", REG_R11}, {"R12", REG_R12},   {"R13", REG_R13}, {"R14", REG_R14},
        {"R15", REG_R15}, {"RIP", REG_RIP}, {"EFlags", REG_EFL}};
    for (size_t i = 0; i < sizeof regs / sizeof regs[0]; ++i) {
      if (i % 3 == 0) o.put("[VexoApp Exception] ");
      o.put(regs[i].name);
      o.put(": ");
      o.hex(static_cast<uint64_t>(g[regs[i].index]));
      if (i % 3 == 2 || i + 1 == sizeof regs / sizeof regs[0])
        o.end();
      else
        o.put("  ");
    }
  }
  o.end();
  o.put("[VexoApp Exception] Call Stack:");
  o.end();
  if (uc) {
    const greg_t* g = uc->uc_mcontext.gregs;
    write_call_stack(o, static_cast<uintptr_t>(g[REG_RIP]), static_cast<uintptr_t>(g[REG_RSP]),
                     static_cast<uintptr_t>(g[REG_RBP]));
  } else {
    write_call_stack(o, 0, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)),
                     reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  }
  o.end();
  o.put("[VexoApp Exception] Modules List:");
  o.end();
  write_modules(o);
  o.end();
  o.put("[VexoApp Exception] Attached files:");
  o.end();
  const int count = g_attachment_count.load();
  for (int i = 0; i < count && i < 8; ++i) {
    o.put(g_attachments[i].name);
    o.put(": ");
    o.put(g_attachments[i].path);
    o.end();
  }
  o.put("===============[VexoApp Exception] Log End===============");
  o.full = false;  // the closing line is always written
  o.written = 0;
  o.end();
}

int report(int sig, const siginfo_t* info, const ucontext_t* uc, char* path, size_t size) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  int y, mo, d, h, mi, s;
  civil(now.tv_sec, &y, &mo, &d, &h, &mi, &s);
  const int fd = open_report(path, size, y, mo, d, h, mi, s);
  if (fd < 0) return -1;
  write_report(fd, sig, info, uc);
  ::close(fd);
  return 0;
}

void write_stderr(const char* text, size_t length) {
  ssize_t w = ::write(STDERR_FILENO, text, length);
  (void)w;
}

// A report that overran its time: the process ends without it, with the crash status. Nothing
// is written: the output may be what the report waits on.
void on_watchdog(int, siginfo_t*, void*) { ::_exit(k_crash_exit); }

void on_fatal(int sig, siginfo_t* info, void* context) {
  int none = 0;
  // A second fault while a report runs (a fault inside it, or on another thread) ends the
  // process at once.
  if (!g_signal.compare_exchange_strong(none, sig)) ::_exit(k_reentry_exit);
  // The report's time is bounded, whatever it waits for.
  struct sigaction watchdog {};
  watchdog.sa_sigaction = on_watchdog;
  watchdog.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&watchdog.sa_mask);
  ::sigaction(SIGALRM, &watchdog, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  ::alarm(g_report_seconds.load());

  static const char begin[] = "[VexoApp-DUMP] Report Begin\n";
  write_stderr(begin, sizeof begin - 1);
  char path[640];
  report(sig, info, static_cast<const ucontext_t*>(context), path, sizeof path);
  static const char end[] = "[VexoApp-DUMP] Report End\n";
  write_stderr(end, sizeof end - 1);
  ::_exit(k_crash_exit);
}

// A thread's own signal stack, behind a guard page; given back when the thread ends.
class thread_stack {
 public:
  thread_stack() = default;
  thread_stack(const thread_stack&) = delete;
  thread_stack& operator=(const thread_stack&) = delete;
  ~thread_stack() {
    if (!base_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(base_, size_);
  }
  void ensure() {
    if (base_) return;
    stack_t current{};
    // A stack set by someone else (the main thread's, a sanitizer's) is kept.
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t size = k_alt_stack + page;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    ::mprotect(base, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(base) + page;
    ss.ss_size = k_alt_stack;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(base, size);
      return;
    }
    base_ = base;
    size_ = size;
  }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
};

bool private_folder(const std::string& path) {
  std::string partial;
  // Parents are made as needed (0700); only the last one has to be ours and private.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

std::string default_report_folder() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/vexo/logs";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state/vexo/logs";
  return {};
}

bool install(const std::string& folder) {
  if (g_installed.load()) return true;
  if (folder.empty() || folder[0] != '/' || folder.size() >= sizeof g_folder - 64 ||
      !private_folder(folder))
    return false;
  std::memcpy(g_folder, folder.c_str(), folder.size() + 1);
  if (!g_alt_stack) g_alt_stack = std::malloc(k_alt_stack);
  if (!g_alt_stack) return false;
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = k_alt_stack;
  if (::sigaltstack(&ss, nullptr) != 0) return false;
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof k_signals / sizeof k_signals[0]; ++i)
    ::sigaction(k_signals[i], &sa, &g_previous[i]);
  g_installed.store(true);
  return true;
}

void remove() {
  if (!g_installed.exchange(false)) return;
  for (size_t i = 0; i < sizeof k_signals / sizeof k_signals[0]; ++i)
    ::sigaction(k_signals[i], &g_previous[i], nullptr);
}

bool installed() { return g_installed.load(); }

void prepare_thread() {
  thread_local thread_stack stack;
  stack.ensure();
}

void add_attachment(const char* path, const char* name) {
  if (!path || !name) return;
  const int i = g_attachment_count.load();
  if (i >= 8) return;
  attachment& a = g_attachments[i];
  std::strncpy(a.path, path, sizeof a.path - 1);
  std::strncpy(a.name, name, sizeof a.name - 1);
  g_attachment_count.store(i + 1);
}

std::string generate_report() {
  if (!g_folder[0]) return {};
  if (report(0, nullptr, nullptr, g_last, sizeof g_last) != 0) return {};
  return g_last;
}

const char* last_report_path() { return g_last; }

void set_report_seconds(unsigned seconds) { g_report_seconds.store(seconds ? seconds : 1); }

}  // namespace bd_crash
