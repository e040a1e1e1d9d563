// bench_idle_cpu: starts beamdock-air-servers with no sender, waits until its listeners are up
// and settled, then reads the process's user and system time from /proc/PID/stat over a window
// and prints the share of one core it used. An idle receiver should stay under 0.2 %.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Spawns the server program with its standard output on a pipe, reads that pipe until three
// listeners have reported, lets the process settle, and samples its CPU ticks before and after a
// timed sleep. The order matters: start-up work must be over before the first sample, and the
// thread count and both samples must be read from /proc before the child is killed and reaped. The
// tick difference over the measured wall time gives the percentage that is printed.
extern char** environ;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: bench_idle_cpu [--seconds N] [--settle N] [--port-base N] [--program PATH]\n"
               "  --seconds N    measuring window (default 60)\n"
               "  --settle N     seconds between start-up and the window (default 2)\n"
               "  --port-base N  the servers listen on N, N+1 and N+2 (default 47300)\n");
  return 2;
}

// utime + stime of a process, in clock ticks; -1 when it is gone.
long long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return -1;
  // The command name is in parentheses and may hold spaces: fields count from after it.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space after it, so the first field read is number 3 of the stat
  // line, which is why the count below starts at 3. Fields 14 and 15 are utime and stime.
  // Searching for the last parenthesis also copes with a name that contains one.
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) {
      stime = std::atoll(field.c_str());
      return utime + stime;
    }
  }
  return -1;
}

int thread_count(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The label is 8 characters long, and atoi skips the blank space between it and the number.
  // Without such a line, or without the file, the result is 0.
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

// Reads the child's output until all three listeners report, or the time is up.
bool wait_listening(int fd, int seconds) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int listening = 0;
  while (listening < 3 && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 200 ms limit brings a silent child back to the deadline check in the loop condition.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of 0 means that the child has closed its output, usually because it ended, so waiting
    // longer would gain nothing.
    if (n <= 0) return false;
    out.append(buf, size_t(n));
    if (out.find("FAILED") != std::string::npos) {
      std::fprintf(stderr, "bench_idle_cpu: %s", out.c_str());
      return false;
    }
    // Counts again over all the text so far, because one read may end in the middle of a marker
    // that the next read completes.
    listening = 0;
    for (size_t at = out.find(": listening"); at != std::string::npos;
         at = out.find(": listening", at + 1))
      ++listening;
  }
  return listening == 3;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 60, settle = 2, port_base = 47300;
  std::string program = BD_SERVERS_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Each option takes a value, so an argument in last place can only be incomplete or unknown.
    if (i + 1 >= argc) return usage();
    if (a == "--seconds")
      seconds = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--settle")
      settle = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--port-base")
      port_base = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--program")
      program = argv[++i];
    else
      return usage();
  }
  // The highest base is 65533 because the third port is base + 2, which is then 65535. Text that
  // is not a number parses as 0 and is refused here for the window and the port.
  if (seconds <= 0 || settle < 0 || port_base <= 0 || port_base > 65533) return usage();

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 makes as
  // its descriptor 1. The parent closes its own write end after the spawn; otherwise
  // wait_listening would never see the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string p0 = std::to_string(port_base), p1 = std::to_string(port_base + 1),
                    p2 = std::to_string(port_base + 2),
                    life = std::to_string(seconds + settle + 30);
  // The pointers refer to the strings above, which must stay alive and unchanged until posix_spawn
  // returns. With the defaults, life is 60 + 2 + 30 = 92, which is 10 more than the 20 s start-up
  // limit, the settling time and the window together.
  std::vector<const char*> args = {program.c_str(),  "--no-publish", "--raop-port",   p0.c_str(),
                                   "--airplay-port", p1.c_str(),     "--mirror-port", p2.c_str(),
                                   "--seconds",      life.c_str(),   nullptr};
  pid_t pid = 0;
  int r = posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char* const*>(args.data()),
                      environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so r goes to strerror and errno is not used.
  if (r != 0) {
    std::fprintf(stderr, "bench_idle_cpu: cannot start %s: %s\n", program.c_str(),
                 std::strerror(r));
    return 1;
  }
  int status = 1;
  if (!wait_listening(out[0], 20)) {
    std::fprintf(stderr, "bench_idle_cpu: the servers did not come up\n");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const long hz = ::sysconf(_SC_CLK_TCK);
  const long long t0 = cpu_ticks(pid);
  const auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long t1 = cpu_ticks(pid);
  // Measures the window instead of trusting the requested seconds, since a sleep may last longer
  // than asked.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  const int threads = thread_count(pid);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  if (t0 < 0 || t1 < 0) {
    std::fprintf(stderr, "bench_idle_cpu: the servers ended during the window\n");
    return 1;
  }
  // With 100 ticks per second, 9 ticks over 60 s are 0.09 s of CPU, or 0.15 %. One tick is then
  // about 0.017 %, so a short window gives a coarse figure.
  const double cpu_s = double(t1 - t0) / double(hz);
  const double percent = 100.0 * cpu_s / wall;
  std::printf("idle_cpu: %.3f %% of a core (%.2f s of CPU in %.1f s, %d threads, goal < 0.2 %%)\n",
              percent, cpu_s, wall, threads);
  return 0;
}
