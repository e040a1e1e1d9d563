/*
 * Plays the sending side of a screen-sharing meeting against a receiver and reports how the
 * session went. Control runs from the command link, whose welcome brings the bind token, data port
 * and SSRCs, to the data link, where an accepted bind starts the media. From then on a 5 ms timer
 * drives pump(), which sends what the elapsed time has made due: screen, audio, cursor and
 * reports. The receiver's records come back through on_record(), which answers NACKs from the
 * history or passes them to the DS share. The session lives on the worker thread; the calling
 * thread blocks in run_link() and shares with it the results guarded by lock_.
 */
#include "tools/meeting_standin/link_client.h"

#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <mutex>
#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/nal/qrt_nal_hdr_parser.h"
#include "codec/avc/nal/qrt_sps_parser.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/timer.h"
#include "engine/channels/ds/ds_nal_packetizer.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/qos/loss_control.h"
#include "engine/channels/qos/qos_pdu.h"
#include "net/async_socket.h"
#include "net/net_msg.h"
#include "net/socket_factory.h"
#include "tools/meeting_standin/ds_share_sender.h"
#include "tools/meeting_standin/link_messages.h"

namespace bd_standin {

namespace {

using namespace wdn;

// The first byte of a data link record. The bind goes out as kind 0, written directly in
// send_bind().
constexpr uint8_t k_rec_asrtp = 1, k_rec_asrtcp = 2, k_rec_ascursor = 3, k_rec_audiortp = 5,
                  k_rec_audiortcp = 6, k_rec_qossender = 7;
constexpr uint8_t k_opus_payload_type = 113;
constexpr uint32_t k_tick_ms = 5;
constexpr uint32_t k_connect_ms = 5000;
constexpr uint32_t k_end_grace_s = 5;
constexpr intptr_t k_socket_buffer = 1 << 20;
constexpr uint32_t k_rtt_units = 1;  // 32 ms: the receiver repeats NACKs after 48 ms

uint64_t ntp_now() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // 2208988800 is the number of seconds from 1900, where NTP time starts, to 1970, where the
  // system clock's starts.
  const uint64_t secs = uint64_t(ns / 1000000000) + 2208988800ull;
  // Scales the nanoseconds below one second to units of 1/2^32 s: 500,000,000 ns becomes 2^31. The
  // shift needs 62 bits at most, so it fits in 64.
  const uint64_t frac = (uint64_t(ns % 1000000000) << 32) / 1000000000ull;
  return secs << 32 | frac;
}

// 90 kHz ticks between the clip's pictures, from its first sequence parameter set's timing
// (a frame lasts two of its ticks); 0 when the clip states none.
uint32_t clip_picture_ticks(const std::vector<uint8_t>& clip) {
  std::vector<uint8_t> rbsp;
  for (size_t offset = 0; offset < clip.size();) {
    size_t length = 0, next = 0;
    // The unescaped NAL unit can be no longer than what is left of the clip, and the bit reader
    // gets its padding behind that.
    rbsp.resize(clip.size() - offset + ns_avc::kQrtRbspPadding);
    if (qrtFailed(ns_avc::qrtScanAnnexB(clip.data() + offset, clip.size() - offset, rbsp.data(),
                                        true, &length, &next)) ||
        next == 0) {
      // Without progress the loop would never end, so a scan that consumes nothing counts as a
      // failure.
      return 0;
    }
    offset += next;
    if (length == 0) continue;
    ns_avc::qrtCDecBitstream bs(rbsp.data(), length);
    ns_avc::qrtCNalHdrParser header;
    if (qrtFailed(header.Parse(bs)) || header.nal_unit_type != 7) continue;
    ns_avc::qrtCSpsParser sps;
    // The header bits are already consumed from bs, so the SPS parser takes over the parsed header
    // and reads on from where it ended.
    static_cast<ns_avc::qrtCNalUnitHeader&>(sps) = header;
    if (qrtFailed(sps.Parse(bs)) || !sps.vui_parameters_present_flag ||
        !sps.vui.timing_info_present_flag || sps.vui.time_scale == 0) {
      return 0;
    }
    // Two ticks a frame at 90 kHz give the factor 180000. With num_units_in_tick 1 and time_scale
    // 50 this is 3600, or 25 pictures a second.
    const uint64_t ticks = 180000ull * sps.vui.num_units_in_tick / sps.vui.time_scale;
    return ticks >= 90 && ticks <= 900000 ? uint32_t(ticks) : 0;  // 1 ms .. 10 s a picture
  }
  return 0;
}

// One session, from the command connection to the bye. Its state flags need no lock because the
// worker alone touches them; stats_, done_ and exit_ are shared with the waiting thread and go
// through lock_. finish() is the single way to an end, and once finished_ is set the callbacks
// return without acting.
class link_session : public ref_count_t<null_lock>,
                     public async_socket_sink_it,
                     public timer_sink_it,
                     public loss_control_sender_sink_it {
 public:
  link_session(const link_options& o, std::function<void(const std::string&)> print)
      : o_(o), print_(std::move(print)), history_(this, qos_stream_screen, 512) {}
  // run_link() gives up its reference on the worker, after end() and drop(), so no socket is left
  // here. The encoder and the dump stay open until now, also when begin() failed halfway.
  ~link_session() override {
    if (opus_) opus_encoder_destroy(opus_);
    if (dump_) std::fclose(dump_);
  }

  void* query_it(uint32_t id, uint32_t flag) override {
    if (id == iid_primary && flag == 0) return static_cast<async_socket_sink_it*>(this);
    if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(this);
    return nullptr;
  }

  // Worker thread.
  bool begin() {
    // The local resources come first, so a missing file or encoder ends the run before the
    // receiver sees a connection. A failure goes through fail(), which also records the exit code
    // that run_link() reads.
    if (o_.audio) {
      int err = 0;
      opus_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
      if (!opus_ || err != OPUS_OK) return fail(link_failed, "cannot make the Opus encoder");
      opus_encoder_ctl(opus_, OPUS_SET_BITRATE(64000));
      if (!o_.audio_dump.empty() && !(dump_ = std::fopen(o_.audio_dump.c_str(), "wb")))
        return fail(link_failed, "cannot write " + o_.audio_dump);
    }
    if (!o_.share_clip.empty()) {
      std::ifstream f(o_.share_clip, std::ios::binary);
      clip_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      if (clip_.empty()) return fail(link_failed, "cannot read " + o_.share_clip);
    }
    // Only the command link can be opened yet: the data port and the bind token come with the
    // welcome.
    cmd_ = open("TCP|PKG", o_.command_port);
    if (!cmd_.get()) return fail(link_failed, "cannot connect to the command port");
    begun_at_ = get_ticks();
    timer_.schedule(this, k_tick_ms, 0, true);
    return true;
  }
  // Worker thread: closes what is left. The references go only in drop(), once the network
  // thread has run the closes: the last one must not go there.
  void end() {
    timer_.cancel();
    // The share's record callback captures this session and uses data_, so the share must be
    // stopped and gone before the sockets close.
    if (ds_) {
      ds_->stop();
      ds_.reset();
    }
    for (socket_ptr_t* s : {&data_, &cmd_})
      if (s->get()) (*s)->close(0);
  }
  void drop() {
    data_ = nullptr;
    cmd_ = nullptr;
  }

  bool wait_done(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate is checked before the first wait, so a session that finished earlier is not
    // missed.
    return done_cv_.wait_until(hold, deadline, [&] { return done_; });
  }
  int exit_code() {
    std::lock_guard<std::mutex> hold(lock_);
    return done_ ? exit_ : link_failed;
  }
  link_stats stats() {
    std::lock_guard<std::mutex> hold(lock_);
    return stats_;
  }

  // async_socket_sink_it
  void on_connect(int result, async_socket_it* s, thread_wrapper_t*) override {
    const bool command = s == cmd_.get();
    if (result != 0) {
      fail(link_failed, std::string(command ? "command" : "data") + " connection failed, result " +
                            std::to_string(result));
      return;
    }
    // The option's value itself travels in the pointer argument; it is not the address of a
    // variable.
    s->set_option(opt_send_buffer, reinterpret_cast<void*>(k_socket_buffer));
    s->set_option(opt_recv_buffer, reinterpret_cast<void*>(k_socket_buffer));
    if (command) {
      say("command link: connected to " + o_.host + ":" + std::to_string(o_.command_port));
      return;
    }
    say("data link: connected to " + o_.host + ":" + std::to_string(data_port_));
    send_bind();
    // A non-zero value tells on_timer() that the data link is up. It stays at the first bind and
    // limits the whole wait to 5 s, while last_bind_ moves with each repeat and spaces them 500 ms
    // apart.
    bind_sent_at_ = get_ticks();
  }

  int on_data_indicate(msg_db_t* data, async_socket_it* s, socket_ctx_t*) override {
    if (!data || finished_) return 0;
    std::vector<uint8_t> bytes(data->length());
    data->peek(0, bytes.data(), uint32_t(bytes.size()));
    if (s == cmd_.get())
      on_command(bytes);
    else if (s == data_.get())
      on_record(bytes);
    return 0;
  }
  void on_send(int, async_socket_it*) override {}
  void on_close(int reason, async_socket_it* s) override {
    if (finished_) return;
    // Once our bye is out, a closed connection is the expected end on either link, whatever its
    // reason; before that it is a failure.
    if (bye_sent_) {
      finish(link_ok, "");
      return;
    }
    fail(link_failed, std::string(s == cmd_.get() ? "command" : "data") +
                          " connection closed, reason " + std::to_string(reason));
  }

  // timer_sink_it
  void on_timer(timer_it*) override {
    if (finished_) return;
    const uint32_t now = get_ticks();
    // The unsigned difference stays right when the tick counter wraps. After the bind, running out
    // of time is a normal stop: stopping_ makes sending_done() true, and pump() goes on to the
    // bye.
    if (!time_up_ && now - begun_at_ >= run_ms()) {
      time_up_ = true;
      if (!bound_) {
        fail(link_failed, "time-out after " + std::to_string(o_.seconds) + " s: not bound");
        return;
      }
      if (!stopping_) say("run time of " + std::to_string(o_.seconds) + " s reached: stopping");
      stopping_ = true;
    }
    if (o_.stop && o_.stop->load() && !stopping_) {
      stopping_ = true;
      if (!bound_) {
        fail(link_failed, "stopped before the bind");
        return;
      }
      say("stopping");
    }
    if (!bound_) {
      // No bind sent yet means that the command exchange is still under way; it gets 10 s from
      // begin(), room for connecting and for the documents up to the welcome.
      if (!bind_sent_at_ && now - begun_at_ > 2 * k_connect_ms) {
        fail(link_failed, "no welcome within 10 s");
      } else if (bind_sent_at_ && now - bind_sent_at_ > k_connect_ms) {
        fail(link_failed, "no bind reply within 5 s");
      } else if (bind_sent_at_ && now - last_bind_ >= 500) {
        send_bind();  // datagrams get lost; a bound connection answers a repeat with 1 again
      }
      return;
    }
    pump(now);
  }

  // loss_control_sender_sink_it: a NACKed packet goes again, marked as a resend.
  void on_resend(uint8_t, const qos_packet_header_t& header, msg_db_t* packet, uint32_t bytes,
                 uint8_t kind, uint32_t) override {
    // The copy keeps the sequence number and timestamp of the first sending, so the receiver can
    // match the packet to the gap it reported; only the flag differs.
    qos_packet_header_t h = header;
    h.flags |= 1;
    uint8_t head[9];
    h.write(head);
    std::vector<uint8_t> rtp(bytes);
    packet->peek(0, rtp.data(), bytes);
    if (send(data_.get(), media_record(kind, head, rtp.data(), rtp.size())))
      count([](link_stats& s) { ++s.resent; });
  }

 private:
  socket_ptr_t open(const char* scheme, uint16_t port) {
    const std::string remote_url =
        std::string(scheme) + "://" + o_.host + ":" + std::to_string(port);
    const std::string local_url = std::string(scheme) + "://0.0.0.0:0";
    socket_ctx_t* remote = create_socket_ctx(remote_url.c_str(), 0, 0xFFFFFFFFu, nullptr);
    socket_ctx_t* local = create_socket_ctx(local_url.c_str(), 0, 0xFFFFFFFFu, nullptr);
    socket_ptr_t s;
    if (remote && local) {
      s = create_async_socket(local, nullptr);
      if (s.get()) {
        const int rc = s->connect(remote, this, k_connect_ms, nullptr);
        // Codes 0 and 17 keep the socket, and on_connect() then tells the outcome. Any other code
        // yields a null pointer, which the callers turn into a failure.
        if (rc != 0 && rc != 17) s = nullptr;
      }
    }
    if (local) local->release();
    if (remote) remote->release();
    return s;
  }

  // Returns false for a missing socket or an empty record without counting it; send_refused counts
  // only what the socket itself turned down. The bytes are copied into a message, whose reference
  // is released whether or not the send succeeded.
  bool send(async_socket_it* s, const std::vector<uint8_t>& bytes) {
    if (!s || bytes.empty()) return false;
    msg_db_t* c = msg_db_t::create(uint32_t(bytes.size()));
    if (!c) return false;
    c->write(bytes.data(), uint32_t(bytes.size()));
    async_socket_param_t p;
    p.m_send_len = c->length();
    const int rc = s->send(c, &p);
    c->release();
    if (rc != 0) count([](link_stats& st) { ++st.send_refused; });
    return rc == 0;
  }
  void send_bind() {
    // The terminating NUL is part of the body, so a token of 32 characters makes a body of 33
    // bytes.
    std::string body = token_;
    body.push_back('\0');
    send(data_.get(), plain_record(0, reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    last_bind_ = get_ticks();
  }
  bool send_text(const std::string& doc) {
    return send(cmd_.get(), std::vector<uint8_t>(doc.begin(), doc.end()));
  }

  // The receiver leads this exchange and each document is answered as it comes. An unreadable or
  // unknown one is only printed; the time-out in on_timer() ends a session that gets no further.
  void on_command(const std::vector<uint8_t>& bytes) {
    const receiver_command c = parse_receiver_command(bytes.data(), bytes.size());
    if (!c.ok) {
      say("command link: unreadable document (" + c.error + ")");
      return;
    }
    if (c.cmd == "negotiate") {
      say("command link: negotiate");
      send_text(client_negotiate(o_.audio, o_.audio ? "opus;" : "", 2));
    } else if (c.cmd == "authenticate") {
      if (o_.password.empty()) {
        fail(link_refused, "the receiver asks for a password; give --password");
        return;
      }
      say("command link: authenticate");
      send_text(client_authenticate(o_.password));
    } else if (c.cmd == "reauthenticate") {
      fail(link_refused, "the receiver refused the password");
    } else if (c.cmd == "welcome") {
      if (c.token.empty() || c.data_port == 0) {
        fail(link_failed, "welcome without a bind token or data port");
        return;
      }
      token_ = c.token;
      data_port_ = c.data_port;
      screen_ssrc_ = c.screen_ssrc;
      audio_ssrc_ = c.audio_ssrc;
      // The token is the session's key: shown only by its length.
      say("welcome: data port " + std::to_string(c.data_port) + ", screen ssrc " +
          std::to_string(c.screen_ssrc) + ", audio ssrc " + std::to_string(c.audio_ssrc) +
          ", as profile " + std::to_string(c.as_profile) + ", screen " + c.screen_size +
          ", token of " + std::to_string(c.token.size()) + " characters");
      // The screen SSRC is written into each packet, so the share can be built only after the
      // welcome. Doing it before the bind keeps the work out of the media clock, which starts in
      // start_media().
      if (!clip_.empty()) build_share();
      data_ = open("PKG", c.data_port);
      if (!data_.get()) fail(link_failed, "cannot open the data link");
    } else if (c.cmd == "bye") {
      // The same word means two things: after our own bye it is the answer and a success, before
      // it the receiver is ending the session.
      if (bye_sent_) {
        finish(link_ok, "");
        return;
      }
      fail(link_refused, "the receiver said bye" + (c.reason.empty() ? "" : ": " + c.reason));
    } else if (c.cmd == "monitor") {
      count([](link_stats& s) { ++s.monitors; });
      say("monitor: cpu " + std::to_string(c.cpu));
    } else {
      say("command link: " + c.cmd);
    }
  }

  void on_record(const std::vector<uint8_t>& bytes) {
    const receiver_record r = parse_receiver_record(bytes.data(), bytes.size());
    if (!ds_ || !(r.report || r.kind == 4)) say(r.text);  // reports come every 300 ms
    // The share gets the body without the kind byte. The record still runs through the branches
    // below, so the counters cover both ways of sending.
    if (ds_ && bytes.size() > 1) {
      if (r.kind == 8) ds_->on_qos_pdu(get_ticks(), bytes.data() + 1, bytes.size() - 1);
      if (r.kind == 4) ds_->on_recovery_request(bytes.data() + 1, bytes.size() - 1);
    }
    if (r.bind_reply) {
      count([&](link_stats& s) { s.bind_value = r.bind_value; });
      if (r.bind_value != 1) {
        fail(link_refused, "the receiver refused the bind");
        return;
      }
      // Repeated binds can bring several replies of 1. Starting again would reset start_ and with
      // it the whole schedule, so later replies are ignored.
      if (!bound_) start_media();
    } else if (r.nack) {
      count([&](link_stats& s) {
        ++s.nacks;
        s.nack_numbers += uint32_t(r.nack_seqs.size());
      });
      // The history holds packets of the screen stream sent by send_screen_at() alone. NACKs for
      // audio are counted but not answered, and with a DS share the QoS sender inside it does the
      // resending.
      if (r.nack_stream == qos_stream_screen && !ds_) {
        nack_t nack(r.nack_stream, r.nack_seqs);
        history_.answer_nack(&nack, get_ticks());
      }
    } else if (r.report) {
      count([](link_stats& s) { ++s.reports; });
    } else if (r.kind == 2) {
      count([](link_stats& s) { ++s.rtcp_received; });
    } else if (r.kind == 4) {
      count([](link_stats& s) { ++s.channel_requests; });
    }
  }

  void start_media() {
    bound_ = true;
    start_ = get_ticks();
    // A limit outside 0 to 10, such as a negative one, sends no PDU and leaves the receiver to its
    // own setting.
    if (o_.retrans_limit >= 0 && o_.retrans_limit <= 10) {
      qos_retrans_info_pdu_t pdu(qos_stream_screen, uint8_t(o_.retrans_limit));
      send_pdu(pdu);
    }
    if (!o_.send_ds_clip.empty()) {
      ds_ = std::make_unique<ds_share_sender>(
          o_.send_ds_clip, o_.share_fps,
          [this](const std::vector<uint8_t>& record) { return send(data_.get(), record); });
      // One clock reading supplies both halves; two readings could straddle a second and be off by
      // nearly that much.
      const uint64_t ntp = ntp_now();
      std::string error;
      if (!ds_->start(screen_ssrc_, uint32_t(ntp >> 32), uint32_t(ntp), &error)) {
        ds_->stop();
        ds_.reset();
        fail(link_failed, error);
        return;
      }
      say("send-ds: " + o_.send_ds_clip + ", " + ds_->describe());
    } else {
      send_network_info();
    }
    // Sends the first packets at once instead of a tick later: with an elapsed time of 0, one
    // screen packet and one audio frame are already due.
    pump(start_);
  }

  void send_pdu(const pdu_base_t& pdu) {
    msg_db_t* m = pdu.encode_to_msg();
    if (!m) return;
    std::vector<uint8_t> body(m->length());
    m->peek(0, body.data(), uint32_t(body.size()));
    m->release();
    if (send(data_.get(), plain_record(k_rec_qossender, body.data(), body.size())))
      count([](link_stats& s) { ++s.qos_sent; });
  }

  void send_network_info() {
    qos_network_info_pdu_t pdu;
    // The bandwidth is in bits per second: 100 packets a second of 1,000 bytes announce 800,000.
    pdu.add(qos_stream_screen, o_.rate * o_.payload * 8, 32, 5, 1);
    if (o_.audio) pdu.add(qos_stream_audio, 64000, 32, 5, 1);
    send_pdu(pdu);
  }

  // Called from start_media() and then on each tick while bound. It compares totals with the
  // elapsed time instead of counting ticks, so late ticks cause no drift: at 200 packets a second,
  // 50 ms make 50 * 200 / 1000 + 1 = 11 packets due.
  void pump(uint32_t now) {
    const uint32_t elapsed = now - start_;
    // Shared screen: as many packets as the rate has made due.
    const uint64_t due =
        std::min<uint64_t>(o_.screen_packets, uint64_t(elapsed) * o_.rate / 1000 + 1);
    if (ds_) {
      // The pictures go at their own pace from the share's feeder.
    } else if (!clip_.empty()) {
      // The clip's pictures at their own pace (90 kHz timestamps).
      while (!stopping_ && screen_index_ < share_.size() &&
             (share_ts_[screen_index_] - share_ts_[0]) / 90 <= elapsed) {
        const uint32_t i = screen_index_;
        // --reorder: one packet in ten goes out after the one that follows it.
        if (o_.reorder && i + 1 < share_.size() && reorder_rng_() % 10 == 0) {
          // The index moves past both packets before they go. With i = 10, packet 11 is sent, then
          // 10, and the next round starts at 12. Each keeps its own sequence number, which is how
          // the receiver sees the swap.
          screen_index_ += 2;
          send_screen_at(now, i + 1);
          send_screen_at(now, i);
        } else {
          send_screen(now);
        }
      }
    } else {
      // Behind the schedule after a stall (a busy machine), the sender catches up at twice the
      // rate, not in one burst: the receiver's 64 KiB socket buffer holds some 100 packets, and
      // a longer run of them dropped there looks like a jump of the stream to its loss control.
      const uint32_t since = std::min(now - last_pump_, 2 * k_tick_ms);
      // With a tick of 5 ms, since is at most 10. At 1,000 packets a second that allows 10 * 1000
      // * 2 / 1000 = 20 packets a call; at low rates the division gives 0, and the minimum of 1
      // keeps the stream moving.
      uint64_t allowed = std::max<uint64_t>(1, uint64_t(since) * o_.rate * 2 / 1000);
      while (!stopping_ && screen_index_ < due && allowed-- > 0) send_screen(now);
    }
    last_pump_ = now;
    if (o_.audio && !stopping_) {
      // A frame lasts 20 ms, so at 50 ms 50 / 20 + 1 = 3 frames are due. Audio catches up without
      // a limit for each call, unlike the screen above.
      const uint32_t frames_due = std::min<uint32_t>(o_.audio_frames, elapsed / 20 + 1);
      while (audio_index_ < frames_due) send_audio(now);
    }
    if (o_.cursor && !ds_ && elapsed >= next_cursor_ms_ && !sending_done()) {
      send_cursor(now);
      // Stepping from the planned time, not from now, keeps the average pace after a late tick;
      // the missed ones follow one per call.
      next_cursor_ms_ += 100;
    }
    if (!ds_ && elapsed >= next_report_ms_ && !sending_done()) {
      send_reports();
      next_report_ms_ += 1000;
      // Tested after the step, so the network info goes with the reports due at 4 s, 9 s and so
      // on; start_media() has sent the first one.
      if (next_report_ms_ % 5000 == 0) send_network_info();
    }
    // The end takes several calls: note the time and print the totals, linger so that late NACKs
    // still get their resends, send the bye, then wait up to a second for its answer. Running out
    // of time skips the lingering.
    if (sending_done()) {
      if (!done_at_) {
        done_at_ = now;
        if (ds_) {
          const ds_share_counts c = ds_->counts();
          // The share's records pass through send(), which counts only refusals, so its own
          // counters are taken over here. qos_sent is added to, because start_media() may already
          // have counted a PDU.
          count([&](link_stats& st) {
            st.screen_sent = c.rtp;
            st.rtcp_sent = c.rtcp;
            st.qos_sent += c.pdus;
          });
          say("send-ds: " + std::to_string(c.pictures) + " pictures, last rate " +
              std::to_string(c.target_rate) + " bit/s");
        } else {
          // A last report, so that the receiver's totals cover the final packets too.
          send_reports();
        }
        say("sent: " + summary());
      } else if (!bye_sent_ && (time_up_ || now - done_at_ >= o_.linger_ms)) {
        // Set before the document goes, so that the receiver's bye or a closed connection then
        // counts as a good end.
        bye_sent_ = true;
        send_text(client_bye());
        bye_at_ = now;
      } else if (bye_sent_ && now - bye_at_ > 1000) {
        finish(link_ok, "");
      }
    }
  }

  // 0 seconds stands for 60. run_link() applies the same default to its deadline, and the two must
  // stay equal.
  uint32_t run_ms() const { return (o_.seconds ? o_.seconds : 60) * 1000; }

  bool sending_done() const {
    // A stop counts as done whatever is left to send, which lets pump() use one path to the bye
    // for both cases.
    if (stopping_) return true;
    if (ds_) return ds_->done() && (!o_.audio || audio_index_ >= o_.audio_frames);
    const size_t screen = clip_.empty() ? o_.screen_packets : share_.size();
    return screen_index_ >= screen && (!o_.audio || audio_index_ >= o_.audio_frames);
  }

  void send_screen(uint32_t now) { send_screen_at(now, screen_index_++); }

  void send_screen_at(uint32_t now, uint32_t i) {
    const uint32_t per_frame = o_.packets_per_frame ? o_.packets_per_frame : 1;
    const uint32_t frame = i / per_frame;
    const bool first = i % per_frame == 0;
    // The second test closes a frame cut short by the end of the run. With 4 packets a frame and
    // 10 in all, packets 3 and 7 end full frames and packet 9 ends the third after two.
    const bool last = i % per_frame == per_frame - 1 || i + 1 == o_.screen_packets;
    const std::vector<uint8_t> rtp = clip_.empty()
                                         ? screen_rtp(screen_ssrc_, uint16_t(i), frame * 3000,
                                                      uint16_t(frame), first, last, i, o_.payload)
                                         : share_[i];
    qos_packet_header_t h;
    h.byte0 = qos_packet_header_t::make_byte0(0, qos_stream_screen, false, false);
    h.byte1 = k_rtt_units;
    // Sequence numbers are the low 16 bits of the index, so 65536 is sent as 0 while the index
    // runs on.
    h.seq = uint16_t(i);
    h.timestamp = now;
    h.flags = o_.loss_controlled ? 2 : 0;
    uint8_t head[9];
    h.write(head);
    screen_octets_ += uint32_t(rtp.size());
    // Stored before it is sent, so a packet that the socket refuses can still go out when the
    // receiver reports it missing.
    if (o_.loss_controlled) {
      msg_db_t* m = msg_db_t::create(uint32_t(rtp.size()));
      if (m) {
        m->write(rtp.data(), uint32_t(rtp.size()));
        history_.store(h, m, uint32_t(rtp.size()), k_rec_asrtp, now);
        m->release();
      }
    }
    if (send(data_.get(), media_record(k_rec_asrtp, head, rtp.data(), rtp.size())))
      count([](link_stats& s) { ++s.screen_sent; });
  }

  // The clip as the shared screen: each NAL unit a frame of its own (SEI dropped), FU-A beyond
  // 1,200 bytes, elements 1, 3, 4 and 6, one FEC block per frame (payload type 110).
  void build_share() {
    Morvia::DSSendOptions options;
    options.ssrc = screen_ssrc_;
    options.fec = true;
    share_.clear();
    share_ts_.clear();
    // --fps, else the clip's own timing, else 25 pictures a second.
    uint32_t ticks = o_.share_fps > 0 ? uint32_t(90000.0 / o_.share_fps + 0.5)
                                      : clip_picture_ticks(clip_);
    // The --fps value is rounded to the nearest tick, so 29.97 gives 3003. Zero means that no
    // usable pace was found, and it must not reach the packetizer or the division below.
    if (ticks == 0) ticks = 3600;
    for (auto& frame :
         Morvia::ds_packetize_clip(clip_.data(), clip_.size(), options, 90000, ticks)) {
      for (auto& p : frame) {
        // Read before the move on the next line empties the packet. share_ and share_ts_ grow
        // together and share one index.
        share_ts_.push_back(Morvia::rtp_get_timestamp(p.data()));
        share_.push_back(std::move(p));
      }
    }
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.3g", 90000.0 / ticks);
    say("share: " + std::to_string(share_.size()) + " packets of " + o_.share_clip + ", " + rate +
        " pictures/s");
  }

  void send_audio(uint32_t now) {
    const uint32_t i = audio_index_++;
    int16_t pcm[960];
    for (int n = 0; n < 960; ++n) {
      // The time comes from the absolute sample number, so both tones run on without a click
      // between frames. Their sum peaks at 9000 at most, well inside 16 bits.
      const double t = double(i * 960 + n) / 48000.0;
      pcm[n] = int16_t(6000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1250 * t));
    }
    uint8_t packet[1500];
    const int n = opus_encode(opus_, pcm, 960, packet, sizeof packet);
    // The index has already moved on, so a frame that fails to encode leaves a gap in the sequence
    // numbers and does not shift later timestamps.
    if (n <= 0) return;
    if (dump_) {
      // Each packet in the dump follows its length in two bytes, high byte first: 300 bytes are
      // written as 1, 44. Opus packets do not carry their own length, so a reader needs it to
      // split the file.
      const uint8_t len[2] = {uint8_t(n >> 8), uint8_t(n)};
      std::fwrite(len, 1, 2, dump_);
      std::fwrite(packet, 1, size_t(n), dump_);
    }
    const std::vector<uint8_t> rtp =
        audio_rtp(audio_ssrc_, k_opus_payload_type, uint16_t(i), i * 960, packet, size_t(n));
    qos_packet_header_t h;
    h.byte0 = qos_packet_header_t::make_byte0(0, qos_stream_audio, false, false);
    h.byte1 = k_rtt_units;
    h.seq = uint16_t(i);
    h.timestamp = now;
    uint8_t head[9];
    h.write(head);
    audio_octets_ += uint32_t(n);
    if (send(data_.get(), media_record(k_rec_audiortp, head, rtp.data(), rtp.size())))
      count([](link_stats& s) { ++s.audio_sent; });
  }

  void send_cursor(uint32_t now) {
    const uint16_t seq = cursor_seq_;
    cursor_seq_ = uint16_t(cursor_seq_ + 1);
    // Uses the counter after its step: sequence number 0 lands at x 104, y 103. The remainders
    // keep x within 100 to 1799 and y within 100 to 999.
    const uint32_t x = 100 + cursor_seq_ * 4 % 1700, y = 100 + cursor_seq_ * 3 % 900;
    const std::vector<uint8_t> body =
        seq == 0 ? cursor_shape(seq, now, x, y, 1) : cursor_position(seq, now, x, y, 1);
    if (send(data_.get(), plain_record(k_rec_ascursor, body.data(), body.size())))
      count([](link_stats& s) { ++s.cursor_sent; });
  }

  void send_reports() {
    // Both reports carry the same clock reading, which lets the receiver line up the screen and
    // audio timestamps.
    const uint64_t ntp = ntp_now();
    // The frame of the last packet sent: after 9 packets at 4 a frame it is (9 - 1) / 4 = 2,
    // timestamp 6000. Before the first packet it is 0.
    const uint32_t frame =
        screen_index_ ? (screen_index_ - 1) / std::max(1u, o_.packets_per_frame) : 0;
    const uint32_t screen_ts =
        clip_.empty() ? frame * 3000 : share_ts_[screen_index_ ? screen_index_ - 1 : 0];
    const std::vector<uint8_t> sr =
        sender_report(screen_ssrc_, ntp, screen_ts, screen_index_, screen_octets_);
    if (send(data_.get(), plain_record(k_rec_asrtcp, sr.data(), sr.size())))
      count([](link_stats& s) { ++s.rtcp_sent; });
    if (!o_.audio) return;
    const std::vector<uint8_t> asr =
        sender_report(audio_ssrc_, ntp, audio_index_ * 960, audio_index_, audio_octets_);
    if (send(data_.get(), plain_record(k_rec_audiortcp, asr.data(), asr.size())))
      count([](link_stats& s) { ++s.rtcp_sent; });
  }

  std::string summary() {
    // Works on a copy. stats() takes lock_, which is not recursive, so summary() must not be
    // called with the lock held.
    const link_stats s = stats();
    char line[320];
    std::snprintf(line, sizeof line,
                  "screen %u, audio %u, cursor %u, rtcp %u, qos %u; nacks %u (%u numbers), "
                  "resent %u, reports %u, rtcp back %u, channel requests %u, refused sends %u",
                  s.screen_sent, s.audio_sent, s.cursor_sent, s.rtcp_sent, s.qos_sent, s.nacks,
                  s.nack_numbers, s.resent, s.reports, s.rtcp_received, s.channel_requests,
                  s.send_refused);
    return line;
  }

  // f runs with lock_ held, so it must not call count(), stats() or summary().
  template <typename F>
  void count(F f) {
    std::lock_guard<std::mutex> hold(lock_);
    f(stats_);
  }
  void say(const std::string& line) {
    // An empty line is dropped, so a good end, which has no reason to give, prints only its total.
    if (!line.empty() && print_) print_(line);
  }
  // Returns false so that a caller can fail and return in one statement.
  bool fail(int code, const std::string& why) {
    finish(code, why);
    return false;
  }
  void finish(int code, const std::string& why) {
    // The first reason wins: a connection closing after a failure does not replace its code.
    if (finished_) return;
    finished_ = true;
    say(why);
    say("total: " + summary());
    timer_.cancel();
    // Taken only after the summary is printed, because summary() locks too. Once done_ is set the
    // waiting thread may go on to tear the session down, so this comes last.
    std::lock_guard<std::mutex> hold(lock_);
    exit_ = code;
    done_ = true;
    done_cv_.notify_all();
  }

  const link_options o_;
  const std::function<void(const std::string&)> print_;
  socket_ptr_t cmd_, data_;
  timer_elem_t timer_;
  retrans_history_t history_;
  OpusEncoder* opus_ = nullptr;
  FILE* dump_ = nullptr;

  std::string token_;
  uint16_t data_port_ = 0;
  uint32_t screen_ssrc_ = 4660, audio_ssrc_ = 17185;
  bool bound_ = false, bye_sent_ = false, finished_ = false, stopping_ = false, time_up_ = false;
  uint32_t begun_at_ = 0, bind_sent_at_ = 0, last_bind_ = 0, start_ = 0, done_at_ = 0, bye_at_ = 0;
  uint32_t last_pump_ = 0;
  uint32_t screen_index_ = 0, audio_index_ = 0;
  std::unique_ptr<ds_share_sender> ds_;      // --send-ds, from the bind on
  std::vector<uint8_t> clip_;                // --share: the clip
  std::vector<std::vector<uint8_t>> share_;  // its packets in sending order
  std::vector<uint32_t> share_ts_;           // their RTP timestamps
  // The fixed seed makes the choice of swapped packets repeat from run to run.
  std::minstd_rand reorder_rng_{20260};
  uint32_t screen_octets_ = 0, audio_octets_ = 0;
  uint16_t cursor_seq_ = 0;
  uint32_t next_cursor_ms_ = 0, next_report_ms_ = 0;

  std::mutex lock_;  // guards what the waiting thread reads
  std::condition_variable done_cv_;
  bool done_ = false;
  int exit_ = link_failed;
  link_stats stats_;
};

// Runs f on the given thread and returns when it has finished, so f may refer to the caller's
// locals.
void run_on(thread_wrapper_t* t, const std::function<void()>& f) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  msg_it* msg = make_msg(0, [&] {
    f();
    // The notify stays under the lock: otherwise the waiter could see done, return and destroy cv
    // while it is still being used here.
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_all();
  });
  // A message that could not be posted will never run, so waiting for it would hang; f is skipped
  // and the caller's own variables keep their values.
  if (t->post_to_queue(msg) != 0) {
    msg->release();
    return;
  }
  std::unique_lock<std::mutex> g(m);
  cv.wait(g, [&] { return done; });
}

// Runs f on the worker, then waits until what the worker posted to the network thread before
// has run there.
void run_then_sync_network(thread_wrapper_t* worker, const std::function<void()>& f) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  auto signal = [&] {
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_all();
  };
  run_on(worker, [&] {
    f();
    // Posted after f, so it queues behind whatever f gave the network thread. If posting fails,
    // signalling here keeps the caller from waiting forever.
    msg_it* msg = make_msg(0, signal);
    if (network_thread()->post(msg, nullptr) != 0) {
      msg->release();
      signal();
    }
  });
  std::unique_lock<std::mutex> g(m);
  cv.wait(g, [&] { return done; });
}

}  // namespace

// Runs one whole session and blocks until it ends or its deadline passes. The session is created
// here but begun, closed and released on the worker, and the exit code is link_failed unless the
// session reports another.
int run_link(wdn::thread_wrapper_t* worker, const link_options& options,
             const std::function<void(const std::string&)>& print, link_stats* stats) {
  auto* session = new link_session(options, print);
  session->add_ref();
  bool begun = false;
  run_on(worker, [&] { begun = session->begin(); });
  // The session ends itself at its run time (the bye answered or a second without answer);
  // past that and a grace it hangs somewhere.
  const uint32_t seconds = options.seconds ? options.seconds : 60;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds + k_end_grace_s);
  int code = link_failed;
  if (begun && session->wait_done(deadline)) {
    code = session->exit_code();
  } else if (begun) {
    if (print) print("time-out: the session did not end within " + std::to_string(seconds) + " s");
  } else {
    // begin() failed and has recorded its code through fail(); if it never ran, exit_code() gives
    // link_failed.
    code = session->exit_code();
  }
  // Two passes: the first lets the closes run on the network thread, the second drops the
  // references behind them.
  run_then_sync_network(worker, [&] { session->end(); });
  run_then_sync_network(worker, [&] { session->drop(); });
  // Read before the release below, which may destroy the session.
  if (stats) *stats = session->stats();
  run_on(worker, [&] { session->release(); });
  return code;
}

}  // namespace bd_standin
