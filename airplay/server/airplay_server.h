// The AirPlay server (HTTP on TCP 7000, published as "_airplay._tcp", with the reverse
// channel) and the mirroring server (TCP 7100: one stream request, then stream records; a
// connection joins the AirTunes session as its mirroring connection when that request is taken).
// Both belong to their worker thread with all their members (see bd_server).
#pragma once

#include "airplay/server/server_base.h"

#include <map>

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

  // The reverse channel that carries a connection's requests (channel_for); null when none.
  wdn::transport_t* reverse_transport(wdn::transport_t* transport) {
    return channel_for(transport);
  }

  // What a channel may take to answer a request (its first bytes back) before another channel of
  // its sender takes its place. A sender answers an event at once, an asset request as soon as it
  // has the picture.
  static constexpr int64_t k_reverse_answer_ms = 5'000;
  // How long before the connection that asks a nameless sender's channel that carried nothing
  // must have opened for the request to wait for a newer one: a sender opens its channel and
  // its requests' connection at once, or the channel after.
  static constexpr int64_t k_came_first_ms = 1'000;

 private:
  void on_start(const bd_start_server_info* info);
  int64_t last_media_ms(wdn::transport_t* transport) override;
  // The connection of the current photo, slideshow or play session, or the reverse channel of
  // its sender. Connections whose session another replaced hold nothing.
  bool holds_session(wdn::transport_t* transport, const entry& e) override;
  // Only the current session's connections keep their place on a full port.
  bool keeps_place(wdn::transport_t* transport, const entry& e) override;
  // A sender's connections of one session are one holder: the connections naming it from its
  // address that prove it (proves), and the reverse channel that carries its requests
  // (channel_for). A connection that names no one, or does not prove the sender it names, and
  // any other channel, is a holder of its own.
  std::map<wdn::transport_t*, wdn::transport_t*> holders() override;
  // The connection's request started a photo, slideshow or play session (or a stream): it
  // becomes the current one, and the one it replaces an ordinary idle connection.
  void take_session(wdn::transport_t* transport);
  // Whose reverse channel a connection's requests use, and which sender a channel serves: the
  // sender it names (X-Apple-Session-ID), else the key its pair-verify proved, from its own
  // address; a connection that names neither is known only by its address ("address:"), which
  // pairs it with nothing that names a sender.
  std::string reverse_key(wdn::transport_t* transport);
  // The channel that carries the asker's requests: of the channels of its sender (reverse_key)
  // that prove it (proves: a channel that proved less than the sender never serves it), one that
  // answers before one that has left a request k_reverse_answer_ms without a byte back; then the
  // oldest, but of a sender that names nothing the newest of those that have carried nothing comes
  // after those that have (two devices on one address that name nothing are one sender). Null
  // when none.
  wdn::transport_t* channel_for(wdn::transport_t* asker);
  // Sends what the asker's engine built for the reverse channel over the channel that carries
  // its requests, which remembers whose request it carries (for the reply); without one the
  // request waits for one, and it waits up to k_reverse_answer_ms for a newer one when that one
  // came first (came_first).
  void send_reverse(wdn::transport_t* asker, if_air_protocol* engine);
  // Of a sender that proved nothing and names nothing: the channel has carried nothing and
  // opened more than k_came_first_ms before the connection that asks. Two devices on one address
  // are one such sender; the asker's own channel comes after it (or with it).
  bool came_first(wdn::transport_t* channel, wdn::transport_t* asker);
  // Sends a request on a channel for the connection that asked.
  void carry(wdn::transport_t* channel, wdn::transport_t* asker, std::string_view request);
  // The channel has carried a request that nothing has come back for (since when, in *since).
  bool left_unanswered(wdn::transport_t* channel, int64_t* since);
  // The channel has left a request k_reverse_answer_ms without a byte back.
  bool stopped_answering(wdn::transport_t* channel, int64_t now);
  // The connection switched with POST /reverse (with a passcode set, only once it proved it)
  // is a channel of the sender it names; the requests that waited for one are looked at again.
  void take_reverse(wdn::transport_t* transport);
  // Sends the requests that waited for a channel of `key`.
  void send_waiting(const std::string& key);
  // The request a channel left unanswered (closed, or silent past k_reverse_answer_ms) goes out
  // again on the channel that carries its asker's requests now, or waits for one; the old channel
  // is an ordinary connection from then on.
  void carry_again(wdn::transport_t* gone);
  // Forgets the connection as a reverse channel; true when it was one.
  bool forget_reverse(wdn::transport_t* transport);
  // Requests left by channels that stopped answering, and requests that waited long enough for
  // a newer channel, go out.
  void on_sweep(int64_t now) override;

  // A reverse channel: the sender it serves (reverse_key) and when it switched, the connection
  // whose request it carried last (the sender's reply goes to that connection's engine), whether
  // it has carried any, and the request it carried that nothing has answered yet.
  struct channel_state {
    std::string key;
    uint64_t switched = 0;
    wdn::transport_t* asked_by = nullptr;
    bool carried = false;
    // When a request went out that nothing came back for (0: none), and the bytes the channel
    // had sent by then.
    int64_t unanswered_ms = 0;
    uint64_t received_then = 0;
    std::string request;
  };

  uint16_t port_;
  bd_registration_record record_;
  // The reverse channels. A sender's events and asset requests go to the one channel_for
  // chooses, and its replies are taken from the channel that carried the request only.
  std::map<wdn::transport_t*, channel_state> channels_;
  uint64_t switches_ = 0;
  // Connections whose reverse request waits for their sender's reverse channel, since when.
  std::map<wdn::transport_t*, int64_t> reverse_pending_;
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
