// Work that every long-lived thread of the process does first on itself. The crash layer uses it
// to give each thread its own signal stack (a stack overflow can only be reported from another
// stack, and the kernel gives a new thread none).
#pragma once

namespace wdn {

using thread_hook_fn = void (*)();

// Installed once at start-up, before threads start; null clears. The hook may be run more than
// once on a thread (it is idempotent) and cleans up after itself at thread exit.
void set_thread_start_hook(thread_hook_fn hook);

// The first thing in a thread's procedure; also called from callbacks on threads that a library
// made (an audio server's loop), where it runs again on every call.
void run_thread_start_hook();

}  // namespace wdn
