// The one process-wide object that ties connections to protocol engines: the AirTunes context
// (control and mirroring connections of one engine), the AirPlay contexts (a connection and its
// reverse channel) and the media player every engine pushes into.
#pragma once

#include "airplay/engine/if_air_protocol.h"

#include "player/h/liveplay.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Morvia {
struct IVideoInput;
}

namespace bd_air {

using info_map = std::map<std::string, std::string>;

class bd_server_protocol {
 public:
  // How the player library is reached: installed by the application (the tests install a
  // recording player). Without a factory there is no player and engines get no observer.
  using create_player_fn = int (*)(ns_liveplay::liveplay_it** out);
  using destroy_player_fn = void (*)(ns_liveplay::liveplay_it* player);
  static void set_player_factory(create_player_fn create, destroy_player_fn destroy);

  static bd_server_protocol& instance();

  // Creates the player when there is none and opens it.
  bool init(Morvia::IVideoInput* video_input, const std::u16string& cache_folder);
  bool create_air_player(Morvia::IVideoInput* video_input, const std::u16string& cache_folder);
  bool config_player(int kind, void* data);
  void stop_player();
  // Ends every context; with the flag also destroys the player.
  void destroy(bool destroy_player);

  // AirTunes flag set: the control connection (only while no AirTunes context exists); clear:
  // the mirroring connection of the existing context.
  bool create_context(void* transport, const info_map& info, bool airtunes);
  void create_airplay_context(void* transport, const info_map& info);
  void destroy_context(void* transport);

  // The engine of a connection, or null. For the worker thread that creates and destroys
  // contexts: the engine stays valid until that thread destroys the context.
  if_air_protocol* find_engine(void* transport);
  // Media-thread entry points: the lookup and the engine call run under the object's lock.
  int on_audio_packet(void* transport, const uint8_t* data, int length);
  int on_mirror_data(void* transport, const uint8_t* data, int length);

  // For tests and the application: counts of contexts.
  size_t airtunes_count();
  size_t airplay_count();
  // True when the AirTunes context lists this transport as its control / mirroring connection.
  bool is_airtunes_control(void* transport);
  bool is_airtunes_mirror(void* transport);

 private:
  struct context {
    void* first = nullptr;   // control connection / first AirPlay connection
    void* second = nullptr;  // mirroring connection / candidate reverse channel
    if_air_protocol* engine = nullptr;
  };

  bd_server_protocol();
  ~bd_server_protocol();
  static bool open(const void* transport) { return transport && transport != k_closed; }
  context* find_context(void* transport);
  void init_context(context& c, const info_map& info);
  void uninit_context(context& c);
  // With lock_ held.
  bool open_player(Morvia::IVideoInput* video_input, const std::u16string& cache_folder);
  void close_player();

  static inline void* const k_closed = reinterpret_cast<void*>(~uintptr_t{0});

  // Guards the contexts and the player pointer; held across the calls into the engines and the
  // player (the worker thread's requests and the media thread's data meet here). Never taken
  // again from inside: the player and the engines do not call back into this object.
  std::mutex lock_;
  std::vector<context> airtunes_;
  std::vector<context> airplay_;
  ns_liveplay::liveplay_it* player_ = nullptr;
};

}  // namespace bd_air
