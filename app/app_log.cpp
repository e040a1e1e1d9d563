#include "app/app_log.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <fcntl.h>
#include <sys/file.h>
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

// "[M-D-hh:mm:ss:mmm][tid]" into line; its length, or a non-positive value on failure.
int line_prefix(char* line, size_t size) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return snprintf(line, size, "[%d-%d-%02d:%02d:%02d:%03d][%d]", local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000),
                  thread_id());
}

// The text with every number (decimal, or hexadecimal after "0x") masked as '#': lines that
// differ only in counts, sizes or addresses have one shape.
std::string shape_of(const char* text, size_t length) {
  std::string shape;
  shape.reserve(std::min<size_t>(length, 256));
  for (size_t i = 0; i < length && shape.size() < 256;) {
    const auto digit = [&](size_t at) { return at < length && text[at] >= '0' && text[at] <= '9'; };
    if (text[i] == '0' && i + 2 < length && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      i += 2;
      while (i < length && isxdigit(static_cast<unsigned char>(text[i]))) ++i;
      shape += '#';
    } else if (digit(i)) {
      while (digit(i)) ++i;
      shape += '#';
    } else {
      shape += text[i++];
    }
  }
  return shape;
}

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Distinct shapes followed at once; past it the counts start over (with their summaries).
constexpr size_t k_max_shapes = 1024;

}  // namespace

app_log_t::~app_log_t() { close(); }

void app_log_t::set_size_cap(uint64_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  size_cap_ = bytes;
}

void app_log_t::set_repeat_limit(uint32_t lines) {
  std::lock_guard<std::mutex> hold(lock_);
  repeat_limit_ = lines;
}

void app_log_t::set_clock(int64_t (*now_ms)()) {
  std::lock_guard<std::mutex> hold(lock_);
  now_ms_ = now_ms;
}

app_log_t::take_result app_log_t::open_file(const std::string& path) {
  // Never follow a planted link, and keep the file private even when it existed before. Appending:
  // a line never lands past the end of a file someone else has cut short (a hole of NULs).
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return take_result::failed;
  // The file is this process's while it holds it open: another receiver of the user (another
  // runtime folder) writing it goes on untouched, and this one takes another name.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return error == EWOULDBLOCK ? take_result::held : take_result::failed;
  }
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return take_result::failed;
  }
  fd_ = fd;
  path_ = path;
  size_ = 0;
  return take_result::opened;
}

void app_log_t::note_trouble_locked(const std::string& text) {
  if (trouble_noted_) return;
  trouble_noted_ = true;
  trouble_ = text;
  trouble_waiting_ = true;
}

std::string app_log_t::take_trouble() {
  if (!trouble_waiting_.load(std::memory_order_relaxed)) return {};
  std::lock_guard<std::mutex> hold(lock_);
  trouble_waiting_ = false;
  return std::exchange(trouble_, {});
}

std::string app_log_t::name_in(const std::string& dir, int n) {
  if (n <= 1) return dir + "/" + file_name;
  const std::string name = file_name;
  const size_t dot = name.rfind('.');
  return dir + "/" + name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

bool app_log_t::take_in(const std::string& dir, std::string* why) {
  for (int n = 1; n <= max_files; ++n) {
    const std::string path = name_in(dir, n);
    const take_result r = open_file(path);
    if (r == take_result::opened) return true;
    if (r == take_result::failed) {
      *why = "cannot open " + path + ": " + strerror(errno);
      return false;
    }
  }
  *why = "every name it may take in " + dir + " (" + name_in("", 1).substr(1) + " to " +
         name_in("", max_files).substr(1) + ") is held by another receiver of this user";
  return false;
}

bool app_log_t::open(const std::string& program_dir, const std::string& fallback_dir) {
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ >= 0) return true;
  // The folder beside the program serves only when it can; what the fallback lacks is told.
  std::string why;
  if (!program_dir.empty() && take_in(program_dir + "/../logs", &why)) return true;
  if (fallback_dir.empty())
    why = "no folder for it (neither XDG_STATE_HOME nor HOME is set)";
  else if (!make_private_dirs(fallback_dir))
    why = "cannot make the folder " + fallback_dir + ": " + strerror(errno);
  else if (take_in(fallback_dir, &why))
    return true;
  path_.clear();
  note_trouble_locked("no log: " + why + "; the receiver runs without one");
  return false;
}

void app_log_t::close() {
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ >= 0) {
    for (auto& [shape, r] : repeats_) summarise_locked(r);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  repeats_.clear();
}

void app_log_t::rotate_locked() {
  const int full = fd_;
  fd_ = -1;
  const std::string path = path_;
  // The full file keeps its lock while it moves aside, so that no other receiver takes the name
  // in between; it moves only while the name is still its own.
  struct stat named {}, held {};
  if (lstat(path.c_str(), &named) == 0 && fstat(full, &held) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino)
    ::rename(path.c_str(), (path + ".1").c_str());
  // Without a new file the lines are dropped: never an unbounded one. Should another receiver
  // have taken the name meanwhile, the next free one of the folder serves.
  std::string why;
  const take_result r = open_file(path);
  if (r == take_result::failed) why = "cannot open " + path + ": " + strerror(errno);
  if (r == take_result::held) take_in(path.substr(0, path.rfind('/')), &why);
  if (fd_ < 0) note_trouble_locked("the log goes on nowhere after " + path + ": " + why);
  ::close(full);
}

size_t app_log_t::put_locked(const char* line, size_t length) {
  if (fd_ < 0) return 0;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd_, line + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      // No room (a full disk, a quota): what was written of the line is taken back, so that the
      // file keeps whole lines, and the line is left out.
      const int error = n == 0 ? ENOSPC : errno;
      if (done > 0 && ftruncate(fd_, static_cast<off_t>(size_)) != 0) size_ += done;
      note_trouble_locked("cannot write the log " + path_ + ": " + strerror(error) +
                          "; lines that do not fit are left out");
      return 0;
    }
  }
  size_ += length;
  if (size_ >= size_cap_) rotate_locked();
  return length;
}

void app_log_t::summarise_locked(repeat_state& r) {
  if (r.left_out == 0) return;
  char line[line_capacity];
  const int prefix = line_prefix(line, sizeof line);
  if (prefix > 0) {
    const size_t room = sizeof line - static_cast<size_t>(prefix) - 2;
    const int wanted =
        snprintf(line + prefix, room + 1, "left out %" PRIu64 " lines like: %s", r.left_out,
                 r.shape.c_str());
    size_t length = static_cast<size_t>(prefix);
    if (wanted > 0) length += std::min(static_cast<size_t>(wanted), room);
    line[length++] = '\r';
    line[length++] = '\n';
    put_locked(line, length);
  }
  r.left_out = 0;
}

void app_log_t::sweep_locked(int64_t now) {
  last_sweep_ = now;
  for (auto it = repeats_.begin(); it != repeats_.end();) {
    if (now - it->second.window_start < repeat_window_ms) {
      ++it;
      continue;
    }
    summarise_locked(it->second);
    it = repeats_.erase(it);
  }
}

int app_log_t::write(const char* format, va_list args) {
  char line[line_capacity];
  const int prefix = line_prefix(line, sizeof line);
  if (prefix <= 0) return prefix;

  // An overlong text is cut so that the line still ends with CR LF inside the buffer.
  const size_t text_room = sizeof line - static_cast<size_t>(prefix) - 2;
  const int wanted = vsnprintf(line + prefix, text_room + 1, format, args);
  size_t length = static_cast<size_t>(prefix);
  if (wanted > 0) length += std::min(static_cast<size_t>(wanted), text_room);
  std::string shape = shape_of(line + prefix, length - static_cast<size_t>(prefix));
  line[length++] = '\r';
  line[length++] = '\n';

  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ < 0) return 0;
  const int64_t now = now_ms_ ? now_ms_() : steady_ms();
  if (now - last_sweep_ >= repeat_window_ms) sweep_locked(now);
  auto it = repeats_.find(shape);
  if (it == repeats_.end()) {
    if (repeats_.size() >= k_max_shapes) {
      for (auto& [s, r] : repeats_) summarise_locked(r);
      repeats_.clear();
    }
    it = repeats_.emplace(shape, repeat_state{now, 0, 0, shape}).first;
  }
  repeat_state& r = it->second;
  if (now - r.window_start >= repeat_window_ms) {
    summarise_locked(r);
    r.window_start = now;
    r.written = 0;
  }
  if (r.written >= repeat_limit_) {
    ++r.left_out;
    return 0;
  }
  ++r.written;
  return static_cast<int>(put_locked(line, length));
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
  app_log_t& log = process_log();
  const int written = log.write(format, args);
  va_end(args);
  const std::string trouble = log.take_trouble();
  if (!trouble.empty()) {
    // One write, outside the log's lock: said to whoever started the receiver.
    const std::string text = "beamdock: " + trouble + "\n";
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
      // Nobody to tell.
    }
  }
  return written;
}

std::string bd_log_path() { return process_log().path(); }
