// The kernel's side of an AirTunes audio port: how much its socket may queue while the receiver
// does not read (a busy or stopped host), and how many datagrams the kernel dropped because the
// queue was full. Works through a descriptor of the port's socket of its own (the network layer
// keeps reading through its own).
#pragma once

#include <cstdint>

namespace bd_air {

class audio_port_socket {
 public:
  audio_port_socket() = default;
  ~audio_port_socket() { close(); }
  audio_port_socket(const audio_port_socket&) = delete;
  audio_port_socket& operator=(const audio_port_socket&) = delete;

  // Takes a descriptor of the port's socket (-1: none) in place of the one held.
  void adopt(int handle);
  void close();
  bool open() const { return handle_ >= 0; }

  // Asks for a receive buffer that queues `bytes` as the kernel charges them (each datagram with
  // its buffer's overhead), privileged where the ordinary ask is capped (net.core.rmem_max); an
  // ask no larger than an earlier one changes nothing. Answers what the buffer queues now, in
  // those bytes (0 without a socket).
  uint32_t hold(uint32_t bytes);
  // Datagrams the kernel dropped since the socket opened because its queue was full.
  uint64_t dropped() const;

 private:
  uint32_t queued_limit() const;

  int handle_ = -1;
  uint32_t asked_ = 0;
};

}  // namespace bd_air
