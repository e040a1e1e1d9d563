/*
 * Queues encoded audio as self-contained records and feeds them to a playout engine that asks for
 * more when it runs short. enqueue packs header and payload into one buffer, on_lack_of_data moves
 * such buffers into the engine, and the engine hands them back through decode_callback to be
 * turned into samples. queue_lock_ guards the queue, lock_ the decoder and the video sink; neither
 * is held while the engine, a decoder or the video sink is called. An engine must be created or
 * lent before open_engine can start it.
 */
#include "player/audio_sink.h"

#include <chrono>
#include <cstring>
#include <new>

#include "player/h/player_log.h"
#include "player/sink_records.h"
#include "player/video_sink.h"

namespace ns_liveplay {

namespace {

constexpr int32_t kErrNoEngine = -5;
constexpr int32_t kEngineFull = -4;     // the jitter buffer holds all it may
constexpr int32_t kEngineRefused = -3;  // this record only (a duplicate sequence number)
constexpr int32_t kMaxRecordBytes = kPlayoutMaxPayload;

// Shifts engine errors past kErrDecode, so -1 becomes kErrDecode + 1; zero and positive results
// pass unchanged.
int32_t engine_code(int32_t r) { return r < 0 ? kErrDecode - r : r; }

uint64_t steady_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

audio_direct_sink_t::audio_direct_sink_t() : drops_("audio queue", &player_log_line) {}

audio_direct_sink_t::~audio_direct_sink_t() {
  destroy_engine();  // the engine counts what it held
  drop_queued();
}

void audio_direct_sink_t::drop_queued() {
  size_t n = 0;
  {
    // The lock covers only the queue; counting happens after it is released.
    std::lock_guard<std::mutex> hold(queue_lock_);
    n = queue_.size();
    queue_.clear();
  }
  drops_.count(audio_drop::ended, uint32_t(n), steady_ms());
}

void audio_direct_sink_t::destroy_engine() {
  if (!engine_) return;
  engine_->StopPlayout();
  engine_->Terminate();
  // An engine lent through use_engine is stopped and terminated here, but destroying it is left to
  // its owner.
  if (owns_engine_) DestroyOstraPlayback(engine_);
  engine_ = nullptr;
  started_ = false;
}

int32_t audio_direct_sink_t::create_engine() {
  destroy_engine();
  ISimpleOstraPlayback* engine = nullptr;
  if (CreateOstraPlayback(&engine) != 0 || !engine) {
    player_log("audio sink: no playout engine\n");
    return kErrNoEngine;
  }
  engine_ = engine;
  owns_engine_ = true;
  return 0;
}

void audio_direct_sink_t::use_engine(ISimpleOstraPlayback* engine) {
  destroy_engine();
  engine_ = engine;
  owns_engine_ = false;
}

int32_t audio_direct_sink_t::open_engine(int32_t channels, int32_t sample_rate) {
  if (!engine_) return kErrBadArgument;
  // Once started, a repeated call changes nothing, not even the format; destroy_engine has to
  // clear started_ first.
  if (started_) return 0;
  engine_->Init(this);
  DecoderRecord record;
  record.decode = &audio_direct_sink_t::decode_callback;
  record.context = this;
  record.sample_rate = sample_rate;
  record.channels = channels;
  record.payload_type = kPayloadType;
  engine_->RegisterDecoder(&record);
  engine_->SetDecoderFormat(kPayloadType, sample_rate, channels);
  const int32_t r = engine_->StartPlayout();
  started_ = true;
  return engine_code(r);
}

// Empties both places where audio waits, this queue and the engine's buffer; the engine keeps
// running.
void audio_direct_sink_t::reset() {
  drop_queued();
  if (engine_) engine_->FlushPackets();
}

int32_t audio_direct_sink_t::enqueue(int32_t type, const uint8_t* data, int32_t size,
                                     uint16_t sequence, uint32_t time_ms, bool key,
                                     int32_t latency_ms) {
  if (!data || size <= 0) return kErrBadArgument;
  // The limit applies to the whole record, so header and slack reduce the room left for the
  // payload.
  const size_t bytes = sizeof(audio_record_t) + size_t(size) + kPayloadSlack;
  if (bytes > size_t(kMaxRecordBytes)) {
    drops_.count(audio_drop::oversized, 1, steady_ms());
    return k_err_bad_count;
  }
  std::vector<uint8_t> record;
  try {
    // Filling with zeros also clears the slack after the payload, which the copies below do not
    // touch.
    record.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    drops_.count(audio_drop::overflow, 1, steady_ms());
    return kErrConversionBuffer;
  }
  // key marks the first record after a decoder change; on_lack_of_data flushes the engine when it
  // meets one.
  const audio_record_t header{type, size, time_ms, sequence, uint16_t(key ? 1 : 0),
                              0,    0,    0,       0,        latency_ms};
  std::memcpy(record.data(), &header, sizeof header);
  std::memcpy(record.data() + sizeof header, data, size_t(size));
  std::lock_guard<std::mutex> hold(queue_lock_);
  // When the queue is full the new record is dropped and the waiting ones keep their place.
  if (queue_.size() >= kQueueCapacity) {
    drops_.count(audio_drop::overflow, 1, steady_ms());
    return k_err_bad_count;
  }
  queue_.push_back(std::move(record));
  return 0;
}

void audio_direct_sink_t::set_decoder(std::shared_ptr<decoder_base_t> decoder) {
  // Declared before the lock guard, so it is destroyed after the guard: a decoder released here
  // runs its destructor without lock_ held.
  std::shared_ptr<decoder_base_t> old;
  std::lock_guard<std::mutex> hold(lock_);
  old = std::move(decoder_);
  decoder_ = std::move(decoder);
}

void audio_direct_sink_t::set_video_sink(std::shared_ptr<video_sink_t> sink) {
  std::lock_guard<std::mutex> hold(lock_);
  video_ = std::move(sink);
}

int32_t audio_direct_sink_t::set_volume(int32_t volume) {
  if (!engine_) return kErrBadArgument;
  return engine_->SetVolume(uint32_t(volume));
}

int32_t audio_direct_sink_t::set_sequence(uint16_t sequence) {
  if (!engine_) return kErrBadArgument;
  player_log(
      "audio queue: the sender flushed up to sequence number %u; what follows starts afresh\n",
      unsigned(sequence));
  // What the sender flushed and the engine has not taken yet goes now, as the engine's own
  // does, rather than reaching it behind the sequence number that plays next.
  uint32_t flushed = 0;
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    bool key = false;
    for (auto it = queue_.begin(); it != queue_.end();) {
      audio_record_t header;
      std::memcpy(&header, it->data(), sizeof header);
      // The signed 16-bit difference survives wraparound: with sequence 65534, a record numbered 2
      // differs by 4 and stays, while 65530 differs by -4 and goes. The record numbered sequence
      // itself goes too.
      if (int16_t(uint16_t(header.sequence - sequence)) > 0) {
        ++it;
        continue;
      }
      key = key || header.key;
      it = queue_.erase(it);
      ++flushed;
    }
    if (key && !queue_.empty()) {
      // A decoder change that came with a flushed record still holds for the records after it.
      audio_record_t header;
      std::memcpy(&header, queue_.front().data(), sizeof header);
      header.key = 1;
      std::memcpy(queue_.front().data(), &header, sizeof header);
    }
  }
  drops_.count(audio_drop::flushed, flushed, steady_ms());
  return engine_->SetLastSequenceNumber(sequence);
}

void audio_direct_sink_t::count_host_drops(uint64_t n) {
  // The time is stored before the count, and dropped_by_host loads them the other way round, so a
  // reader that sees the new count also finds its time in place.
  host_dropped_ms_.store(steady_ms());
  host_dropped_.fetch_add(n);
}

uint64_t audio_direct_sink_t::dropped_by_host(uint64_t* counted_ms) {
  const uint64_t n = host_dropped_.load();
  *counted_ms = host_dropped_ms_.load();
  return n;
}

size_t audio_direct_sink_t::queued() {
  std::lock_guard<std::mutex> hold(queue_lock_);
  return queue_.size();
}

void audio_direct_sink_t::hand_on_position() {
  std::shared_ptr<video_sink_t> video;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The copied pointer keeps the video sink alive after the lock is released, even if
    // set_video_sink replaces it meanwhile.
    video = video_;
  }
  if (!video || !engine_) return;
  int32_t position = -1;
  // Only a successful, positive position is passed on; otherwise the video sink keeps what it had.
  if (engine_->GetPlayoutTimestamp32(&position) >= 0 && position > 0)
    video->set_audio_position(uint32_t(position));
}

// Hands every queued record to the engine until its buffer is full; the rest waits for the
// next request. (One record per request would starve the device: a request asks for 10 ms and
// an AirTunes packet carries 8.)
int32_t audio_direct_sink_t::on_lack_of_data() {
  if (!engine_) return kErrBadArgument;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Without a decoder nothing is taken, so the records stay queued until one is set.
    if (!decoder_) return kErrBadArgument;
  }
  int32_t r = 0;
  bool popped = false;
  for (;;) {
    std::vector<uint8_t> record;
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      if (queue_.empty()) break;
      record = std::move(queue_.front());
      queue_.pop_front();
    }
    popped = true;
    audio_record_t header;
    std::memcpy(&header, record.data(), sizeof header);
    if (header.key) {
      // The packets buffered so far belong to the previous decoder.
      engine_->FlushPackets();
      // Cleared in the stored record too, so that one put back because the engine is full does not
      // flush again on the next request.
      header.key = 0;
      std::memcpy(record.data(), &header, sizeof header);
    }
    // Zero means the record carries no latency, and an unchanged value is not sent to the engine
    // again.
    if (header.latency_ms > 0 && header.latency_ms != latency_ms_) {
      latency_ms_ = header.latency_ms;
      engine_->SetPlayoutLatency(latency_ms_);
    }
    r = engine_->ReceivedRTPPacket32(header.sequence, int32_t(header.time_ms), kPayloadType,
                                     record.data(), int32_t(record.size()), 0);
    if (r == kEngineFull) {
      std::lock_guard<std::mutex> hold(queue_lock_);
      // Back to the front, which keeps the order; a full engine is the normal end of this loop,
      // not an error.
      queue_.push_front(std::move(record));
      r = 0;
      break;
    }
    // A refused record is dropped and the loop goes on with the next. Any other error ends the
    // loop, with the remaining records still queued.
    if (r == kEngineRefused) r = 0;
    if (r < 0) break;
  }
  // Starved means the queue was empty when asked; a record that was taken and put back still
  // counts as data.
  starved_.store(!popped);
  hand_on_position();
  if (!popped) return k_err_bad_count;
  return engine_code(r);
}

int32_t audio_direct_sink_t::release_data(const uint8_t* payload, int32_t) {
  // Records carry their payload inline: nothing hangs off them.
  return payload ? 0 : kErrBadArgument;
}

int32_t audio_direct_sink_t::decode_callback(void* context, const uint8_t* payload, int16_t length,
                                             int16_t* out, int32_t capacity) {
  if (!context) return kErrBadArgument;
  return static_cast<audio_direct_sink_t*>(context)->decode(payload, length, out, capacity);
}

int32_t audio_direct_sink_t::decode(const uint8_t* payload, int32_t length, int16_t* out,
                                    int32_t capacity) {
  audio_record_t header;
  if (!out || capacity <= 0 || !read_audio_record(payload, length, header)) return kErrBadArgument;
  std::shared_ptr<decoder_base_t> decoder;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Working on a copy lets set_decoder swap decoders during a decode without freeing the one in
    // use.
    decoder = decoder_;
  }
  if (!decoder) return kErrBadArgument;
  // A record left from the previous decoder plays nothing.
  if (decoder->kind() != header.type) return 0;
  const media_packet_t packet{payload + sizeof header, header.size, int64_t(header.time_ms), 0};
  decoded_t pcm;
  pcm.data = reinterpret_cast<uint8_t*>(out);
  // capacity counts 16-bit samples but decoders work in bytes, so 960 samples offer 1920 bytes;
  // the size the decoder leaves is halved again on return.
  pcm.size = capacity * 2;
  const int32_t r = decoder->decode(&packet, &pcm);
  if (r < 0) return r;
  return pcm.size / 2;
}

}  // namespace ns_liveplay
