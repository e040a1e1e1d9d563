// A receiver in miniature for tests with real senders: one protocol engine behind a TCP port on
// 127.0.0.1 (RTSP framing with UDP media ports, or AirPlay HTTP framing with a reverse
// channel), answering on its own thread and handing media to the given player.
#pragma once

#include "player/h/liveplay.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bd_air {
class if_air_protocol;
}

namespace bd_air::test {

class air_harness {
 public:
  enum class kind { airtunes, airplay };

  // port 0 takes an ephemeral port.
  air_harness(kind k, ns_liveplay::liveplay_it* player, uint16_t port = 0);
  ~air_harness();
  air_harness(const air_harness&) = delete;
  air_harness& operator=(const air_harness&) = delete;

  bool start();
  void stop();
  uint16_t port() const { return port_; }

  struct exchange {
    std::string request_line;
    int result;
  };
  std::vector<exchange> exchanges();
  // Requests the receiver sent on the reverse channel, as sent.
  std::vector<std::string> reverse_requests();
  size_t udp_packets() const { return udp_packets_; }
  if_air_protocol* engine() { return engine_; }

 private:
  struct connection;
  friend struct connection;

  void run();
  void accept_one();
  void on_result(connection& c, const std::string& line, int result, const char* reply, int length);
  void send_reverse(const char* text, int length);

  kind kind_;
  ns_liveplay::liveplay_it* player_;
  if_air_protocol* engine_ = nullptr;
  uint16_t port_;
  int listener_ = -1;
  int udp_[3] = {-1, -1, -1};  // data, control, timing
  std::vector<std::unique_ptr<connection>> connections_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> udp_packets_{0};
  std::mutex lock_;
  std::vector<exchange> exchanges_;
  std::vector<std::string> reverse_requests_;
  std::string pending_reverse_;  // built before the sender opened its reverse channel
};

}  // namespace bd_air::test
