// The meeting client's end of the rodozev link: negotiates, authenticates and binds over the
// command connection (TCP with pkg framing) and the data connection (UDP with pkg framing),
// then sends a shared-screen RTP stream with QoS headers, cursor records, Opus audio with
// sender reports and QoS PDUs; answers NACKs from its retransmission history and reports what
// comes back (binds, QoS reports, NACKs, RTCP, channel requests).
//
// Threads: everything runs on the worker given to run(); the caller's thread only waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace wdn {
class thread_wrapper_t;
}

namespace bd_standin {

struct link_options {
  std::string host = "127.0.0.1";
  uint16_t command_port = 8888;
  std::string password;            // answered when the receiver asks; empty: none to give
  uint32_t screen_packets = 1000;  // shared-screen RTP packets to send
  uint32_t rate = 500;             // of them per second
  uint32_t payload = 1000;         // bytes of each one's payload
  uint32_t packets_per_frame = 5;  // frame boundaries in the header extension
  bool loss_controlled = true;     // screen packets in the NACK-protected sequence
  int retrans_limit = -1;          // sent as a retransmission-limit PDU when 0..10
  bool audio = false;              // share audio (Opus, payload type 113)
  uint32_t audio_frames = 250;     // 20 ms frames
  std::string audio_dump;          // file for the Opus packets sent (u16 length, bytes)
  std::string share_clip;          // an Annex B clip sent as the shared screen
  double share_fps = 0;            // its pictures per second; 0: the clip's timing, else 25
  bool cursor = true;              // cursor records every 100 ms
  bool reorder = false;            // with share_clip: some packets swapped with the next
  // A YUV4MPEG2 clip sent as the shared screen through the DS send channel and a QoS sender
  // (instead of screen_packets or share_clip; no cursor records).
  std::string send_ds_clip;
  uint32_t linger_ms = 1500;       // after the last packet, for NACKs and reports
  // The whole run at most: then sending stops and the bye goes at once (a completed run, 0);
  // a bind not reached by then is a time-out (1).
  uint32_t seconds = 60;
  // Set (from a signal handler, say) to end early: sending stops, the bye goes after the linger.
  const std::atomic<bool>* stop = nullptr;
};

enum link_exit : int {
  link_ok = 0,
  link_failed = 1,   // could not connect, timed out, connection lost
  link_refused = 3,  // bye, password refused or missing, bind refused
};

struct link_stats {
  uint32_t bind_value = 0xFF;
  uint32_t screen_sent = 0, audio_sent = 0, cursor_sent = 0, rtcp_sent = 0, qos_sent = 0;
  uint32_t send_refused = 0;
  uint32_t nacks = 0, nack_numbers = 0, resent = 0, reports = 0, rtcp_received = 0;
  uint32_t channel_requests = 0, monitors = 0;
};

// Runs one session to its end on `worker`; lines go to `print` (on the worker). Answers a
// link_exit code.
int run_link(wdn::thread_wrapper_t* worker, const link_options& options,
             const std::function<void(const std::string&)>& print, link_stats* stats);

}  // namespace bd_standin
