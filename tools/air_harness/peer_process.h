// Child processes of the peer tests: started by pid, waited for with a bound, stopped by pid.
#pragma once

#include <string>
#include <vector>

namespace bd_air::test {

class peer_process {
 public:
  peer_process() = default;
  ~peer_process() { stop(); }
  peer_process(const peer_process&) = delete;
  peer_process& operator=(const peer_process&) = delete;

  // Starts argv[0] (looked up in PATH) with stdout and stderr appended to `log`.
  bool start(const std::vector<std::string>& argv, const std::string& log);
  // Waits up to `ms` for the exit; its status, or -1 when still running.
  int wait(int ms);
  // SIGTERM, then SIGKILL after a second.
  void stop();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Runs a command to its end (killed after `ms`); its exit status and, in `out`, its stdout.
int run_command(const std::vector<std::string>& argv, int ms, std::string* out = nullptr);

}  // namespace bd_air::test
