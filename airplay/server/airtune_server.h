// The AirTunes (RAOP) server: RTSP control connections on TCP 50000, published as
// "_raop._tcp", each with a media-port server opening its ports.
//
// Threads: the server and its members belong to its worker thread (see bd_server). The media-port
// server av_ runs on media_thread_ and is reached by posted messages; it reports its ports back
// through on_ports_ready, which posts them here. set_screen_res is called before start or on the
// worker; stopping_ is set by the caller of stop() and read on the worker.
#pragma once

#include "airplay/server/av_server.h"
#include "airplay/server/server_base.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace bd_air {

class bd_airtune_server : public bd_server, public bd_av_server_owner {
 public:
  explicit bd_airtune_server(wdn::thread_wrapper_t* worker, uint16_t port = 50000);
  ~bd_airtune_server() override;

  bool start(const char* password, const char* name, const bd_server_init& init);
  bool stop();
  bool change_password(const char* text);
  void set_screen_res(int a, int b, int c, int d);
  bool update_bonjour(const char* name);
  bool unregister_bonjour();

  void connect(int result, wdn::transport_t* transport) override;
  void on_send(int result, wdn::transport_t* transport) override;
  void on_close(int reason, wdn::transport_t* transport) override;
  void receive(const char* data, int length, wdn::transport_t* transport) override;
  void on_message(const bd_msg_param* param) override;
  bool close();

  // From the media thread: posts the ports to this server's thread.
  void on_ports_ready(wdn::transport_t* session, const air_ports& ports) override;
  size_t media_transport_count() const { return av_ ? av_->transport_count() : 0; }
  void clear_first_flag() { first_ = false; }

  // One rule decides the AirTunes session. A connection short of a running session (its SETUP
  // answered, which names the media ports, or a RECORD) holds nothing another needs: each has an
  // engine of its own, so several devices pair, verify, answer a challenge and announce side by
  // side, bounded only by the connection limits of bd_server (k_max_per_address,
  // k_max_connections and the idle limits); what such an engine would do to the player waits
  // until its connection starts the session. The media ports, the mirroring connection and the player belong to the
  // session alone. A connection that starts a session (and has proved the passcode, where one is
  // set) gets it at once: a running one ends, whether it was the same device's stale session or
  // another device's. Nothing else ends a session, and connecting or asking reports nothing.

 private:
  void on_start(const bd_start_server_info* info);
  void on_stop();
  bool start_av_server(wdn::transport_t* transport, uint16_t base);
  void stop_av_server();
  // On this server's thread: hands the media ports to the session's engine.
  void give_ports(wdn::transport_t* session, const air_ports& ports);
  // The request just answered with `code` starts a session: a SETUP (of audio or a screen
  // stream), POST /stream or RECORD answered, by a connection that may (no passcode, or proved).
  static bool starts_session(wdn::transport_t* transport, if_air_protocol* engine, int code);
  // The connection takes the session: the running one (this server's, or a stream left from one
  // whose control connection went) ends, its media ports close and this connection's open; the
  // application hears of the start (value 2 when another device's session ended).
  void take_session(wdn::transport_t* transport);
  // How far a connection short of a session came, for the choice of whom a full port closes:
  // paired, verified its pairing, proved the passcode.
  void note_progress(wdn::transport_t* transport, if_air_protocol* engine, int code);
  int64_t last_media_ms(wdn::transport_t* transport) override;

  uint16_t port_;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> media_thread_;
  wdn::ref_ptr_t<bd_av_server> av_;
  bd_registration_record record_;
  int32_t screen_[4] = {0, 0, 0, 0};
  bool first_ = true;
  std::atomic<bool> stopping_{false};
  // The control connection of the running session, whose media server is open; null when none
  // (or when only its stream is left).
  wdn::transport_t* session_ = nullptr;
  // What the device of the last session started proved (see take_session).
  sender_proof session_sender_;
  // The session whose media ports were last reported open (from the media thread): a session's
  // first reply waits for them (at most k_ports_wait_ms), so its sender's first packets find
  // them open.
  static constexpr int64_t k_ports_wait_ms = 2'000;
  std::mutex ports_lock_;
  std::condition_variable ports_ready_;
  const void* ports_for_ = nullptr;
};

}  // namespace bd_air
