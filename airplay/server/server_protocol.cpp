#include "airplay/server/server_protocol.h"

#include "airplay/log/air_log.h"

#include <cstring>

namespace bd_air {

using bd_air::air_log;
using bd_air::log_level;

namespace {

std::mutex g_factory_lock;
bd_server_protocol::create_player_fn g_create = nullptr;
bd_server_protocol::destroy_player_fn g_destroy = nullptr;

std::string to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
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

}  // namespace

void bd_server_protocol::set_player_factory(create_player_fn create, destroy_player_fn destroy) {
  std::lock_guard<std::mutex> hold(g_factory_lock);
  g_create = create;
  g_destroy = destroy;
}

bd_server_protocol& bd_server_protocol::instance() {
  static bd_server_protocol object;
  return object;
}

bd_server_protocol::bd_server_protocol() {
  airtunes_.reserve(8);
  airplay_.reserve(8);
  air_log(log_level::debug, "create server protocol: %p", static_cast<void*>(this));
}

bd_server_protocol::~bd_server_protocol() { destroy(true); }

bool bd_server_protocol::init(Morvia::IVideoInput* video_input,
                              const std::u16string& cache_folder) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!player_) {
    std::lock_guard<std::mutex> factory(g_factory_lock);
    if (g_create) g_create(&player_);
  }
  air_log(log_level::info, "init server protocol: %p", static_cast<void*>(this));
  return open_player(video_input, cache_folder);
}

bool bd_server_protocol::create_air_player(Morvia::IVideoInput* video_input,
                                           const std::u16string& cache_folder) {
  std::lock_guard<std::mutex> hold(lock_);
  return open_player(video_input, cache_folder);
}

bool bd_server_protocol::open_player(Morvia::IVideoInput* video_input,
                                     const std::u16string& cache_folder) {
  if (!player_) return false;
  std::string folder = to_utf8(cache_folder);
  if (folder.size() > 259) folder.resize(259);
  char path[260] = {};
  std::memcpy(path, folder.data(), folder.size());
  player_->set(ns_liveplay::k_set_cache_folder, path);
  ns_liveplay::open_config_t config{};
  config.kind = ns_liveplay::k_open_video;
  config.video_enabled = 1;
  config.video_input = video_input;
  const int rc = player_->open(&config);
  air_log(log_level::info, "create air player: %p, %d", static_cast<void*>(player_), rc);
  return rc == 0;
}

bool bd_server_protocol::config_player(int kind, void* data) {
  std::lock_guard<std::mutex> hold(lock_);
  air_log(log_level::debug, "config player: %p, %d", static_cast<void*>(player_), kind);
  return player_ && player_->set(kind, data) == 0;
}

void bd_server_protocol::stop_player() {
  std::lock_guard<std::mutex> hold(lock_);
  close_player();
}

void bd_server_protocol::close_player() {
  air_log(log_level::info, "stop player: %p", static_cast<void*>(player_));
  if (player_) player_->close();
}

void bd_server_protocol::destroy(bool destroy_player) {
  std::lock_guard<std::mutex> hold(lock_);
  air_log(log_level::info, "destroy server protocol start.%p, %d, %d", static_cast<void*>(player_),
          static_cast<int>(airplay_.size()), static_cast<int>(airtunes_.size()));
  for (context& c : airplay_) uninit_context(c);
  airplay_.clear();
  for (context& c : airtunes_) uninit_context(c);
  airtunes_.clear();
  close_player();
  if (destroy_player && player_) {
    air_log(log_level::info, "destroy player: %p", static_cast<void*>(player_));
    std::lock_guard<std::mutex> factory(g_factory_lock);
    if (g_destroy) g_destroy(player_);
    player_ = nullptr;
  }
}

void bd_server_protocol::init_context(context& c, const info_map& info) {
  if (c.engine) return;
  c.engine = create_air_protocol();
  air_log(log_level::debug, "init bd context start: %p, %p", static_cast<void*>(&c),
          static_cast<void*>(c.engine));
  if (c.engine) c.engine->create_session(&info, player_);
}

void bd_server_protocol::uninit_context(context& c) {
  air_log(log_level::debug, "uninit bd context start: %p, %p", static_cast<void*>(&c),
          static_cast<void*>(c.engine));
  if (c.engine) {
    c.engine->destroy_session();
    release_air_protocol(c.engine);
    c.engine = nullptr;
  }
  c.first = c.second = nullptr;
}

bool bd_server_protocol::create_context(void* transport, const info_map& info, bool airtunes) {
  std::lock_guard<std::mutex> hold(lock_);
  if (airtunes) {
    air_log(log_level::debug, "airtune vector size: %d, %d", static_cast<int>(airtunes_.size()),
            static_cast<int>(airtunes_.capacity()));
    if (!airtunes_.empty()) return false;
    airtunes_.emplace_back();
    air_log(log_level::debug, "create bd context: %p", static_cast<void*>(&airtunes_.back()));
    init_context(airtunes_.back(), info);
    airtunes_.back().first = transport;
    air_log(log_level::info, "create context(airtune): %p, %p", transport,
            static_cast<void*>(airtunes_.back().engine));
    return true;
  }
  if (airtunes_.empty()) return false;
  context& c = airtunes_.front();
  air_log(log_level::info, "create context(mirror): %p, %p, %p, %p", transport, c.first, c.second,
          static_cast<void*>(c.engine));
  if (!c.first || c.second) return false;
  c.second = transport;
  return true;
}

void bd_server_protocol::create_airplay_context(void* transport, const info_map& info) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!airplay_.empty()) {
    context& last = airplay_.back();
    if (!last.second) {
      last.second = transport;
      return;
    }
    if (!last.first) {
      air_log(log_level::error, "error: main transport is null: %p", transport);
      return;
    }
  }
  air_log(log_level::debug, "vector size: %d, %d", static_cast<int>(airplay_.size()),
          static_cast<int>(airplay_.capacity()));
  airplay_.emplace_back();
  air_log(log_level::debug, "init airplay context: %p", static_cast<void*>(&airplay_.back()));
  init_context(airplay_.back(), info);
  airplay_.back().first = transport;
}

void bd_server_protocol::destroy_context(void* transport) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = airtunes_.begin(); it != airtunes_.end(); ++it) {
    if (it->first != transport && it->second != transport) continue;
    air_log(log_level::info, "destroy context: %p, %p, %p", transport, it->first, it->second);
    if (it->first && it->second) {
      (it->first == transport ? it->first : it->second) = nullptr;
    } else {
      uninit_context(*it);
      airtunes_.erase(it);
    }
    return;
  }
  for (auto it = airplay_.begin(); it != airplay_.end(); ++it) {
    if (it->first != transport && it->second != transport) continue;
    if (open(it->first) && open(it->second)) {
      (it->first == transport ? it->first : it->second) = k_closed;
    } else {
      air_log(log_level::debug, "destroy bd context: %p", static_cast<void*>(&*it));
      uninit_context(*it);
      airplay_.erase(it);
    }
    return;
  }
}

bd_server_protocol::context* bd_server_protocol::find_context(void* transport) {
  if (!transport || transport == k_closed) return nullptr;
  for (context& c : airplay_)
    if (c.first == transport || c.second == transport) return &c;
  for (context& c : airtunes_)
    if (c.first == transport || c.second == transport) return &c;
  return nullptr;
}

if_air_protocol* bd_server_protocol::find_engine(void* transport) {
  std::lock_guard<std::mutex> hold(lock_);
  context* c = find_context(transport);
  return c ? c->engine : nullptr;
}

int bd_server_protocol::on_audio_packet(void* transport, const uint8_t* data, int length) {
  std::lock_guard<std::mutex> hold(lock_);
  context* c = find_context(transport);
  return c && c->engine ? c->engine->on_audio_packet(data, length) : -1;
}

int bd_server_protocol::on_mirror_data(void* transport, const uint8_t* data, int length) {
  std::lock_guard<std::mutex> hold(lock_);
  context* c = find_context(transport);
  return c && c->engine ? c->engine->on_mirror_data(data, length) : -1;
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
  return !airtunes_.empty() && transport && airtunes_.front().first == transport;
}

bool bd_server_protocol::is_airtunes_mirror(void* transport) {
  std::lock_guard<std::mutex> hold(lock_);
  return !airtunes_.empty() && transport && airtunes_.front().second == transport;
}

}  // namespace bd_air
