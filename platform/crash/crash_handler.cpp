#include "platform/crash/crash_handler.h"

#include <execinfo.h>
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
std::atomic<int> g_running{0};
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

// Copies the executable mappings of /proc/self/maps: "start-end perms offset dev inode path".
void write_modules(out& o, int maps) {
  char buf[4096];
  char line[600];
  size_t ln = 0;
  for (;;) {
    const ssize_t r = ::read(maps, buf, sizeof buf);
    if (r <= 0) break;
    for (ssize_t i = 0; i < r; ++i) {
      if (buf[i] != '\n') {
        if (ln < sizeof line - 1) line[ln++] = buf[i];
        continue;
      }
      line[ln] = 0;
      // perms field starts after the first blank; 'x' is its third letter
      const char* sp = std::strchr(line, ' ');
      if (sp && sp[3] == 'x') {
        const char* path = std::strchr(line, '/');
        o.put(path ? path : "[anonymous]");
        o.put(", loaded at ");
        o.put(line);
        o.end();
        if (o.full) return;
      }
      ln = 0;
    }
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
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  for (int i = 0; i < n && !o.full; ++i) {
    o.put("\t");
    o.hex(reinterpret_cast<uintptr_t>(frames[i]));
    o.end();
  }
  o.end();
  o.put("[VexoApp Exception] Modules List:");
  o.end();
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    write_modules(o, maps);
    ::close(maps);
  }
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

void on_fatal(int sig, siginfo_t* info, void* context) {
  if (g_running.fetch_add(1) != 0) ::_exit(k_reentry_exit);
  static const char begin[] = "[VexoApp-DUMP] Report Begin\n";
  ssize_t w = ::write(STDERR_FILENO, begin, sizeof begin - 1);
  char path[640];
  report(sig, info, static_cast<const ucontext_t*>(context), path, sizeof path);
  static const char end[] = "[VexoApp-DUMP] Report End\n";
  w = ::write(STDERR_FILENO, end, sizeof end - 1);
  (void)w;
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
  // The first backtrace loads the unwinder; doing it now keeps the handler free of that.
  void* warm[2];
  ::backtrace(warm, 2);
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

}  // namespace bd_crash
