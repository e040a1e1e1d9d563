// The rodozev link server: the command listener (TCP with pkg framing) and the data listener
// (UDP with pkg framing), both on 127.0.0.1; the command exchange (negotiate, password, welcome,
// bye, monitor); the pairing of each command connection with the data connection that presents
// its bind token; the render targets; session events to the application as server messages.
//
// Threads: sockets, timers and the exchange run on the worker given at construction. start,
// stop, the password, the screen size and the render list may be called from any thread.
//
// What a local connection holds before it proves anything (the password, or the bind token),
// and its bounds. A "user" is the owner of the process at the other end (the kernel says, every
// client comes from 127.0.0.1); the receiver's own user is bounded apart, so other users
// together never keep the meeting client out.
// - Command connections at any stage: counted from their accept to their close, per user and
//   for all other users together, and admitted at a rate per other user (link_admission.h);
//   one beyond is reset as it is accepted. While fewer than descriptor_reserve descriptors are
//   left under the limit (the soft limit is raised to the hard one at start), a new connection
//   of another user is reset as it is accepted: the reserve is the meeting client's and the
//   AirPlay ports'.
// - Command connections before their pkg handshake: one descriptor and one small block each,
//   for at most 10 s from their accept (net/pkg_svr.h).
// - Command connections after the handshake, not yet welcomed: one descriptor each. At most
//   max_waiting_per_user per other user, max_waiting_other_users for all other users together,
//   max_waiting_own_user for the receiver's own user; one beyond is reset as soon as it is
//   accepted (before its pkg handshake), or at the latest before the negotiate. Each goes 10 s
//   after it connected unless welcomed; one waiting for the answer to a wrong guess 10 s after
//   that answer was due (the caps keep the answers' queue shorter).
// - Pending answers to wrong guesses: at most one per command connection (a guess before the
//   answer ends the connection), so at most as many as the connections above; they share one
//   queue and one timer that sends ten answers a second in all. A connection is told bye after
//   five wrong guesses.
// - Timers: two for the whole link (the monitor and the answers), none per connection.
// - Data connections not yet bound: no descriptor (they share the data listener's socket); at
//   most max_unbound_data, a new one beyond closes the oldest that is not from a client
//   welcomed moments ago; each goes 5 s after it connected.
// - Welcomed and bound: one session at a time; a new welcome ends the one before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "airplay/server/server_base.h"
#include "common/platform/util/ref_count.h"

namespace wdn {
class thread_wrapper_t;
}
namespace Morvia {
struct IVideoInput;
}

namespace bd_rodozev {

struct rodozev_ports {
  uint16_t command = 8888;
  uint16_t data = 8889;
};

class rodozev_server_impl;

class rodozev_server {
 public:
  rodozev_server(wdn::thread_wrapper_t* worker, rodozev_ports ports = {});
  ~rodozev_server();
  rodozev_server(const rodozev_server&) = delete;
  rodozev_server& operator=(const rodozev_server&) = delete;

  // Posts the start (listen on the command port, start the monitor timer); false when posting
  // fails.
  bool start(const char* name, const bd_air::bd_server_init& init);
  bool stop();
  void set_screen_size(int width, int height);
  void set_password(const char* text);
  std::string get_password() const;
  void attach_render(Morvia::IVideoInput* input);
  void detach_render(Morvia::IVideoInput* input);
  // Ends the welcomed sessions with the kind (server message 107 for each bound one).
  void close_all_auth(int kind);

  // The bounds described above.
  static constexpr size_t max_waiting_per_user = 8;
  static constexpr size_t max_waiting_other_users = 32;
  static constexpr size_t max_waiting_own_user = 64;
  static constexpr size_t max_unbound_data = 64;
  static constexpr size_t descriptor_reserve = 256;

  // The clock of the password guard (ms); tests hold it still. Null: the shared tick.
  using clock_fn = uint32_t (*)();
  static void set_guess_clock(clock_fn f);
  // The answers to wrong guesses: each waits delay_ms after its guess, and they go out at most
  // one each spacing_ms (1000 and 100: ten a second; tests shorten them).
  static void set_guess_pacing(uint32_t delay_ms, uint32_t spacing_ms);
  // Who owns a peer's socket, by the peer's address (tests stand in other users this way).
  // Null: the kernel's socket table.
  using uid_lookup_fn = std::optional<uint32_t> (*)(const std::string& address);
  static void set_peer_uid_lookup(uid_lookup_fn f);

 private:
  wdn::ref_ptr_t<rodozev_server_impl> impl_;
};

}  // namespace bd_rodozev
