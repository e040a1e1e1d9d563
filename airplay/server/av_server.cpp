/*
 * Opens five consecutive media ports for one control connection and passes what arrives on them to
 * that connection's engine through bd_server_protocol. Posted messages open and close the ports,
 * and the owner is told which of them came up. Each new connection is checked against the peer's
 * address, and each packet is sorted by the local port it came in on. The first audio and the
 * first video packet after a reset raise a ready flag and send a message. The audio sockets'
 * buffers grow with the stream's need.
 */
#include "airplay/server/av_server.h"

#include "airplay/audio/rtp_timing.h"
#include "airplay/server/sender_memory.h"

#include "airplay/log/air_log.h"
#include "airplay/server/server_adaptor.h"

#include "net/net_msg.h"
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>

namespace bd_air {

using bd_air::air_log;
using bd_air::log_level;

namespace {

std::atomic<uint32_t> g_port_counter{0};

// Indexed by offset from k_id_audio_data, so the order must match the port ids.
const char* const k_port_names[] = {"audio server data", "audio server control",
                                    "audio server timing", "video server data",
                                    "video server event"};

}  // namespace

bd_av_server::bd_av_server(wdn::thread_wrapper_t* worker, bd_av_server_owner* owner)
    : bd_server(worker), owner_(owner) {}

// With counter 3 and random value 12345 the base is 7200 + 3 + 2345 = 9548. The largest base is
// 7200 + 39999 + 9999 = 57198, which leaves room for the four ports after it. If the random source
// fails, the counter alone still moves the base.
uint16_t bd_av_server::next_port_base() {
  uint32_t offset = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&offset), sizeof offset) != 1) offset = 0;
  // The counter wraps long before a base could pass the port range.
  const uint32_t counter = g_port_counter.fetch_add(1) % 40000;
  return static_cast<uint16_t>(7200 + counter + offset % 10000);
}

// Id 100 and ids outside the range give the inherited listener_; 101 to 104 map to extra_[0] to
// extra_[3].
bd_listen_holder& bd_av_server::holder(int port_id) {
  return port_id <= k_id_audio_data || port_id > k_id_video_event ? listener_
                                                                  : extra_[port_id - k_id_control];
}

void bd_av_server::on_message(const bd_msg_param* param) {
  check_worker("bd_av_server::on_message");
  switch (param->get_kind()) {
    case k_msg_start:
      open_ports(static_cast<const bd_av_start_info*>(param->get_info()));
      return;
    case k_msg_stop:
      air_log(log_level::info, "on stop av server: %d", listener_.port());
      close_ports();
      return;
    case k_msg_stop_play:
      air_log(log_level::info, "audio server stop play: %d", listener_.port());
      // The listeners and session_ stay, so the next packet accepted for the session announces its
      // kind of data again.
      close_all_transports();
      audio_ready_ = video_ready_ = false;
      return;
    case k_msg_data_ready: {
      const auto* info = param->get_info();
      const auto* words = info ? static_cast<const uint32_t*>(info->get_data()) : nullptr;
      if (!words) return;
      air_log(log_level::debug, "set data ready: %d, %d, %d", words[0], words[1] & 0xff, 0);
      // The words are packed by set_audio_ready and set_video_ready: the first names the stream,
      // the low byte of the second is the flag.
      if (words[0] == k_mark_audio) audio_ready_ = (words[1] & 0xff) != 0;
      if (words[0] == k_mark_video) video_ready_ = (words[1] & 0xff) != 0;
      return;
    }
    default:
      bd_server::on_message(param);
  }
}

void bd_av_server::open_ports(const bd_av_start_info* info) {
  if (!info) return;
  // A second start without a stop first closes the old ports, so the old session gets its
  // remaining drop count before session_ is replaced.
  if (listener_.port() || transport_count()) close_ports();
  peer_ = info->peer;
  session_ = info->session;
  audio_ready_ = video_ready_ = false;
  const int base = info->port;
  for (int i = 0; i < k_port_count; ++i) {
    const int id = k_id_audio_data + i;
    wdn::ref_ptr_t<bd_server_adaptor> adaptor(new (std::nothrow) bd_server_adaptor(
        this, &bd_server_adaptor::make<wdn::raw_transport_t>, id, "av server"));
    int handle_copy = -1;
    const bool ok = adaptor && holder(id).listen(static_cast<uint16_t>(base + i), adaptor.get(),
                                                 i >= 3, 0, i < 2 ? &handle_copy : nullptr);
    air_log(log_level::info, "start %s: %d, %p", k_port_names[i], base + i,
            static_cast<void*>(adaptor.get()));
    // A port that fails does not stop the others; report_ports gives 0 for it. Only the first two,
    // audio data and control, hand out a descriptor copy, which audio_sockets_ then owns.
    if (!ok) holder(id).mark_failed();
    if (i < 2) audio_sockets_[i].adopt(handle_copy);
  }
  // Both figures describe the previous sockets. They must be cleared before sizing, or a new
  // session with an equal or smaller need would leave its fresh sockets at their default size.
  audio_need_bytes_ = 0;
  audio_host_drops_ = 0;
  size_audio_ports();
  after_network_settles([self = wdn::ref_ptr_t<bd_av_server>(this)] { self->report_ports(); });
}

void bd_av_server::report_ports() {
  uint16_t port[k_port_count];
  for (int i = 0; i < k_port_count; ++i) {
    bd_listen_holder& h = holder(k_id_audio_data + i);
    port[i] = h.active() ? h.port() : 0;
  }
  // The array follows the id order, but air_ports is filled as control, timing, audio data, video
  // event, video data.
  const air_ports ports{port[1], port[2], port[0], port[4], port[3]};
  if (owner_) owner_->on_ports_ready(session_.get(), ports);
}

void bd_av_server::size_audio_ports() {
  if (!session_ || !audio_sockets_[0].open()) return;
  const audio_port_need need = bd_server_protocol::instance().audio_port_need_of(session_.get());
  // Buffers only grow during a session. A need the kernel could not meet is also remembered, so
  // the warning is not repeated until a larger need comes.
  if (need.bytes <= audio_need_bytes_) return;
  audio_need_bytes_ = need.bytes;
  uint32_t held = need.bytes;
  for (audio_port_socket& socket : audio_sockets_)
    if (socket.open()) held = std::min(held, socket.hold(need.bytes));
  // The smaller of the two buffers decides. With 200000 bytes held, 400000 needed and 2000 ms of
  // delay, the warning names 1000 ms.
  if (held >= need.bytes) return;
  air_log(log_level::warning,
          "AirTunes audio: the kernel lets the audio ports queue %u bytes where the sender's "
          "%u ms of delay may take %u (net.core.rmem_max); a receiver that stops reading for "
          "more than about %u ms loses packets",
          held, need.delay_ms, need.bytes,
          static_cast<unsigned>(uint64_t(held) * need.delay_ms / need.bytes));
}

void bd_av_server::count_audio_drops() {
  if (!session_) return;
  const uint64_t data = audio_sockets_[0].dropped();
  // The kernel's count is a running total, so only the increase is passed on: 10 and later 14
  // gives the session 10 and then 4.
  if (data <= audio_host_drops_) return;
  bd_server_protocol::instance().count_audio_host_drops(session_.get(), data - audio_host_drops_);
  audio_host_drops_ = data;
}

void bd_av_server::close_ports() {
  // Drops are read first, because a closed socket answers 0 and the count needs session_ to be
  // delivered.
  count_audio_drops();
  const uint64_t control = session_ ? audio_sockets_[1].dropped() : 0;
  if (control > 0)
    air_log(log_level::warning,
            "AirTunes audio: this host dropped %llu datagrams of the audio control port before "
            "they were read (its receive buffer was full)",
            static_cast<unsigned long long>(control));
  for (audio_port_socket& socket : audio_sockets_) socket.close();
  for (bd_listen_holder& h : extra_) {
    h.close_acceptor();
    h.reset();
  }
  listener_.close_acceptor();
  listener_.reset();
  close_all_transports();
  session_ = nullptr;
  peer_.clear();
  audio_ready_ = video_ready_ = false;
}

void bd_av_server::on_listen_failed(int result, int port_id) {
  bd_listen_holder& h = holder(port_id);
  h.mark_failed();
  air_log(log_level::error, "media port %d not opened: %d", h.port(), result);
}

void bd_av_server::connect(int result, wdn::transport_t* transport) {
  check_worker("bd_av_server::connect");
  uint16_t local = 0;
  get_local_port(transport, &local);
  air_log(log_level::debug, "audio server connect(%d): %d, %p", local, result,
          static_cast<void*>(transport));
  if (result != 0 || !transport) return;
  // Only the sender of the control connection may feed its session.
  const std::string peer = peer_address(transport);
  // An empty peer_, as before the first start and after close_ports, refuses everyone. A refused
  // connection gets no entry in transports_, so receive ignores its data.
  if (peer_.empty() || peer != peer_) {
    air_log(log_level::warning, "media connection refused from %s", peer.c_str());
    transport->close(0);
    return;
  }
  entry& e = transports_[transport];
  e.hold = transport;
  e.context = &bd_server_protocol::instance();
}

void bd_av_server::on_close(int reason, wdn::transport_t* transport) {
  check_worker("bd_av_server::on_close");
  air_log(log_level::debug, "audio server close: %d, %p", reason, static_cast<void*>(transport));
  remove_transport(transport);
}

void bd_av_server::receive(const char* data, int length, wdn::transport_t* transport) {
  check_worker("bd_av_server::receive");
  if (!data || length <= 0 || !find_transport(transport) || !session_) return;
  last_packet_ms_.store(bd_air::now_ms(), std::memory_order_relaxed);
  uint16_t local = 0;
  if (!get_local_port(transport, &local)) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  bd_server_protocol& protocol = bd_server_protocol::instance();
  // Packets on the timing and event ports match neither branch; they only refresh last_packet_ms_.
  if (local == holder(k_id_audio_data).port() || local == holder(k_id_control).port()) {
    // What the kernel dropped while the receiver did not read is told before what it kept.
    if (local == holder(k_id_audio_data).port()) count_audio_drops();
    protocol.on_audio_packet(session_.get(), bytes, length);
    // A sync packet may ask for another delay.
    if (length >= 2 && (bytes[1] & 0x7F) == rtp_type_sync) size_audio_ports();
    if (!audio_ready_) {
      audio_ready_ = true;
      send_server_message(k_srv_audio_data);
    }
  } else if (local == holder(k_id_video_data).port()) {
    protocol.on_mirror_data(session_.get(), bytes, length);
    if (!video_ready_) {
      video_ready_ = true;
      send_server_message(k_srv_video_data);
    }
  }
}

void bd_av_server::set_audio_ready(bool flag) {
  if (wdn::thread_wrapper_t::current() == worker()) {
    audio_ready_ = flag;
    return;
  }
  // On another thread the flag does not change here but when the media thread handles the message,
  // so packets handled before that still see the old value.
  const uint32_t words[2] = {k_mark_audio, flag ? 1u : 0u};
  wdn::ref_ptr_t<bd_msg_info_buf> info(new (std::nothrow) bd_msg_info_buf(words));
  if (info) post_message(bd_msg_param(info.get(), k_msg_data_ready), false);
}

void bd_av_server::set_video_ready(bool flag) {
  if (wdn::thread_wrapper_t::current() == worker()) {
    video_ready_ = flag;
    return;
  }
  const uint32_t words[2] = {k_mark_video, flag ? 1u : 0u};
  wdn::ref_ptr_t<bd_msg_info_buf> info(new (std::nothrow) bd_msg_info_buf(words));
  if (info) post_message(bd_msg_param(info.get(), k_msg_data_ready), false);
}

}  // namespace bd_air
