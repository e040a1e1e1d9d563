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

 private:
  void on_start(const bd_start_server_info* info);
  void on_stop();
  bool start_av_server(wdn::transport_t* transport, uint16_t base);
  void stop_av_server();
  // On this server's thread: hands the media ports to the session's engine.
  void give_ports(wdn::transport_t* session, const air_ports& ports);
  void refuse_second_session(wdn::transport_t* transport);
  // How far a control connection has come. The one AirTunes context and its media server (the
  // slot) go to the first connection that asks; a connection that has come less far never takes
  // them from one that has come further, so one that only connects or asks for options cannot
  // take them from a sender that is pairing, and one that has not proved the passcode cannot
  // take them from one that has. A connection that asked for a session (and was challenged for
  // the passcode) keeps them against one that only probes until it answers the challenge.
  enum class progress : uint8_t { none, asked, paired, verified, authorised, session };
  progress progress_of(wdn::transport_t* transport, const entry& e);
  // Where a connection without the slot stands: none, or authorised for a sender remembered
  // with the identity its request shows.
  progress newcomer_progress(wdn::transport_t* transport);
  // After a request: a session asked for, pairing and verification that succeeded.
  void note_progress(wdn::transport_t* transport, if_air_protocol* engine, const char* reply,
                     int reply_length);
  // Gives this connection the slot; false while another connection holds it that has come at
  // least as far (and further than asking), or that asked while this one only probes.
  bool take_slot(wdn::transport_t* transport);
  // The connection's request asks for a session: it pairs, announces or sets up.
  static bool asks_for_session(wdn::transport_t* transport);
  // A device at another address than the session's asks for a session of its own and, with a
  // passcode, is a sender remembered as having proved it.
  bool takes_over(wdn::transport_t* transport);
  // The holder gives the slot up: its context and the media server go. A holder that had come
  // further than asking is closed; one that had not keeps its connection, holding nothing,
  // so that a host that reconnects whenever it is closed gets no new turn from it.
  void release_slot();
  // An authorised ANNOUNCE or SETUP answered with success (a mirroring SETUP with "stream
  // started").
  static bool starts_session(wdn::transport_t* transport, if_air_protocol* engine, int code);
  int64_t last_media_ms(wdn::transport_t* transport) override;

  uint16_t port_;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> media_thread_;
  wdn::ref_ptr_t<bd_av_server> av_;
  bd_registration_record record_;
  int32_t screen_[4] = {0, 0, 0, 0};
  bool first_ = true;
  std::atomic<bool> stopping_{false};
  // The control connection that holds the AirTunes context and whose media server is open.
  wdn::transport_t* session_ = nullptr;
};

}  // namespace bd_air
