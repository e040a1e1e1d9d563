#include "player/photo_decode_service.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "engine/core/engine_interfaces.h"
#include "player/h/player_decoder.h"
#include "player/h/player_log.h"
#include "player/jpeg_header.h"

extern char** environ;

namespace ns_liveplay {

namespace {

using clock_type = std::chrono::steady_clock;

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

size_t picture_bytes(int32_t width, int32_t height) {
  const size_t w2 = size_t(width + 1) & ~size_t(1), h2 = size_t(height + 1) & ~size_t(1);
  return w2 * h2 * 3 / 2;
}

struct job_t {
  int fd = -1;  // the picture's bytes, read from the start
  uint32_t time_ms = 0;
  uint64_t memory = 0;  // what its child may map
  ~job_t() {
    if (fd >= 0) ::close(fd);
  }
};

struct child_t {
  pid_t pid = -1;
  int pidfd = -1;   // readable once the child has ended
  int output = -1;  // the read end of its standard output
  bool ended = false;
  uint32_t time_ms = 0;
  uint64_t memory = 0;
  // Its CPU time as last seen, and when it last grew.
  uint64_t cpu_ticks = 0;
  clock_type::time_point progressed;
  photo_output_header_t header;
  size_t header_got = 0;
  std::unique_ptr<uint8_t[]> planes;
  size_t expected = 0;
  size_t got = 0;
  bool wrong = false;  // more, or other, than a picture
  ~child_t() {
    if (pidfd >= 0) ::close(pidfd);
    if (output >= 0) ::close(output);
  }
};

// The children of every service in the process: a service that goes kills its own on its
// thread while the next one starts, so the bound is the process's. A service waiting for a slot
// is woken through its eventfd when one is given back.
struct photo_slots_t {
  std::mutex lock;
  int running = 0;
  uint64_t memory = 0;
  std::set<int> waiting;  // the eventfds of live services

  bool take(uint64_t bytes) {
    std::lock_guard<std::mutex> hold(lock);
    if (running >= kMaxPhotoDecodes || memory + bytes > kPhotoDecodeMemory) return false;
    ++running;
    memory += bytes;
    return true;
  }
  void give_back(uint64_t bytes) {
    std::lock_guard<std::mutex> hold(lock);
    --running;
    memory -= bytes;
    const uint64_t one = 1;
    for (int fd : waiting)
      if (::write(fd, &one, sizeof one) < 0) {
        // Full only when that service is already due to wake.
      }
  }
};

photo_slots_t& slots() {
  static photo_slots_t* s = new photo_slots_t;  // outlives every service thread
  return *s;
}

// The child's CPU time in clock ticks (user and system), from /proc while it is not reaped.
bool cpu_ticks_of(pid_t pid, uint64_t* ticks) {
  char path[64], text[1024];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = 0;
  // The name in parentheses may hold anything; the fields count from its closing one.
  const char* p = std::strrchr(text, ')');
  if (!p) return false;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2)
    return false;
  *ticks = utime + stime;
  return true;
}

const char* signal_name(int sig) {
  const char* name = sigabbrev_np(sig);
  return name ? name : "an unknown signal";
}

}  // namespace

struct photo_decode_service_t::shared_t {
  shared_t(std::string program, photo_budget_t budget, done_fn done)
      : program_(std::move(program)), budget_(budget), done_(std::move(done)) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ >= 0) {
      std::lock_guard<std::mutex> hold(slots().lock);
      slots().waiting.insert(wake_fd_);
    }
  }
  ~shared_t() {
    if (wake_fd_ < 0) return;
    {
      std::lock_guard<std::mutex> hold(slots().lock);
      slots().waiting.erase(wake_fd_);
    }
    ::close(wake_fd_);
  }
  void run();
  void start_child(std::unique_ptr<job_t> job);
  // Reads what the child wrote; false once its output is complete, wrong or closed.
  bool read_output(child_t& c);
  // Kills a child that is wrong or stands still, reaps it, says why it ended and hands its
  // picture on.
  void finish(child_t& c, bool stalled);
  // Whether the child's CPU time grew since it was last looked at.
  void look_at_progress(child_t& c, clock_type::time_point now);
  void wake();

  const std::string program_;
  const photo_budget_t budget_;
  const done_fn done_;
  int wake_fd_ = -1;
  std::mutex done_lock_;  // held while done_ runs; stop_ is set under it too
  std::mutex lock_;
  bool stop_ = false;                               // guarded by lock_ and done_lock_
  std::unique_ptr<job_t> waiting_;                  // guarded by lock_
  int running_ = 0;                                 // started or about to be; guarded by lock_
  counts_t counts_;                                 // guarded by lock_
  std::vector<std::unique_ptr<child_t>> children_;  // the service thread's
};

photo_decode_service_t::photo_decode_service_t(std::string program, photo_budget_t budget,
                                               done_fn done)
    : shared_(std::make_shared<shared_t>(std::move(program), budget, std::move(done))) {
  std::thread([shared = shared_] { shared->run(); }).detach();
}

photo_decode_service_t::~photo_decode_service_t() {
  {
    std::lock_guard<std::mutex> quiet(shared_->done_lock_);
    std::lock_guard<std::mutex> hold(shared_->lock_);
    shared_->stop_ = true;
  }
  shared_->wake();
}

std::string photo_decode_service_t::default_program() {
  static const char name[] = "beamdock-photo-decoder";
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, size_t(n));
    path = path.substr(0, path.rfind('/') + 1) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
#ifdef BD_PHOTO_DECODER_BUILD_PATH
  if (::access(BD_PHOTO_DECODER_BUILD_PATH, X_OK) == 0) return BD_PHOTO_DECODER_BUILD_PATH;
#endif
  return std::string();
}

void photo_decode_service_t::shared_t::wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
    // The counter is only full when the thread is already due to wake.
  }
}

bool photo_decode_service_t::submit(const uint8_t* data, size_t size, uint32_t time_ms) {
  jpeg_header_t header;
  if (!read_jpeg_header(data, size, &header)) {
    player_log("a photo that is not one whole JPEG picture is not decoded\n");
    std::lock_guard<std::mutex> hold(shared_->lock_);
    ++shared_->counts_.refused;
    return false;
  }
  if (int64_t(header.width) * header.height > kMaxPhotoPixels ||
      (header.progressive && header.coefficient_bytes > kMaxPhotoCoefficientBytes)) {
    player_log("a photo of %dx%d%s is too large to decode\n", header.width, header.height,
               header.progressive ? " (progressive)" : "");
    std::lock_guard<std::mutex> hold(shared_->lock_);
    ++shared_->counts_.refused;
    return false;
  }
  auto job = std::make_unique<job_t>();
  job->time_ms = time_ms;
  job->memory = photo_memory(shared_->budget_, header.progressive, header.coefficient_bytes);
  job->fd = memfd_create("beamdock-photo", MFD_CLOEXEC);
  // Only the picture the reader walked: nothing after its end reaches the decoder.
  if (job->fd < 0 || !write_all(job->fd, data, header.end) || ::lseek(job->fd, 0, SEEK_SET) != 0) {
    player_log("a photo could not be handed to its decoder (errno %d)\n", errno);
    std::lock_guard<std::mutex> hold(shared_->lock_);
    ++shared_->counts_.failed;
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(shared_->lock_);
    if (shared_->stop_) return false;
    if (shared_->waiting_) {
      player_log("a photo waiting to be decoded is passed over for a newer one\n");
      ++shared_->counts_.passed_over;
    }
    shared_->waiting_ = std::move(job);
  }
  shared_->wake();
  return true;
}

photo_decode_service_t::counts_t photo_decode_service_t::counts() {
  std::lock_guard<std::mutex> hold(shared_->lock_);
  return shared_->counts_;
}

bool photo_decode_service_t::idle() {
  std::lock_guard<std::mutex> hold(shared_->lock_);
  return !shared_->waiting_ && shared_->running_ == 0;
}

uint64_t photo_decode_service_t::photo_memory(const photo_budget_t& budget, bool progressive,
                                              uint64_t coefficient_bytes) {
  // FFmpeg keeps a progressive picture's coefficients and about a quarter more (its frame at
  // the decoded scale, the block bookkeeping); the rest is the picture's bytes and its output.
  uint64_t bytes = budget.memory_bytes;
  if (progressive) bytes = std::max<uint64_t>(bytes, coefficient_bytes / 4 * 5 + (48ull << 20));
  return std::min<uint64_t>(bytes, kPhotoDecodeMemory);
}

int photo_decode_service_t::children_alive() {
  std::lock_guard<std::mutex> hold(slots().lock);
  return slots().running;
}

void photo_decode_service_t::shared_t::start_child(std::unique_ptr<job_t> job) {
  auto c = std::make_unique<child_t>();
  c->time_ms = job->time_ms;
  c->memory = job->memory;
  int pipe_fds[2] = {-1, -1};
  bool started = false;
  if (!program_.empty() && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    const std::string memory = std::to_string(job->memory);
    const std::string cpu = std::to_string(budget_.cpu_seconds);
    const char* argv[] = {program_.c_str(), "--memory",  memory.c_str(),
                          "--cpu",          cpu.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, job->fd, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    started = posix_spawn(&c->pid, program_.c_str(), &actions, &attributes,
                          const_cast<char* const*>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[1]);
    c->output = pipe_fds[0];
  }
  if (started) {
    c->progressed = clock_type::now();
    c->pidfd = int(::syscall(SYS_pidfd_open, c->pid, 0));
    ::fcntl(c->output, F_SETFL, O_NONBLOCK);
    children_.push_back(std::move(c));
    return;
  }
  if (program_.empty())
    player_log(
        "a photo's decoder could not be started: no beamdock-photo-decoder beside the "
        "receiver\n");
  else
    player_log("a photo's decoder could not be started (errno %d)\n", errno);
  slots().give_back(job->memory);
  std::lock_guard<std::mutex> hold(lock_);
  ++counts_.failed;
  --running_;
}

void photo_decode_service_t::shared_t::look_at_progress(child_t& c, clock_type::time_point now) {
  uint64_t ticks = 0;
  // A child that cannot be looked at (gone meanwhile) is reaped through its pidfd.
  if (!cpu_ticks_of(c.pid, &ticks)) return;
  if (ticks != c.cpu_ticks) {
    c.cpu_ticks = ticks;
    c.progressed = now;
  }
}

bool photo_decode_service_t::shared_t::read_output(child_t& c) {
  for (;;) {
    uint8_t* into;
    size_t room;
    uint8_t spare[1];
    if (c.header_got < sizeof c.header) {
      into = reinterpret_cast<uint8_t*>(&c.header) + c.header_got;
      room = sizeof c.header - c.header_got;
    } else if (c.got < c.expected) {
      into = c.planes.get() + c.got;
      room = c.expected - c.got;
    } else {
      into = spare;  // anything past the picture is wrong
      room = sizeof spare;
    }
    const ssize_t n = ::read(c.output, into, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    if (c.header_got < sizeof c.header) {
      c.header_got += size_t(n);
      if (c.header_got < sizeof c.header) continue;
      const photo_output_header_t& h = c.header;
      // Never more than the size a photo is shown at, whatever the child says.
      if (h.magic != kPhotoOutputMagic || !photo_fits_shown(h.width, h.height)) {
        c.wrong = true;
        return false;
      }
      c.expected = picture_bytes(h.width, h.height);
      c.planes.reset(new (std::nothrow) uint8_t[c.expected]);
      if (!c.planes) {
        c.wrong = true;
        return false;
      }
    } else if (c.got < c.expected) {
      c.got += size_t(n);
    } else {
      c.wrong = true;
      return false;
    }
  }
}

void photo_decode_service_t::shared_t::finish(child_t& c, bool stalled) {
  if (stalled || c.wrong) ::kill(c.pid, SIGKILL);
  // Ended, not reaped yet: its CPU limit is still there to read. Each SIGXCPU the kernel sends
  // raises the soft limit by a second, so a soft limit above the budget the child was given
  // says that it ran past its CPU time, whichever signal then ended it (SIGXCPU, or SIGKILL at
  // the hard limit when it outlived SIGXCPU). The usage it took is no measure of that: the
  // kernel holds the limit to ticks it charged, which on a busy machine run ahead of it.
  siginfo_t ended{};
  while (::waitid(P_PID, id_t(c.pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  struct rlimit cpu_limit {};
  const bool past_cpu_limit = ::prlimit(c.pid, RLIMIT_CPU, nullptr, &cpu_limit) == 0 &&
                              cpu_limit.rlim_cur != RLIM_INFINITY &&
                              cpu_limit.rlim_cur > rlim_t(budget_.cpu_seconds);
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  slots().give_back(c.memory);
  const bool complete =
      !c.wrong && c.header_got == sizeof c.header && c.got == c.expected && c.expected > 0;
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  const bool cpu_spent = sig == SIGXCPU || (sig == SIGKILL && past_cpu_limit);
  photo_picture_t picture;
  uint64_t counts_t::*count = &counts_t::failed;
  if (c.wrong) {
    player_log(
        "a photo's decoder wrote something other than a picture; it was killed and the "
        "photo is dropped\n");
  } else if (stalled) {
    player_log(
        "a photo's decoder made no progress for %u ms; it was killed (SIGKILL) and the "
        "photo is dropped\n",
        budget_.stall_ms);
    count = &counts_t::over_budget;
  } else if (cpu_spent) {
    player_log(
        "a photo took over %u s of CPU time to decode; its decoder was killed (SIG%s) "
        "and the photo is dropped\n",
        budget_.cpu_seconds, signal_name(sig));
    count = &counts_t::over_budget;
  } else if (sig != 0) {
    player_log("a photo's decoder was killed by SIG%s and the photo is dropped\n",
               signal_name(sig));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kPhotoExitNoMemory) {
    player_log("a photo needs more than %u MB to decode and is dropped\n",
               unsigned(c.memory >> 20));
    count = &counts_t::over_budget;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kPhotoExitRefused) {
    player_log("a photo that is not one whole JPEG picture within the bounds is not decoded\n");
    count = &counts_t::refused;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kPhotoExitOk && complete) {
    count = &counts_t::decoded;
    picture.width = c.header.width;
    picture.height = c.header.height;
    picture.colour = c.header.colour & Morvia::kColourBits;
    picture.time_ms = c.time_ms;
    picture.planes = std::move(c.planes);
  } else {
    player_log("a photo's decoder ended with status %d and the photo is dropped\n",
               WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  c.planes.reset();
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++(counts_.*count);
    --running_;
  }
  if (!picture.planes) return;
  std::lock_guard<std::mutex> quiet(done_lock_);
  bool stopped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopped = stop_;
  }
  if (!stopped) done_(std::move(picture));
}

void photo_decode_service_t::shared_t::run() {
  std::vector<pollfd> fds;
  // How often a running child's CPU time is looked at.
  const auto look_every = std::chrono::milliseconds(std::min<uint32_t>(1000, budget_.stall_ms));
  for (;;) {
    std::vector<std::unique_ptr<job_t>> starting;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stop_) break;
      // The waiting photo starts once the process has a slot and the memory for its child.
      while (waiting_ && slots().take(waiting_->memory)) {
        starting.push_back(std::move(waiting_));
        ++running_;
      }
    }
    for (auto& job : starting) start_child(std::move(job));

    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    for (const auto& c : children_) {
      fds.push_back({c->output, short(c->output >= 0 ? POLLIN : 0), 0});
      fds.push_back({c->pidfd, short(c->pidfd >= 0 && !c->ended ? POLLIN : 0), 0});
    }
    const int ms = children_.empty() ? -1 : int(look_every.count());
    if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR) continue;
    if (fds[0].revents) {
      uint64_t ignored;
      if (::read(wake_fd_, &ignored, sizeof ignored) < 0) {
        // Nothing to take: another wake-up already cleared it.
      }
    }
    const auto now = clock_type::now();
    for (size_t i = 0; i < children_.size();) {
      child_t& c = *children_[i];
      const pollfd& out = fds[1 + 2 * i];
      const pollfd& end = fds[2 + 2 * i];
      if (c.output >= 0 && out.revents && !read_output(c)) {
        ::close(c.output);
        c.output = -1;
      }
      if (c.pidfd >= 0 && end.revents) c.ended = true;
      // Without a pidfd the end of the output stands for the end of the child.
      const bool done = c.wrong || (c.output < 0 && (c.ended || c.pidfd < 0));
      if (!done) look_at_progress(c, now);
      const bool stalled =
          !done && now - c.progressed >= std::chrono::milliseconds(budget_.stall_ms);
      if (!done && !stalled) {
        ++i;
        continue;
      }
      if (c.ended && c.output >= 0) read_output(c);  // what it wrote before it ended
      finish(c, stalled);
      children_.erase(children_.begin() + long(i));
      fds.erase(fds.begin() + long(1 + 2 * i), fds.begin() + long(3 + 2 * i));
    }
  }
  // Stopped: what still decodes is of no use to anyone.
  for (auto& c : children_) {
    ::kill(c->pid, SIGKILL);
    while (::waitpid(c->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    slots().give_back(c->memory);
  }
  children_.clear();
}

}  // namespace ns_liveplay
