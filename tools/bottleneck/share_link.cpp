/*
 * Runs a whole screen share over loopback UDP, sender and receiver in one object, so that a relay
 * can be put between them. RunFeeder gives pictures to the send channel, whose packets come back
 * through SendRtp and go over the loop thread to the QoS sender, which puts them on tx_fd in
 * send_media. RunReceiver feeds them to a QoS receiver, whose PDUs return through rx_fd to
 * RunFeedback and so to the sender again. The sender's decisions arrive in on_command and steer
 * the channel's network state and the feeder's pause. The sender is touched only on the loop
 * thread; the figures in `sample` are guarded by `lock`.
 */
#include "tools/bottleneck/share_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "codec/entry/qrt_codec.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/init.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "engine/channels/qos/qos_receiver.h"
#include "engine/channels/qos/qos_sender.h"
#include "engine/send/ds_send_channel.h"
#include "tools/bottleneck/bottleneck_relay.h"

namespace bd_bottleneck {

namespace {

// The rig's own framing on the wire: a kind byte, then a stamped media packet or a QoS PDU.
constexpr uint8_t kWireMedia = 1, kWirePdu = 7;
constexpr uint32_t kChannelId = 0x5EED;

// Wraps a function as a message for the loop. OnLoop releases it itself only where post fails.
class FnMsg final : public wdn::msg_it {
 public:
  explicit FnMsg(std::function<void()> f) : fn_(std::move(f)) {}
  void run() override { fn_(); }

 private:
  std::function<void()> fn_;
};

// Lets the channel get its encoders from the codec's C-style entry points; a nonzero result
// becomes null, and objects go back through qrtReleaseObject, not delete.
class RigEncoderFactory final : public Morvia::IQrtEncoderFactory {
 public:
  qrtIEncoder* Create(int usage) override {
    qrtIReleasable* r = nullptr;
    return qrtCreateEncoder(&r, usage) == 0 ? static_cast<qrtIEncoder*>(r) : nullptr;
  }
  void Destroy(qrtIEncoder* e) override { qrtReleaseObject(e); }
};

}  // namespace

// One object plays the QoS sender's owner, its packet sink and the channel's session, so its
// callbacks come in on different threads. Flags they share are atomic, `sample` needs `lock`, and
// `tx` is used only inside functions given to OnLoop.
struct ShareLink::State : wdn::qos_sender_owner_it, wdn::qos_packet_sink_it, Morvia::IDSSessionObj {
  ShareLinkOptions options;
  int tx_fd = -1, rx_fd = -1;
  uint16_t rx_port = 0;
  sockaddr_in to{};
  std::atomic<bool> rx_peer_known{false};
  sockaddr_in rx_peer{};  // the relay's side that the receiver answers to
  bool runtime = false;
  wdn::thread_wrapper_t* loop = nullptr;
  wdn::qos_sender_it* tx = nullptr;
  RigEncoderFactory factory;
  Morvia::IDSSendChannel* channel = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::thread feeder, feedback, receiver;

  mutable std::mutex lock;
  ShareLinkSample sample;

  ~State() override = default;

  // Runs f on the QoS sender's loop; `wait`: returns once it ran.
  void OnLoop(std::function<void()> f, bool wait) {
    if (!wait) {
      // The caller has moved on by the time f runs, so f must own or outlive what it captures;
      // locals by reference are only for the waiting form.
      auto* m = new FnMsg(std::move(f));
      if (loop->post(m) != 0) m->release();
      return;
    }
    std::promise<void> done;
    // Capturing f and `done` by reference works because this frame stays until the promise is set.
    auto* m = new FnMsg([&] {
      f();
      done.set_value();
    });
    // When the post fails, f has not run and the call still returns; Start notices because its
    // `ok` stays false.
    if (loop->post(m) != 0) {
      m->release();
      return;
    }
    done.get_future().wait();
  }

  // The result is ignored: with MSG_DONTWAIT a full socket buffer costs the datagram instead of
  // holding up the calling thread.
  void Send(int fd, const sockaddr_in& where, const std::vector<uint8_t>& d) {
    ::sendto(fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&where),
             sizeof where);
  }

  // ---- The QoS sender's owner and packet sink (its loop thread) ----
  wdn::result_t on_command(uint8_t stream, const wdn::qos_command_block_t* b) override {
    if (stream != wdn::qos_stream_screen || !b) return 0;
    // High stops the feeder from making pictures, low lets it go on; RunFeeder reads the flag
    // before each picture.
    if (b->kind == wdn::qos_cmd_queue_high || b->kind == wdn::qos_cmd_queue_low) {
      paused = b->kind == wdn::qos_cmd_queue_high;
    } else if (b->kind == wdn::qos_cmd_target_rate && b->length >= sizeof(wdn::qos_target_rate_t)) {
      wdn::qos_target_rate_t t;
      std::memcpy(&t, b->data, sizeof t);
      // Loss in thousandths, multiplied in 64 bits so that large counts do not overflow: 3 lost of
      // 150 expected gives 20. Nothing expected counts as no loss.
      const uint32_t loss = t.expected ? uint32_t(uint64_t(t.lost) * 1000 / t.expected) : 0;
      {
        std::lock_guard<std::mutex> hold(lock);
        sample.decided_bps = t.target;
        sample.loss_permille = loss;
      }
      // Called after the lock is given up, since SendRtp, the channel's way back into this object,
      // takes the same lock.
      if (channel) channel->SetNetworkState(t.target, loss);
    } else if (b->kind == wdn::qos_cmd_queue_delay && b->length >= 4) {
      uint32_t d;
      std::memcpy(&d, b->data, 4);
      std::lock_guard<std::mutex> hold(lock);
      sample.sender_queue_ms = d;
    }
    return 0;
  }
  wdn::result_t send_pdu(uint8_t, uint8_t, wdn::msg_db_t* m) override {
    // The kind byte goes in front, and RunReceiver strips it again. `m` is released here once
    // copied, whereas send_media only peeks at its packet.
    std::vector<uint8_t> out(1 + m->length());
    out[0] = kWirePdu;
    m->peek(0, out.data() + 1, m->length());
    m->release();
    Send(tx_fd, to, out);
    return 0;
  }
  wdn::result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }
  wdn::result_t on_delay_alarm(uint8_t, uint32_t) override { return 0; }
  wdn::result_t send_media(uint8_t, const wdn::qos_packet_header_t& h, wdn::msg_db_t* p,
                           uint32_t bytes) override {
    // Kind byte, header, payload, without gaps; RunReceiver reads with the same offsets, so both
    // must change together.
    std::vector<uint8_t> out(1 + wdn::qos_packet_header_t::wire_size + bytes);
    out[0] = kWireMedia;
    h.write(out.data() + 1);
    p->peek(0, out.data() + 1 + wdn::qos_packet_header_t::wire_size, bytes);
    Send(tx_fd, to, out);
    return 0;
  }

  // ---- The channel's session (its send thread) ----
  void SetSendOwner(void*) override {}
  void SetChannelEntry(uint32_t, Morvia::ISessionChannel*) override {}
  void ClearSendOwner() override {}
  void RemoveChannelEntry(uint32_t) override {}
  void SendRtp(uint32_t, const uint8_t* data, uint32_t length) override {
    wdn::msg_db_t* m = wdn::msg_db_t::create(length);
    if (!m) return;
    // Copied because the packet is sent later on the loop, when the caller's buffer may be in use
    // again.
    m->write(data, length);
    {
      std::lock_guard<std::mutex> hold(lock);
      // Counts what the channel hands over, before the QoS sender has sent any of it.
      sample.rtp_bytes += length;
    }
    OnLoop(
        [this, m, length] {
          if (tx) tx->send_packet(wdn::qos_stream_screen, 1, wdn::get_ticks(), m, length, 0);
          m->release();
        },
        false);
  }
  void SendRtcp(uint32_t, const uint8_t*, uint32_t) override {}
  Morvia::CSimpleBufferPool* GetBufferPool() override { return nullptr; }
  Morvia::ITaskWorker** GetTaskWorkerSlot() override { return nullptr; }

  // ---- The receiving side (its own thread) ----
  wdn::result_t send_pdu_back(wdn::msg_db_t* m) {
    // No kind byte in this direction: only PDUs travel back, and RunFeedback passes each datagram
    // on whole.
    std::vector<uint8_t> out(m->length());
    m->peek(0, out.data(), m->length());
    m->release();
    if (rx_peer_known) Send(rx_fd, rx_peer, out);
    return 0;
  }

  void RunReceiver();
  void RunFeedback();
  void RunFeeder();
};

namespace {

// The QoS receiver's sink: its PDUs go back the way the media came.
class ReceiverSink final : public wdn::qos_receiver_sink_it {
 public:
  explicit ReceiverSink(std::function<void(wdn::msg_db_t*)> back) : back_(std::move(back)) {}
  wdn::result_t on_command(uint8_t, const wdn::qos_command_block_t*) override { return 0; }
  wdn::result_t send_pdu(uint8_t, uint8_t, wdn::msg_db_t* m) override {
    // Ownership of `m` goes along; send_pdu_back releases it.
    back_(m);
    return 0;
  }
  wdn::result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }

 private:
  std::function<void(wdn::msg_db_t*)> back_;
};

}  // namespace

// Creates, feeds, ticks and destroys the QoS receiver on this one thread, so `rx` needs no lock.
void ShareLink::State::RunReceiver() {
  ReceiverSink sink([this](wdn::msg_db_t* m) { send_pdu_back(m); });
  wdn::qos_receiver_it* rx = nullptr;
  if (wdn::CreateQosReceiver(&sink, &rx) != 0 || !rx) return;
  std::vector<uint8_t> buf(65536);
  uint32_t last_tick = wdn::get_ticks();
  while (!stop) {
    pollfd p{rx_fd, POLLIN, 0};
    // The 10 ms timeout lets the loop see `stop` and keep its ticks going when nothing arrives.
    if (::poll(&p, 1, 10) > 0) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(rx_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      const uint32_t now = wdn::get_ticks();
      if (n > 0 && !rx_peer_known) {
        // The address is written before the flag, so whoever sees the flag set also sees a
        // complete address. It is taken once, from the first datagram.
        rx_peer = from;
        rx_peer_known = true;
      }
      if (n > 1 && buf[0] == kWirePdu) {
        rx->on_pdu(now, buf.data() + 1, size_t(n - 1));
      } else if (n > 1 + ssize_t(wdn::qos_packet_header_t::wire_size) && buf[0] == kWireMedia) {
        wdn::qos_packet_header_t h;
        if (h.parse(buf.data() + 1, wdn::qos_packet_header_t::wire_size)) {
          const size_t at = 1 + wdn::qos_packet_header_t::wire_size;
          wdn::msg_db_t* m = wdn::msg_db_t::create(uint32_t(size_t(n) - at));
          m->write(buf.data() + at, uint32_t(size_t(n) - at));
          uint8_t drop;
          uint16_t count;
          wdn::msg_db_t* const* list;
          // `drop`, `count` and `list` are results the rig does not use; it wants the receiver for
          // the PDUs it sends back.
          rx->on_packet(now, h, m, drop, count, list, 0);
          m->release();
        }
      }
    }
    const uint32_t now = wdn::get_ticks();
    // The unsigned difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x54 is 100.
    if (now - last_tick >= 100) {
      rx->on_tick(now);
      last_tick = now;
    }
  }
  wdn::DestroyQosObject(rx);
}

void ShareLink::State::RunFeedback() {
  std::vector<uint8_t> buf(65536);
  while (!stop) {
    pollfd p{tx_fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    const ssize_t n = ::recv(tx_fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    // The loop handles the PDU after this thread has gone on to reuse `buf`, so it gets a copy,
    // kept alive by the function that captures it.
    auto pdu = std::make_shared<std::vector<uint8_t>>(buf.begin(), buf.begin() + n);
    OnLoop(
        [this, pdu] {
          if (tx) tx->on_pdu(wdn::get_ticks(), pdu->data(), pdu->size());
        },
        false);
  }
}

// Screen pictures at the options' rate: a still background with a band of fresh noise that
// moves down the picture, so that every picture costs what the encoder is allowed.
void ShareLink::State::RunFeeder() {
  const uint32_t w = options.width, h = options.height;
  // I420: a full-size luma plane, then two chroma planes of a quarter each, so 1280x720 takes
  // 1,382,400 bytes.
  std::vector<uint8_t> pic(size_t(w) * h * 3 / 2);
  for (size_t i = 0; i < size_t(w) * h; ++i)
    pic[i] = uint8_t(((i % w) / 16 + (i / w) / 16) % 2 ? 200 : 40);
  // 128 is neutral chroma, which leaves the picture grey.
  std::fill(pic.begin() + ptrdiff_t(w) * h, pic.end(), uint8_t(128));
  std::mt19937 random(7);
  // At least 1 fps, which avoids a division by zero; 30 fps gives 33,333 us.
  const auto period = std::chrono::microseconds(1000000 / std::max<uint32_t>(options.fps, 1));
  auto next = std::chrono::steady_clock::now();
  for (uint32_t id = 1; !stop; ++id) {
    // Advances from the last deadline, not from now, so oversleeping does not add up; after a slow
    // picture the next ones follow without a sleep until the schedule is met.
    next += period;
    std::this_thread::sleep_until(next);
    // `id` still counts on during a pause, so ids can have gaps and the band jumps ahead.
    if (paused) continue;
    // The band moves 8 rows per id and wraps before it leaves the picture: with 720 rows it is 180
    // high, id 67 starts at row 536 and id 68 at 544 % 540 = 4.
    const uint32_t band = h / 4, top = (id * 8) % (h - band);
    for (uint32_t y = top; y < top + band; ++y)
      for (uint32_t x = 0; x < w; x += 4) {
        const uint32_t r = random();
        // Four pixels at a time; the width should be a multiple of 4, or a row's last write runs
        // on into the next row.
        std::memcpy(&pic[size_t(y) * w + x], &r, 4);
      }
    Morvia::VideoFormat format{Morvia::kFrameI420, w, h};
    Morvia::VideoRect visible{0, 0, w, h};
    // Only pictures the channel accepts are counted.
    if (channel->SetPicture(id, pic.data(), uint32_t(pic.size()), &format, &visible, nullptr, 0,
                            nullptr, wdn::get_ticks()) == Morvia::kOk) {
      std::lock_guard<std::mutex> hold(lock);
      ++sample.pictures;
    }
  }
}

ShareLink::ShareLink() : state_(std::make_unique<State>()) {}

ShareLink::~ShareLink() { Stop(); }

// Separate from Start so that ReceiverPort is known before a relay towards it is set up, whose own
// port then goes to Start. The sockets block, which is why the reading threads poll with a timeout
// first.
bool ShareLink::Open(std::string* error) {
  State& s = *state_;
  if (s.tx_fd >= 0) return true;
  s.tx_fd = OpenLoopbackUdp(0, false, nullptr, error);
  s.rx_fd = s.tx_fd >= 0 ? OpenLoopbackUdp(0, false, &s.rx_port, error) : -1;
  return s.rx_fd >= 0;
}

uint16_t ShareLink::ReceiverPort() const { return state_->rx_port; }

// Builds from the bottom up: sockets, runtime, loop, channel, sender, threads. After a failure the
// parts already made stay until Stop, which checks for each of them.
bool ShareLink::Start(uint16_t to_port, const ShareLinkOptions& options, std::string* error) {
  State& s = *state_;
  if (s.rx_fd < 0 && !Open(error)) return false;
  s.options = options;
  s.to.sin_family = AF_INET;
  s.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.to.sin_port = htons(to_port);
  if (wdn::init() != 0) {
    *error = "the base runtime does not start";
    return false;
  }
  s.runtime = true;
  s.loop = wdn::thread_mgr_t::instance()->create_thread(
      wdn::thread_kind_user, wdn::thread_flag_notify_when_empty | wdn::thread_flag_event, 8192,
      true, "share-link", wdn::all_channels);
  if (!s.loop) {
    *error = "no loop thread";
    return false;
  }
  // The channel first: the QoS sender's first decision (when the stream is activated) becomes
  // its network state at once.
  if (Morvia::CreateDSSendChannel(kChannelId, 0, nullptr, &s, &s.channel, &s.factory) !=
      Morvia::kOk) {
    *error = "no DS send channel";
    return false;
  }
  bool ok = false;
  // Waits, because the function writes to this frame's `ok` and the threads below need the
  // finished sender.
  s.OnLoop(
      [&] {
        if (wdn::CreateQosSender(&s, &s.tx) != 0 || !s.tx) return;
        wdn::qos_stream_config_t c;
        c.mode = 0;
        c.retrans_limit = 3;
        wdn::qos_command_block_t add{wdn::qos_cmd_add_stream, sizeof c, &c};
        wdn::qos_command_block_t activate{wdn::qos_cmd_activate, 0, nullptr};
        // The sink is attached before the stream is activated, and the first step that fails skips
        // the rest.
        ok = s.tx->command(wdn::qos_stream_screen, &add) == 0 &&
             s.tx->attach_stream(wdn::qos_stream_screen, &s, 0) == 0 &&
             s.tx->command(wdn::qos_stream_screen, &activate) == 0;
      },
      true);
  if (!ok) {
    *error = "the QoS sender does not take the screen stream";
    return false;
  }
  // Started last, since the feeder uses the channel without a null check.
  s.receiver = std::thread([&s] { s.RunReceiver(); });
  s.feedback = std::thread([&s] { s.RunFeedback(); });
  s.feeder = std::thread([&s] { s.RunFeeder(); });
  return true;
}

void ShareLink::Stop() {
  State& s = *state_;
  // Never cleared again, so a ShareLink serves one run. The feeder sees it after at most one
  // sleep, the other two after a poll of 10 ms.
  s.stop = true;
  for (std::thread* t : {&s.feeder, &s.feedback, &s.receiver})
    if (t->joinable()) t->join();
  // The sender goes first: what the channel's send thread still posts then finds none.
  if (s.loop)
    s.OnLoop(
        [&] {
          if (s.tx) wdn::DestroyQosObject(s.tx);
          s.tx = nullptr;
        },
        true);
  if (s.channel) {
    s.channel->Release();  // joins the channel's send thread
    s.channel = nullptr;
  }
  if (s.loop) {
    // Waiting for an empty function lets what was posted before it run first, so the channel's
    // last packets are released before the loop stops.
    s.OnLoop([] {}, true);
    s.loop->stop();
    s.loop = nullptr;
  }
  if (s.runtime) wdn::uninit();
  s.runtime = false;
  // Closed last, as the sender writes to tx_fd and the receiver thread answers on rx_fd until they
  // are gone.
  for (int* fd : {&s.tx_fd, &s.rx_fd})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

ShareLinkSample ShareLink::Sample() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->sample;
}

}  // namespace bd_bottleneck
