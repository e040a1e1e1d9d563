/*
 * Starts commands, each as the leader of a process group of its own, and reaps them by polling
 * waitpid. peer_process keeps the pid of a child that runs on and logs to a file, while
 * run_command sees one command to its end and gathers its stdout through a pipe. Both wait through
 * wait_pid, whose -1 (still running) and -2 (cannot be waited for) lie outside the range of exit
 * statuses.
 */
#include "tools/air_harness/peer_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace bd_air::test {

namespace {

// Returns 0 or an errno value. A negative out_fd or err_fd leaves that stream as this process has
// it.
int spawn(const std::vector<std::string>& argv, int out_fd, int err_fd, int* pid) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 loses close-on-exec, so the child keeps 1 and 2 while the O_CLOEXEC
  // originals vanish at exec.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // Its own process group, so a stop reaches what it forks too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawnp(pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

int wait_pid(int pid, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    const int r = waitpid(pid, &status, WNOHANG);
    // Death by a signal is reported as a shell does it: SIGKILL (9) gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -2;
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool peer_process::start(const std::vector<std::string>& argv, const std::string& log) {
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int rc = spawn(argv, fd, fd, &pid_);
  if (fd >= 0) close(fd);
  if (rc != 0) pid_ = -1;
  return pid_ > 0;
}

int peer_process::wait(int ms) {
  if (pid_ <= 0) return -2;
  const int status = wait_pid(pid_, ms);
  // The pid is given up once reaped, so that a later stop() cannot signal a process that has got
  // the same number since.
  if (status != -1) pid_ = -1;
  return status;
}

void peer_process::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  if (wait(1000) == -1) {
    kill(-pid_, SIGKILL);
    wait(2000);
  }
  pid_ = -1;
}

int run_command(const std::vector<std::string>& argv, int ms, std::string* out) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -2;
  int pid = -1;
  const int rc = spawn(argv, pipe_fds[1], -1, &pid);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return -2;
  }
  // With a blocking read a silent child would hold the loop below past its deadline.
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int status = -1;
  char buffer[4096];
  for (;;) {
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
      if (out) out->append(buffer, static_cast<size_t>(n));
    status = wait_pid(pid, 0);
    if (status != -1) break;
    if (std::chrono::steady_clock::now() >= until) {
      kill(-pid, SIGKILL);
      wait_pid(pid, 2000);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Output written between the last read and the exit is still in the pipe.
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    if (out) out->append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  return status;
}

}  // namespace bd_air::test
