/*
 * Ties connections, known by their transport pointers, to protocol engines that share one media
 * player. A control connection can wait in pending_ with its player calls held back, move to
 * airtunes_ through start_session and be joined there by a mirroring connection; AirPlay
 * connections have their own list. Incoming data finds its engine through find_shared, and the
 * engine pushes through serial_player into the player. The lists change under lock_, engines and
 * player are called after it is released, and destroy ends the listed sessions before it closes
 * the player.
 */
#include "airplay/server/server_protocol.h"

#include "airplay/log/air_log.h"
#include "airplay/server/sender_memory.h"
#include "player/h/audio_drops.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace bd_air {

using bd_air::air_log;
using bd_air::log_level;

namespace {

// Held while the factory functions run as well as while they are replaced, so making a player,
// destroying one and changing the factory exclude one another.
std::mutex g_factory_lock;
bd_server_protocol::create_player_fn g_create = nullptr;
bd_server_protocol::destroy_player_fn g_destroy = nullptr;

std::string to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // The bound is tested before the low half is read. Example: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600, and the increment of i keeps the low half from being encoded again.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Shift binds tighter than or, so the lead byte takes the bits above the low six: U+00E9
      // becomes C3 A9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Four, six and six bits: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void log_drops(const char* line) { air_log(log_level::warning, "%s", line); }

}  // namespace

void bd_server_protocol::set_player_factory(create_player_fn create, destroy_player_fn destroy) {
  std::lock_guard<std::mutex> hold(g_factory_lock);
  g_create = create;
  g_destroy = destroy;
}

// Made on first use; at program exit its destructor still ends whatever sessions are left.
bd_server_protocol& bd_server_protocol::instance() {
  static bd_server_protocol object;
  return object;
}

bd_server_protocol::bd_server_protocol() {
  airtunes_.reserve(8);
  airplay_.reserve(8);
  air_log(log_level::debug, "create server protocol: %p", static_cast<void*>(this));
}

// After an earlier destroy(true) the lists are empty and there is no player, so this returns
// early.
bd_server_protocol::~bd_server_protocol() { destroy(true); }

// The player is written for one caller at a time; the engines' requests, the media thread's data
// and the controlling thread's calls meet here. The player never calls back into the engines or
// the protocol object, so this lock is always the last one taken. Other threads (a video window
// attaching its renderer) may hold this wrapper while the controlling thread destroys the player:
// it is taken away under the lock first, so a call either finishes before the destroy or finds no
// player.
class bd_server_protocol::serial_player final : public ns_liveplay::liveplay_it {
 public:
  // The wrapper does not own the player: dropping it frees nothing, and the player goes through
  // take and the factory's destroy function.
  explicit serial_player(ns_liveplay::liveplay_it* player) : player_(player) {}
  // For log lines. A call through this pointer would go round the lock, and the player may be
  // taken as soon as the lock is released.
  ns_liveplay::liveplay_it* wrapped() {
    std::lock_guard<std::mutex> hold(lock_);
    return player_;
  }
  // The player, for its destroy; every later call fails.
  ns_liveplay::liveplay_it* take() {
    std::lock_guard<std::mutex> hold(lock_);
    // Read and cleared in one locked step, so a second take gets null and the player cannot be
    // destroyed twice.
    return std::exchange(player_, nullptr);
  }
  int open(const ns_liveplay::open_config_t* config) override {
    std::lock_guard<std::mutex> hold(lock_);
    return player_ ? player_->open(config) : k_gone;
  }
  int push(const ns_liveplay::packet_t* packet) override {
    std::lock_guard<std::mutex> hold(lock_);
    return player_ ? player_->push(packet) : k_gone;
  }
  int control(int command, void* value) override {
    std::lock_guard<std::mutex> hold(lock_);
    return player_ ? player_->control(command, value) : k_gone;
  }
  int query(int kind, void* out) override {
    std::lock_guard<std::mutex> hold(lock_);
    return player_ ? player_->query(kind, out) : k_gone;
  }
  int set(int kind, void* value) override {
    std::lock_guard<std::mutex> hold(lock_);
    return player_ ? player_->set(kind, value) : k_gone;
  }
  int close() override {
    std::lock_guard<std::mutex> hold(lock_);
    return player_ ? player_->close() : k_gone;
  }

 private:
  // The answer of the forwarding calls once take has run; waiting_player gives the same code for
  // sound it drops.
  static constexpr int k_gone = ns_liveplay::k_err_no_stream;
  std::mutex lock_;
  ns_liveplay::liveplay_it* player_;
};

// The player as a connection short of a session sees it: what such a connection's engine would
// change (the open of an announced stream, the volume, the play position) is kept and pictures
// and sound are dropped, until the connection starts the session and its calls go through.
class bd_server_protocol::waiting_player final : public ns_liveplay::liveplay_it {
 public:
  explicit waiting_player(player_ptr player) : player_(std::move(player)) {}
  // From now on every call goes through, what was kept first; the kept open's result (0: none).
  int let_through() {
    std::lock_guard<std::mutex> hold(lock_);
    // Switched under the lock that the engine's calls take too: one that arrives during the replay
    // waits and reaches the player after the kept open and settings.
    through_ = true;
    int result = 0;
    // The open is replayed first, whatever order the engine called in. Its result is the one
    // reported; those of the two settings are dropped.
    if (open_) result = player_->open(&*open_);
    if (volume_) player_->set(ns_liveplay::k_set_volume, &*volume_);
    if (position_) player_->set(ns_liveplay::k_set_rtp_position, &*position_);
    // Emptied after use, so a second let_through replays nothing and returns 0.
    open_.reset();
    volume_.reset();
    position_.reset();
    return result;
  }
  int open(const ns_liveplay::open_config_t* config) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (through_) return player_->open(config);
    // A later open replaces an earlier one. The struct is copied but not what its pointers lead
    // to, which has to stay valid until let_through.
    if (config) open_ = *config;
    return 0;
  }
  int push(const ns_liveplay::packet_t* packet) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (through_) return player_->push(packet);
    // Types 1 to 255 are treated as sound: the loss is counted and the engine told there is no
    // stream. Other packets, and null, are dropped with 0 as if taken.
    if (packet && packet->payload_type >= 1 && packet->payload_type <= 255) {
      drops_.count(ns_liveplay::audio_drop::not_ready, 1,
                   ns_liveplay::audio_drops_t::steady_now_ms());
      return ns_liveplay::k_err_no_stream;
    }
    return 0;
  }
  int control(int command, void* value) override {
    // Commands are not kept as settings are: one given before the session starts is refused and
    // not replayed later.
    std::lock_guard<std::mutex> hold(lock_);
    return through_ ? player_->control(command, value) : ns_liveplay::k_err_no_stream;
  }
  int query(int kind, void* out) override {
    std::lock_guard<std::mutex> hold(lock_);
    return through_ ? player_->query(kind, out) : ns_liveplay::k_err_no_stream;
  }
  int set(int kind, void* value) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (through_) return player_->set(kind, value);
    // The kind decides what `value` points to, so it is tested before the cast. The newest value
    // wins; other kinds are answered with 0 and forgotten.
    if (value && kind == ns_liveplay::k_set_volume) volume_ = *static_cast<int*>(value);
    if (value && kind == ns_liveplay::k_set_rtp_position)
      position_ = *static_cast<ns_liveplay::rtp_position_t*>(value);
    return 0;
  }
  int close() override {
    std::lock_guard<std::mutex> hold(lock_);
    if (through_) return player_->close();
    // Takes back the kept open, so that let_through does not open a stream the engine has already
    // closed. Volume and position stay for the next one.
    open_.reset();
    return 0;
  }

 private:
  // The engine calls with its own lock held; this lock comes next and the player's last.
  std::mutex lock_;
  // Not null, since make_waiting_engine builds this object only around an existing player; the
  // calls above rely on that. It is the serial wrapper, so calls after the player's destroy fail
  // instead of reaching it.
  const player_ptr player_;
  bool through_ = false;
  std::optional<ns_liveplay::open_config_t> open_;
  std::optional<int> volume_;
  std::optional<ns_liveplay::rtp_position_t> position_;
  // Sound of a connection that has not started its session.
  ns_liveplay::audio_drops_t drops_{"AirTunes connection without a session", &log_drops};
};

bool bd_server_protocol::init(Morvia::IVideoInput* video_input,
                              const std::u16string& cache_folder) {
  // Relies on the single controlling thread: lock_ is free between this look and the store below.
  player_ptr player = current_player();
  if (!player) {
    ns_liveplay::liveplay_it* made = nullptr;
    {
      std::lock_guard<std::mutex> factory(g_factory_lock);
      // The factory's return value is ignored; a non-null pointer is what counts. Without one init
      // returns false, but contexts can still be made, with engines that have no player.
      if (g_create) g_create(&made);
    }
    if (made) {
      player = std::make_shared<serial_player>(made);
      std::lock_guard<std::mutex> hold(lock_);
      player_ = player;
    }
  }
  air_log(log_level::info, "init server protocol: %p", static_cast<void*>(this));
  return open_player(player, video_input, cache_folder);
}

// Opens the player that exists and makes none, so it returns false before init has made one and
// after destroy(true).
bool bd_server_protocol::create_air_player(Morvia::IVideoInput* video_input,
                                           const std::u16string& cache_folder) {
  return open_player(current_player(), video_input, cache_folder);
}

// Gives out a counted copy, so the caller can use the wrapper after lock_ is released even if
// destroy clears player_ meanwhile.
bd_server_protocol::player_ptr bd_server_protocol::current_player() {
  std::lock_guard<std::mutex> hold(lock_);
  return player_;
}

bool bd_server_protocol::open_player(const player_ptr& player, Morvia::IVideoInput* video_input,
                                     const std::u16string& cache_folder) {
  if (!player) return false;
  std::string folder = to_utf8(cache_folder);
  // Leaves the last of the 260 zeroed bytes as terminator: a folder of 300 bytes is cut to 259.
  if (folder.size() > 259) folder.resize(259);
  char path[260] = {};
  std::memcpy(path, folder.data(), folder.size());
  player->set(ns_liveplay::k_set_cache_folder, path);
  ns_liveplay::open_config_t config{};
  config.kind = ns_liveplay::k_open_video;
  config.video_enabled = 1;
  config.video_input = video_input;
  const int rc = player->open(&config);
  air_log(log_level::info, "create air player: %p, %d", static_cast<void*>(player->wrapped()), rc);
  return rc == 0;
}

bool bd_server_protocol::config_player(int kind, void* data) {
  player_ptr player = current_player();
  air_log(log_level::debug, "config player: %p, %d",
          static_cast<void*>(player ? player->wrapped() : nullptr), kind);
  // False stands both for a missing player and for one that refuses the setting.
  return player && player->set(kind, data) == 0;
}

void bd_server_protocol::stop_player() {
  player_ptr player = current_player();
  air_log(log_level::info, "stop player: %p",
          static_cast<void*>(player ? player->wrapped() : nullptr));
  // Closes without letting go: player_ stays, and create_air_player can open it again.
  if (player) player->close();
}

void bd_server_protocol::destroy(bool destroy_player) {
  std::vector<context> airplay, airtunes, pending;
  player_ptr player;
  {
    std::lock_guard<std::mutex> hold(lock_);
    player = player_;
    air_log(log_level::info, "destroy server protocol start.%p, %d, %d",
            static_cast<void*>(player ? player->wrapped() : nullptr),
            static_cast<int>(airplay_.size()), static_cast<int>(airtunes_.size()));
    // Emptied in one step under the lock, so later lookups find no transport, while the engines
    // can be ended below without lock_. A media thread that found its engine earlier still holds
    // its own reference.
    airplay.swap(airplay_);
    airtunes.swap(airtunes_);
    pending.swap(pending_);
    if (destroy_player) player_ = nullptr;
  }
  // Every session ends before the player closes: none pushes into it afterwards.
  for (context& c : airplay) end_engine(std::move(c.engine));
  for (context& c : airtunes) end_engine(std::move(c.engine));
  for (context& c : pending) end_engine(std::move(c.engine));
  if (!player) return;
  air_log(log_level::info, "stop player: %p", static_cast<void*>(player->wrapped()));
  // Has to come before take, after which a close would no longer reach the player. With the flag
  // clear this is the last step and the player stays for the next open.
  player->close();
  if (destroy_player) {
    // Waits for a call still inside the wrapper and makes later ones fail, so the destroy function
    // gets a player that no wrapper call is using.
    ns_liveplay::liveplay_it* gone = player->take();
    air_log(log_level::info, "destroy player: %p", static_cast<void*>(gone));
    std::lock_guard<std::mutex> factory(g_factory_lock);
    if (g_destroy && gone) g_destroy(gone);
  }
}

bd_server_protocol::engine_ptr bd_server_protocol::make_engine(const info_map& info,
                                                               const player_ptr& player) {
  engine_ptr engine(create_air_protocol(), release_air_protocol);
  air_log(log_level::debug, "init bd context start: %p", static_cast<void*>(engine.get()));
  // The session gets a bare pointer to the wrapper and no reference. For listed contexts destroy
  // keeps the wrapper alive in its local `player` until their sessions have ended.
  if (engine) engine->create_session(&info, player.get());
  return engine;
}

bd_server_protocol::engine_ptr bd_server_protocol::make_waiting_engine(const info_map& info,
                                                                       const player_ptr& player,
                                                                       waiting_ptr* waiting) {
  *waiting = player ? std::make_shared<waiting_player>(player) : nullptr;
  // The engine's deleter keeps what it pushes into alive as long as the engine.
  engine_ptr engine(create_air_protocol(),
                    [keep = *waiting](if_air_protocol* e) { release_air_protocol(e); });
  air_log(log_level::debug, "init bd context start: %p", static_cast<void*>(engine.get()));
  // Null when there is no player; start_session then has nothing to let through and reports 0.
  if (engine) engine->create_session(&info, waiting->get());
  return engine;
}

std::shared_ptr<if_air_protocol> bd_server_protocol::make_detached_engine(const info_map& info) {
  engine_ptr engine(create_air_protocol(), [](if_air_protocol* e) {
    // Ended here because this engine is in none of the lists, so neither destroy nor
    // destroy_context would end its session.
    if (e) e->destroy_session();
    release_air_protocol(e);
  });
  if (engine) engine->create_session(&info, nullptr);
  return engine;
}

// Taken by value: the session ends now, but the engine is freed with its last reference, which may
// be that of a media-thread call still returning.
void bd_server_protocol::end_engine(engine_ptr engine) {
  air_log(log_level::debug, "uninit bd context start: %p", static_cast<void*>(engine.get()));
  if (engine) engine->destroy_session();
}

bool bd_server_protocol::create_context(void* transport, const info_map& info, bool airtunes) {
  if (airtunes) {
    // Made before the lock and dropped when a context exists already: engines are cheap to make.
    engine_ptr engine = make_engine(info, current_player());
    std::lock_guard<std::mutex> hold(lock_);
    air_log(log_level::debug, "airtune vector size: %d, %d", static_cast<int>(airtunes_.size()),
            static_cast<int>(airtunes_.capacity()));
    // One AirTunes context at a time. The unused engine was declared before the lock, so it is
    // released after lock_.
    if (!airtunes_.empty()) return false;
    // Numbers start at 1, which leaves 0 free for "none" in expect_mirror.
    airtunes_.push_back(context{transport, nullptr, std::move(engine), ++last_id_, 0, nullptr});
    air_log(log_level::info, "create context(airtune): %p, %p", transport,
            static_cast<void*>(airtunes_.back().engine.get()));
    return true;
  }
  std::lock_guard<std::mutex> hold(lock_);
  if (airtunes_.empty()) return false;
  context& c = airtunes_.front();
  air_log(log_level::info, "create context(mirror): %p, %p, %p, %p", transport, c.first, c.second,
          static_cast<void*>(c.engine.get()));
  // Refused when the control connection has gone or another mirroring connection holds the place.
  // No engine is made on this path: both connections share the context's.
  if (!c.first || c.second) return false;
  c.second = transport;
  return true;
}

bool bd_server_protocol::create_pending(void* transport, const info_map& info) {
  waiting_ptr waiting;
  engine_ptr engine = make_waiting_engine(info, current_player(), &waiting);
  if (!engine) return false;
  std::lock_guard<std::mutex> hold(lock_);
  context c;
  c.first = transport;
  c.engine = std::move(engine);
  // The context keeps the waiting player beside the engine so that start_session can reach it for
  // let_through.
  c.player = std::move(waiting);
  pending_.push_back(std::move(c));
  air_log(log_level::debug, "pending airtune contexts: %d", static_cast<int>(pending_.size()));
  return true;
}

bool bd_server_protocol::start_session(void* transport, int* open_result) {
  *open_result = 0;
  waiting_ptr player;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The connection stays pending in this case, so the caller can end the old session and try
    // again.
    if (!airtunes_.empty()) return false;
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [transport](const context& c) { return c.first == transport; });
    if (it == pending_.end()) return false;
    // Moved out before the erase, which would otherwise drop the list's reference to the engine.
    context c = std::move(*it);
    pending_.erase(it);
    // A new number for the new session: mirroring connections counted into an earlier one no
    // longer match it.
    c.id = ++last_id_;
    player = c.player;
    air_log(log_level::info, "create context(airtune): %p, %p", transport,
            static_cast<void*>(c.engine.get()));
    airtunes_.push_back(std::move(c));
  }
  // Called without lock_ because it opens the player. The context is already listed by then; what
  // its engine sends before this point is still kept or dropped by the waiting player.
  if (player) *open_result = player->let_through();
  return true;
}

bool bd_server_protocol::is_pending(void* transport) {
  std::lock_guard<std::mutex> hold(lock_);
  return transport && std::any_of(pending_.begin(), pending_.end(),
                                  [transport](const context& c) { return c.first == transport; });
}

bool bd_server_protocol::create_airplay_context(void* transport, const info_map& info) {
  engine_ptr engine = make_engine(info, current_player());
  if (!engine) return false;
  std::lock_guard<std::mutex> hold(lock_);
  air_log(log_level::debug, "vector size: %d, %d", static_cast<int>(airplay_.size()),
          static_cast<int>(airplay_.capacity()));
  // Unlike airtunes_, this list may hold several contexts. The id stays 0, as numbers serve the
  // joining of mirroring connections.
  airplay_.push_back(context{transport, nullptr, std::move(engine), 0, 0, nullptr});
  return true;
}

void bd_server_protocol::destroy_context(void* transport) {
  engine_ptr ended;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = airtunes_.begin(); it != airtunes_.end(); ++it) {
      if (it->first != transport && it->second != transport) continue;
      air_log(log_level::info, "destroy context: %p, %p, %p", transport, it->first, it->second);
      // While both connections are there, the leaving one just clears its place. Example: control
      // A and mirror B; destroying A leaves B with the session, and destroying B then ends the
      // engine.
      if (it->first && it->second) {
        (it->first == transport ? it->first : it->second) = nullptr;
      } else if (it->first == transport && it->awaited > 0) {
        it->first = nullptr;  // a counted mirroring connection may still join
      } else {
        ended = std::move(it->engine);
        airtunes_.erase(it);
      }
      break;
    }
    // `ended` doubles as the found mark: the next list is searched while no engine has been taken
    // out.
    if (!ended)
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->first != transport) continue;
        ended = std::move(it->engine);
        pending_.erase(it);
        break;
      }
    if (!ended)
      for (auto it = airplay_.begin(); it != airplay_.end(); ++it) {
        if (it->first != transport) continue;
        air_log(log_level::debug, "destroy bd context: %p", static_cast<void*>(&*it));
        ended = std::move(it->engine);
        airplay_.erase(it);
        break;
      }
  }
  // Outside the lock, because ending a session may wait for a push in flight and other threads
  // need lock_ to find their engines.
  if (ended) end_engine(std::move(ended));
}

bd_server_protocol::context* bd_server_protocol::find_context(void* transport) {
  // Cleared places hold null, so a null transport would otherwise match a context whose control or
  // mirroring connection has gone.
  if (!transport) return nullptr;
  for (context& c : airplay_)
    if (c.first == transport || c.second == transport) return &c;
  for (context& c : airtunes_)
    if (c.first == transport || c.second == transport) return &c;
  for (context& c : pending_)
    if (c.first == transport) return &c;
  return nullptr;
}

// Takes lock_ itself, so a caller must not hold it: std::mutex is not recursive. The returned
// reference, unlike find_context's pointer, outlasts the lock.
bd_server_protocol::engine_ptr bd_server_protocol::find_shared(void* transport) {
  std::lock_guard<std::mutex> hold(lock_);
  context* c = find_context(transport);
  return c ? c->engine : nullptr;
}

if_air_protocol* bd_server_protocol::find_engine(void* transport) {
  // The temporary reference ends with this statement; afterwards the context's own reference keeps
  // the engine alive.
  return find_shared(transport).get();
}

int bd_server_protocol::on_audio_packet(void* transport, const uint8_t* data, int length) {
  engine_ptr engine = find_shared(transport);
  // -1 when no context lists the transport, otherwise the engine's own result.
  return engine ? engine->on_audio_packet(data, length) : -1;
}

audio_port_need bd_server_protocol::audio_port_need_of(void* transport) {
  engine_ptr engine = find_shared(transport);
  // Without an engine the caller gets a default-constructed answer, not an error.
  return engine ? engine->get_audio_port_need() : audio_port_need{};
}

void bd_server_protocol::count_audio_host_drops(void* transport, uint64_t datagrams) {
  engine_ptr engine = find_shared(transport);
  if (engine) engine->count_audio_host_drops(datagrams);
}

int bd_server_protocol::on_mirror_data(void* transport, const uint8_t* data, int length) {
  // Stamped before the lookup, so data counts as arrived even when no engine is found. Relaxed
  // order is enough, as the time stands alone and announces no other data.
  last_mirror_ms_.store(bd_air::now_ms(), std::memory_order_relaxed);
  engine_ptr engine = find_shared(transport);
  return engine ? engine->on_mirror_data(data, length) : -1;
}

size_t bd_server_protocol::airtunes_count() {
  std::lock_guard<std::mutex> hold(lock_);
  return airtunes_.size();
}

size_t bd_server_protocol::airplay_count() {
  std::lock_guard<std::mutex> hold(lock_);
  return airplay_.size();
}

bool bd_server_protocol::is_airtunes_control(void* transport) {
  std::lock_guard<std::mutex> hold(lock_);
  // The null test keeps a null transport from matching a context whose control connection has
  // gone.
  return !airtunes_.empty() && transport && airtunes_.front().first == transport;
}

bool bd_server_protocol::is_airtunes_mirror(void* transport) {
  std::lock_guard<std::mutex> hold(lock_);
  return !airtunes_.empty() && transport && airtunes_.front().second == transport;
}

uint64_t bd_server_protocol::expect_mirror() {
  std::lock_guard<std::mutex> hold(lock_);
  if (airtunes_.empty() || !airtunes_.front().first || airtunes_.front().second) return 0;
  // Each count has to be given back once, by a successful join_mirror or by forget_mirror with the
  // number returned here.
  ++airtunes_.front().awaited;
  return airtunes_.front().id;
}

if_air_protocol* bd_server_protocol::awaiting_engine(uint64_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  // The number tells a replaced context from the one counted into: a connection that holds 3 gets
  // null once context 4 is in its place.
  if (airtunes_.empty() || airtunes_.front().id != id || airtunes_.front().second) return nullptr;
  return airtunes_.front().engine.get();
}

bool bd_server_protocol::join_mirror(uint64_t id, void* transport) {
  std::lock_guard<std::mutex> hold(lock_);
  // The control connection is not asked for: it may have gone while this one was awaited. A
  // refused join leaves the count as it was, so forget_mirror is still due.
  if (airtunes_.empty() || airtunes_.front().id != id || airtunes_.front().second) return false;
  context& c = airtunes_.front();
  air_log(log_level::info, "create context(mirror): %p, %p, %p, %p", transport, c.first, c.second,
          static_cast<void*>(c.engine.get()));
  c.second = transport;
  // The count is given back because `second` now holds the context.
  --c.awaited;
  return true;
}

void bd_server_protocol::forget_mirror(uint64_t id) {
  engine_ptr ended;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (airtunes_.empty() || airtunes_.front().id != id) return;
    context& c = airtunes_.front();
    // The decrement comes first so that it happens whatever else holds the context. Example:
    // control gone and 2 awaited; the first call leaves 1 and returns, the second reaches 0 and
    // ends the engine.
    if (--c.awaited > 0 || c.first || c.second) return;
    air_log(log_level::info, "destroy context: the last awaited mirroring connection went");
    ended = std::move(c.engine);
    airtunes_.clear();
  }
  end_engine(std::move(ended));
}

bool bd_server_protocol::end_airtunes_without_control(bool streaming_too, bool* streamed) {
  engine_ptr ended;
  void* mirror = nullptr;
  mirror_closer closer;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // `streamed` is not written on this return; it has a meaning only from the next step on.
    if (airtunes_.empty() || airtunes_.front().first) return false;
    mirror = airtunes_.front().second;
    *streamed = mirror != nullptr;
    // Here `streamed` is already true, so the caller can tell that a joined stream is what keeps
    // the context.
    if (*streamed && !streaming_too) return false;
    air_log(log_level::info, "destroy context: its control connection has gone%s",
            *streamed ? ", its stream gives way" : "");
    ended = std::move(airtunes_.front().engine);
    airtunes_.clear();
    // Copied under the lock, so that set_mirror_closer on another thread cannot change the
    // function while it runs below.
    closer = mirror_closer_;
  }
  end_engine(std::move(ended));
  // Called after the context is gone and without lock_, so the closer may call back into this
  // object.
  if (mirror && closer) closer(mirror);
  return true;
}

void bd_server_protocol::set_mirror_closer(mirror_closer closer) {
  std::lock_guard<std::mutex> hold(lock_);
  // An empty function uninstalls the closer; it is tested before it is called.
  mirror_closer_ = std::move(closer);
}

bool bd_server_protocol::airtunes_transports(void** control, void** mirror) {
  std::lock_guard<std::mutex> hold(lock_);
  if (airtunes_.empty()) return false;
  *control = airtunes_.front().first;
  *mirror = airtunes_.front().second;
  // Without a context the outputs are left unwritten, so they are to be read only after true.
  return true;
}

}  // namespace bd_air
