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

#include <map>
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

  // What a connection can hold on this port before it proves anything, and its bounds:
  // - the slot: one in total. A holder short of a running session keeps it against a connection
  //   that asks for a session only while it progresses: its stage rose less than
  //   k_slot_hold_ms ago, above where the last holder that gave way stood (or it took the slot
  //   less than k_slot_grace_ms ago). A holder that gives way having come further than asking
  //   is closed: a stalled pairing ends. Without a session a connection is closed after
  //   bd_server::k_session_start_ms in any case.
  // - a connection that asks while another holds the slot is answered and closed at once; with
  //   a passcode, one that asks to start a session of its own while another device's session
  //   runs is challenged instead and keeps its connection (bounded like any other: per address
  //   and per port, bd_server::k_max_per_address and k_max_connections).
  // - an address whose holder gave way without reaching a running session does not take the
  //   slot from another holder for k_spent_ms (it may still take it when free, or by coming
  //   further), so hosts that stall in turn cannot hand the slot round among themselves;
  //   k_max_spent addresses are remembered, the oldest forgotten first.
  // A running session ends only for a device that takes it over (takes_over).
  static constexpr int64_t k_slot_hold_ms = k_progressing_ms;
  static constexpr int64_t k_slot_grace_ms = 1'000;
  static constexpr int64_t k_spent_ms = 10 * 60'000;
  static constexpr size_t k_max_spent = 256;

 private:
  void on_start(const bd_start_server_info* info);
  void on_stop();
  bool start_av_server(wdn::transport_t* transport, uint16_t base);
  void stop_av_server();
  // On this server's thread: hands the media ports to the session's engine.
  void give_ports(wdn::transport_t* session, const air_ports& ports);
  void refuse_second_session(wdn::transport_t* transport);
  // The one AirTunes context and its media server (the slot) go to the first connection that
  // asks, and the holder keeps them only while it comes further. How far a connection has come:
  // asked for a session (pairing, ANNOUNCE or SETUP; a challenged one too), paired, verified its
  // pairing, proved the passcode, set up a session (an authorised ANNOUNCE or SETUP answered
  // with success), and a running session (RECORD answered, or its mirroring stream joined).
  enum class progress : uint8_t { none, asked, paired, verified, authorised, set_up, session };
  progress progress_of(wdn::transport_t* transport, const entry& e);
  // Where a connection without the slot stands: authorised when it answered a Digest challenge
  // it was given (on this connection, with the passcode) or is a sender remembered with the
  // identity its request shows; asked when its request asks for a session; else none.
  progress newcomer_progress(wdn::transport_t* transport);
  // After a request: a session asked for, pairing and verification that succeeded, the passcode
  // proved, a session set up or running; the time of each rise. A challenge's nonce is kept
  // with the connection, so that its answer still counts after the slot went elsewhere.
  void note_progress(wdn::transport_t* transport, if_air_protocol* engine, progress before,
                     int code, const char* reply, int reply_length);
  // A connection without an engine answers the challenge it was given: true when its request's
  // Authorization does (the connection has then proved the passcode).
  bool check_answer(wdn::transport_t* transport, entry& e);
  // The holder keeps the slot against this newcomer (the rule above).
  bool holder_keeps(wdn::transport_t* holder, wdn::transport_t* newcomer);
  // Gives this connection the slot; false while the holder keeps it.
  bool take_slot(wdn::transport_t* transport);
  // The connection's request asks for a session: it pairs, announces or sets up.
  static bool asks_for_session(wdn::transport_t* transport);
  // The connection's request would start a session of its own: ANNOUNCE or SETUP.
  static bool starts_own_session(wdn::transport_t* transport);
  // A device at another address than the session's asks to start a session of its own and, with
  // a passcode, has proved it (on this connection, or as a remembered sender). Pairing alone
  // never takes a session over.
  bool takes_over(wdn::transport_t* transport);
  // With a passcode, a device at another address that asks to start a session of its own
  // without having proved the passcode is challenged, holding nothing, so that it can prove it;
  // true when it was.
  bool challenge_newcomer(wdn::transport_t* transport);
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
  // Where the last holder that gave way without a running session stood; none while the slot
  // is free or after a session ran.
  progress slot_floor_ = progress::none;
  // Addresses whose holder gave way without a running session, until when they take the slot
  // from no other holder.
  std::map<std::string, int64_t> spent_;
};

}  // namespace bd_air
