// beamdock-air-servers: starts the AirTunes, AirPlay and mirroring servers as the application
// would (publication, password) with the media player: audio plays on the default device
// (BEAMDOCK_AUDIO_DEVICE chooses another), mirrored video and photos are decoded into the
// engine's tee, where a counting input prints each picture size. Every server message is
// printed as it comes. With --recording-player the pushes are only recorded and summed up;
// with --log the servers' and the player's log lines go to FILE.
#include "tools/air_servers/server_harness.h"

// Internal airplay header: with publication on, the tool prints the services' publication states,
// which only the Bonjour object knows.
#include "airplay/server/bonjour.h"
#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"
#include "tools/air_servers/frame_counter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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
               "         [--raop-port N] [--airplay-port N] [--mirror-port N] [--seconds N]\n"
               "         [--frame-md5 FILE] [--recording-player] [--log FILE]\n");
  return 2;
}

bool port_arg(const char* text, uint16_t* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end || v <= 0 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// $XDG_CACHE_HOME/vexo/bdcache (else ~/.cache/...), each created level private.
std::string cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string base = xdg && *xdg ? xdg : std::string(home && *home ? home : "/tmp") + "/.cache";
  ::mkdir(base.c_str(), 0700);
  std::string folder = base + "/vexo";
  ::mkdir(folder.c_str(), 0700);
  folder += "/bdcache";
  ::mkdir(folder.c_str(), 0700);
  ::chmod(folder.c_str(), 0700);
  return folder;
}

// The servers take their folder as UTF-16.
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bd_air::test::server_harness::options o;
  long seconds = 0;
  std::string md5_path;
  bool recording = false;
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
    } else if (a == "--frame-md5" && has_value) {
      md5_path = argv[++i];
    } else if (a == "--log" && has_value) {
      o.log_path = argv[++i];
    } else if (a == "--recording-player") {
      recording = true;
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

  // The engine and the video graph the player delivers into.
  Morvia::GContent* content = Morvia::GetContent(0);
  std::FILE* md5_file = nullptr;
  if (!md5_path.empty() && !(md5_file = std::fopen(md5_path.c_str(), "w"))) {
    std::perror("beamdock-air-servers: --frame-md5");
    return 1;
  }
  Morvia::ComPtr<Morvia::IWdNUnknown> tee;
  Morvia::ComPtr<Morvia::IVideoInput> tee_input;
  Morvia::ComPtr<Morvia::IVideoTeeOutput> tee_output;
  auto counter = Morvia::ComPtr<bd_air::test::frame_counter>::Adopt(
      bd_air::test::frame_counter::create(md5_file));
  if (!recording) {
    if (!content || content->Init() != 0 || content->CreateVideoTee(tee.Receive()) != 0 ||
        Morvia::QueryAs(tee.Get(), Morvia::IID_IVideoInput, tee_input) != 0 ||
        Morvia::QueryAs(tee.Get(), Morvia::IID_IVideoTeeOutput, tee_output) != 0 || !counter ||
        tee_output->AddOutput(counter.Get()) != 0) {
      std::fprintf(stderr, "beamdock-air-servers: the media engine did not start\n");
      return 1;
    }
    o.real_player = true;
    o.video_input = tee_input.Get();
    o.cache_folder = utf16(cache_folder());
  }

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
  if (recording) {
    std::printf("player: %zu audio frames, %zu video access units\n", audio, video);
  } else {
    std::printf("video: %llu frames\n", static_cast<unsigned long long>(counter->frames()));
    tee_output->RemoveOutput(counter.Get());
    tee_output.Reset();
    tee_input.Reset();
    tee.Reset();
    content->Uninit();
  }
  if (md5_file) std::fclose(md5_file);
  return failed ? 1 : 0;
}
