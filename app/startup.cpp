#include "app/startup.h"

#include "app/airplay_log_route.h"
#include "app/app_log.h"
#include "app/descriptor_budget.h"
#include "app/app_settings.h"
#include "app/main_window.h"
#include "app/video_window_control.h"
#include "app/rpc_service.h"
#include "app/standalone_app.h"
#include "app/system_helpers.h"

#include "airplay/pairing/session_key_module.h"
#include "airplay/server/server_protocol.h"
#include "common/platform/util/init.h"
#include "common/platform/util/thread_hooks.h"
#include "engine/core/morvia.h"
#include "platform/crash/crash_handler.h"
#include "platform/ui/canvas.h"
#include "platform/rpc/rpc_socket.h"
#include "player/h/liveplay.h"
#include "player/h/player_log.h"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace bd_app {

namespace {

// A decimal number and nothing else (no sign, no blanks).
bool parse_long(const std::string& s, long* out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno || !end || *end || v < 0) return false;
  *out = v;
  return true;
}

// An inherited descriptor that really is an eventfd.
bool is_eventfd(long fd) {
  if (fd < 0 || fd > 65535 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) return false;
  char link[64] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
  return n > 0 && std::strcmp(link, "anon_inode:[eventfd]") == 0;
}

// A POSIX semaphore name: one leading slash and no other.
bool valid_semaphore_name(const std::string& name) {
  return name.size() >= 2 && name.size() < 250 && name[0] == '/' &&
         name.find('/', 1) == std::string::npos;
}

// The process a thread id belongs to (its thread group), from /proc; 0 when it cannot be read
// or /proc is another pid namespace's.
long thread_group_of(long id) {
  char self[32] = {};
  if (::readlink("/proc/self", self, sizeof self - 1) <= 0 || std::atol(self) != ::getpid())
    return 0;
  FILE* f = std::fopen(("/proc/" + std::to_string(id) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long group = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Tgid: %ld", &group) == 1) break;
  std::fclose(f);
  return group;
}

class crash_attachment_sink : public Morvia::ICrashAttachmentSink {
 public:
  void AddFile(const char* path, const char* name, const char*) override {
    bd_crash::add_attachment(path, name);
  }
  void GenerateReport() override { bd_crash::generate_report(); }
};

// Tells the meeting client that the served interface listens: the inherited eventfd, else the
// named semaphore. False when neither can be signalled.
bool signal_parent(const command_line& cl) {
  if (cl.has_event && is_eventfd(cl.event)) {
    const uint64_t one = 1;
    if (::write(static_cast<int>(cl.event), &one, sizeof one) == sizeof one) {
      bd_log("open event: %ld", cl.event);
      return true;
    }
  }
  if (valid_semaphore_name(cl.evtname)) {
    sem_t* s = ::sem_open(cl.evtname.c_str(), 0);
    if (s != SEM_FAILED) {
      const bool ok = ::sem_post(s) == 0;
      ::sem_close(s);
      if (ok) {
        bd_log("open event: %s", cl.evtname.c_str());
        return true;
      }
    }
  }
  return false;
}

struct rpc_thread_state {
  command_line cl;
  int quit_fd = -1;    // eventfd: the last rundown or the shutdown
  int parent_fd = -1;  // pidfd of "-pid", -1 when none is watched
  if_main_window* window = nullptr;
};

// Waits for the quit event or the parent's end; true when the parent ended.
bool wait_for_quit_or_parent(int quit_fd, int parent_fd) {
  pollfd p[2] = {{quit_fd, POLLIN, 0}, {parent_fd, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, parent_fd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // nothing left to wait with: ends as if the parent had
    if (parent_fd >= 0 && p[1].revents) return true;
    if (p[0].revents) return false;
  }
}

void rpc_thread_proc(rpc_thread_state* st) {
  wdn::run_thread_start_hook();
  const command_line& cl = st->cl;
  if (!cl.has_event) {
    bd_log("no -event switch: not serving the meeting client");
    // Still ends with the process it was given.
    if (st->parent_fd < 0) return;
    if (wait_for_quit_or_parent(st->quit_fd, st->parent_fd)) {
      bd_log("the parent process ended: %ld", cl.pid);
      if (st->window) st->window->post_close();
    }
    return;
  }
  std::string why;
  const std::string dir = bd_rpc::runtime_dir(&why);
  beamdock_rpc_service service;
  bool started = false;
  if (dir.empty()) {
    bd_log("no runtime folder: %s", why.c_str());
  } else {
    const std::string endpoint = bd_rpc::endpoint_path(dir, "beamdock", ::geteuid(), ::getpid());
    started = service.start(endpoint, [st] {
      const uint64_t one = 1;
      ssize_t w = ::write(st->quit_fd, &one, sizeof one);
      (void)w;
    });
    bd_log("rpc server is listening...: %d, %s", started ? 1 : 0, endpoint.c_str());
  }
  if (!signal_parent(cl)) bd_log("the parent's event cannot be signalled");
  if (started && wait_for_quit_or_parent(st->quit_fd, st->parent_fd)) {
    // A parent that destroyed its contexts before it ended has stopped us the normal way.
    if (service.client_done())
      bd_log("the parent process ended: %ld", cl.pid);
    else
      bd_log("The parent process quits unexpectedly: %ld", cl.pid);
  }
  bd_log("quit air rpc server: %d", started ? 1 : 0);
  // Remaining contexts run down here: their servers stop and their ports are free again.
  service.stop();
  if (st->window) {
    bd_log("post close window message");
    st->window->post_close();
  }
}

}  // namespace

command_line parse_command_line(const std::vector<std::string>& args) {
  command_line cl;
  cl.bare = args.size() <= 1;
  auto refuse = [&cl](std::string why) {
    cl.action = command_action::usage_error;
    cl.error = std::move(why);
    return cl;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      cl.action = command_action::help;
      return cl;
    }
    if (a == "--version") {
      cl.action = command_action::version;
      return cl;
    }
    const bool is_switch = a == "-event" || a == "-evtname" || a == "-pid";
    if (!is_switch) {
      if (!a.empty() && a[0] == '-') return refuse("unknown option '" + a + "'");
      return refuse("unexpected argument '" + a + "'");
    }
    if (i + 1 >= args.size()) return refuse(a + " needs a value");
    const std::string& value = args[++i];
    if (a == "-event") {
      if (!parse_long(value, &cl.event) || cl.event > INT_MAX)
        return refuse("-event takes a descriptor number, not '" + value + "'");
      cl.has_event = true;
    } else if (a == "-evtname") {
      if (!valid_semaphore_name(value))
        return refuse("-evtname takes a semaphore name (\"/name\"), not '" + value + "'");
      cl.evtname = value;
      cl.has_event = true;
    } else {
      // 0 is no process: a start that asked to end with its meeting client would never end.
      if (!parse_long(value, &cl.pid) || cl.pid < 1 || cl.pid > INT_MAX)
        return refuse("-pid takes a process id, not '" + value + "'");
    }
  }
  return cl;
}

std::string usage_text() {
  auto status = [](int code, const char* meaning) {
    char line[128];
    std::snprintf(line, sizeof line, "  %-4d %s\n", code, meaning);
    return std::string(line);
  };
  return std::string(
             "usage: beamdock [-event FD] [-evtname NAME] [-pid PID]\n"
             "       beamdock -h | --help | --version\n"
             "Without arguments beamdock runs the receiver on its own until its window is closed\n"
             "or it gets SIGINT or SIGTERM. The meeting client starts it with its switches and\n"
             "drives it over the local RPC interface:\n"
             "  -event FD      an inherited eventfd, signalled once the RPC interface listens\n"
             "  -evtname NAME  a named POSIX semaphore (\"/name\") signalled when FD is not one\n"
             "  -pid PID       the meeting client's process id (a process, not one of its\n"
             "                 threads): beamdock ends when it does, at once when it already has\n"
             "  -h, --help     this text\n"
             "  --version      the version\n"
             "exit status:\n") +
         status(0, "a normal end") +
         status(k_exit_start_failed,
                "the receiver could not start (runtime folder, lock file, watching -pid)") +
         status(k_exit_usage,
                "an option it does not know, a malformed value, or a -pid that is no process") +
         status(k_exit_already_running, "another beamdock of this user runs") +
         status(bd_crash::k_crash_exit, "ended by a crash report");
}

instance_lock take_instance_lock(const std::string& dir) {
  instance_lock lock;
  lock.path = dir + "/" + bd_rpc::k_instance_lock_name;
  const int fd = ::open(lock.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    lock.error = errno;
    return lock;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      char text[32] = {};
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      lock.holder = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    } else {
      lock.error = errno;
    }
    ::close(fd);
    return lock;
  }
  lock.fd = fd;
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
    bd_log("cannot write the lock file");
  return lock;
}

int beamdock_main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const command_line cl = parse_command_line(args);
  switch (cl.action) {
    case command_action::help:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case command_action::version:
      std::printf("beamdock %s\n", BD_VERSION);
      return 0;
    case command_action::usage_error:
      std::fprintf(stderr, "beamdock: %s\nTry 'beamdock --help' for the options.\n",
                   cl.error.c_str());
      return k_exit_usage;
    case command_action::run:
      break;
  }

  // The meeting client is watched from the start: one that has already ended (or never was)
  // has nothing left to serve, so nothing is taken (lock, ports, log).
  // A pid that cannot be watched (a thread's, say) would leave it running, and holding the lock,
  // after the meeting client has gone.
  int parent_fd = -1;
  if (cl.pid > 0) {
    parent_fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(cl.pid), 0));
    const int error = parent_fd < 0 ? errno : 0;
    // A zombie (ended, not yet reaped by its parent) still has a pidfd, readable at once.
    pollfd ended{parent_fd, POLLIN, 0};
    if (error == ESRCH || (parent_fd >= 0 && ::poll(&ended, 1, 0) == 1)) {
      if (parent_fd >= 0) ::close(parent_fd);
      std::fprintf(stderr, "beamdock: the meeting client (pid %ld) has already ended\n", cl.pid);
      return 0;
    }
    // A thread's id (not its process's first thread): ENOENT, or EINVAL on older kernels.
    if (error == ENOENT || error == EINVAL) {
      const long process = thread_group_of(cl.pid);
      if (process > 0 && process != cl.pid)
        std::fprintf(stderr, "beamdock: -pid %ld is a thread of process %ld, not a process\n",
                     cl.pid, process);
      else
        std::fprintf(stderr, "beamdock: -pid %ld is a thread, not a process\n", cl.pid);
      std::fprintf(stderr, "Try 'beamdock --help' for the options.\n");
      return k_exit_usage;
    }
    if (parent_fd < 0) {
      std::fprintf(stderr, "beamdock: cannot watch the meeting client (pid %ld): %s\n", cl.pid,
                   std::strerror(error));
      return k_exit_start_failed;
    }
  }

  // DNS-SD goes through Avahi's compatibility library, which otherwise warns on stderr.
  ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  // Signals that end the process are taken by a thread of ours, never by a random thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string why;
  const std::string runtime = bd_rpc::runtime_dir(&why);
  if (runtime.empty()) {
    std::fprintf(stderr, "beamdock: no private runtime folder: %s\n", why.c_str());
    return k_exit_start_failed;
  }
  const instance_lock lock = take_instance_lock(runtime);
  if (lock.error != 0) {
    std::fprintf(stderr, "beamdock: cannot take the instance lock %s: %s\n", lock.path.c_str(),
                 std::strerror(lock.error));
    return k_exit_start_failed;
  }
  if (lock.fd < 0) {
    if (lock.holder > 0)
      std::fprintf(stderr, "beamdock: already running (pid %ld)\n", lock.holder);
    else
      std::fprintf(stderr, "beamdock: already running\n");
    return k_exit_already_running;
  }
  // Let go at exit: after the log, whose closing is registered later (with the first line), so a
  // receiver started the moment this one ends finds the log's name free too; before the runtime
  // folder is given back, registered earlier, which needs the lock free.
  static int instance_lock_fd = -1;
  instance_lock_fd = lock.fd;
  std::atexit([] { ::close(instance_lock_fd); });

  const app_settings settings = read_settings(settings_path());
  set_string_language(settings.language);
  bool crash_on = false;
  if (!settings.crash_handler_off) crash_on = bd_crash::install(bd_crash::default_report_folder());
  // Every long-lived thread gets a signal stack of its own, so its stack overflowing is reported.
  if (crash_on) wdn::set_thread_start_hook(&bd_crash::prepare_thread);
  bd_log("beamdock start: crash handler %d", crash_on ? 1 : 0);
  // A desktop session's soft limit (1024) is far below what the hard limit allows; the AirPlay
  // ports and the link each keep their own bounds well under it.
  bd_log("descriptor limit: %llu", static_cast<unsigned long long>(raise_descriptor_limit()));
  const std::string log_path = bd_log_path();
  if (crash_on) bd_crash::add_attachment(log_path.c_str(), "beamdock-problem.log");

  if (wdn::init() != 0) {
    bd_log("base runtime did not start");
    return k_exit_start_failed;
  }
  bd_route_airplay_log();
  // The player's lines end in a newline of their own; the log adds its own line end.
  ns_liveplay::set_player_log_sink([](const char* line) {
    const size_t n = std::strlen(line);
    bd_log("%.*s", int(n > 0 && line[n - 1] == '\n' ? n - 1 : n), line);
  });
  static crash_attachment_sink attachments;
  if (crash_on) Morvia::SetCrashAttachmentSink(&attachments);
  Morvia::GContent* content = Morvia::GetContent(0);
  if (content) content->Init();
  install_server_strings();
  // Sound and pictures: every protocol context pushes into a player made by the player library.
  bd_air::bd_server_protocol::set_player_factory(ns_liveplay::create_liveplay,
                                                 ns_liveplay::destroy_liveplay);

  bool refused = false;
  const std::string module = resolve_key_module(settings, &refused, &why);
  if (refused) bd_log("session-key module refused: %s", why.c_str());
  bd_air::session_key_module::instance().load(module);

  // --- application body ---
  for (size_t i = 1; i < args.size(); ++i) bd_log("param[%zu]: %s", i, args[i].c_str());
  rpc_thread_state st;
  st.cl = cl;
  st.parent_fd = parent_fd;
  st.quit_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Decided before the main window exists: without a meeting client it runs the receiver itself.
  set_process_hosted(!st.cl.bare);
  if (!std::getenv("BEAMDOCK_NO_DNSSD_DAEMON")) ensure_bonjour_service();
  // With a display the main window is the windowed one, shown on it.
  if_main_window* windowed = nullptr;
  const windowed_main_window_hooks windowed_hooks = windowed_main_window();
  if (const char* display = std::getenv("DISPLAY"); display && *display && windowed_hooks.make) {
    windowed = windowed_hooks.make(process_hosted());
    if (windowed && windowed->create_main_window() != 0) {
      set_main_window(windowed);
    } else if (windowed) {
      windowed_hooks.destroy(windowed);
      windowed = nullptr;
    }
  }
  if_main_window* window = main_window();
  st.window = window;
  const uint64_t handle = window->create_main_window();
  bd_log("create main window: %llx", static_cast<unsigned long long>(handle));
  // The windowed main window brings the receiver up itself; the headless one is driven here.
  standalone_app headless_app;
  if (!windowed && !process_hosted()) headless_app.bring_up(window);
  start_video_windows();
  std::thread rpc_thread(rpc_thread_proc, &st);
  bd_log("create rpc thread: %d", 1);

  std::atomic<bool> stopping{false};
  std::thread signal_thread([&] {
    wdn::run_thread_start_hook();
    const timespec tick{0, 200 * 1000 * 1000};
    while (!stopping.load()) {
      siginfo_t info;
      if (::sigtimedwait(&stop_signals, &info, &tick) > 0) {
        bd_log("signal %d: closing", info.si_signo);
        window->post_close();
      }
    }
  });

  const int result = window->run_loop();
  headless_app.take_down();

  leave_bonjour_service();
  const uint64_t one = 1;
  ssize_t w = ::write(st.quit_fd, &one, sizeof one);
  (void)w;
  rpc_thread.join();
  if (parent_fd >= 0) ::close(parent_fd);
  stopping.store(true);
  signal_thread.join();
  ::close(st.quit_fd);
  // The video windows' thread ends before the engine and the base runtime stop.
  stop_video_windows();
  // Every context has run down: nothing delivers to the window's renderer any more.
  set_main_window(nullptr);
  if (windowed) {
    windowed_hooks.destroy(windowed);
    // No window draws any more: the font caches go too, so leak checkers see a clean exit.
    bd_ui::ReleaseTextCaches();
  }

  // Every context has run down: no player is left to make.
  bd_air::bd_server_protocol::set_player_factory(nullptr, nullptr);
  if (content) content->Uninit();
  Morvia::SetCrashAttachmentSink(nullptr);
  bd_log("beam dock exe quit: %d", result);
  wdn::uninit();
  wdn::set_thread_start_hook(nullptr);
  bd_crash::remove();
  return result;
}

}  // namespace bd_app
