// Runs of the DS send path through the bottleneck relay, phase by phase, with the figures the
// benchmark prints and the peer test checks: per phase the link's rate, the rate the QoS
// sender decided (at the end, as a share of the link, and how long it took to reach 80 % of
// it), how much of the link the stream used, how long datagrams waited in the link's queue
// and in the sender's own, and the longest time no picture was coded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/bottleneck/bottleneck_relay.h"
#include "tools/bottleneck/share_link.h"

namespace bd_bottleneck {

struct PhaseFigures {
  std::string name;
  uint32_t link_bps = 0;
  uint32_t decided_end = 0;   // decided rate at the phase's end
  uint32_t decided_high = 0;  // the highest decided in the phase's second half
  int32_t reached_80_s = -1;  // seconds into the phase until the decided rate reached 80 %
                              // of the link and stayed at or above it; -1: never
  double use = 0;             // the forward link's use
  double queue_median_ms = 0, queue_p95_ms = 0, queue_max_ms = 0;
  uint32_t sender_queue_median_ms = 0, sender_queue_max_ms = 0;
  uint64_t lost = 0, dropped = 0;
  std::vector<uint32_t> decided_each_second;
  std::vector<uint64_t> pictures_each_second;  // pictures coded so far, at each second's end
  // The longest run of whole seconds in which no picture was coded, counted across the phase
  // boundary into this phase (a stall that began before it ends in it).
  uint32_t longest_stall_s = 0;
};

// The forward shape of every phase is also its backward shape. Prints one line a second to
// `log` when it is not null. False with a message when the run cannot start.
bool RunShareLink(const std::vector<LinkPhase>& phases, const ShareLinkOptions& options,
                  std::FILE* log, std::vector<PhaseFigures>* out, std::string* error);

void PrintFigures(std::FILE* to, const std::vector<PhaseFigures>& figures);

}  // namespace bd_bottleneck
