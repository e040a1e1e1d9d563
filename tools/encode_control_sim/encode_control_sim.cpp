// encode_control_sim: runs the encode controller against a bandwidth and loss trace and prints,
// once a simulated second, the level it chose, its layer rates, frame rates and temporal layers.
// Trace lines: time_ms,capacity_bps,loss_class,cpu_load (lines starting with '#' are skipped).
// Usage: encode_control_sim trace.csv [--share] [--kind N]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/send/testing/encode_control_sim.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s trace.csv [--share] [--kind N]\n", argv[0]);
    return 2;
  }
  bool share = false;
  int32_t kind = 2;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--share")) {
      share = true;
    } else if (!std::strcmp(argv[i], "--kind") && i + 1 < argc) {
      kind = std::atoi(argv[++i]);
    }
  }
  FILE* f = std::fopen(argv[1], "r");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<Morvia::sim::TracePoint> trace;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '#') continue;
    unsigned t, cap, loss = 0, cpu = 30;
    if (std::sscanf(line, "%u,%u,%u,%u", &t, &cap, &loss, &cpu) < 2) continue;
    Morvia::sim::TracePoint p;
    p.timeMs = t, p.capacityBps = cap, p.lossClass = uint16_t(loss > 5 ? 5 : loss), p.cpuLoad = cpu;
    trace.push_back(p);
  }
  std::fclose(f);
  if (trace.empty()) {
    std::fprintf(stderr, "%s: no trace lines\n", argv[1]);
    return 1;
  }
  const uint32_t duration = trace.back().timeMs + 10000;
  Morvia::CEncodeController base(Morvia::sim::SimClock);
  Morvia::CShareVideoController shareController(Morvia::sim::SimClock);
  Morvia::CEncodeController& c = share ? shareController : base;
  const auto seconds = Morvia::sim::RunTrace(c, share, trace, duration, kind);
  std::printf("time_ms,capacity_bps,level,total_bps,fec_pct,temporal_layers,layer_bps,layer_fps\n");
  for (const auto& s : seconds) {
    std::printf("%u,%u,%d,%u,%u,%d,", s.timeMs, s.capacityBps, s.index, s.totalBps,
                s.overheadPct, s.temporalLayers);
    for (uint32_t l = 0; l < s.layerCount; ++l) std::printf("%s%u", l ? "/" : "", s.layerBps[l]);
    std::printf(",");
    for (uint32_t l = 0; l < s.layerCount; ++l) std::printf("%s%.2f", l ? "/" : "", s.layerFps[l]);
    std::printf("\n");
  }
  return 0;
}
