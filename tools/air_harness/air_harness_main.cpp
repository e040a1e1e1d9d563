// beamdock-air-harness: the loopback receiver of the peer tests, for trying a sender by hand.
//   beamdock-air-harness [--airplay] [--port N] [--seconds S]
// Listens on 127.0.0.1 (AirTunes RTSP by default), prints each request line with its result
// code and what reached the player, and stops after S seconds (default 60).
#include "tools/air_harness/air_harness.h"
#include "airplay/testing/recording_player.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  bool airplay = false;
  int port = 0, seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--airplay") == 0) {
      airplay = true;
    } else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [--airplay] [--port N] [--seconds S]\n", argv[0]);
      return 2;
    }
  }
  if (port < 0 || port > 65535 || seconds <= 0) {
    fprintf(stderr, "port 0-65535 and a positive number of seconds, please\n");
    return 2;
  }
  bd_air::test::recording_player player;
  bd_air::test::air_harness receiver(airplay ? bd_air::test::air_harness::kind::airplay
                                             : bd_air::test::air_harness::kind::airtunes,
                                     &player, static_cast<uint16_t>(port));
  if (!receiver.start()) {
    fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  printf("listening on 127.0.0.1:%u\n", receiver.port());
  fflush(stdout);
  size_t shown = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto exchanges = receiver.exchanges();
    for (; shown < exchanges.size(); ++shown)
      printf("%s -> %d\n", exchanges[shown].request_line.c_str(), exchanges[shown].result);
    fflush(stdout);
  }
  receiver.stop();
  const auto& pushes = player.pushes;
  size_t bytes = 0;
  for (const auto& p : pushes) bytes += p.data.size();
  printf("player: %zu opens, %zu pushes (%zu bytes), %zu other calls; %zu UDP packets\n",
         player.opens.size(), pushes.size(), bytes,
         player.controls.size() + player.sets.size() + player.queries.size(),
         receiver.udp_packets());
  return 0;
}
