// beamdock-air-servers: starts the AirTunes, AirPlay and mirroring servers as the application
// would (publication, password), prints every server message as it comes and, at the end, what
// the recording player received.
#include "tools/air_servers/server_harness.h"

#include "airplay/server/bonjour.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace bd_air;

namespace {

volatile std::sig_atomic_t g_stop = 0;
int g_stop_pipe[2] = {-1, -1};  // the handler's byte wakes the main thread out of its wait

void on_signal(int) {
  g_stop = 1;
  const char c = 1;
  ssize_t n = ::write(g_stop_pipe[1], &c, 1);
  (void)n;
}

// Blocks until a stop signal or, when seconds > 0, until that many seconds have passed.
void wait_for_stop(long seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!g_stop) {
    int timeout = -1;
    if (seconds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      timeout = static_cast<int>(left.count()) + 1;
    }
    pollfd p{g_stop_pipe[0], POLLIN, 0};
    ::poll(&p, 1, timeout);
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: beamdock-air-servers [--name NAME] [--password TEXT] [--no-publish]\n"
               "         [--raop-port N] [--airplay-port N] [--mirror-port N] [--seconds N]\n");
  return 2;
}

bool port_arg(const char* text, uint16_t* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end || v <= 0 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bd_air::test::server_harness::options o;
  long seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--no-publish") {
      o.publish = false;
    } else if (a == "--name" && has_value) {
      o.name = argv[++i];
    } else if (a == "--password" && has_value) {
      o.password = argv[++i];
      o.password_mode = 1;
      if (o.password.size() > bd_start_server_info::k_max_password_length) {
        std::fprintf(stderr, "beamdock-air-servers: --password takes at most %zu characters\n",
                     bd_start_server_info::k_max_password_length);
        return 2;
      }
    } else if (a == "--raop-port" && has_value) {
      if (!port_arg(argv[++i], &o.raop_port)) return usage();
    } else if (a == "--airplay-port" && has_value) {
      if (!port_arg(argv[++i], &o.airplay_port)) return usage();
    } else if (a == "--mirror-port" && has_value) {
      if (!port_arg(argv[++i], &o.mirror_port)) return usage();
    } else if (a == "--seconds" && has_value) {
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("beamdock-air-servers: pipe");
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  bd_air::test::server_harness harness;
  harness.set_printer([](const bd_air::test::server_harness::message& m) {
    std::printf("server message %u value %d%s%s\n", m.code, m.value, m.text.empty() ? "" : ": ",
                m.text.c_str());
    std::fflush(stdout);
  });
  if (!harness.start(o)) {
    std::fprintf(stderr, "beamdock-air-servers: the servers did not start\n");
    return 1;
  }
  int states[3];
  harness.listen_states(states);
  const char* names[3] = {"airtunes", "airplay", "mirroring"};
  const uint16_t ports[3] = {o.raop_port, o.airplay_port, o.mirror_port};
  int failed = 0;
  for (int i = 0; i < 3; ++i) {
    std::printf("%s server on port %u: %s\n", names[i], ports[i],
                states[i] == k_listen_ok ? "listening" : "FAILED");
    failed += states[i] != k_listen_ok;
  }
  if (o.publish) {
    // Registration retries for up to about 5 s on threads of their own.
    bonjour_t& bonjour = bonjour_t::instance();
    for (int i = 0;
         i < 70 && !g_stop && (bonjour.raop_state() == 0 || bonjour.airplay_state() == 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto text = [](int state) {
      return state > 0 ? "published" : state < 0 ? "publication failed" : "not published yet";
    };
    std::printf("_raop._tcp: %s\n_airplay._tcp: %s\n", text(bonjour.raop_state()),
                text(bonjour.airplay_state()));
  }
  std::fflush(stdout);
  wait_for_stop(seconds);
  const auto pushes = harness.pushes();
  size_t audio = 0, video = 0;
  for (const auto& p : pushes) {
    audio += p.packet.payload_type <= ns_liveplay::k_payload_pcm;
    video += p.packet.payload_type == ns_liveplay::k_payload_h264;
  }
  harness.stop();
  std::printf("player: %zu audio frames, %zu video access units\n", audio, video);
  return failed ? 1 : 0;
}
