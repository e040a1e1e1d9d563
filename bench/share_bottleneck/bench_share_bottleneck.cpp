// The DS send path (CDSSendChannel -> QoS sender -> UDP -> QoS receiver) through the
// bottleneck relay: per phase the rate the QoS sender decided, the share of the link the
// stream used and how long datagrams waited in the link's queue. The link has a queue of 1,000
// datagrams and 40 ms each way in both directions.
//   bench_share_bottleneck [--seconds S] [--run steps|up-lossy|up-clean|down|all]
//   steps:    1 Mbit/s from the start, down to 0.5 Mbit/s, back to 1 Mbit/s, 2 % loss
//   up-lossy: 1 Mbit/s, then 2 Mbit/s, 2 % loss
//   up-clean: the same without loss
//   down:     1 Mbit/s, 2 Mbit/s, then down to 0.5 Mbit/s, 2 % loss
// S is each phase's length (default 30). The steps run codes 640x360 pictures at 15 per
// second, the others 960x540 at 20, so that the stream can fill 2 Mbit/s.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/bottleneck/share_link_run.h"

namespace {

bd_bottleneck::LinkPhase Phase(const char* name, uint32_t seconds, uint32_t rate, double loss) {
  bd_bottleneck::LinkPhase p;
  p.name = name;
  p.ms = seconds * 1000;
  p.forward.rate_bps = rate;
  p.forward.delay_ms = 40;
  p.forward.loss = loss;
  p.forward.queue_packets = 1000;
  p.backward = p.forward;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t seconds = 30;
  std::string run = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds"))
      seconds = uint32_t(std::max(1, std::atoi(argv[i + 1])));
    else if (!std::strcmp(argv[i], "--run"))
      run = argv[i + 1];
    else
      return 2;
  }
  if (argc % 2 == 0) return 2;
  const bd_bottleneck::ShareLinkOptions small{640, 360, 15}, large{960, 540, 20};
  struct Run {
    const char* name;
    bd_bottleneck::ShareLinkOptions options;
    std::vector<bd_bottleneck::LinkPhase> phases;
  } runs[] = {
      {"steps",
       small,
       {Phase("1M start", seconds, 1000000, 0.02), Phase("0.5M", seconds, 500000, 0.02),
        Phase("1M again", seconds, 1000000, 0.02)}},
      {"up-lossy",
       large,
       {Phase("1M", seconds, 1000000, 0.02), Phase("2M lossy", seconds, 2000000, 0.02)}},
      {"up-clean",
       large,
       {Phase("1M", seconds, 1000000, 0), Phase("2M clean", seconds, 2000000, 0)}},
      {"down",
       large,
       {Phase("1M", seconds, 1000000, 0.02), Phase("2M", seconds, 2000000, 0.02),
        Phase("0.5M", seconds, 500000, 0.02)}},
  };
  bool any = false;
  for (const Run& r : runs) {
    if (run != "all" && run != r.name) continue;
    any = true;
    std::printf("== %s (%u s a phase)\n", r.name, seconds);
    std::fflush(stdout);
    std::vector<bd_bottleneck::PhaseFigures> figures;
    std::string error;
    const bool verbose = std::getenv("BD_BOTTLENECK_VERBOSE") != nullptr;
    if (!bd_bottleneck::RunShareLink(r.phases, r.options, verbose ? stdout : nullptr, &figures,
                                     &error)) {
      std::fprintf(stderr, "bench_share_bottleneck: %s\n", error.c_str());
      return 1;
    }
    bd_bottleneck::PrintFigures(stdout, figures);
  }
  return any ? 0 : 2;
}
