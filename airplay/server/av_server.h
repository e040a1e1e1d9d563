// The media-port server of one AirTunes control connection: audio data, control and timing
// over UDP and video data and events over TCP, on its own worker thread, taking datagrams and
// connections only from the control connection's peer.
//
// Threads: the server and its members belong to its media thread (its worker, see bd_server).
// The AirTunes thread calls set_start_block before it posts the start (the post orders the two),
// reads last_packet_ms (atomic), and sets the ready flags through set_audio_ready and
// set_video_ready, which post to the media thread when called from another one.
#pragma once

#include "airplay/server/audio_port_socket.h"
#include "airplay/server/server_base.h"

namespace bd_air {

// What the media-port server reports to the server of its control connection. Called on the
// media thread; the owner carries it over to its own thread. The owner outlives its media-port
// server: it stops and drops that server before it goes.
class bd_av_server_owner {
 public:
  // The ports that opened (0 for those that did not) for the control connection `session`.
  virtual void on_ports_ready(wdn::transport_t* session, const air_ports& ports) = 0;

 protected:
  ~bd_av_server_owner() = default;
};

// Start of the media ports: the base port, the peer allowed to use them and the control
// connection whose engine receives the data.
class bd_av_start_info : public bd_start_server_info {
 public:
  std::string peer;
  wdn::ref_ptr_t<wdn::transport_t> session;
};

class bd_av_server : public bd_server {
 public:
  enum : int {
    k_id_audio_data = 100,
    k_id_control,
    k_id_timing,
    k_id_video_data,
    k_id_video_event
  };
  static constexpr int k_port_count = 5;

  bd_av_server(wdn::thread_wrapper_t* worker, bd_av_server_owner* owner);

  // The base of the next opening: the process-wide counter (from 7200, one more per opening)
  // plus a random offset below 10000.
  static uint16_t next_port_base();

  void connect(int result, wdn::transport_t* transport) override;
  void on_send(int, wdn::transport_t*) override {}
  void on_close(int reason, wdn::transport_t* transport) override;
  void receive(const char* data, int length, wdn::transport_t* transport) override;
  void on_message(const bd_msg_param* param) override;
  void on_listen_failed(int result, int port_id) override;

  // When the session's sender last sent a datagram or media bytes (bd_air::now_ms());
  // read from the control connection's thread.
  int64_t last_packet_ms() const { return last_packet_ms_.load(std::memory_order_relaxed); }

  void set_audio_ready(bool flag);
  void set_video_ready(bool flag);
  void set_start_block(const bd_server_init& init) { init_ = init; }

 private:
  bd_listen_holder& holder(int port_id);
  void open_ports(const bd_av_start_info* info);
  void close_ports();
  void report_ports();
  // Sizes the audio ports' receive buffers for what the session's stream asks (again when a sync
  // packet may have changed it), saying so when the kernel allows less.
  void size_audio_ports();
  // Hands what the kernel dropped of the audio data port since the last call to the session.
  void count_audio_drops();

  bd_av_server_owner* owner_;
  bd_listen_holder extra_[k_port_count - 1];  // control, timing, video data, video event
  audio_port_socket audio_sockets_[2];        // audio data, control
  uint32_t audio_need_bytes_ = 0;             // what the buffers were last sized for
  uint64_t audio_host_drops_ = 0;             // of the data port, handed to the session
  std::string peer_;
  wdn::ref_ptr_t<wdn::transport_t> session_;
  bool audio_ready_ = false;
  bool video_ready_ = false;
  std::atomic<int64_t> last_packet_ms_{0};
};

}  // namespace bd_air
