// The one process-wide object that ties connections to protocol engines: the AirTunes context
// (control and mirroring connections of one engine), the AirPlay contexts (one connection each)
// and the media player every engine pushes into.
#pragma once

#include "airplay/engine/if_air_protocol.h"

#include "player/h/liveplay.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
  // An AirTunes control connection short of a session: an engine of its own, which pairs,
  // verifies, answers challenges and announces beside the others, and whose calls into the player
  // wait (the last open and settings kept, pictures and sound dropped) until the connection starts
  // the session (start_session). False when memory is short.
  bool create_pending(void* transport, const info_map& info);
  // The pending connection becomes the AirTunes context, which must be gone (ended first): what
  // its engine kept for the player reaches the player now. False when the connection is not
  // pending or a context exists; *open_result is the result of the kept open (0 when none).
  bool start_session(void* transport, int* open_result);
  // True when the connection has an engine of its own and no session.
  bool is_pending(void* transport);
  // An AirPlay connection gets a context and engine of its own: what a sender proves, and the
  // state its requests build, belong to the connection that made them. Which connections are one
  // sender's (a connection and its reverse channel) the AirPlay server decides by what they name.
  // False when memory is short.
  bool create_airplay_context(void* transport, const info_map& info);
  void destroy_context(void* transport);
  // An engine that belongs to no context and pushes into no player: a connection's own, which
  // pairs and checks the passcode before its connection joins a session. Its session ends with
  // its last reference. Null when memory is short.
  static std::shared_ptr<if_air_protocol> make_detached_engine(const info_map& info);

  // The engine of a connection, or null. For the worker thread that creates and destroys
  // contexts: the engine stays valid until that thread destroys the context.
  if_air_protocol* find_engine(void* transport);
  // Media-thread entry points: the engine is looked up under the lock and called after it, held
  // by a reference so that a context destroyed meanwhile cannot free it.
  int on_audio_packet(void* transport, const uint8_t* data, int length);
  audio_port_need audio_port_need_of(void* transport);
  void count_audio_host_drops(void* transport, uint64_t datagrams);
  int on_mirror_data(void* transport, const uint8_t* data, int length);
  // When mirroring records last arrived (bd_air::now_ms(), 0 for never): the AirTunes
  // session's media, for its control connection's silence test.
  int64_t last_mirror_data_ms() const { return last_mirror_ms_.load(std::memory_order_relaxed); }

  // For tests and the application: counts of contexts.
  size_t airtunes_count();
  size_t airplay_count();
  // True when the AirTunes context lists this transport as its control / mirroring connection.
  bool is_airtunes_control(void* transport);
  bool is_airtunes_mirror(void* transport);
  // The AirTunes context's control and mirroring connections (null when cleared); false without
  // a context.
  bool airtunes_transports(void** control, void** mirror);
  // Mirroring connections that may join the AirTunes context, which they do once their stream
  // request is taken. expect_mirror counts one in while the context has its control connection
  // and no mirroring connection, and gives the context's number (0: none); the context outlives
  // its control connection while one it counts is still open, so that a stream request sent
  // just before the control connection's close is still taken.
  uint64_t expect_mirror();
  // The engine of context `id` while it has no mirroring connection; null otherwise. For the
  // worker thread, like find_engine.
  if_air_protocol* awaiting_engine(uint64_t id);
  // A counted connection joins context `id` as its mirroring connection; false when it cannot.
  bool join_mirror(uint64_t id, void* transport);
  // A counted connection goes without joining: the context ends when nothing holds it any more.
  void forget_mirror(uint64_t id);
  // Ends the AirTunes context once its control connection has gone: when no mirroring
  // connection joined it (only connections that have not joined keep it) or, with
  // `streaming_too`, also when one did; true when it did, `streamed` then telling whether one had
  // joined.
  bool end_airtunes_without_control(bool streaming_too, bool* streamed);
  // The server of the mirroring connections, told of a joined one whose session ended here so
  // that it closes it at once; installed while that server runs, called on the servers' worker.
  using mirror_closer = std::function<void(void* transport)>;
  void set_mirror_closer(mirror_closer closer);

 private:
  using engine_ptr = std::shared_ptr<if_air_protocol>;
  class serial_player;
  using player_ptr = std::shared_ptr<serial_player>;
  class waiting_player;
  using waiting_ptr = std::shared_ptr<waiting_player>;
  struct context {
    void* first = nullptr;   // control connection / the AirPlay connection
    void* second = nullptr;  // AirTunes: the mirroring connection
    engine_ptr engine;
    // AirTunes: its number, and the mirroring connections counted in to join it.
    uint64_t id = 0;
    int awaited = 0;
    // AirTunes: the player as its engine sees it (it outlives the engine).
    waiting_ptr player;
  };

  bd_server_protocol();
  ~bd_server_protocol();
  // With lock_ held.
  context* find_context(void* transport);
  engine_ptr find_shared(void* transport);
  // Without the lock: a new engine with its session pushing into `player`.
  static engine_ptr make_engine(const info_map& info, const player_ptr& player);
  // The same for a connection short of a session: its calls wait in `*waiting`, which the engine
  // keeps alive.
  static engine_ptr make_waiting_engine(const info_map& info, const player_ptr& player,
                                        waiting_ptr* waiting);
  // Without the lock: ends the engine's session (waiting for a push in flight) and drops it.
  static void end_engine(engine_ptr engine);
  player_ptr current_player();
  static bool open_player(const player_ptr& player, Morvia::IVideoInput* video_input,
                          const std::u16string& cache_folder);

  // Threads: contexts are made and destroyed on the servers' worker thread, audio and mirroring
  // data arrive on the media thread, and the player's life (init, create_air_player,
  // stop_player, destroy) is run by one controlling thread at a time (the application's worker;
  // a test's main thread); config_player also comes from the video windows' thread. lock_ guards
  // the context lists and the player pointer only: it is never held across a call into an engine
  // or the player. The player takes one call at a time through serial_player, whose lock is
  // always the last taken. An engine holds its own lock while it pushes into the player, and
  // destroy ends every session before it destroys the player, so no push reaches a destroyed
  // player; a call that looked the player up before its destroy finds it taken away.
  std::mutex lock_;
  std::vector<context> airtunes_;
  std::vector<context> airplay_;
  // AirTunes control connections short of a session, each with its own engine.
  std::vector<context> pending_;
  player_ptr player_;
  uint64_t last_id_ = 0;
  std::atomic<int64_t> last_mirror_ms_{0};
  mirror_closer mirror_closer_;
};

}  // namespace bd_air
