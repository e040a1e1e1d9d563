// The media player facade: keeps the list of video outputs, the cache folder and the built-in
// picture, and hands everything else to the direct player. Every operation runs on the protocol
// engine's thread, so the facade takes no lock.
#include "player/h/liveplay.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "player/directplay.h"
#include "player/h/player_log.h"
#include "player/liveplay_internal.h"

namespace ns_liveplay {

// The picture shown for a play request (embedded at build time).
extern const unsigned char k_play_picture[];
extern const unsigned k_play_picture_size;

int32_t merge_outputs(output_list_t* list, const output_list_t* change) {
  if (!change || change->count < 1 || change->count > uint32_t(k_max_outputs))
    return k_err_bad_count;
  for (uint32_t i = 0; i < change->count; ++i) {
    Morvia::IVideoInput* id = change->outputs[i];
    if (!id) continue;
    if (change->adding) {
      bool present = false;
      for (auto* o : list->outputs) present = present || o == id;
      if (present) continue;
      for (auto*& o : list->outputs) {
        if (!o) {
          o = id;
          break;
        }
      }  // all 16 in use: dropped
    } else {
      for (auto*& o : list->outputs) {
        if (o == id) {
          o = nullptr;
          break;
        }
      }
    }
  }
  uint32_t n = 0;
  for (auto* o : list->outputs)
    if (o) list->outputs[n++] = o;
  for (uint32_t i = n; i < uint32_t(k_max_outputs); ++i) list->outputs[i] = nullptr;
  list->count = n;
  return 0;
}

namespace {

bool is_audio(uint32_t payload_type) { return payload_type >= 1 && payload_type <= 255; }

}  // namespace

liveplay_t::liveplay_t() : drops_("player", &player_log_line) {}

liveplay_t::~liveplay_t() { close(); }

int liveplay_t::open(const open_config_t* config) {
  if (!config) return k_err_null_out;
  if (!direct_) {
    direct_.reset(new (std::nothrow) directplay_t);
    if (!direct_) return k_err_no_memory;
  }
  output_list_t attach{};
  if (config->kind == 0 || config->kind == k_open_video) {
    if (config->video_enabled && config->video_input) {
      attach.count = 1;
      attach.adding = 1;
      attach.outputs[0] = config->video_input;
      merge_outputs(&outputs_, &attach);
    }
  }
  direct_->set(k_set_cache_folder, cache_folder_.data());
  return direct_->open(config, attach.count ? &attach : nullptr);
}

int liveplay_t::push(const packet_t* packet) {
  if (!packet) return k_err_null_out;
  if (packet->payload_type == k_payload_play_note) {
    // No URL is fetched: the sender sees our picture instead.
    if (direct_) {
      static const asset_record_t show{nullptr, 0, k_asset_show};
      packet_t picture{};
      picture.payload_type = k_payload_jpeg;
      picture.unit_bits = 8;
      picture.attached_size = sizeof show;
      picture.attached = &show;
      picture.data = k_play_picture;
      picture.length = k_play_picture_size;
      direct_->push(&picture);
    }
    return k_err_no_stream;
  }
  if (!direct_) {
    if (is_audio(packet->payload_type))
      drops_.count(audio_drop::no_player, 1, audio_drops_t::steady_now_ms());
    return k_err_no_stream;
  }
  if (current_type_ == 0) {
    // First push after an open: the new direct player learns every output.
    outputs_.adding = 1;
    if (outputs_.count) direct_->set(k_set_add_outputs, &outputs_);
  }
  current_type_ = packet->payload_type;
  return direct_->push(packet);
}

int liveplay_t::control(int, void*) { return k_err_no_stream; }  // no URL player exists

int liveplay_t::query(int, void* out) { return out ? 0 : k_err_null_out; }

int liveplay_t::set(int kind, void* value) {
  switch (kind) {
    case k_set_volume:
    case k_set_rtp_position:
    case k_set_host_drops:
      if (direct_) direct_->set(kind, value);
      return 0;
    case k_set_add_outputs:
    case k_set_remove_outputs: {
      if (!value) return 0;
      auto* list = static_cast<output_list_t*>(value);
      list->adding = kind == k_set_add_outputs ? 1 : 0;
      if (direct_) direct_->set(kind, list);
      merge_outputs(&outputs_, list);
      return 0;
    }
    case k_set_cache_folder:
      if (value) cache_folder_ = static_cast<const char*>(value);
      return 0;
    default:
      return 0;
  }
}

int liveplay_t::close() {
  direct_.reset();
  current_type_ = 0;
  return 0;
}

int create_liveplay(liveplay_it** out) {
  if (!out) return k_err_null_out;
  auto* player = new (std::nothrow) liveplay_t;
  if (!player) return k_err_no_memory;
  *out = player;
  return 0;
}

void destroy_liveplay(liveplay_it* player) { delete player; }

}  // namespace ns_liveplay
