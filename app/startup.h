// The beamdock process: start-up, the RPC thread that serves the meeting client, the main loop
// and the shutdown in reverse order.
#pragma once

#include <string>
#include <vector>

namespace bd_app {

// Switches as the meeting client gives them.
struct command_line {
  bool has_event = false;
  long event = -1;      // "-event": an inherited eventfd
  std::string evtname;  // "-evtname": a named POSIX semaphore ("/name")
  long pid = 0;         // "-pid": the meeting client's process id
  bool bare = true;     // nothing but the program name
};
command_line parse_command_line(const std::vector<std::string>& args);

// Exit status when another beamdock of this user already runs.
constexpr int k_exit_already_running = 3;

// Takes the per-user lock file <runtime dir>/beamdock.lock; -1 with the running holder's pid in
// *holder when another process has it.
int take_instance_lock(const std::string& runtime_dir, long* holder);

int beamdock_main(int argc, char** argv);

}  // namespace bd_app
