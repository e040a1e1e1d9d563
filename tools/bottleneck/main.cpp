// bottleneck: a user-space link between two UDP endpoints on 127.0.0.1, shaped by phases.
//   bottleneck --a PORT --b PORT [--seed N] --phase NAME:SECONDS:FORWARD[:BACKWARD] ...
// Side A sends to the A port; the relay passes its datagrams on to side B at the B port, and
// B's answers back to A. A shape is "rate=1M,delay=40,loss=2%,queue=1000" (any subset); the
// backward link takes the forward shape unless given. The last phase lasts until the program
// is interrupted. After each phase a line per direction gives what it carried and its queue.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tools/bottleneck/bottleneck_relay.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
void OnSignal(int) { g_interrupted = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: bottleneck --a PORT --b PORT [--seed N] "
               "--phase NAME:SECONDS:FORWARD[:BACKWARD] ...\n"
               "  shape: rate=1M,delay=40,loss=2%%,queue=1000 (any subset)\n");
  return 2;
}

bool ParsePort(const char* text, uint16_t* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end || v < 0 || v > 65535) return false;
  *out = uint16_t(v);
  return true;
}

bool ParsePhase(const std::string& text, bd_bottleneck::LinkPhase* out, std::string* error) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t colon; (colon = text.find(':', at)) != std::string::npos; at = colon + 1)
    parts.push_back(text.substr(at, colon - at));
  parts.push_back(text.substr(at));
  if (parts.size() < 3 || parts.size() > 4 || parts[0].empty()) {
    *error = "phase \"" + text + "\" is not NAME:SECONDS:FORWARD[:BACKWARD]";
    return false;
  }
  char* end = nullptr;
  const double seconds = std::strtod(parts[1].c_str(), &end);
  if (!end || *end || !(seconds > 0) || seconds > 86400) {
    *error = "phase \"" + text + "\": bad seconds";
    return false;
  }
  out->name = parts[0];
  out->ms = uint32_t(seconds * 1000);
  if (!bd_bottleneck::ParseLinkShape(parts[2], &out->forward, error)) return false;
  out->backward = out->forward;
  return parts.size() < 4 || bd_bottleneck::ParseLinkShape(parts[3], &out->backward, error);
}

void PrintPhase(const bd_bottleneck::BottleneckRelay& relay, size_t i,
                const bd_bottleneck::LinkPhase& p) {
  for (const bool forward : {true, false}) {
    const bd_bottleneck::LinkStats s = relay.Stats(i, forward);
    const bd_bottleneck::LinkShape& shape = forward ? p.forward : p.backward;
    std::printf(
        "%-12s %s %s: %llu in, %llu lost, %llu dropped, %llu out, use %.0f %%, "
        "queue median %.0f ms, 95 %% %.0f ms, max %.0f ms\n",
        p.name.c_str(), forward ? "A->B" : "B->A", bd_bottleneck::DescribeLinkShape(shape).c_str(),
        (unsigned long long)s.arrived, (unsigned long long)s.lost, (unsigned long long)s.dropped,
        (unsigned long long)s.sent, 100 * s.Use(shape, p.ms), s.QueueMs(0.5), s.QueueMs(0.95),
        s.QueueMs(1));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t a_port = 0, b_port = 0;
  uint32_t seed = 1;
  std::vector<bd_bottleneck::LinkPhase> phases;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    std::string error;
    if (arg == "--a") {
      if (!ParsePort(value, &a_port)) return Usage();
    } else if (arg == "--b") {
      if (!ParsePort(value, &b_port) || b_port == 0) return Usage();
    } else if (arg == "--seed") {
      seed = uint32_t(std::strtoul(value, nullptr, 10));
    } else if (arg == "--phase") {
      bd_bottleneck::LinkPhase p;
      if (!ParsePhase(value, &p, &error)) {
        std::fprintf(stderr, "bottleneck: %s\n", error.c_str());
        return 2;
      }
      phases.push_back(p);
    } else {
      return Usage();
    }
  }
  if (b_port == 0 || phases.empty()) return Usage();
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  bd_bottleneck::BottleneckRelay relay;
  std::string error;
  if (!relay.Start(a_port, b_port, phases, seed, &error)) {
    std::fprintf(stderr, "bottleneck: %s\n", error.c_str());
    return 1;
  }
  std::printf("relaying 127.0.0.1:%u -> 127.0.0.1:%u\n", relay.APort(), b_port);
  std::fflush(stdout);
  size_t shown = 0;
  while (!g_interrupted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const size_t now = relay.CurrentPhase(); shown < now; ++shown)
      PrintPhase(relay, shown, phases[shown]);
  }
  relay.Stop();
  PrintPhase(relay, shown, phases[shown]);
  return 0;
}
