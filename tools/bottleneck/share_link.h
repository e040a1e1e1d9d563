// The DS shared-screen send path over a real UDP link, for runs through the bottleneck relay:
// a CDSSendChannel encodes screen pictures (a picture whose changing part is noise, so the
// encoder spends whatever rate it is given) and hands its RTP to a QoS sender (the screen
// stream on the shared entity) on a loop thread of its own, whose packets and PDUs leave on a
// UDP socket; the project's QoS receiver answers from a socket of its own. The sender's owner
// does what a meeting client would: each rate the QoS sender decides for the screen, with the
// loss it reports, becomes the channel's network state, and no picture is coded while the
// sender says its queue is high.
// Threads: Start, Stop and Sample from one controlling thread; the rig runs its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace bd_bottleneck {

struct ShareLinkOptions {
  uint32_t width = 640;
  uint32_t height = 360;
  uint32_t fps = 15;
};

struct ShareLinkSample {
  uint32_t decided_bps = 0;      // the QoS sender's last target rate for the screen
  uint32_t loss_permille = 0;    // the loss it came with
  uint32_t sender_queue_ms = 0;  // the QoS sender's last queue delay for the screen
  uint64_t rtp_bytes = 0;        // what the channel handed over so far
  uint64_t pictures = 0;         // pictures coded so far
};

class ShareLink {
 public:
  ShareLink();
  ~ShareLink();
  ShareLink(const ShareLink&) = delete;
  ShareLink& operator=(const ShareLink&) = delete;

  // Binds both sockets on 127.0.0.1; the receiver's port is then known.
  bool Open(std::string* error);
  uint16_t ReceiverPort() const;
  // Starts sending to 127.0.0.1:to_port (the relay's A port) and receiving.
  bool Start(uint16_t to_port, const ShareLinkOptions& options, std::string* error);
  void Stop();
  ShareLinkSample Sample() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace bd_bottleneck
