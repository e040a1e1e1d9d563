#include "app/app_log.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Creates every missing folder of `dir` with mode 0700.
bool make_private_dirs(const std::string& dir) {
  if (dir.empty()) return false;
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The thread id of the line prefix, asked of the kernel once per thread (a system call per line
// halved the rate of a per-packet log line); a fork starts a new generation, as the child's
// threads have new ids.
std::atomic<unsigned> g_fork_generation{0};
[[maybe_unused]] const int g_fork_hook =
    pthread_atfork(nullptr, nullptr, [] { ++g_fork_generation; });

int thread_id() {
  thread_local unsigned generation = ~0u;
  thread_local int tid = 0;
  const unsigned now = g_fork_generation.load(std::memory_order_relaxed);
  if (generation != now) {
    tid = static_cast<int>(gettid());
    generation = now;
  }
  return tid;
}

}  // namespace

app_log_t::~app_log_t() { close(); }

bool app_log_t::open_file(const std::string& path) {
  // Never follow a planted link, and keep the file private even when it existed before.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (fchmod(fd, 0600) != 0) {
    ::close(fd);
    return false;
  }
  FILE* file = fdopen(fd, "wb");
  if (!file) {
    ::close(fd);
    return false;
  }
  file_ = file;
  path_ = path;
  return true;
}

bool app_log_t::open(const std::string& program_dir, const std::string& fallback_dir) {
  std::lock_guard<std::mutex> hold(lock_);
  if (file_) return true;
  if (!program_dir.empty() && open_file(program_dir + "/../logs/" + file_name)) return true;
  if (make_private_dirs(fallback_dir) && open_file(fallback_dir + "/" + file_name)) return true;
  path_.clear();
  return false;
}

void app_log_t::close() {
  std::lock_guard<std::mutex> hold(lock_);
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
}

int app_log_t::write(const char* format, va_list args) {
  char line[line_capacity];
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  const int prefix = snprintf(line, sizeof line, "[%d-%d-%02d:%02d:%02d:%03d][%d]",
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                              local.tm_sec, static_cast<int>(now.tv_usec / 1000), thread_id());
  if (prefix <= 0) return prefix;

  // An overlong text is cut so that the line still ends with CR LF inside the buffer.
  const size_t text_room = sizeof line - static_cast<size_t>(prefix) - 2;
  const int wanted = vsnprintf(line + prefix, text_room + 1, format, args);
  size_t length = static_cast<size_t>(prefix);
  if (wanted > 0) length += std::min(static_cast<size_t>(wanted), text_room);
  line[length++] = '\r';
  line[length++] = '\n';

  std::lock_guard<std::mutex> hold(lock_);
  if (!file_) return 0;
  return static_cast<int>(fwrite(line, 1, length, file_));
}

std::string app_log_t::default_fallback_dir() {
  const char* state = getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/vexo/logs";
  const char* home = getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state/vexo/logs";
  return {};
}

std::string app_log_t::program_dir() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = '\0';
  char* slash = strrchr(exe, '/');
  if (!slash) return {};
  *slash = '\0';
  return exe;
}

namespace {

app_log_t& process_log() {
  // Lives until exit so that lines logged by late destructors still land; closed by atexit.
  static app_log_t* log = [] {
    auto* created = new app_log_t;
    created->open(app_log_t::program_dir(), app_log_t::default_fallback_dir());
    std::atexit([] { process_log().close(); });
    return created;
  }();
  return *log;
}

}  // namespace

int bd_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = process_log().write(format, args);
  va_end(args);
  return written;
}

std::string bd_log_path() { return process_log().path(); }
