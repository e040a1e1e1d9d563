/*
 * Sends a Y4M clip as a shared screen. A feeder thread hands pictures to the DS send channel at
 * the clip's pace; the channel's packets are posted to the worker thread, RTP passes through the
 * QoS sender, and all of it leaves as records through the out callback. In the other direction,
 * QoS PDUs may yield a target rate for the channel, and recovery requests go to it directly. start
 * must run on a worker thread, which then owns the state apart from the feeder's part.
 */
#include "tools/meeting_standin/ds_share_sender.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/platform/util/clock.h"
#include "common/platform/util/thread_wrapper.h"
#include "engine/channels/qos/congestion_control.h"
#include "engine/channels/qos/qos_sender.h"
#include "engine/send/ds_send_channel.h"
#include "net/net_msg.h"
#include "tools/h264_encode/y4m_reader.h"
#include "tools/meeting_standin/link_messages.h"

namespace bd_standin {

namespace {

constexpr uint8_t k_ds_rec_asrtp = 1, k_ds_rec_asrtcp = 2, k_ds_rec_qossender = 7;
constexpr uint8_t k_ds_fec_payload_type = 110;

// Copies at most bytes bytes into one contiguous vector, fewer when the message is shorter; a null
// message gives an empty one. The message is not released here.
std::vector<uint8_t> ds_share_flat(wdn::msg_db_t* m, uint32_t bytes) {
  std::vector<uint8_t> out(std::min(bytes, m ? m->length() : 0u));
  if (!out.empty()) m->peek(0, out.data(), uint32_t(out.size()));
  return out;
}

}  // namespace

// Held by shared_ptr so that tasks still queued on the worker can outlive the ds_share_sender. It
// is also the callback object for the QoS sender and the send channel.
struct ds_share_sender::state : std::enable_shared_from_this<ds_share_sender::state>,
                                wdn::qos_sender_owner_it,
                                wdn::qos_packet_sink_it,
                                Morvia::IDSSessionObj {
  state(std::string c, double f, record_out o) : clip(std::move(c)), fps(f), out(std::move(o)) {}
  ~state() override {
    if (file) std::fclose(file);
  }

  // Worker thread, unless said otherwise.
  const std::string clip;
  const double fps;
  const record_out out;
  wdn::thread_wrapper_t* worker = nullptr;
  // Set once by stop and never reset, so a stopped sharing cannot be started again; queued tasks
  // test it and do nothing.
  bool closed = false;
  wdn::qos_sender_it* qos = nullptr;
  Morvia::IDSSendChannel* channel = nullptr;
  ds_share_counts counts;
  std::FILE* file = nullptr;
  bd_tools::Y4mReader reader;
  double pace = 25;  // pictures a second

  // The feeder's.
  std::thread feeder;
  std::mutex feeder_lock;
  std::condition_variable feeder_wake;
  bool feeder_stop = false;  // guarded by feeder_lock
  // Atomic, like pictures, because the feeder writes it while other threads read it without a
  // lock.
  std::atomic<bool> fed{false};
  std::atomic<uint32_t> pictures{0};

  // Runs f on the worker while this sharing lasts; from any thread.
  template <typename F>
  void on_worker(F f) {
    // The captured self keeps the state alive until the message is gone. closed is tested when the
    // task runs, not when it is posted, since stop may come in between.
    wdn::msg_it* m = wdn::make_msg(0, [self = shared_from_this(), f = std::move(f)]() mutable {
      if (!self->closed) f(*self);
    });
    // A refused message was not taken over by the queue, so it is released here.
    if (worker->post_to_queue(m) != 0) m->release();
  }

  // Body of the feeder thread. It ends when stop asks for it or when no further frame can be read,
  // be it the end of the clip or a malformed frame.
  void feed() {
    Morvia::VideoFormat format{Morvia::kFrameI420, uint32_t(reader.Width()),
                               uint32_t(reader.Height())};
    Morvia::VideoRect visible{0, 0, format.width, format.height};
    std::vector<uint8_t> frame;
    std::string error;
    const auto begun = std::chrono::steady_clock::now();
    for (uint32_t i = 0;; ++i) {
      // Counted from the start rather than from the previous picture, so delays do not add up: at
      // 25 pictures a second, picture 50 is due 2000000 microseconds after begun.
      const auto due = begun + std::chrono::microseconds(int64_t(i * 1e6 / pace));
      {
        std::unique_lock<std::mutex> hold(feeder_lock);
        // True means stop was requested, even in the middle of a wait; false means the picture is
        // due. The lock is given up before the frame is read.
        if (feeder_wake.wait_until(hold, due, [&] { return feeder_stop; })) break;
      }
      if (!reader.ReadFrame(&frame, &error)) break;
      // Computed from the index for the same reason: at pace 30, pictures 1, 2 and 3 get 33, 66
      // and 100 ms.
      const uint32_t time_ms = uint32_t(int64_t(i * 1000.0 / pace));
      channel->SetPicture(i, frame.data(), uint32_t(frame.size()), &format, &visible, nullptr, 0,
                          nullptr, time_ms);
      pictures.store(i + 1);
    }
    // Set after a stop as well as at the end of the clip.
    fed.store(true);
  }

  // Worker: a packet of the channel into the QoS sender.
  void send_rtp(const std::vector<uint8_t>& rtp) {
    wdn::msg_db_t* m = wdn::msg_db_t::create(uint32_t(rtp.size()));
    if (!m) return;
    m->write(rtp.data(), uint32_t(rtp.size()));
    qos->send_packet(wdn::qos_stream_screen, k_ds_rec_asrtp, wdn::get_ticks(), m,
                     uint32_t(rtp.size()), 0);
    // Gives up the reference from create once the sender has been handed the packet.
    m->release();
  }

  // wdn::qos_sender_owner_it (worker)
  wdn::result_t on_command(uint8_t stream, const wdn::qos_command_block_t* block) override {
    // Other commands and short blocks are answered with 0 and ignored. The length test has to
    // precede the copy of the structure below.
    if (stream != wdn::qos_stream_screen || !block || block->kind != wdn::qos_cmd_target_rate ||
        !block->data || block->length < sizeof(wdn::qos_target_rate_t))
      return 0;
    wdn::qos_target_rate_t t;
    std::memcpy(&t, block->data, sizeof t);
    // Remembered even while there is no channel yet; start passes it on once the channel exists.
    counts.target_rate = t.target;
    if (channel) channel->SetNetworkState(t.target, wdn::qos_ratio(t.lost, 1000, t.expected));
    return 0;
  }
  wdn::result_t send_pdu(uint8_t, uint8_t, wdn::msg_db_t* buffer) override {
    if (!buffer) return -1;
    // The bytes are copied out first so that the buffer can be released before the record is sent,
    // whatever the outcome of sending.
    const std::vector<uint8_t> body = ds_share_flat(buffer, buffer->length());
    buffer->release();
    if (!out(plain_record(k_ds_rec_qossender, body.data(), body.size()))) return -1;
    ++counts.pdus;
    return 0;
  }
  wdn::result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }
  wdn::result_t on_delay_alarm(uint8_t, uint32_t) override { return 0; }

  // wdn::qos_packet_sink_it (worker)
  wdn::result_t send_media(uint8_t, const wdn::qos_packet_header_t& header, wdn::msg_db_t* packet,
                           uint32_t bytes) override {
    uint8_t head[9];
    header.write(head);
    const std::vector<uint8_t> rtp = ds_share_flat(packet, bytes);
    // A packet the callback refuses is not counted, and the sender is told with a nonzero result.
    if (!out(media_record(k_ds_rec_asrtp, head, rtp.data(), rtp.size()))) return 1;
    ++counts.rtp;
    return 0;
  }

  // Morvia::IDSSessionObj: RTP and sender reports from the channel's send thread.
  void SetSendOwner(void*) override {}
  void SetChannelEntry(uint32_t, Morvia::ISessionChannel*) override {}
  void ClearSendOwner() override {}
  void RemoveChannelEntry(uint32_t) override {}
  // Called off the worker, so the bytes are copied into the task: it runs later, when data may no
  // longer be valid.
  void SendRtp(uint32_t, const uint8_t* data, uint32_t length) override {
    on_worker([rtp = std::vector<uint8_t>(data, data + length)](state& s) { s.send_rtp(rtp); });
  }
  void SendRtcp(uint32_t, const uint8_t* data, uint32_t length) override {
    // Reports skip the QoS sender and go straight out, still on the worker because out and counts
    // are used there.
    on_worker([sr = std::vector<uint8_t>(data, data + length)](state& s) {
      if (s.out(plain_record(k_ds_rec_asrtcp, sr.data(), sr.size()))) ++s.counts.rtcp;
    });
  }
  Morvia::CSimpleBufferPool* GetBufferPool() override { return nullptr; }
  Morvia::ITaskWorker** GetTaskWorkerSlot() override { return nullptr; }
};

ds_share_sender::ds_share_sender(std::string clip, double fps, record_out out)
    : s_(std::make_shared<state>(std::move(clip), fps, std::move(out))) {}

ds_share_sender::~ds_share_sender() { stop(); }

bool ds_share_sender::start(uint32_t ssrc, uint32_t ntp_high, uint32_t ntp_low,
                            std::string* error) {
  state& s = *s_;
  // The thread that calls start becomes the one on_worker posts to.
  s.worker = wdn::thread_wrapper_t::current();
  if (!s.worker) {
    *error = "not on a worker thread";
    return false;
  }
  s.file = std::fopen(s.clip.c_str(), "rb");
  if (!s.file) {
    *error = "cannot read " + s.clip;
    return false;
  }
  if (!s.reader.OpenY4m(s.file, error)) return false;
  // A positive fps from the caller wins over the clip's rate; a header of 30000:1001 gives about
  // 29.97.
  s.pace = s.fps > 0 ? s.fps : double(s.reader.RateNum()) / s.reader.RateDen();
  // Written as a negated range so that NaN, which fails both comparisons, also falls back to 25.
  if (!(s.pace >= 0.1 && s.pace <= 1000)) s.pace = 25;

  // From here on a failure may leave the QoS sender or the channel behind in the state; stop,
  // which the destructor calls too, releases them.
  if (wdn::CreateQosSender(&s, &s.qos) != 0 || !s.qos) {
    *error = "cannot make the QoS sender";
    return false;
  }
  // The screen in the shared entity, its packets queued and paced; loss control is the shared
  // entity's rule for the screen.
  wdn::qos_stream_config_t config;
  config.mode = 0;
  config.retrans_limit = 3;
  const wdn::qos_command_block_t add{wdn::qos_cmd_add_stream, sizeof config, &config};
  const wdn::qos_command_block_t activate{wdn::qos_cmd_activate, 0, nullptr};
  // The stream is added, then given its packet sink, then activated; the first refusal skips the
  // remaining steps.
  if (s.qos->command(wdn::qos_stream_screen, &add) != 0 ||
      s.qos->attach_stream(wdn::qos_stream_screen, &s, 0) != 0 ||
      s.qos->command(wdn::qos_stream_screen, &activate) != 0) {
    *error = "the QoS sender refused the screen stream";
    return false;
  }
  if (Morvia::CreateDSSendChannel(ssrc, 0, nullptr, &s, &s.channel) != Morvia::kOk) {
    *error = "cannot make the DS send channel";
    return false;
  }
  s.channel->SetFec(k_ds_fec_payload_type, 1);
  s.channel->SetTimeReference(ntp_high, ntp_low);
  // The rate decided so far; later decisions arrive as they are made.
  if (s.counts.target_rate) s.channel->SetNetworkState(s.counts.target_rate, 0);
  // Started last because feed uses the reader, pace and channel without a lock, so they must be
  // set by now. The plain reference holds because stop joins the thread before the state can go.
  s.feeder = std::thread([&s] { s.feed(); });
  return true;
}

void ds_share_sender::on_qos_pdu(uint32_t now, const uint8_t* data, size_t length) {
  // PDUs that arrive before start or after stop are dropped.
  if (s_->qos && !s_->closed) s_->qos->on_pdu(now, data, length);
}

void ds_share_sender::on_recovery_request(const uint8_t* body, size_t length) {
  // Six bytes are read: one byte, two 16-bit numbers with the high byte first, and one byte. 0x01
  // 0x2C gives 300.
  if (!s_->channel || s_->closed || length < 6) return;
  s_->channel->OnPictureFeedback(body[0], uint16_t(body[1] << 8 | body[2]),
                                 uint16_t(body[3] << 8 | body[4]), body[5]);
}

// Tells that the feeder has finished, not that the packets have gone out: some may still be queued
// on the worker or in the QoS sender.
bool ds_share_sender::done() const { return s_->fed.load(); }

// Takes things down from the source onward: feeder, channel, QoS sender. A second call returns at
// once, so the destructor can follow an explicit stop.
void ds_share_sender::stop() {
  state& s = *s_;
  if (s.closed) return;
  s.closed = true;
  if (s.feeder.joinable()) {
    {
      // Setting the flag under the lock keeps the feeder from missing the wake-up between testing
      // the flag and going to sleep.
      std::lock_guard<std::mutex> hold(s.feeder_lock);
      s.feeder_stop = true;
    }
    s.feeder_wake.notify_all();
    // The feeder calls SetPicture on the channel, so it must have ended before the channel is
    // released.
    s.feeder.join();
  }
  if (s.channel) {
    s.channel->Release();  // joins its send thread
    // Cleared so that a rate command arriving while the QoS sender is destroyed finds no channel
    // to call.
    s.channel = nullptr;
  }
  if (s.qos) {
    wdn::DestroyQosObject(s.qos);
    s.qos = nullptr;
  }
}

// Only pictures is atomic; the other counts are plain fields changed on the worker, so this
// belongs on that thread.
ds_share_counts ds_share_sender::counts() const {
  ds_share_counts c = s_->counts;
  c.pictures = s_->pictures.load();
  return c;
}

std::string ds_share_sender::describe() const {
  char line[160];
  // Three significant digits: 29.97 prints as 30 and 12.5 as 12.5. The clip's size is known once
  // start has read the header; before that it prints as 0x0.
  std::snprintf(line, sizeof line, "%dx%d at %.3g pictures/s", s_->reader.Width(),
                s_->reader.Height(), s_->pace);
  return line;
}

}  // namespace bd_standin
