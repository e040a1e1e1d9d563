// beamdock-standin: the meeting client's part for a local run. Serves the sink, starts
// beamdock, and drives create, the capabilities, start, publish, show and the render-window
// operations; prints every sink message; at Ctrl-C (or after --seconds) stops, destroys and
// lets beamdock end with it.
//
// With --link it plays the meeting client's end of the rodozev link against a receiver that
// runs already: negotiates, authenticates, binds, sends a shared-screen stream, cursor, audio
// and QoS messages, answers NACKs and prints what comes back.
#include "common/platform/util/init.h"
#include "common/platform/util/thread_mgr.h"
#include "tools/meeting_standin/link_client.h"
#include "tools/meeting_standin/standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int g_stop_pipe[2] = {-1, -1};
bool g_print_codes = false;
std::atomic<bool> g_link_stop{false};

void on_link_signal(int) { g_link_stop = true; }

void on_signal(int) {
  const char c = 1;
  ssize_t n = ::write(g_stop_pipe[1], &c, 1);
  (void)n;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: beamdock-standin [--beamdock PATH] [--name NAME] [--password DIGITS]\n"
      "         [--no-publish] [--seconds N] [--keep-after-destroy] [--video-windows N]\n"
      "         [--theme 32|33] [--code-on-screen [--print-codes]] [--link-password TEXT]\n"
      "       beamdock-standin --link [--password TEXT] [--port N] [--packets N] [--rate N]\n"
      "         [--payload BYTES] [--frame-packets N] [--no-loss-control] [--retrans-limit N]\n"
      "         [--audio] [--audio-frames N] [--audio-dump FILE] [--linger MS] [--seconds N]\n"
      "         [--share CLIP.264 [--fps N]] [--no-cursor] [--reorder]\n"
      "         [--send-ds CLIP.y4m [--fps N]]\n"
      "         (--share plays the clip at N pictures/s, else at the rate its parameter set\n"
      "         states, else at 25; --send-ds encodes the clip's pictures with the DS send\n"
      "         channel and paces them with a QoS sender, at N pictures/s or the clip's rate)\n"
      "exit codes: 0 every step ok (a failed publish too: the receiver then runs\n"
      "  unpublished), 1 a step FAILED, beamdock did not start or it ended before it was\n"
      "  stopped, 2 usage;\n"
      "exit codes of --link: 0 done (also when --seconds ends it), 1 connection failed or\n"
      "  timed out, 2 usage, 3 refused\n");
  return 2;
}

bool number(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end || end == text || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The meeting client's end of the rodozev link, against a receiver that runs already.
int link_main(int argc, char** argv) {
  bd_standin::link_options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    long v = 0;
    auto value = [&](long lo, long hi) { return has_value && number(argv[++i], lo, hi, &v); };
    if (a == "--link") {
    } else if (a == "--password" && has_value) {
      o.password = argv[++i];
    } else if (a == "--port" && value(1, 65535)) {
      o.command_port = uint16_t(v);
    } else if (a == "--packets" && value(0, 10000000)) {
      o.screen_packets = uint32_t(v);
    } else if (a == "--rate" && value(1, 100000)) {
      o.rate = uint32_t(v);
    } else if (a == "--payload" && value(8, 1400)) {
      o.payload = uint32_t(v);
    } else if (a == "--frame-packets" && value(1, 1000)) {
      o.packets_per_frame = uint32_t(v);
    } else if (a == "--no-loss-control") {
      o.loss_controlled = false;
    } else if (a == "--retrans-limit" && value(0, 10)) {
      o.retrans_limit = int(v);
    } else if (a == "--share" && has_value) {
      o.share_clip = argv[++i];
    } else if (a == "--send-ds" && has_value) {
      o.send_ds_clip = argv[++i];
    } else if (a == "--fps" && has_value) {
      char* end = nullptr;
      o.share_fps = std::strtod(argv[++i], &end);
      if (!end || *end || !(o.share_fps >= 0.1 && o.share_fps <= 1000)) return usage();
    } else if (a == "--no-cursor") {
      o.cursor = false;
    } else if (a == "--reorder") {
      o.reorder = true;
    } else if (a == "--audio") {
      o.audio = true;
    } else if (a == "--audio-frames" && value(0, 1000000)) {
      o.audio_frames = uint32_t(v);
    } else if (a == "--audio-dump" && has_value) {
      o.audio_dump = argv[++i];
    } else if (a == "--linger" && value(0, 60000)) {
      o.linger_ms = uint32_t(v);
    } else if (a == "--seconds" && value(1, 86400)) {
      o.seconds = uint32_t(v);
    } else {
      return usage();
    }
  }
  if (!o.send_ds_clip.empty() && !o.share_clip.empty()) {
    std::fprintf(stderr, "beamdock-standin: --share and --send-ds exclude each other\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  o.stop = &g_link_stop;
  ::signal(SIGINT, on_link_signal);
  ::signal(SIGTERM, on_link_signal);
  if (wdn::init() != 0) return 1;
  wdn::thread_wrapper_t* worker =
      wdn::thread_mgr_t::instance()->create_thread(1024, 0x1000002, 8192, true, "standin.link", -1);
  if (!worker) {
    wdn::uninit();
    return 1;
  }
  bd_standin::link_stats stats;
  const int rc = bd_standin::run_link(
      worker, o,
      [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      },
      &stats);
  worker->stop();
  wdn::uninit();
  return rc;
}

// The program beside this one in the build tree, else "beamdock" next to it.
std::string default_beamdock() {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/'));
  const std::string built = dir + "/../../app/beamdock";
  if (::access(built.c_str(), X_OK) == 0) return built;
  return dir + "/beamdock";
}

// How a child ended, from its wait status.
std::string describe_end(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return name ? std::string("killed by SIG") + name
                : "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "wait status " + std::to_string(status);
}

// Waits for a stop (a signal, or `seconds` when above 0) or for the receiver's end; the
// receiver's wait status once it has ended (it is reaped), else -1.
int wait_for_stop_or_end(bd_standin::standin& s, long seconds) {
  const int child = static_cast<int>(::syscall(SYS_pidfd_open, s.child(), 0));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = -1;
  for (;;) {
    pollfd p[2] = {{g_stop_pipe[0], POLLIN, 0}, {child, POLLIN, 0}};
    // Without a pidfd the receiver is looked at four times a second.
    int ms = child >= 0 ? -1 : 250;
    if (seconds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      const int left_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
      ms = ms < 0 ? left_ms : std::min(ms, left_ms);
    }
    const int r = ::poll(p, child >= 0 ? 2 : 1, ms);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && p[0].revents) break;
    if ((status = s.wait_child(0)) != -1) break;
    if (seconds > 0 && std::chrono::steady_clock::now() >= until) break;
  }
  if (child >= 0) ::close(child);
  return status;
}

bool g_step_failed = false;  // any step of the session but publish; the exit code says so

void step(const char* what, bool ok) {
  std::printf("%s: %s\n", what, ok ? "ok" : "FAILED");
  std::fflush(stdout);
  if (!ok) g_step_failed = true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--link" || std::string(argv[i]) == "--share" ||
        std::string(argv[i]) == "--send-ds")
      return link_main(argc, argv);
  std::string program = default_beamdock();
  std::string name;
  std::string password;
  bool publish = true;
  bool keep = false;
  long seconds = 0;
  long video_windows = 0;
  int32_t theme = 32;           // the desktop theme; 33 is the room theme
  bool code_on_screen = false;  // a fresh code per sender, shown in the passcode window
  std::string link_password;    // the rodozev link's; a fresh random one when not given
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--beamdock" && has_value) {
      program = argv[++i];
    } else if (a == "--name" && has_value) {
      name = argv[++i];
    } else if (a == "--password" && has_value) {
      password = argv[++i];
      if (password.empty() || password.size() > 7 ||
          password.find_first_not_of("0123456789") != std::string::npos) {
        std::fprintf(stderr, "beamdock-standin: --password takes 1 to 7 digits\n");
        return 2;
      }
    } else if (a == "--no-publish") {
      publish = false;
    } else if (a == "--seconds" && has_value) {
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--video-windows" && has_value) {
      video_windows = std::strtol(argv[++i], nullptr, 10);
      if (video_windows < 0 || video_windows > 16) {
        std::fprintf(stderr, "beamdock-standin: --video-windows takes 0 to 16\n");
        return 2;
      }
    } else if (a == "--theme" && has_value) {
      theme = static_cast<int32_t>(std::strtol(argv[++i], nullptr, 10));
      if (theme != 32 && theme != 33) {
        std::fprintf(stderr, "beamdock-standin: --theme takes 32 or 33\n");
        return 2;
      }
    } else if (a == "--link-password" && has_value) {
      link_password = argv[++i];
      if (link_password.empty() || link_password.size() > 64) {
        std::fprintf(stderr, "beamdock-standin: --link-password takes 1 to 64 characters\n");
        return 2;
      }
    } else if (a == "--code-on-screen") {
      code_on_screen = true;
    } else if (a == "--print-codes") {
      g_print_codes = true;
    } else if (a == "--keep-after-destroy") {
      keep = true;
    } else {
      return usage();
    }
  }
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  ::signal(SIGPIPE, SIG_IGN);

  bd_standin::standin s;
  s.set_printer([](const bd_standin::sink_message& m) {
    std::printf("%s\n", bd_standin::describe(m, g_print_codes).c_str());
    std::fflush(stdout);
  });
  if (!s.serve_sink()) {
    std::fprintf(stderr, "beamdock-standin: cannot serve the sink endpoint\n");
    return 1;
  }
  if (!s.spawn(program)) {
    std::fprintf(stderr, "beamdock-standin: %s did not start listening\n", program.c_str());
    return 1;
  }
  std::printf("beamdock pid %d\n", static_cast<int>(s.child()));
  bool ok = s.create(1);
  step("create", ok);
  if (!ok) return 1;

  if (!name.empty()) {
    // UTF-8 to UTF-16 little-endian, ASCII and two-byte forms are all a room name needs here;
    // other bytes pass as they are.
    std::u16string wide;
    for (size_t i = 0; i < name.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if ((c >> 5) == 6 && i + 1 < name.size()) {
        wide += static_cast<char16_t>(((c & 0x1F) << 6) | (name[i + 1] & 0x3F));
        ++i;
      } else if ((c >> 4) == 14 && i + 2 < name.size()) {
        wide += static_cast<char16_t>(((c & 0x0F) << 12) | ((name[i + 1] & 0x3F) << 6) |
                                      (name[i + 2] & 0x3F));
        i += 2;
      } else {
        wide += static_cast<char16_t>(c);
      }
    }
    wide += u'\0';
    step("set caps 48 (name)", s.set_caps(48, wide.data(), static_cast<uint32_t>(wide.size() * 2)));
  }
  if (code_on_screen && !password.empty()) {
    std::fprintf(stderr, "beamdock-standin: --password and --code-on-screen exclude each other\n");
    return 2;
  }
  step("set caps 50 (pass type)", s.set_caps_i32(50, code_on_screen     ? 2
                                                     : password.empty() ? 0
                                                                        : 1));
  if (!password.empty())
    step("set caps 49 (passcode)",
         s.set_caps(49, password.c_str(), static_cast<uint32_t>(password.size() + 1)));
  // With --print-codes the client shows the passcode itself (as a meeting client may): the
  // receiver sends it on every challenge.
  step("set caps 51", s.set_caps_i32(51, g_print_codes ? 1 : 0));
  const int32_t rect[4] = {0, 0, 1920, 1080};
  step("set caps 52", s.set_caps(52, rect, sizeof rect));
  step("set caps 53 (theme)", s.set_caps_i32(53, theme));
  step("set caps 54", s.set_caps_i32(54, 0));
  // The rodozev link's password: the one given, else a fresh random one; never printed.
  if (link_password.empty()) {
    unsigned char raw[8];
    char hex[17] = {};
    if (::getrandom(raw, sizeof raw, 0) == sizeof raw)
      for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", raw[i]);
    link_password = hex;
  }
  step("set caps 55",
       s.set_caps(55, link_password.c_str(), static_cast<uint32_t>(link_password.size() + 1)));

  ok = s.start(publish ? 0 : 1);
  step("start", ok);
  // Publication needs a DNS-SD daemon, which a machine may lack: the receiver then serves
  // unpublished, which is no failure of the session.
  bool unpublished = false;
  if (publish) {
    const bool published = s.publish(true);
    std::printf("publish: %s\n", published ? "ok" : "FAILED");
    unpublished = !published;
  }
  step("show", s.show(1));
  int32_t id = 0;
  step("operate render window 1", s.operate(1, 0, 0, 640, 360, &id));
  std::printf("video window id %d\n", id);
  step("operate render window 2", s.operate(2, 0, 0, 0, 0, &id));
  step("operate render window 5", s.operate(5, 10, 10, 320, 180, &id));
  step("operate render window 3", s.operate(3, 0, 0, 0, 0, &id));
  step("operate render window 4", s.operate(4, 0, 0, 0, 0, &id));
  // Video windows kept for the run: each is made, attached and moved; the first one is
  // removed again at once.
  std::vector<int32_t> kept;
  for (long i = 0; i < video_windows; ++i) {
    const int32_t n = static_cast<int32_t>(i);
    int32_t vid = 0;
    bool made = s.operate(1, 100 * n, 50 * n, 320, 180, &vid);
    made = made && s.operate(2, 0, 0, 0, 0, &vid);
    made = made && s.operate(5, 100 * n + 5, 50 * n + 7, 400 + 10 * n, 220, &vid);
    step("video window", made);
    std::printf("video window %d id %d at %dx220+%d+%d\n", n, vid, 400 + 10 * n, 100 * n + 5,
                50 * n + 7);
    kept.push_back(vid);
  }
  if (!kept.empty()) {
    int32_t first = kept.front();
    step("remove video window",
         s.operate(3, 0, 0, 0, 0, &first) && s.operate(4, 0, 0, 0, 0, &first));
    std::printf("video window %d removed\n", first);
    kept.erase(kept.begin());
  }
  std::printf("receiver running%s\n", seconds > 0 ? "" : "; Ctrl-C stops it");
  std::fflush(stdout);

  // The receiver may end first (killed, crashed): then there is nothing to stop or destroy.
  const int ended = wait_for_stop_or_end(s, seconds);
  if (ended != -1) {
    std::printf("receiver ended before it was stopped: %s\n", describe_end(ended).c_str());
    std::fflush(stdout);
    return 1;
  }

  for (int32_t vid : kept)
    if (s.operate(3, 0, 0, 0, 0, &vid)) s.operate(4, 0, 0, 0, 0, &vid);
  step("stop", s.stop());
  step("destroy", s.destroy());
  if (keep) {
    // Destroying the last context leaves beamdock running; it ends with its parent.
    std::printf("beamdock running after destroy: %s\n", s.wait_child(500) == -1 ? "yes" : "no");
    std::fflush(stdout);
  }
  s.disconnect();
  // Closing the connection runs nothing down (no context is left); beamdock ends when we do.
  if (!g_step_failed) {
    if (unpublished)
      std::printf(
          "receiver ran unpublished: senders on the network could not find it (its log "
          "says why)\n");
    std::printf("receiver stopped\n");
    std::fflush(stdout);
  }
  return g_step_failed ? 1 : 0;
}
