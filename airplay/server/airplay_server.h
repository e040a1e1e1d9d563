// The AirPlay server (HTTP on TCP 7000, published as "_airplay._tcp", with the reverse
// channel) and the mirroring server (TCP 7100: one stream request, then stream records; a
// connection joins the AirTunes session as its mirroring connection when that request is taken).
// Both belong to their worker thread with all their members (see bd_server).
#pragma once

#include "airplay/server/server_base.h"

#include <map>
#include <set>

namespace bd_air {

class bd_airplay_server : public bd_server {
 public:
  explicit bd_airplay_server(wdn::thread_wrapper_t* worker, uint16_t port = 7000);

  bool start(const char* password, const char* name, const bd_server_init& init);
  bool stop();
  bool update_bonjour(const char* name);
  bool unregister_bonjour();

  void connect(int result, wdn::transport_t* transport) override;
  void on_send(int, wdn::transport_t*) override {}
  void on_close(int reason, wdn::transport_t* transport) override;
  void receive(const char* data, int length, wdn::transport_t* transport) override;
  void on_message(const bd_msg_param* param) override;
  bool close();

  // The reverse channel of a connection's sender; null when it has none.
  wdn::transport_t* reverse_transport(wdn::transport_t* transport);

 private:
  void on_start(const bd_start_server_info* info);
  int64_t last_media_ms(wdn::transport_t* transport) override;
  // The connection of the current photo, slideshow or play session, or the reverse channel of
  // its sender. Connections whose session another replaced hold nothing.
  bool holds_session(wdn::transport_t* transport, const entry& e) override;
  // Only the current session's connections keep their place on a full port.
  bool keeps_place(wdn::transport_t* transport, const entry& e) override;
  // A reverse channel is its sender's: it holds a place as the connection it serves does.
  wdn::transport_t* holder_of(wdn::transport_t* transport) override;
  // The connection's request started a photo, slideshow or play session (or a stream): it
  // becomes the current one, and the one it replaces an ordinary idle connection.
  void take_session(wdn::transport_t* transport);
  // The sender a connection names: "session:" and the X-Apple-Session-ID its requests gave, else
  // "key:" and the key its pair-verify proved; a connection that names neither is known only as
  // "address:" and its address, which pairs it with nothing that names a sender.
  std::string sender_of(wdn::transport_t* transport);
  // Sends what the connection's engine built for the reverse channel over its sender's channel
  // (which remembers whose request it carries, for the reply); without one the request waits.
  void send_reverse(wdn::transport_t* transport, if_air_protocol* engine);
  // The connection switched with POST /reverse: it becomes the reverse channel of the sender it
  // names, in place of one that sender had.
  void take_reverse(wdn::transport_t* transport);
  // Forgets the connection in every reverse-channel record; true when it was a reverse channel.
  bool forget_reverse(wdn::transport_t* transport);

  uint16_t port_;
  bd_registration_record record_;
  // Each sender's reverse channel, by the sender it named (sender_of). A sender's events and
  // asset requests go to its own reverse channel only.
  std::map<std::string, wdn::transport_t*> reverse_;
  // Per reverse channel, the connection whose request it carried last: the sender's reply to it
  // goes to that connection's engine.
  std::map<wdn::transport_t*, wdn::transport_t*> asked_by_;
  // Connections whose reverse request waits for their sender's reverse channel.
  std::set<wdn::transport_t*> reverse_pending_;
  // A photo or play session has been announced (102) and not yet ended by a stop or a close.
  bool started_ = false;
  // The connection of the current photo, slideshow or play session; null when none runs.
  wdn::transport_t* session_ = nullptr;
};

class bd_airplay_mirror_server : public bd_server {
 public:
  explicit bd_airplay_mirror_server(wdn::thread_wrapper_t* worker, uint16_t port = 7100);

  bool start(const bd_server_init& init);
  bool stop();

  void connect(int result, wdn::transport_t* transport) override;
  void on_send(int, wdn::transport_t*) override {}
  void on_close(int reason, wdn::transport_t* transport) override;
  void receive(const char* data, int length, wdn::transport_t* transport) override;
  void on_message(const bd_msg_param* param) override;
  void on_listen_failed(int result, int port_id) override;
  bool close();

 private:
  void report_port_busy();
  // A new connection may join the AirTunes session as its mirroring connection: the session has
  // its control connection and no mirroring connection, and this one comes from the control
  // connection's address. False with the reason otherwise. The address is a first filter only:
  // several devices may share it.
  bool may_join(wdn::transport_t* transport, const char** why);
  // With a passcode set, a request of a connection yet to join that needs it (its stream
  // request) reaches the session's engine only once the connection itself proved the passcode:
  // it answered the challenge on this connection, or its own pair-verify proved the key of the
  // session's sender (who proved it), or of a sender remembered at its address. The session's
  // proof is not the connection's. k_air_ok when the request may go on, else the written
  // challenge or the refusal to try its answer yet.
  int prove(wdn::transport_t* transport, entry& e, if_air_protocol* session, char* reply,
            int* reply_length);

  uint16_t port_;
};

}  // namespace bd_air
