// The four servers the application object drives, behind one interface so that the object can
// be tested with fakes: the AirTunes, AirPlay and mirroring servers, the rodozev server (inert
// until the rodozev link exists) and the protocol contexts' player.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wdn {
class thread_wrapper_t;
}
namespace Morvia {
struct IVideoInput;
}
namespace bd_air {
struct bd_server_init;
}

enum bd_server_index : int { k_airtunes = 0, k_airplay = 1, k_mirror = 2, k_rodozev = 3 };

class bd_app_servers {
 public:
  virtual ~bd_app_servers() = default;
  // Makes the four servers; on the worker thread.
  virtual void create(wdn::thread_wrapper_t* worker) = 0;
  // Lets go of them; on the worker thread, after stop.
  virtual void release() = 0;
  virtual bool has(int index) const = 0;

  // The rodozev server ignores the password; the mirroring server both texts.
  virtual bool start(int index, const char* password, const char* name,
                     const bd_air::bd_server_init& init) = 0;
  virtual bool stop(int index) = 0;

  virtual bool change_password(const char* text) = 0;
  virtual void set_screen_res(int a, int b, int c, int d) = 0;
  virtual void clear_airtunes_first_flag() = 0;
  // AirTunes (k_airtunes) or AirPlay (k_airplay) publication.
  virtual bool update_bonjour(int index, const char* name) = 0;
  virtual bool unregister_bonjour(int index) = 0;
  // What became of the registrations update_bonjour started (they are tried off the worker for
  // a few seconds): true once both services are published, false when either failed or is still
  // being tried after timeout_ms. Not on the worker thread.
  virtual bool wait_published(int timeout_ms) = 0;
  // The name the AirTunes (k_airtunes) or AirPlay (k_airplay) service stands under on the
  // network, which may be another than the one asked for; empty while it is not published.
  virtual std::string published_name(int) { return {}; }
  // Called on a publication thread each time a service has been published; null removes it
  // (waiting for a call in progress).
  virtual void set_published_listener(std::function<void()>) {}
  // The AirTunes and AirPlay servers close their connections when they have any; the mirroring
  // server when it has any or the AirTunes media server is active. Worker thread.
  virtual void close_connections() = 0;

  // The rodozev server.
  virtual void close_rodozev(int kind) = 0;
  virtual void attach_rodozev_render(Morvia::IVideoInput* input, bool attach) = 0;
  virtual void set_rodozev_password(const char* text) = 0;
  virtual void set_rodozev_screen(int width, int height) = 0;

  // The protocol contexts and their player (worker thread).
  virtual bool protocol_init(Morvia::IVideoInput* input, const char16_t* cache_folder) = 0;
  virtual void protocol_destroy(bool destroy_player) = 0;
  virtual void protocol_stop_player() = 0;
  virtual bool protocol_create_player(Morvia::IVideoInput* input, const char16_t* cache_folder) = 0;
  // Connections on the AirTunes port that have a protocol context (an audio or mirroring
  // session uses the player through one).
  virtual size_t protocol_airtunes_count() { return 0; }
};

// The real servers on their standard ports.
std::unique_ptr<bd_app_servers> make_air_servers();
