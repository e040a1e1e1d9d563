/*
 * Creates the sinks in open, then creates decoders on demand: the first packet of a kind, or a
 * change of kind, makes push build a decoder and hand it to the sink. Packets without the sink
 * they need are refused, so open has to come first. Decoders are held by shared pointers because a
 * sink may still be using one while it is replaced here. Photos may also pass through a cache of
 * files on disk, indexed by a map in memory, and close removes both.
 */
#include "player/directplay.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "player/annexb_units.h"
#include "player/audio_sink.h"
#include "player/h/file_helpers.h"
#include "player/h/player_log.h"
#include "player/video_sink.h"

namespace ns_liveplay {

namespace {

constexpr int32_t kErrOpenFile = -4;
constexpr int32_t kErrNotCached = k_err_not_cached;

bool includes_video(uint32_t kind) { return kind == 0 || kind == k_open_video; }
bool includes_audio(uint32_t kind) { return kind == 0 || kind == k_open_audio; }

// The cast is made only when the attached size equals the record's size exactly, so a missing or
// different record gives null and is never read as a timing record.
const timing_record_t* timing_of(const packet_t* p) {
  if (!p->attached || p->attached_size != sizeof(timing_record_t)) return nullptr;
  return static_cast<const timing_record_t*>(p->attached);
}

const asset_record_t* asset_of(const packet_t* p) {
  if (!p->attached || p->attached_size != sizeof(asset_record_t)) return nullptr;
  return static_cast<const asset_record_t*>(p->attached);
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// A single write may take only part of the data or be interrupted by a signal, so it repeats until
// nothing is left. An empty buffer succeeds at once.
bool write_all(int fd, const uint8_t* data, int64_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size_t(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace

directplay_t::directplay_t() : drops_("player", &player_log_line) {}

directplay_t::~directplay_t() { close(); }

// May be called again, for instance once for video and once for audio. A sink that already exists
// is kept: `outputs` then has no effect, and the audio sink is reset instead of being created. A
// kind of 0 asks for both sinks.
int32_t directplay_t::open(const open_config_t* config, const output_list_t* outputs) {
  if (!config) return kErrBadArgument;
  int32_t rc = 0;
  if (includes_video(config->kind) && !video_sink_) {
    video_sink_ = std::shared_ptr<video_sink_t>(new (std::nothrow) video_sink_t);
    if (!video_sink_) return kErrNoMemory;
    rc = video_sink_->start(outputs);
    if (rc < 0) return rc;
  }
  if (includes_audio(config->kind)) {
    if (audio_sink_) {
      audio_sink_->reset();
    } else {
      audio_sink_.reset(new (std::nothrow) audio_direct_sink_t);
      if (!audio_sink_) return kErrNoMemory;
      rc = audio_sink_->create_engine();
      if (rc < 0) return rc;
      rc = audio_sink_->open_engine(int32_t(config->channels), int32_t(config->sample_rate));
      if (rc < 0) return rc;
    }
    // Kept as a member because the audio decoder is created later, by the first packet in
    // push_audio, which passes the address of this configuration.
    audio_config_.channels = int32_t(config->channels);
    static_assert(sizeof audio_config_.alac == sizeof config->alac_params);
    std::memcpy(audio_config_.alac, &config->alac_params, sizeof audio_config_.alac);
  }
  // Runs on every open, so the two sinks are joined whichever of them was created first.
  if (audio_sink_ && video_sink_) audio_sink_->set_video_sink(video_sink_);
  return rc;
}

// Returns the decoder in the slot if its kind fits. Otherwise the slot is emptied first and filled
// only after a successful open, so a failure leaves it empty and the next packet tries again. A
// null result can come with *rc at 0, which the callers turn into kErrNoMemory.
std::shared_ptr<decoder_base_t> directplay_t::replace_decoder(std::shared_ptr<decoder_base_t>& slot,
                                                              int32_t kind, void* arg, int32_t* rc,
                                                              bool* is_new) {
  *rc = 0;
  *is_new = false;
  if (slot && slot->kind() == kind) return slot;
  slot.reset();
  decoder_base_t* made = nullptr;
  *rc = create_decoder(&made, kind);
  if (*rc < 0 || !made) return nullptr;
  // Takes ownership before open, so a decoder that fails to open is deleted on return.
  std::shared_ptr<decoder_base_t> decoder(made);
  *rc = decoder->open(kind, arg);
  if (*rc < 0) return nullptr;
  slot = decoder;
  *is_new = true;
  return decoder;
}

int32_t directplay_t::push(const packet_t* packet) {
  if (!packet) return kErrBadArgument;
  const int32_t type = int32_t(packet->payload_type);
  if (type < 1) return k_err_no_stream;
  // Photos are picked out before the range test, which would otherwise send them down another
  // path. Types 1 to 255 are audio.
  if (type == kKindJpeg) return push_photo(packet);
  if (type > 255) return push_video(packet);
  return push_audio(packet);
}

int32_t directplay_t::push_audio(const packet_t* packet) {
  if (!audio_sink_) {
    // Opened for video only: the stream's own open has not come, or another open replaced it.
    drops_.count(audio_drop::no_player, 1, audio_drops_t::steady_now_ms());
    return k_err_no_stream;
  }
  const int32_t type = int32_t(packet->payload_type);
  const timing_record_t* timing = timing_of(packet);
  // Checked before the decoder is looked at, so an unusable packet cannot cause a replacement.
  if (!timing || !packet->data || packet->length == 0) {
    drops_.count(audio_drop::undecodable, 1, audio_drops_t::steady_now_ms());
    return kErrBadArgument;
  }
  bool key = false;
  if (!audio_decoder_ || audio_decoder_->kind() != type) {
    // The device thread may still be decoding with the old one: it holds its own reference.
    audio_sink_->set_decoder(nullptr);
    int32_t rc = 0;
    bool is_new = false;
    // The argument's real type depends on the kind: AAC gets the mutex for codec opening, the
    // others the audio configuration. The decoder sees only a void pointer, so a mismatch would
    // not be caught by the compiler.
    void* arg = type == kKindAac ? static_cast<void*>(&open_lock_) : &audio_config_;
    auto decoder = replace_decoder(audio_decoder_, type, arg, &rc, &is_new);
    if (!decoder) {
      drops_.count(audio_drop::no_decoder, 1, audio_drops_t::steady_now_ms());
      return rc < 0 ? rc : kErrNoMemory;
    }
    audio_sink_->set_decoder(decoder);
    key = true;
  }
  return audio_sink_->enqueue(type, packet->data, int32_t(packet->length), timing->sequence,
                              uint32_t(timing->time_ms), key, int32_t(timing->latency_ms));
}

int32_t directplay_t::push_video(const packet_t* packet) {
  if (!video_sink_) return kErrBadArgument;
  const int32_t type = int32_t(packet->payload_type);
  if (!video_decoder_ || video_decoder_->kind() != type) {
    if (video_decoder_) video_sink_->remove_decoder(video_decoder_->kind());
    int32_t rc = 0;
    bool is_new = false;
    auto decoder = replace_decoder(video_decoder_, type, &open_lock_, &rc, &is_new);
    if (!decoder) return rc < 0 ? rc : kErrNoMemory;
    video_sink_->set_decoder(decoder);
    video_parameters_seen_ = false;
  }
  const timing_record_t* timing = timing_of(packet);
  if (!timing) return kErrBadArgument;
  // A stream starts with its parameter sets, which a new decoder needs for anything else: units
  // before them are the rest of a stream that ended (still on their way when its session
  // closed), not pictures to decode.
  if (!video_parameters_seen_) {
    if (!has_sequence_parameters(packet->data, packet->length)) {
      // The counter is not reset, so the message is logged once in this object's lifetime.
      // Returning 0 means a skipped unit is no error for the caller.
      if (units_before_parameters_++ == 0)
        player_log("video units from before the stream's parameter sets are left out\n");
      return 0;
    }
    video_parameters_seen_ = true;
  }
  // The mirroring stream's units carry start codes: an IDR slice in one makes it a key unit.
  return video_sink_->push(type, packet->data, int32_t(packet->length), uint32_t(timing->time_ms),
                           0, has_idr_slice(packet->data, packet->length));
}

// The cache and show flags act independently. Cache alone stores the picture and returns; show
// alone displays the packet's data or, if it has none, the cached file. With both, a failed store
// returns before anything is shown.
int32_t directplay_t::push_photo(const packet_t* packet) {
  if (!video_sink_) return kErrBadArgument;
  if (!photo_decoder_ || photo_decoder_->kind() != kKindJpeg) {
    if (photo_decoder_) video_sink_->remove_decoder(photo_decoder_->kind());
    int32_t rc = 0;
    bool is_new = false;
    auto decoder = replace_decoder(photo_decoder_, kKindJpeg, &open_lock_, &rc, &is_new);
    if (!decoder) return rc < 0 ? rc : kErrNoMemory;
    video_sink_->set_decoder(decoder);
    ensure_folder(cache_folder_.c_str());
  }
  const asset_record_t* asset = asset_of(packet);
  if (!asset) return kErrBadArgument;
  const cache_key key{asset->owner,
                      asset->key ? std::string(asset->key, asset->key_length) : std::string()};
  const int32_t flags = int32_t(asset->action);
  if (flags & k_asset_cache) {
    const int32_t rc = store_photo(key, flags, packet->data, packet->length);
    if (rc < 0) return rc;
  }
  if (!(flags & k_asset_show)) return 0;
  const uint8_t* data = packet->data;
  int64_t size = packet->length;
  std::unique_ptr<uint8_t[]> loaded;
  if (!data) {
    const int32_t rc = load_photo(key, &loaded, &size);
    if (rc < 0) return rc;
    data = loaded.get();
  }
  // Showing a cached picture renews its stamp, so it moves to the back of the eviction order. A
  // picture without a key is not looked up.
  auto it = asset->key ? cache_.find(key) : cache_.end();
  if (it != cache_.end()) {
    it->second.stamp = ++use_counter_;
    it->second.flags = flags;
  }
  return video_sink_->push(kKindJpeg, data, int32_t(size), 0, 0, true);
}

// The owner goes in front of the key as eight bytes, lowest first, so owner 1 starts with 01 and
// seven zero bytes. Two owners using the same key therefore get different files. Only the 64 hex
// digits reach the path, so a slash in a key has no effect on the folder.
std::string directplay_t::photo_path(const std::string& key, uint64_t owner) const {
  std::string path = cache_folder_;
  if (!path.empty() && path.back() != '/') path += '/';
  std::string named(sizeof owner, '\0');
  for (size_t i = 0; i < sizeof owner; ++i) named[i] = char(owner >> (8 * i));
  return path + sha256_hex(named + key) + ".tmp";
}

// Zero means not cached: the counter is raised before use, so stamps start at 1.
uint32_t directplay_t::stamp(const std::string& key, uint64_t owner) const {
  auto it = cache_.find({owner, key});
  return it == cache_.end() ? 0 : it->second.stamp;
}

// A key already in the cache is only renewed: its stamp and flags change, while the new data is
// ignored and the file stays as it was.
int32_t directplay_t::store_photo(const cache_key& key, int32_t flags, const uint8_t* data,
                                  int64_t size) {
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    it->second.stamp = ++use_counter_;
    it->second.flags = flags;
    return 0;
  }
  if (!data || size <= 0) return k_err_bad_count;
  if (size > kMaxPhotoBytes) return k_err_bad_count;
  // When all 16 places are taken, the entry with the lowest stamp makes room. With stamps 5, 2 and
  // 9, the one with 2 goes, file first and then map entry.
  if (cache_.size() >= kMaxCachedPhotos) {
    auto oldest = cache_.begin();
    for (auto e = cache_.begin(); e != cache_.end(); ++e)
      if (e->second.stamp < oldest->second.stamp) oldest = e;
    delete_if_exists(oldest->second.path.c_str());
    cache_.erase(oldest);
  }
  const std::string path = photo_path(key.second, key.first);
  // Whatever sits under the name (a stale file, a planted link) goes; unlink never follows.
  ::unlink(path.c_str());
  // O_EXCL makes the call fail if the name exists again after the unlink, rather than open a file
  // created by someone else. Mode 0600 limits access to the owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    player_log("photo cache: cannot create a cache file (errno %d)\n", errno);
    return kErrOpenFile;
  }
  const bool ok = write_all(fd, data, size);
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return k_err_bad_count;
  }
  // The entry is added only after the whole file is written, so a partial file is never listed.
  // Its size is what load_photo later checks the file against.
  cache_entry_t entry;
  entry.path = path;
  entry.size = size;
  entry.flags = flags;
  entry.stamp = ++use_counter_;
  cache_[key] = entry;
  return 0;
}

int32_t directplay_t::load_photo(const cache_key& key, std::unique_ptr<uint8_t[]>* out,
                                 int64_t* size) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return kErrNotCached;
  const int fd = ::open(it->second.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kErrOpenFile;
  struct stat st;
  // The open file must be a regular one with exactly the recorded size. If 5000 bytes were stored
  // and 4000 are found, it is refused before any buffer is allocated.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != it->second.size ||
      st.st_size > kMaxPhotoBytes) {
    ::close(fd);
    return k_err_bad_count;
  }
  const int64_t want = it->second.size;
  // The 16 bytes past the picture are spare: they are not initialised and not counted in *size.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(want) + 16]);
  if (!buffer) {
    ::close(fd);
    return kErrConversionBuffer;
  }
  int64_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buffer.get() + got, size_t(want - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  if (got != want) return k_err_bad_count;
  *out = std::move(buffer);
  *size = got;
  return 0;
}

// The sinks go before the decoders they use. The video sink is stopped explicitly because reset
// drops only this object's reference. A second call finds nothing left to do, so the destructor
// may follow an earlier close.
int32_t directplay_t::close() {
  audio_sink_.reset();
  audio_decoder_.reset();
  if (video_sink_) video_sink_->stop();
  video_sink_.reset();
  video_decoder_.reset();
  photo_decoder_.reset();
  for (const auto& e : cache_) delete_if_exists(e.second.path.c_str());
  cache_.clear();
  return 0;
}

// The kind decides what `value` points to. An unknown kind, a null value or a missing sink is
// ignored and answers 0.
int32_t directplay_t::set(int32_t kind, void* value) {
  switch (kind) {
    case k_set_volume:
      if (audio_sink_ && value) audio_sink_->set_volume(*static_cast<int*>(value));
      return 0;
    case k_set_add_outputs:
    case k_set_remove_outputs: {
      if (!video_sink_ || !value) return 0;
      const auto* list = static_cast<const output_list_t*>(value);
      // The list's own `adding` field decides between attaching and detaching; both kinds run this
      // same code.
      return video_sink_->set_outputs(list, list->adding != 0);
    }
    case k_set_cache_folder:
      // Applies to pictures stored from now on; entries already cached keep the full path they
      // were written under.
      if (value) cache_folder_ = static_cast<const char*>(value);
      return 0;
    case k_set_rtp_position:
      if (audio_sink_ && value)
        audio_sink_->set_sequence(uint16_t(static_cast<const rtp_position_t*>(value)->sequence));
      return 0;
    case k_set_host_drops:
      if (audio_sink_ && value) audio_sink_->count_host_drops(*static_cast<const uint64_t*>(value));
      return 0;
    default:
      return 0;
  }
}

}  // namespace ns_liveplay
