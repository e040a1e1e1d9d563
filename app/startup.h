// The beamdock process: start-up, the RPC thread that serves the meeting client, the main loop
// and the shutdown in reverse order.
#pragma once

#include <string>
#include <vector>

namespace bd_app {

// Exit statuses of the beamdock process (a crash report ends it with bd_crash::k_crash_exit).
constexpr int k_exit_start_failed = 1;     // the receiver could not start
constexpr int k_exit_usage = 2;            // an option it does not know, or a malformed value
constexpr int k_exit_already_running = 3;  // another beamdock of this user runs

// What the command line asks for. The meeting client's switches make a hosted receiver; the
// user's own options are answered at once, before anything is taken (lock, ports, log).
enum class command_action { run, help, version, usage_error };

// The command line: the meeting client's switches, or an option of the user's.
struct command_line {
  command_action action = command_action::run;
  std::string error;  // usage_error: what is wrong, naming the option
  bool has_event = false;
  long event = -1;      // "-event": an inherited eventfd
  std::string evtname;  // "-evtname": a named POSIX semaphore ("/name")
  long pid = 0;         // "-pid": the meeting client's process id
  bool bare = true;     // nothing but the program name
};
// Pure: logs nothing (the first log line empties the log file a running receiver may be using).
command_line parse_command_line(const std::vector<std::string>& args);
// The text of --help, with the exit statuses.
std::string usage_text();

// The per-user lock file <runtime dir>/beamdock.lock.
struct instance_lock {
  int fd = -1;      // held: the locked file; -1 otherwise
  long holder = 0;  // another process holds it: its pid, 0 when it has not written it yet
  int error = 0;    // the file could not be opened or locked: errno
  std::string path;
};
instance_lock take_instance_lock(const std::string& runtime_dir);

int beamdock_main(int argc, char** argv);

}  // namespace bd_app
