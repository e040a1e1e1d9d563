// The rodozev link server: the command listener (TCP with pkg framing) and the data listener
// (UDP with pkg framing), both on 127.0.0.1; the command exchange (negotiate, password, welcome,
// bye, monitor); the pairing of each command connection with the data connection that presents
// its bind token; the render targets; session events to the application as server messages.
//
// Threads: sockets, timers and the exchange run on the worker given at construction. start,
// stop, the password, the screen size and the render list may be called from any thread.
#pragma once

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
