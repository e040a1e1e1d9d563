#include "player/photo_decode_service.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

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
  clock_type::time_point deadline;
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

}  // namespace

struct photo_decode_service_t::shared_t {
  shared_t(std::string program, photo_budget_t budget, done_fn done)
      : program_(std::move(program)), budget_(budget), done_(std::move(done)) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~shared_t() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  void run();
  void start_child(std::unique_ptr<job_t> job);
  // Reads what the child wrote; false once its output is complete, wrong or closed.
  bool read_output(child_t& c);
  void finish(child_t& c, bool killed_at_deadline);
  void wake();

  const std::string program_;
  const photo_budget_t budget_;
  const done_fn done_;
  int wake_fd_ = -1;
  std::mutex done_lock_;  // held while done_ runs; stop_ is set under it too
  std::mutex lock_;
  bool stop_ = false;                               // guarded by lock_ and done_lock_
  std::unique_ptr<job_t> waiting_;                  // guarded by lock_
  int running_ = 0;                                 // guarded by lock_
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

void photo_decode_service_t::shared_t::start_child(std::unique_ptr<job_t> job) {
  auto c = std::make_unique<child_t>();
  c->time_ms = job->time_ms;
  int pipe_fds[2] = {-1, -1};
  bool started = false;
  if (!program_.empty() && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    const std::string memory = std::to_string(budget_.memory_bytes);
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
    c->deadline = clock_type::now() + std::chrono::milliseconds(budget_.wall_ms);
    c->pidfd = int(::syscall(SYS_pidfd_open, c->pid, 0));
    ::fcntl(c->output, F_SETFL, O_NONBLOCK);
    children_.push_back(std::move(c));
    return;
  }
  if (program_.empty())
    player_log("a photo's decoder could not be started: no beamdock-photo-decoder beside the "
               "receiver\n");
  else
    player_log("a photo's decoder could not be started (errno %d)\n", errno);
  std::lock_guard<std::mutex> hold(lock_);
  ++counts_.failed;
  --running_;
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
      if (h.magic != kPhotoOutputMagic || h.width < 1 || h.height < 1 ||
          int64_t(h.width) * h.height > kMaxPhotoPixels) {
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

void photo_decode_service_t::shared_t::finish(child_t& c, bool killed_at_deadline) {
  if (killed_at_deadline || c.wrong) ::kill(c.pid, SIGKILL);
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool complete =
      !c.wrong && c.header_got == sizeof c.header && c.got == c.expected && c.expected > 0;
  photo_picture_t picture;
  uint64_t counts_t::*count = &counts_t::failed;
  if (c.wrong) {
    player_log("a photo's decoder wrote something other than a picture; the photo is dropped\n");
  } else if (killed_at_deadline) {
    player_log("a photo took over %u ms to decode and is dropped\n", budget_.wall_ms);
    count = &counts_t::over_budget;
  } else if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) {
    player_log("a photo took over %u s of CPU time to decode and is dropped\n",
               budget_.cpu_seconds);
    count = &counts_t::over_budget;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kPhotoExitNoMemory) {
    player_log("a photo needs more than %u MB to decode and is dropped\n",
               unsigned(budget_.memory_bytes >> 20));
    count = &counts_t::over_budget;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kPhotoExitRefused) {
    player_log("a photo that is not one whole JPEG picture within the bounds is not decoded\n");
    count = &counts_t::refused;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kPhotoExitOk && complete) {
    count = &counts_t::decoded;
    picture.width = c.header.width;
    picture.height = c.header.height;
    picture.time_ms = c.time_ms;
    picture.planes = std::move(c.planes);
  } else {
    player_log("a photo's decoder ended with %s %d and the photo is dropped\n",
               WIFSIGNALED(status) ? "signal" : "status",
               WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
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
  for (;;) {
    std::vector<std::unique_ptr<job_t>> starting;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stop_) break;
      while (waiting_ && running_ < kMaxPhotoDecodes) {
        starting.push_back(std::move(waiting_));
        ++running_;
      }
    }
    for (auto& job : starting) start_child(std::move(job));

    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    auto timeout = clock_type::duration::max();
    const auto now = clock_type::now();
    for (const auto& c : children_) {
      fds.push_back({c->output, short(c->output >= 0 ? POLLIN : 0), 0});
      fds.push_back({c->pidfd, short(c->pidfd >= 0 && !c->ended ? POLLIN : 0), 0});
      timeout = std::min(timeout, c->deadline - now);
    }
    int ms = -1;
    if (timeout != clock_type::duration::max())
      ms = int(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));
    if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR) continue;
    if (fds[0].revents) {
      uint64_t ignored;
      if (::read(wake_fd_, &ignored, sizeof ignored) < 0) {
        // Nothing to take: another wake-up already cleared it.
      }
    }
    const auto after = clock_type::now();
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
      if (!done && after < c.deadline) {
        ++i;
        continue;
      }
      if (c.ended && c.output >= 0) read_output(c);  // what it wrote before it ended
      finish(c, !done);
      children_.erase(children_.begin() + long(i));
      fds.erase(fds.begin() + long(1 + 2 * i), fds.begin() + long(3 + 2 * i));
    }
  }
  // Stopped: what still decodes is of no use to anyone.
  for (auto& c : children_) {
    ::kill(c->pid, SIGKILL);
    while (::waitpid(c->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  children_.clear();
}

}  // namespace ns_liveplay
