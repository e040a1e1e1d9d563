// The QoS sender against a real bottleneck: in a private network namespace the loopback is
// shaped by a token bucket (tc tbf; where that is missing, or BD_QOS_BUCKET is set, one of the
// test's own on the way out), a QoS receiver on a UDP socket answers with its reports
// and NACKs, and the sending application follows the rate the sender decides, as the DS send
// channel does with SetNetworkState. The decided rate must settle between half the bottleneck
// and the bottleneck after the start and after a step down, and probing must find a raised
// bottleneck; the queue on the way never holds a second, nor the sender's once it settled.
//
// Wall time: about four to six minutes (75 s, 75 s, then up to 180 s).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/clock.h"
#include "common/platform/util/init.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "engine/channels/qos/qos_receiver.h"
#include "engine/channels/qos/qos_sender.h"

namespace wdn {
namespace {

constexpr uint8_t kCongMedia = 1, kCongPdu = 7;
constexpr uint32_t kCongPayload = 1000;

int cong_run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int cong_udp_socket(sockaddr_in* bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const int big = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = a;
  return fd;
}

struct CongFnMsg : msg_it {
  explicit CongFnMsg(std::function<void()> f) : fn(std::move(f)) {}
  void run() override { fn(); }
  std::function<void()> fn;
};

// Where tc is missing: a token bucket of the test's own on the sending side, as tbf shapes it
// (16 KiB of burst, datagrams that would wait longer than 100 ms dropped), with a relay thread
// that sends each datagram when its turn comes.
class CongBucket {
 public:
  CongBucket(int fd, sockaddr_in peer) : fd_(fd), peer_(peer), relay_([this] { relay(); }) {}
  ~CongBucket() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    relay_.join();
  }
  void set_rate(uint32_t bits_per_second) {
    std::lock_guard<std::mutex> hold(lock_);
    rate_ = bits_per_second;
  }
  bool put(std::vector<uint8_t> d) {
    using namespace std::chrono;
    std::lock_guard<std::mutex> hold(lock_);
    const auto now = steady_clock::now();
    // The bucket's 16 KiB let a burst through at once; beyond it each byte waits its turn.
    const auto burst = microseconds(int64_t(16384) * 8 * 1000000 / rate_);
    if (free_at_ < now - burst) free_at_ = now - burst;
    free_at_ += microseconds(int64_t(d.size()) * 8 * 1000000 / rate_);
    if (free_at_ - now > milliseconds(100)) {
      free_at_ -= microseconds(int64_t(d.size()) * 8 * 1000000 / rate_);
      return true;  // dropped on the way, as the queue discipline would
    }
    queue_.push_back({std::max(free_at_, now), std::move(d)});
    wake_.notify_all();
    return true;
  }

 private:
  void relay() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
      if (queue_.empty()) {
        wake_.wait(hold);
        continue;
      }
      if (wake_.wait_until(hold, queue_.front().due, [&] { return stop_; })) break;
      while (!queue_.empty() && queue_.front().due <= std::chrono::steady_clock::now()) {
        const std::vector<uint8_t> d = std::move(queue_.front().data);
        queue_.pop_front();
        ::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer_),
                 sizeof peer_);
      }
    }
  }
  struct held_t {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> data;
  };
  int fd_;
  sockaddr_in peer_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<held_t> queue_;
  uint32_t rate_ = 2000000;
  std::chrono::steady_clock::time_point free_at_{};
  bool stop_ = false;
  std::thread relay_;
};

// The sending side: the QoS sender on its own loop thread, its packets and PDUs on a UDP
// socket, and an application that sends what the sender last decided.
class CongSender : public qos_sender_owner_it, public qos_packet_sink_it {
 public:
  CongSender(int fd, sockaddr_in peer, CongBucket* bucket)
      : fd_(fd), peer_(peer), bucket_(bucket) {}

  // Loop thread.
  result_t on_command(uint8_t stream, const qos_command_block_t* b) override {
    if (stream != qos_stream_screen || !b) return 0;
    if (b->kind == qos_cmd_queue_high || b->kind == qos_cmd_queue_low) {
      paused_ = b->kind == qos_cmd_queue_high;
    } else if (b->kind == qos_cmd_target_rate && b->length >= sizeof(qos_target_rate_t)) {
      qos_target_rate_t t;
      std::memcpy(&t, b->data, sizeof t);
      target = t.target;
    } else if (b->kind == qos_cmd_queue_delay && b->length >= 4) {
      uint32_t d;
      std::memcpy(&d, b->data, 4);
      queue_delay = d;
    }
    return 0;
  }
  result_t send_pdu(uint8_t, uint8_t, msg_db_t* m) override {
    std::vector<uint8_t> out(1 + m->length());
    out[0] = kCongPdu;
    m->peek(0, out.data() + 1, m->length());
    m->release();
    return put(out) ? 0 : -1;
  }
  result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }
  result_t on_delay_alarm(uint8_t, uint32_t) override { return 0; }
  result_t send_media(uint8_t, const qos_packet_header_t& h, msg_db_t* p,
                      uint32_t bytes) override {
    std::vector<uint8_t> out(1 + qos_packet_header_t::wire_size + bytes);
    out[0] = kCongMedia;
    h.write(out.data() + 1);
    p->peek(0, out.data() + 1 + qos_packet_header_t::wire_size, bytes);
    return put(out) ? 0 : 1;
  }

  // Loop thread: the application's packets due since the last call at the decided rate; none
  // while the sender says its queue is high, as the screen's owner does.
  void produce(uint32_t now) {
    if (!last_) last_ = now;
    if (!paused_) budget_ += uint64_t(target.load()) * (now - last_) / 8000;
    budget_ = std::min<uint64_t>(budget_, 100 * kCongPayload);  // no burst after a stall
    last_ = now;
    msg_db_t* m = msg_db_t::create(kCongPayload);
    std::vector<uint8_t> zero(kCongPayload, 0x5A);
    m->write(zero.data(), kCongPayload);
    for (; budget_ >= kCongPayload; budget_ -= kCongPayload)
      tx->send_packet(qos_stream_screen, 1, now, m, kCongPayload, 0);
    m->release();
  }

  qos_sender_it* tx = nullptr;
  std::atomic<uint32_t> target{0};
  std::atomic<uint32_t> queue_delay{0};

 private:
  bool put(const std::vector<uint8_t>& d) {
    if (bucket_) return bucket_->put(d);
    // A full socket buffer is a loss like any other on the way.
    return ::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer_),
                    sizeof peer_) == ssize_t(d.size());
  }
  int fd_;
  sockaddr_in peer_;
  CongBucket* bucket_;
  uint32_t last_ = 0;
  uint64_t budget_ = 0;
  bool paused_ = false;
};

// The receiving side on a thread of its own: the QoS receiver fed from its socket, its PDUs
// sent back.
class CongReceiver : public qos_receiver_sink_it {
 public:
  CongReceiver(int fd, sockaddr_in peer) : fd_(fd), peer_(peer) {}
  result_t on_command(uint8_t, const qos_command_block_t*) override { return 0; }
  result_t send_pdu(uint8_t, uint8_t, msg_db_t* m) override {
    std::vector<uint8_t> out(m->length());
    m->peek(0, out.data(), m->length());
    m->release();
    ::sendto(fd_, out.data(), out.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer_),
             sizeof peer_);
    return 0;
  }
  result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }

  void run(const std::atomic<bool>& stop) {
    qos_receiver_it* rx = nullptr;
    if (CreateQosReceiver(this, &rx) != 0 || !rx) return;
    std::vector<uint8_t> buf(65536);
    uint32_t last_tick = get_ticks();
    while (!stop) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        const uint32_t now = get_ticks();
        if (n > 1 && buf[0] == kCongPdu) {
          rx->on_pdu(now, buf.data() + 1, size_t(n - 1));
        } else if (n > 1 + ssize_t(qos_packet_header_t::wire_size) && buf[0] == kCongMedia) {
          qos_packet_header_t h;
          if (h.parse(buf.data() + 1, qos_packet_header_t::wire_size)) {
            const size_t at = 1 + qos_packet_header_t::wire_size;
            msg_db_t* m = msg_db_t::create(uint32_t(n - ssize_t(at)));
            m->write(buf.data() + at, uint32_t(n - ssize_t(at)));
            uint8_t drop;
            uint16_t count;
            msg_db_t* const* list;
            rx->on_packet(now, h, m, drop, count, list, 0);
            m->release();
          }
        }
      }
      const uint32_t now = get_ticks();
      if (now - last_tick >= 100) {
        rx->on_tick(now);
        last_tick = now;
      }
    }
    DestroyQosObject(rx);
  }

 private:
  int fd_;
  sockaddr_in peer_;
};

// The loopback's rate by tc, else the test's own bucket.
bool cong_shape(CongBucket* bucket, const char* verb, uint32_t kbit) {
  if (bucket) {
    bucket->set_rate(kbit * 1000);
    return true;
  }
  return cong_run(std::string("tc qdisc ") + verb + " dev lo root tbf rate " +
                  std::to_string(kbit) + "kbit burst 16kb latency 100ms") == 0;
}

TEST(QosCongestion, DecidedRateFollowsABottleneckDownAndUp) {
  if (std::getenv("BD_QOS_NETNS") == nullptr) {
    // Runs again inside a fresh network namespace: the shaping must touch no other loopback.
    if (::geteuid() != 0 || cong_run("unshare -n true") != 0)
      GTEST_SKIP() << "needs root and unshare";
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string out;
    const int rc = cong_run(std::string("BD_QOS_NETNS=1 unshare -n ") +
                                std::string(self, size_t(n)) +
                                " --gtest_filter=QosCongestion.DecidedRateFollowsABottleneckDownAndUp",
                            &out);
    std::printf("%s", out.c_str());
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos);
    return;
  }
  ASSERT_EQ(cong_run("ip link set lo up"), 0);
  sockaddr_in tx_addr{}, rx_addr{};
  const int tx_fd = cong_udp_socket(&tx_addr);
  const int rx_fd = cong_udp_socket(&rx_addr);
  ASSERT_GE(tx_fd, 0);
  ASSERT_GE(rx_fd, 0);
  std::unique_ptr<CongBucket> bucket;
  if (std::getenv("BD_QOS_BUCKET") || !cong_shape(nullptr, "add", 2000)) {
    std::printf("no tc queue discipline here: the test's own token bucket shapes the link\n");
    bucket = std::make_unique<CongBucket>(tx_fd, rx_addr);
  }
  CongSender sender(tx_fd, rx_addr, bucket.get());
  CongReceiver receiver(rx_fd, tx_addr);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> network_delay{0};  // the highest the receiver reported since the last sample
  std::thread rx_thread([&] { receiver.run(stop); });

  init();
  ref_ptr_t<thread_wrapper_t> loop(thread_mgr_t::instance()->create_thread(
      thread_kind_user, thread_flag_notify_when_empty | thread_flag_event, 8192, true,
      "qos-cong", all_channels));
  ASSERT_NE(loop.get(), nullptr);
  auto post = [&](std::function<void()> fn) { loop->post(new CongFnMsg(std::move(fn))); };
  auto on_loop = [&](std::function<void()> fn) {
    std::atomic<bool> done{false};
    post([&] {
      fn();
      done = true;
    });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  on_loop([&] {
    ASSERT_EQ(CreateQosSender(&sender, &sender.tx), 0);
    qos_stream_config_t c;
    c.mode = 0;
    c.retrans_limit = 3;
    qos_command_block_t add{qos_cmd_add_stream, sizeof c, &c};
    qos_command_block_t act{qos_cmd_activate, 0, nullptr};
    ASSERT_EQ(sender.tx->command(qos_stream_screen, &add), 0);
    ASSERT_EQ(sender.tx->attach_stream(qos_stream_screen, &sender, 0), 0);
    ASSERT_EQ(sender.tx->command(qos_stream_screen, &act), 0);
  });
  // The receiver's PDUs into the sender, on its loop.
  std::thread feedback([&] {
    std::vector<uint8_t> buf(65536);
    while (!stop) {
      pollfd p{tx_fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(tx_fd, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      std::vector<uint8_t> pdu(buf.begin(), buf.begin() + n);
      result_t err = 0;
      if (auto d = decode_pdu(pdu.data(), pdu.size(), &err); d && d->type() == qos_pdu_recv_report) {
        const auto& r = static_cast<qos_recv_report_pdu_t&>(*d);
        for (int i = 0; i < r.count(); ++i)
          network_delay = std::max(network_delay.load(), r.item(i).entry.queue_delay);
      }
      post([&sender, pdu] { sender.tx->on_pdu(get_ticks(), pdu.data(), pdu.size()); });
    }
  });

  // Runs the application for up to `seconds`, sampling once a second; `done` ends it early.
  struct sample_t {
    uint32_t second, target, queue_delay, network_delay;
  };
  auto phase = [&](uint32_t seconds, const std::function<bool(const sample_t&)>& done) {
    std::vector<sample_t> samples;
    const auto begun = std::chrono::steady_clock::now();
    auto next_sample = begun + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() - begun < std::chrono::seconds(seconds)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      post([&sender] { sender.produce(get_ticks()); });
      if (std::chrono::steady_clock::now() >= next_sample) {
        next_sample += std::chrono::seconds(1);
        samples.push_back({uint32_t(samples.size() + 1), sender.target.load(),
                           sender.queue_delay.load(), network_delay.exchange(0)});
        std::printf("  %3u s: decided %7u bit/s, queue %4u ms, on the way %4u ms\n",
                    samples.back().second, samples.back().target, samples.back().queue_delay,
                    samples.back().network_delay);
        std::fflush(stdout);
        if (done && done(samples.back())) break;
      }
    }
    return samples;
  };
  // Settled within 60 s of the phase's start and in range from then on to its end.
  auto expect_settled = [](const std::vector<sample_t>& s, uint32_t capacity) {
    const uint32_t lo = capacity / 2, hi = capacity;
    size_t entered = s.size();
    for (size_t i = s.size(); i-- > 0 && s[i].target >= lo && s[i].target <= hi;) entered = i;
    ASSERT_LT(entered, s.size()) << "not in range at the end";
    EXPECT_LE(s[entered].second, 60u) << "in " << lo << ".." << hi << " only from second "
                                      << s[entered].second;
  };
  // The queue on the way never holds a second. The sender's own queue neither, but for the
  // seconds after a step down: until the loss has lasted four seconds the rate stays, and what
  // is queued then leaves at the lower rate (it peaks at about 1.5 s).
  auto expect_short_queue = [](const std::vector<sample_t>& s, uint32_t after) {
    for (const auto& x : s) {
      EXPECT_LT(x.network_delay, 1000u) << "on the way, second " << x.second;
      if (x.second > after) {
        EXPECT_LT(x.queue_delay, 1000u) << "sender, second " << x.second;
      }
    }
  };

  std::printf("bottleneck 2 Mbit/s\n");
  const auto start = phase(75, nullptr);
  expect_settled(start, 2000000);
  expect_short_queue(start, 0);

  ASSERT_TRUE(cong_shape(bucket.get(), "change", 1000));
  std::printf("bottleneck 1 Mbit/s\n");
  const auto down = phase(75, nullptr);
  expect_settled(down, 1000000);
  expect_short_queue(down, 10);

  ASSERT_TRUE(cong_shape(bucket.get(), "change", 4000));
  std::printf("bottleneck 4 Mbit/s\n");
  const auto up = phase(180, [](const sample_t& s) { return s.target > 2000000; });
  ASSERT_FALSE(up.empty());
  EXPECT_GT(up.back().target, 2000000u) << "probing did not pass 2 Mbit/s in 180 s";
  expect_short_queue(up, 0);

  stop = true;
  feedback.join();
  rx_thread.join();
  on_loop([&] { DestroyQosObject(sender.tx); });
  uninit();
  bucket.reset();
  ::close(tx_fd);
  ::close(rx_fd);
}

}  // namespace
}  // namespace wdn
