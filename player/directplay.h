// The working half of the media player: routes every pushed payload by its type to a decoder
// and a sink (audio to the playout engine, H.264 and photos to the engine's video source) and
// keeps the photo cache. Every operation runs on the protocol engine's thread.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "player/h/audio_drops.h"
#include "player/h/liveplay.h"
#include "player/h/player_decoder.h"

namespace ns_liveplay {

class audio_direct_sink_t;
class video_sink_t;

class directplay_t {
 public:
  // The photo cache holds this many pictures, each at most this large.
  static constexpr size_t kMaxCachedPhotos = 16;
  static constexpr int64_t kMaxPhotoBytes = 16 << 20;

  directplay_t();
  ~directplay_t();
  directplay_t(const directplay_t&) = delete;
  directplay_t& operator=(const directplay_t&) = delete;

  // `outputs` (may be null) are attached when the video sink is created.
  int32_t open(const open_config_t* config, const output_list_t* outputs);
  int32_t push(const packet_t* packet);
  int32_t close();
  int32_t set(int32_t kind, void* value);

  // The file an owner's key is cached in (the folder joined with the SHA-256 in hex of the
  // owner and the key, + ".tmp").
  std::string photo_path(const std::string& key, uint64_t owner = 0) const;
  bool cached(const std::string& key, uint64_t owner = 0) const {
    return cache_.count({owner, key}) != 0;
  }
  uint32_t stamp(const std::string& key, uint64_t owner = 0) const;
  audio_direct_sink_t* audio_sink() { return audio_sink_.get(); }
  // Audio refused here: no sink (opened for video only), no decoder, no timing or no data.
  uint64_t dropped(audio_drop cause) const { return drops_.total(cause); }
  video_sink_t* video_sink() { return video_sink_.get(); }

 private:
  struct cache_entry_t {
    std::string path;
    int64_t size = 0;
    int32_t flags = 0;
    uint32_t stamp = 0;
  };

  int32_t push_audio(const packet_t* packet);
  int32_t push_video(const packet_t* packet);
  int32_t push_photo(const packet_t* packet);
  // Makes `slot` a decoder of `kind`, opened with `arg`; answers it (null on failure, *rc set).
  std::shared_ptr<decoder_base_t> replace_decoder(std::shared_ptr<decoder_base_t>& slot,
                                                  int32_t kind, void* arg, int32_t* rc,
                                                  bool* is_new);
  // Cached pictures by owner and key.
  using cache_key = std::pair<uint64_t, std::string>;
  int32_t store_photo(const cache_key& key, int32_t flags, const uint8_t* data, int64_t size);
  int32_t load_photo(const cache_key& key, std::unique_ptr<uint8_t[]>* out, int64_t* size);

  std::map<cache_key, cache_entry_t> cache_;
  uint32_t use_counter_ = 0;
  std::unique_ptr<audio_direct_sink_t> audio_sink_;
  std::shared_ptr<video_sink_t> video_sink_;
  std::shared_ptr<decoder_base_t> audio_decoder_;
  std::shared_ptr<decoder_base_t> video_decoder_;
  bool video_parameters_seen_ = false;  // the video decoder's stream has begun
  uint32_t units_before_parameters_ = 0;
  std::shared_ptr<decoder_base_t> photo_decoder_;
  std::mutex open_lock_;  // serialises FFmpeg codec opening
  std::string cache_folder_ = "../cache/";
  audio_config_t audio_config_;
  audio_drops_t drops_;
};

}  // namespace ns_liveplay
