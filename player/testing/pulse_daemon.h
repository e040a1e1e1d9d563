// Test-only: a PulseAudio daemon of the test's own, in the test's folder. On a loaded machine its
// start takes anything from milliseconds to many seconds, so a test waits for the daemon to
// answer (its socket takes a connection and `pactl info` succeeds) rather than for a time, and
// the bound only catches a daemon that never comes up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bd_test {

// PulseAudio 16's RAOP sink now and then aborts on a race of its own while it sets up a stream
// ("Assertion 'pollfd' failed"), and on a loaded machine it may do so several times in a row for
// a few seconds. A run it spoils is repeated with a clean daemon, up to this many times in all,
// each new attempt after a longer pause (1, 2, 4, 8 s) so that they do not all fall in one busy
// spell.
constexpr int kRaopSinkAttempts = 5;
inline void PauseBeforeRaopAttempt(int attempt) {  // attempt: the one about to start, from 0
  if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1 << (attempt - 1)));
}

class PulseDaemon {
 public:
  // `dir`: the test's folder (run/, home/, custom.pa and pa.log go there). `script`: the
  // daemon's start-up lines after its native socket (sinks, the default sink).
  PulseDaemon(std::string dir, std::string script)
      : dir_(std::move(dir)), script_(std::move(script)) {}
  ~PulseDaemon() { Stop(); }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // Points this process and its children at the daemon, starts it and waits until it answers;
  // a daemon that ends before it answers is started again. False when none answered within `ms`.
  bool Start(int ms = 60000) {
    const std::string run = dir_ + "/run", home = dir_ + "/home";
    ::mkdir(run.c_str(), 0700);
    ::chmod(run.c_str(), 0700);
    ::mkdir(home.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + socket_path()).c_str(), 1);
    std::ofstream(dir_ + "/custom.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1\n"
        << script_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (pid_ <= 0 && !Launch()) return false;
      if (Answers()) return true;
      Wait(0);  // one that ended before it answered is started again (its log tells why)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The daemon runs, its socket takes a connection and `pactl info` succeeds, now.
  bool Answers() {
    if (pid_ <= 0 || Wait(0) != -1 || !SocketTakesConnections()) return false;
    return Run({"pactl", "info"}, 30000) == 0;
  }

  // The daemon's exit status once it has ended (waiting up to `ms`), else -1.
  int Wait(int ms) {
    if (pid_ <= 0) return ended_status_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || r < 0) {  // ended (or reaped by someone else)
        ended_status_ = r < 0               ? 128
                        : WIFEXITED(status) ? WEXITSTATUS(status)
                                            : 128 + WTERMSIG(status);
        pid_ = -1;
        return ended_status_;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // SIGTERM, then SIGKILL after five seconds.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (Wait(5000) == -1 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait(5000);
    }
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  std::string log_path() const { return dir_ + "/pa.log"; }
  std::string socket_path() const { return dir_ + "/run/pulse/native"; }

  // Runs a command to its end with its output discarded (killed after `ms`): its exit status,
  // -1 when it could not run or was killed.
  static int Run(const std::vector<std::string>& argv, int ms) {
    // Everything the child needs is made before the fork: a child of a threaded process may
    // not allocate.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool Launch() {
    const std::string conf = dir_ + "/custom.pa", log = "--log-target=file:" + log_path(),
                      out_path = dir_ + "/pa.out";
    ended_status_ = -1;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execlp("pulseaudio", "pulseaudio", "-n", "-F", conf.c_str(), "--daemonize=no",
               "--exit-idle-time=-1", "--disallow-exit", log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return true;
  }

  bool SocketTakesConnections() const {
    const std::string path = socket_path();
    sockaddr_un to{};
    if (path.size() >= sizeof to.sun_path) return false;
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
  }

  std::string dir_, script_;
  pid_t pid_ = -1;
  int ended_status_ = -1;
};

}  // namespace bd_test
