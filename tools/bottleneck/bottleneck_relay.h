// A bottleneck between two UDP endpoints of this machine, in user space (this kernel has no
// netem): what side A sends to the relay's A port goes on to side B, and what B sends back to
// the relay's B socket goes on to A, each direction through a link of its own with a rate, a
// one-way delay, a random loss and a queue of at most so many datagrams (tail drop). The links
// change on a schedule of phases; per phase and direction the relay counts what it carried, how
// busy the link was and how long datagrams waited in its queue.
// Threads: the relay runs on a thread of its own; the accessors take its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bd_bottleneck {

struct LinkShape {
  uint32_t rate_bps = 0;  // 0: no limit (and no queue)
  uint32_t delay_ms = 0;  // one way, after the queue
  double loss = 0;        // chance that a datagram is lost on the way, 0..1
  uint32_t queue_packets = 1000;
};

// "rate=1000k,delay=40,loss=2%,queue=1000" (any subset, in any order; rates in bit/s with an
// optional k or M, loss in % or as a fraction). False with a message for anything else.
bool ParseLinkShape(const std::string& text, LinkShape* out, std::string* error);
std::string DescribeLinkShape(const LinkShape& shape);

// A UDP socket on 127.0.0.1:port (0: a free port, written to *bound_port when that is not
// null) with buffers large enough that bursts wait in the relay's queue, not the kernel's; -1
// with a message.
int OpenLoopbackUdp(uint16_t port, bool nonblocking, uint16_t* bound_port, std::string* error);

struct LinkPhase {
  std::string name;
  uint32_t ms = 0;
  LinkShape forward;   // A to B
  LinkShape backward;  // B to A
};

struct LinkStats {
  uint64_t arrived = 0;  // datagrams offered to the link
  uint64_t lost = 0;     // by the random loss
  uint64_t dropped = 0;  // queue full
  uint64_t sent = 0;     // carried to the far side (counted in the phase they left the queue)
  uint64_t sent_bytes = 0;
  uint64_t busy_us = 0;            // time the link spent sending
  std::vector<uint32_t> queue_us;  // each queued datagram's wait, by the phase it arrived in

  // Carried bits over what the link could carry in `ms`; 0 for an unlimited link.
  double Use(const LinkShape& shape, uint32_t ms) const;
  // The quantile (0..1) of the queue waits in ms; 0 without datagrams.
  double QueueMs(double quantile) const;
};

class BottleneckRelay {
 public:
  BottleneckRelay();
  ~BottleneckRelay();
  BottleneckRelay(const BottleneckRelay&) = delete;
  BottleneckRelay& operator=(const BottleneckRelay&) = delete;

  // Listens on 127.0.0.1:a_port (0: a free port) for side A and relays to side B at
  // 127.0.0.1:b_port; the schedule starts now and its last phase lasts until Stop. False with
  // a message when a socket cannot be had or the schedule is empty.
  bool Start(uint16_t a_port, uint16_t b_port, std::vector<LinkPhase> phases, uint32_t seed,
             std::string* error);
  void Stop();

  uint16_t APort() const;
  // The phase running now.
  size_t CurrentPhase() const;
  LinkStats Stats(size_t phase, bool forward) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace bd_bottleneck
