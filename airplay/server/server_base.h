// The common base of the AirTunes, AirPlay, mirroring and media-port servers: one worker
// thread, a listener, the open transports with the protocol context serving them, internal
// messages and events to the application.
#pragma once

#include "airplay/engine/air_negotiation.h"
#include "net/air_acceptor.h"
#include "airplay/server/bonjour.h"
#include "airplay/server/sender_proof.h"
#include "airplay/server/server_messages.h"
#include "airplay/server/server_protocol.h"
#include "net/transport.h"

#include "common/platform/util/thread_wrapper.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace Morvia {
struct IVideoInput;
}

namespace bd_air {

// Decoded pixels: what a picture a sender sends (PUT /photo, a slideshow's pictures, AirTunes
// cover art by SET_PARAMETER) may take once it passed the body limits, whoever sent it.
// - Per picture: the whole JPEG is read before decoding (one frame header, at most 64 scans,
//   every segment inside it); over 50 megapixels (ns_liveplay::kMaxPhotoPixels), or progressive
//   with coefficients of over 300 MB, it is not decoded. The frames FFmpeg makes decide its
//   scale; it comes out fitted into 1920x1080. It decodes in a child process limited to 192 MB
//   (a progressive picture: what its coefficients need), 6 s of CPU time, killed when it makes
//   no progress for 10 s (ns_liveplay::kPhotoBudget); nothing of the servers' worker waits.
// - In total: two pictures decode at once in the process, the newest photo waits, older
//   waiting ones go.

// The application's start block, copied whole by every server.
struct bd_server_init {
  enum : uint32_t { k_no_publish = 1 };
  uint32_t flags = 0;
  Morvia::IVideoInput* video_input = nullptr;
  bd_server_sink* sink = nullptr;
  char16_t cache_folder[260] = {};
};

// A server's listening endpoint.
class bd_listen_holder {
 public:
  // read_ahead: what each accepted connection may have read before its server takes it
  // (socket_ctx_t::m_read_ahead; 0: the network layer's default). handle_copy: of a UDP port,
  // gets a second descriptor of its socket, the caller's to close (-1 when none was made).
  bool listen(uint16_t port, wdn::async_socket_sink_it* sink, bool tcp, uint32_t read_ahead = 0,
              int* handle_copy = nullptr);
  bool relisten();
  bool close_acceptor();
  void reset();
  uint16_t port() const { return port_; }
  void set_port(uint16_t port) { port_ = port; }
  // The network layer refused the port after listen() had posted it.
  void mark_failed() { failed_ = true; }
  bool failed() const { return failed_; }
  bool active() const { return acceptor_ && !failed_; }

 private:
  wdn::ref_ptr_t<wdn::air_acceptor_t> acceptor_;
  wdn::ref_auto_ptr<wdn::async_socket_sink_it> sink_;
  uint16_t port_ = 0;
  bool tcp_ = true;
  bool failed_ = false;
  uint32_t read_ahead_ = 0;
};

enum : int { k_listen_pending = 0, k_listen_ok = 1, k_listen_failed = -1 };

// Thread ownership: a server belongs to its worker thread. The transports' callbacks (connect,
// receive, on_close), the messages (on_message), the idle timer and every member below, the
// transport map above all, are used there only; other threads talk to a server by posting a
// message (post_message, stop_server). The exceptions are atomics: the reference count and
// listen_state_, which callers on other threads read. check_worker() asserts the rule in debug
// and sanitizer builds.
class bd_server : public wdn::base_transport_t, public bd_msg_sink {
 public:
  struct entry {
    wdn::ref_ptr_t<wdn::transport_t> hold;
    bd_server_protocol* context = nullptr;
    bool stream = false;
    // Idle bookkeeping (bd_air::now_ms()): when the connection opened, when its last
    // request completed (0: none yet), and whether it started a session.
    int64_t opened_ms = 0;
    int64_t last_request_ms = 0;
    bool session_started = false;
    // What it proved of its sender (the name its requests showed; the rest is read from its
    // engine, see proof_of), and whether it was let in as a remembered sender.
    sender_proof proof;
    bool from_memory = false;
    // Body bytes of a request not yet complete.
    std::string pending;
    // Admission order: the lower, the older.
    uint64_t order = 0;
    // AirPlay: started a play, photo or stream (a reverse channel alone is not a session).
    bool played = false;
    // AirTunes: how far the connection came short of a session (1 paired, 2 verified its
    // pairing, 3 proved the passcode) and when that last rose (0: never), for the choice of
    // whom a full port closes; the base of the media ports its engine announces.
    uint8_t progress = 0;
    int64_t progress_ms = 0;
    // When the header block of a request whose body has not all come yet was read (0: none),
    // and the bytes the connection had sent by then.
    int64_t body_since_ms = 0;
    uint64_t body_from_bytes = 0;
    // Its last request was answered with a passcode challenge, and nothing came since: its user
    // is typing the code.
    bool challenged = false;
    // Its last answer was told to come again later (503 with Retry-After): until when, 0 for not.
    int64_t told_until_ms = 0;
    // When it proved the passcode (0: not yet).
    int64_t proved_ms = 0;
    // The bytes the connection had sent when its last request was counted, and its pairing
    // requests so far.
    uint64_t counted_bytes = 0;
    uint8_t pairing_steps = 0;
    // What its address spent on it (given back when it starts a session).
    double spent = 0;
    uint16_t port_base = 0;
    // Mirroring: the AirTunes context that counts this connection in to join it with its stream
    // request (bd_server_protocol::expect_mirror); 0 once joined, or for none.
    uint64_t awaited = 0;
    // Mirroring: the connection's own engine until it joins: its pairing and its answers to the
    // passcode challenge prove things of this connection, never of the session it joins.
    std::shared_ptr<if_air_protocol> own;
  };
  // Ordered by object address.
  using transport_map = std::map<wdn::transport_t*, entry>;

  explicit bd_server(wdn::thread_wrapper_t* worker);
  ~bd_server() override;

  void* query_it(uint32_t id, uint32_t flag) override;
  int32_t add_ref() override;
  int32_t release() override;
  int32_t ref_count() const override;

  // Sends (wait) or posts a message to this server's own thread; false when it could not.
  bool post_message(const bd_msg_param& param, bool wait);
  bool stop_server(bool wait);
  void on_message(const bd_msg_param* param) override;

  // Closes every transport (and its context); true when there was one.
  bool close_all_transports();
  entry* find_transport(wdn::transport_t* transport);
  bool remove_transport(wdn::transport_t* transport);
  bool fill_service_info(info_map& map);
  static bool is_request_complete(wdn::transport_t* transport, size_t length);
  static bool get_local_port(wdn::transport_t* transport, uint16_t* port);
  static std::string peer_address(wdn::transport_t* transport);
  // The method and path of the request the transport framed last; false without one. The views
  // live as long as the transport's headers.
  static bool request_target(wdn::transport_t* transport, std::string_view* method,
                             std::string_view* path);
  bool need_password(wdn::transport_t* transport);
  void save_auth(wdn::transport_t* transport);
  // Before a request reaches a connection's engine: a sender remembered with the key its pairing
  // on this connection proved is let in without a challenge; one not yet in answers for the code
  // in force.
  void apply_sender_memory(wdn::transport_t* transport, if_air_protocol* engine);
  // After a request reached an engine: tells the application when the code in force has been
  // answered wrongly often enough to be made anew (bd_air::passcode_guard).
  void report_wrong_answers();
  // The engine that answers the connection: its own until it joins a session, else its
  // context's; null for none.
  if_air_protocol* engine_of(wdn::transport_t* transport);
  // What the connection proved of its sender, as its last request left it: the name its requests
  // showed, and what its engine held then (see note_proof).
  const sender_proof& proof_of(wdn::transport_t* transport);
  // Takes what the connection's engine holds now (its pair-verify key; with a passcode set,
  // whether it proved it): after each request, and where a connection is let in.
  void note_proof(wdn::transport_t* transport);
  // Reads the name the request the transport framed last shows (once per request).
  void note_name(wdn::transport_t* transport, sender_proof::names which);

  // What a connection can make the servers hold before it proved anything, and the bounds:
  // - request bytes buffered (net/transport.h): a header block of 16 KiB and the body that
  //   body_limit allows, 64 KiB for every route but pictures, 16 MiB for a picture once the
  //   connection may send one; per peer address over every port one 16 MiB request; in total
  //   64 MiB, of which big bodies leave 16 MiB to small requests;
  // - time on the one worker thread that serves every port and the link: framing reads each
  //   header block once, however its body comes; property-list bodies are walked in linear time
  //   before a parser sees them (airplay/http/plist_bounds.h), and one that passes makes at most
  //   2,048 nodes of at most 8 levels (an XML tag at most 8 attributes), so no request keeps the
  //   worker for more than a few milliseconds whatever its body.
  // Body bytes a request may carry: what its route takes (air_negotiation::route::max_body;
  // a few dozen KB for all but pictures), and for a picture route no more than a small body
  // until its connection holds a session or proved what the route needs (the passcode, where one
  // is set).
  static constexpr uint32_t k_max_unproven_body = air_negotiation::k_max_small_body;
  uint32_t body_limit(wdn::transport_t* transport) override;

  // Connection limits: per listening port and per peer address.
  static constexpr size_t k_max_connections = 32;
  static constexpr size_t k_max_per_address = 8;
  // Idle limits: to complete a first request, to start a session (not while a connection waits
  // the time it was told to, and k_first_request_ms after; nor while its user types the code),
  // and of a session's silence. One that proved the passcode has k_session_start_ms from its
  // proof, however long its user took to type the code.
  static constexpr int64_t k_first_request_ms = 10'000;
  static constexpr int64_t k_session_start_ms = 60'000;
  static constexpr int64_t k_session_silence_ms = 120'000;
  // A connection whose last request was challenged for the passcode (401) waits for its user to
  // read and type the code: it is not closed for having no session until k_typing_ms after that
  // challenge, and never later than k_typing_life_ms after it opened, so a host that asks again
  // and again holds it no longer. It stays within the limits per address and port, and gives way
  // on a full port as any connection that proved nothing does.
  static constexpr int64_t k_typing_ms = 180'000;
  static constexpr int64_t k_typing_life_ms = 300'000;
  // On a full port a connection is busy (closed only after every idle one) in its first
  // k_first_ask_ms, and for k_asked_ms after each request of its was answered or challenged.
  static constexpr int64_t k_first_ask_ms = 1'000;
  static constexpr int64_t k_asked_ms = 5'000;
  // A body counts as coming at a network's pace while it has brought at least this many bytes a
  // second since its header block, after the first k_body_grace_ms (the slowest real uploads
  // bring tens of times more).
  static constexpr uint64_t k_body_pace_bytes_per_s = 8 * 1024;
  static constexpr int64_t k_body_grace_ms = 1'000;
  // A connection that showed life this recently (a sender between the steps of its pairing)
  // counts as alive now.
  static constexpr int64_t k_recent_ms = 500;
  // What an address spends on a port, in units: one per connection it opens (or is refused) and
  // one per request it makes (a connection's first pairing, and a session's requests, excepted),
  // plus one per k_spend_unit_bytes of what the request sent beside its body (its header block,
  // and what came since the last request that was no request); what a connection spent is given
  // back once it starts a session (it was a sender's). It is kept twice: lately (leaking away at
  // k_spend_leak_per_s units a second, of which the first k_free_spend units, a sender's
  // challenge and set-up several times over, count for nothing) and over minutes (a unit leaking
  // away every k_long_leak_ms). Beside it the port counts how often it closed one of the
  // address's connections for a newcomer or refused one (it keeps coming back), one leaking away
  // every k_long_leak_ms.
  static constexpr uint64_t k_spend_unit_bytes = 16 * 1024;
  // A connection's first pairing requests (one pair-setup and both halves of pair-verify) cost
  // nothing.
  static constexpr uint8_t k_free_pairing_steps = 3;
  static constexpr double k_spend_leak_per_s = 0.5;
  static constexpr double k_free_spend = 16;
  static constexpr int64_t k_long_leak_ms = 600'000;
  // Addresses whose spending is remembered per port (the least spent go first past it).
  static constexpr size_t k_max_spenders = 1024;
  // What connections hold before they prove anything, per port: at most k_max_per_address
  // connections per address and k_max_connections in all (one descriptor and one entry each),
  // each closed after k_first_request_ms without a request and k_session_start_ms without a
  // session. Checks a new connection against the limits and registers it (entry made, idle
  // sweep running); false when it was refused and closed. On a full port a connection that does
  // not keep its place gives way to the newcomer (pick_eviction), unless that one is busy and the
  // newcomer's address was closed or refused more often than its, or as often and spent more
  // lately past its free units, where that one has asked something, or is in its first second
  // and of an address with neither: then the newcomer is refused.
  bool admit(wdn::transport_t* transport);
  // The connection to close for a newcomer on a full port, of those that do not keep their
  // place, nor share it with a holder that does, by these keys in turn: of a holder that did not
  // prove the passcode; of an idle holder (one that is not busy: in its first second, asked
  // within k_asked_ms, alive now, or holding more than one connection); of the address whose
  // connections the port closed or refused the most (one that keeps coming back); of the address
  // that spent the most lately past its free units; of the holder whose last sign of life is
  // oldest (alive now counting as now); of the address that spent the most over minutes; the
  // oldest admitted. Null when none may give way; *busy tells whether its holder is busy.
  wdn::transport_t* pick_eviction(bool* busy = nullptr);
  // Each connection's holder on a full port, the connection whose place it shares: a sender's
  // connections of one session are one holder (the default: each connection its own).
  virtual std::map<wdn::transport_t*, wdn::transport_t*> holders();
  // Waiting for its user's answer to a challenge (or as a 503 told it), showing life in the last
  // k_recent_ms, or receiving a body at a network's pace.
  bool alive_now(wdn::transport_t* transport, const entry& e, int64_t now) const;
  // Its opening, last request, pairing step, or the header block of a body still coming.
  static int64_t last_sign(const entry& e);
  // The connection holds what a sender started here (the default: the session flag).
  virtual bool holds_session(wdn::transport_t* transport, const entry& e);
  // The connection keeps its place on a full port (the default: it holds a session or proved the
  // passcode).
  virtual bool keeps_place(wdn::transport_t* transport, const entry& e);
  // With a passcode set, the connection proved it (or was let in as a remembered sender).
  bool authenticated(wdn::transport_t* transport) { return proof_of(transport).passcode; }
  // A request of this connection completed; with the flag it started a session; `code` is the
  // engine's result and `reply` what it wrote: a passcode challenge, or a refusal with the time
  // to answer again (Retry-After), which the connection is let wait.
  void note_request(wdn::transport_t* transport, bool starts_session, int code = k_air_ok,
                    std::string_view reply = {});
  // The Retry-After of a reply, in milliseconds (0 without one).
  static int64_t retry_after_ms(std::string_view reply);
  // Closes the connections past their idle limits; runs every second while any is open.
  void sweep_idle();
  // What a server checks beside, at each sweep (first).
  virtual void on_sweep(int64_t) {}

  // Called by the listen sink adaptor: an accept error (result, no transport) or a listen
  // failure reported by the network layer.
  virtual void on_listen_failed(int result, int port_id);

  size_t transport_count() const { return transports_.size(); }
  int listen_state() const { return listen_state_.load(); }
  uint16_t listen_port() const { return listener_.port(); }
  wdn::thread_wrapper_t* worker() const { return worker_.get(); }
  // Aborts naming `call` when not on the worker thread (debug and sanitizer builds only).
  void check_worker([[maybe_unused]] const char* call) const {
    WDN_CHECK_THREAD(worker_ ? worker_->thread_id() : 0, call);
  }
  void send_server_message(unsigned code, int value = 0, void* data = nullptr, int length = 0);

 protected:
  // Base start (kind 1000) and stop (kind 1001).
  void base_start(const bd_start_server_info* info);
  void base_stop();
  // Runs f on this server's thread once every order this thread gave the network thread has
  // been taken there (and its refusals reported back).
  void after_network_settles(std::function<void()> f);
  // Posts the start order with a listen sink making transports of the server's kind.
  bool post_start(wdn::transport_t* (*make)(wdn::base_transport_t*), uint16_t port,
                  const char* name, const char* password, bool no_publish, const char* log_name);
  // The published record from the start order; the password becomes the process-wide one.
  void fill_record(bd_registration_record& record, const bd_start_server_info& info, bool colons);
  // Once the listener is known to be up: marks it so and runs `publish`.
  void when_listening(std::function<void()> publish);
  // Tells a new connection's engine whether it is authorised, and the password when not.
  void authorise_engine(if_air_protocol* engine, bool need_password);
  // When the session connection last showed life beside its requests (media, timing); 0 when
  // the server has no such traffic.
  virtual int64_t last_media_ms(wdn::transport_t*) { return 0; }
  // Sends the reply, then reacts to the engine's request to close the connection.
  void send_reply(wdn::transport_t* transport, const char* reply, int length);
  void close_transport(wdn::transport_t* transport);
  // A request that the engine left without a reply (`sent` false) gets a status: 400 for one
  // it could not take, else 404 (HTTP) or 501 (RTSP), with its CSeq. What a sender writes on
  // the reverse channel are replies, not requests: they get none.
  void answer_unanswered(wdn::transport_t* transport, int code, bool sent);
  void log_reply(const char* what, int code, const char* reply, int length);

  bonjour_t* bonjour_ = nullptr;
  bd_server_init init_;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> worker_;
  transport_map transports_;
  bd_listen_holder listener_;
  std::string request_text_;
  std::string session_password_;
  std::atomic<int> listen_state_{k_listen_pending};

 private:
  class idle_timer_sink : public wdn::timer_sink_it {
   public:
    explicit idle_timer_sink(bd_server* owner) : owner_(owner) {}
    void on_timer(wdn::timer_it*) override { owner_->sweep_idle(); }

   private:
    bd_server* owner_;
  };

  // An address's spending on this port (lately and over minutes), how often the port closed one
  // of its connections for a newcomer or refused one, and when they last leaked.
  struct spend {
    double lately = 0;
    double long_run = 0;
    double closed = 0;
    int64_t at_ms = 0;
  };
  void add_spend(const std::string& address, double units, double closed = 0);
  // Takes units back from what the address spent (never below nothing).
  void give_back(const std::string& address, double units);
  // What the address spent, leaked up to now, with only what it spent lately past its free units.
  spend spent_by(const std::string& address, int64_t now);
  // Leaks s up to now.
  void leak(spend& s, int64_t now) const;

  std::atomic<int32_t> refs_{0};
  uint64_t next_order_ = 0;
  std::map<std::string, spend> spent_;
  idle_timer_sink idle_sink_{this};
  wdn::timer_elem_t idle_timer_;
};

// Process-wide facts shared by the servers.

// The password of all servers (empty: none); used on the worker thread only.
std::string& password();
// Forgets every remembered sender.
void forget_authorisations();
// The receiver identifier from the first adaptor with a non-zero hardware address (real
// adaptors come before loopback and virtual ones); false when there is none.
bool get_receiver_id(std::string* out, bool colons);
// The same rule over a given adaptor list.
struct adaptor_mac {
  uint8_t mac[8];
};
bool receiver_id_from(const adaptor_mac* macs, size_t count, std::string* out, bool colons);
// The device's pairing identity: its seed is kept in a 32-byte file "sk" under
// $XDG_CONFIG_HOME/vexo/sharing/. False when no key could be made.
bool load_pairing_key(uint8_t public_key[32]);
std::string pairing_key_path();

}  // namespace bd_air
