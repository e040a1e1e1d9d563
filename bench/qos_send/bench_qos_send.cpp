// Share packets per second through the QoS sender: send_packet of the screen stream (shared
// entity, loss-controlled, sent directly: header stamping and the retransmission history) into
// a sink that drops them, against raw UDP sendto of the same datagrams (kind byte, QoS packet
// header, 1,200-byte RTP packet) on loopback, in the same run. Prints packets per second of
// each and the ratio (goal: at least 0.8).
//   bench_qos_send [packets per measurement, default 200000]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_timing.h"
#include "engine/channels/qos/qos_sender.h"

namespace {

constexpr size_t kRtp = 1200;
constexpr size_t kDatagram = 1 + wdn::qos_packet_header_t::wire_size + kRtp;

class QosBenchOwner : public wdn::qos_sender_owner_it {
 public:
  wdn::result_t on_command(uint8_t, const wdn::qos_command_block_t*) override { return 0; }
  wdn::result_t send_pdu(uint8_t, uint8_t, wdn::msg_db_t* m) override {
    m->release();
    return 0;
  }
  wdn::result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }
  wdn::result_t on_delay_alarm(uint8_t, uint32_t) override { return 0; }
};

// Builds the datagram as the link would and drops it.
class QosBenchNullSink : public wdn::qos_packet_sink_it {
 public:
  wdn::result_t send_media(uint8_t, const wdn::qos_packet_header_t& h, wdn::msg_db_t* p,
                           uint32_t bytes) override {
    datagram[0] = 1;
    h.write(datagram.data() + 1);
    p->peek(0, datagram.data() + 1 + wdn::qos_packet_header_t::wire_size, bytes);
    ++packets;
    return 0;
  }
  std::vector<uint8_t> datagram = std::vector<uint8_t>(kDatagram);
  long packets = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 200000;
  if (n <= 0) return 2;

  QosBenchOwner owner;
  QosBenchNullSink sink;
  wdn::qos_sender_it* tx = nullptr;
  if (wdn::CreateQosSender(&owner, &tx) != 0 || !tx) return 1;
  wdn::qos_stream_config_t c;
  c.mode = 0;
  c.direct_send = 1;
  c.retrans_limit = 3;
  wdn::qos_command_block_t add{wdn::qos_cmd_add_stream, sizeof c, &c};
  wdn::qos_command_block_t act{wdn::qos_cmd_activate, 0, nullptr};
  if (tx->command(wdn::qos_stream_screen, &add) != 0 ||
      tx->attach_stream(wdn::qos_stream_screen, &sink, 0) != 0 ||
      tx->command(wdn::qos_stream_screen, &act) != 0)
    return 1;
  wdn::msg_db_t* rtp = wdn::msg_db_t::create(kRtp);
  std::vector<uint8_t> body(kRtp, 0x80);
  rtp->write(body.data(), kRtp);
  uint32_t now = 1000;
  const double qos_ms = bench::BestMs(3, [&] {
    for (long i = 0; i < n; ++i)
      tx->send_packet(wdn::qos_stream_screen, 1, now + uint32_t(i / 1000), rtp, kRtp, 0);
    now += uint32_t(n / 1000) + 1;
  });
  rtp->release();
  wdn::DestroyQosObject(tx);

  const int rx = socket(AF_INET, SOCK_DGRAM, 0), out = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (rx < 0 || out < 0 || bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  std::vector<uint8_t> datagram(kDatagram, 0x80);
  long refused = 0;
  const double udp_ms = bench::BestMs(3, [&] {
    for (long i = 0; i < n; ++i)
      if (sendto(out, datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        ++refused;
  });
  close(rx);
  close(out);

  const double qos_pps = n / qos_ms * 1000, udp_pps = n / udp_ms * 1000;
  std::printf("send_packet into a null sink: %.0f packets/s (%ld handed over)\n", qos_pps,
              sink.packets);
  std::printf("raw UDP sendto:               %.0f packets/s (%ld refused)\n", udp_pps, refused);
  std::printf("ratio send_packet / sendto:   %.2f (goal: at least 0.8)\n", qos_pps / udp_pps);
  return 0;
}
