// Share packets per second on the data link's receive path: loopback UDP datagrams as the link
// carries them (pkg data unit byte, record kind, QoS packet header, 1,200-byte RTP packet) are
// read, split by the link's record dispatch, handed through the QoS receiver (loss control
// included) into a null channel; against a raw UDP socket that only reads the same datagrams,
// in the same run. Prints packets per second of each and the ratio (goal: at least 0.8); then the
// same with the data adaptor's per-record log line written to the application log, as the
// receiver does it.
//   bench_app_rodozev [seconds per measurement, default 2]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/app_log.h"
#include "app/rodozev/rodozev_record.h"
#include "engine/channels/qos/qos_receiver.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBurst = 64;
constexpr size_t kRtp = 1200;
constexpr size_t kDatagram = 1 + 1 + wdn::qos_packet_header_t::wire_size + kRtp;
constexpr uint8_t kPkgData = 5;

class NullSink : public wdn::qos_receiver_sink_it {
 public:
  wdn::result_t on_command(uint8_t, const wdn::qos_command_block_t*) override { return 0; }
  wdn::result_t send_pdu(uint8_t, uint8_t, wdn::msg_db_t* m) override {
    ++pdus;
    m->release();
    return 0;
  }
  wdn::result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }
  long pdus = 0;
};

struct Loopback {
  int rx = -1, tx = -1;
  sockaddr_in addr{};
  bool open() {
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    tx = socket(AF_INET, SOCK_DGRAM, 0);
    if (rx < 0 || tx < 0) return false;
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    socklen_t len = sizeof addr;
    getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
    return true;
  }
  ~Loopback() {
    if (rx >= 0) close(rx);
    if (tx >= 0) close(tx);
  }
};

// Sends one burst (untimed), then times reading it back through handle().
template <typename Handle>
double PacketsPerSecond(double seconds, Loopback& lo, uint16_t& seq, Handle handle) {
  std::vector<uint8_t> out(kDatagram, 0x5A), in(2048);
  double timed = 0;
  long packets = 0;
  const auto start = Clock::now();
  uint32_t ts = 1;
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    for (int i = 0; i < kBurst; ++i, ++seq) {
      wdn::qos_packet_header_t h;
      h.byte0 = wdn::qos_packet_header_t::make_byte0(0, wdn::qos_stream_screen, false, false);
      h.byte1 = 2;
      h.seq = seq;
      h.timestamp = ts++;
      h.flags = 2;  // loss-controlled, as the screen stream is sent
      out[0] = kPkgData;
      out[1] = bd_rodozev::k_rec_asrtp;
      h.write(&out[2]);
      out[2 + wdn::qos_packet_header_t::wire_size] = 0x80;  // RTP version 2
      sendto(lo.tx, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&lo.addr),
             sizeof lo.addr);
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      ssize_t n = recv(lo.rx, in.data(), in.size(), 0);
      if (n <= 0) {
        std::fprintf(stderr, "loopback read failed\n");
        std::exit(1);
      }
      handle(in.data(), size_t(n));
    }
    timed += std::chrono::duration<double>(Clock::now() - t0).count();
    packets += kBurst;
  }
  return packets / timed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  Loopback lo;
  if (!lo.open()) {
    std::perror("socket");
    return 1;
  }
  uint16_t seq = 0;
  volatile uint64_t touched = 0;

  const double raw = PacketsPerSecond(
      seconds, lo, seq, [&](const uint8_t* d, size_t n) { touched = touched + d[0] + n; });

  NullSink sink;
  wdn::qos_receiver_it* rx = nullptr;
  wdn::CreateQosReceiver(&sink, &rx);
  long delivered = 0, dropped = 0;
  const auto epoch = Clock::now();
  auto dispatch = [&](const uint8_t* d, size_t n, bool log) {
    if (n < 2 || d[0] != kPkgData) return;
    const bd_rodozev::record_view r = bd_rodozev::parse_record(d + 1, n - 1);
    if (r.status != bd_rodozev::record_status::ok || r.kind != bd_rodozev::k_rec_asrtp) {
      ++dropped;
      return;
    }
    if (log) bd_log("rodozev_data_adaptor::on_process_asrtp msg %u", unsigned(r.body_length));
    wdn::qos_packet_header_t h;
    h.parse(r.qos_header, wdn::qos_packet_header_t::wire_size);
    wdn::msg_db_t* m = wdn::msg_db_t::create(uint32_t(r.payload_length));
    m->write(r.payload, uint32_t(r.payload_length));
    const uint32_t now = uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch).count());
    uint8_t drop;
    uint16_t count;
    wdn::msg_db_t* const* list;
    rx->on_packet(now, h, m, drop, count, list, 0);
    delivered += (drop == 0) + count;  // the null channel
    m->release();
  };
  const double link = PacketsPerSecond(seconds, lo, seq,
                                       [&](const uint8_t* d, size_t n) { dispatch(d, n, false); });
  const double logged =
      PacketsPerSecond(seconds, lo, seq, [&](const uint8_t* d, size_t n) { dispatch(d, n, true); });
  wdn::DestroyQosObject(rx);

  std::printf("share packets/s over loopback UDP, %zu-byte datagrams\n", kDatagram);
  std::printf("  raw UDP read:                          %10.0f\n", raw);
  std::printf(
      "  read + record dispatch + QoS receiver: %10.0f  (%ld delivered, %ld dropped, "
      "%ld reports sent)\n",
      link, delivered, dropped, sink.pdus);
  std::printf("  ratio (goal >= 0.8):                   %10.3f\n", link / raw);
  std::printf("  the same with the per-record log line: %10.0f  ratio %.3f (log: %s)\n", logged,
              logged / raw, bd_log_path().c_str());
  return 0;
}
