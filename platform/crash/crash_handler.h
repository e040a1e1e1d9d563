// Crash reports: a handler for the fatal signals that runs on its own stack, writes a text
// report (signal, address, registers, call stack, loaded modules, attached file names) into a
// private folder and ends the process with status 219. Everything it uses at crash time is prepared at install: the
// handler only formats into stack and static buffers and makes async-signal-safe system calls
// (no heap, no stdio, no locks, no unwinder), since the heap or a lock may be what broke.
// A report that does not finish in time (a blocked output) is cut short: the process still ends
// with status 219.
#pragma once

#include <string>

namespace bd_crash {

// Exit status after a report; 13 when a second fault arrives while one is being reported.
constexpr int k_crash_exit = 219;  // the low byte of 2011
constexpr int k_reentry_exit = 13;
// How long a report may take before the process is ended without it.
constexpr unsigned k_report_seconds = 10;

// $XDG_STATE_HOME/vexo/logs ($HOME/.local/state standing in), empty when neither is set.
std::string default_report_folder();

// Creates folder (0700) when missing, refuses one that is not ours or is open to others, and
// installs the handler. False (nothing installed) when the folder is unusable.
bool install(const std::string& folder);
void remove();
bool installed();

// Gives the calling thread a signal stack of its own, so that its stack overflowing is reported
// too (the kernel gives a new thread none). Idempotent; the stack is freed when the thread ends.
// The start-up runs it on every long-lived thread through the base runtime's thread hook.
void prepare_thread();

// Names a file whose path every report lists (the application log); up to 8, copied.
void add_attachment(const char* path, const char* name);
// Writes a report now, without a fault (the engine's diagnostic request); its path, or empty.
std::string generate_report();
// The path of the last report written by generate_report (tests).
const char* last_report_path();
// Changes the time a report may take (tests).
void set_report_seconds(unsigned seconds);

}  // namespace bd_crash
