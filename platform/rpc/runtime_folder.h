// The private runtime folder that the local RPC's endpoints and the receiver's instance lock live
// in: $XDG_RUNTIME_DIR, else the user's /run/user/<uid>, else a folder of this user's own in
// the temporary folder that is given back when the last process using it ends.
#pragma once

#include <string>

namespace bd_rpc {

// The receiver's instance lock, a file in the runtime folder that its process holds locked.
inline constexpr const char* k_instance_lock_name = "beamdock.lock";

// $XDG_RUNTIME_DIR when it is set, absolute and owned by this user with no access for others;
// otherwise /run/user/<uid> when it is such a folder, else the folder
// take_fallback_folder(temp_base()) gives. The fallback is put into XDG_RUNTIME_DIR, so it is
// chosen once per process and inherited by the processes it starts, which join it (an inherited
// fallback is held like a chosen one). A process holding a fallback gives it back at its normal
// exit. Empty (with *error) when no folder could be had.
std::string runtime_dir(std::string* error = nullptr);

// $TMPDIR when it names a folder by an absolute path, else /tmp; no trailing slash.
std::string temp_base();

// A folder base/beamdock-<uid>-XXXXXX for this process: one of this user's where a receiver runs
// (it holds the instance lock inside) is joined, so that a second receiver finds the first one's
// lock; else one that nobody uses (no process holds it, nor the instance lock in it) is taken
// again; further unused ones are removed; without one a new one is made (mode 0700). Entries
// that are links, folders of another user or folders open to others are neither followed nor
// touched. Starts of one user in one base choose in turn: while another process of this user
// holds that turn (from its choice to its end), a start waits up to 5 s for a receiver to run in
// one of the folders and joins that. The process holds the folder (a shared lock on it) until
// release_fallback_folder. Empty (with *error) when none could be had.
std::string take_fallback_folder(const std::string& base, std::string* error = nullptr);
// Joins a fallback folder that another process took (a child that inherited XDG_RUNTIME_DIR):
// held like a taken one. False when path is no such folder of this user.
bool join_fallback_folder(const std::string& path);
// Lets go of the folder; removes it with what it holds when no other process uses it.
void release_fallback_folder();

}  // namespace bd_rpc
