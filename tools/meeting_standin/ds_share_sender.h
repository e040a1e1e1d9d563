// The stand-in's shared screen made the way a meeting client makes it: the pictures of a
// YUV4MPEG2 clip go through the DS send channel (encoded, packetised with FEC), its packets
// through a QoS sender (stream 2 in the shared entity, loss-controlled, paced at the rate the
// sender decides) onto the data link; the rate it decides goes back to the channel, the
// receiver's QoS PDUs to the QoS sender and its recovery requests to the channel.
//
// Threads: every call but the constructor runs on the link's worker, which must be the thread
// that calls start(); a feeder thread of its own hands the pictures to the channel at the
// clip's pace, and the channel's send thread posts its packets to the worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bd_standin {

struct ds_share_counts {
  uint32_t pictures = 0;  // given to the channel
  uint32_t rtp = 0, rtcp = 0, pdus = 0;  // records handed to the link
  uint32_t target_rate = 0;              // the last rate the QoS sender decided
};

class ds_share_sender {
 public:
  // A record for the data link (kind byte first); false when it could not go.
  using record_out = std::function<bool(const std::vector<uint8_t>&)>;

  ds_share_sender(std::string clip, double fps, record_out out);
  ~ds_share_sender();

  // Opens the clip and starts sending with the stream's SSRC; false with a reason.
  bool start(uint32_t ssrc, uint32_t ntp_high, uint32_t ntp_low, std::string* error);
  // The receiver's QoS PDU (record kind 8) and recovery request (kind 4, 6 bytes).
  void on_qos_pdu(uint32_t now, const uint8_t* data, size_t length);
  void on_recovery_request(const uint8_t* body, size_t length);
  // Every picture of the clip given to the channel (or the clip failed).
  bool done() const;
  // Stops the pictures, the channel and the QoS sender; packets still queued are dropped.
  void stop();
  ds_share_counts counts() const;
  // The clip's size and pace, after start().
  std::string describe() const;

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace bd_standin
