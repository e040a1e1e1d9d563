/*
 * Plays demuxed audio through a playout engine and passes video units on to a video sink. Audio
 * packets are wrapped into self-contained records and queued by enqueue; the engine pulls them
 * through on_lack_of_data and hands them back to decode when it needs PCM. A generation number in
 * the record header, raised by flush, lets both sides tell data from before a seek. The playout
 * position read after a refill becomes the video sink's clock. Attach the decoders before sending
 * data, since on_data refuses a stream whose sink does not exist yet.
 */
#include "player/liverender_sink.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "player/h/player_log.h"
#include "player/sink_records.h"
#include "player/video_sink.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace ns_liveplay {

namespace {

constexpr int32_t kSinkErrNoEngine = -5;
constexpr int32_t kSinkEngineFull = -4;     // the jitter buffer holds all it may
constexpr int32_t kSinkEngineRefused = -3;  // this record only
constexpr int32_t kSinkMaxRecordBytes = kPlayoutMaxPayload;
// The FFmpeg audio decoder always gives interleaved stereo.
constexpr int32_t kOutputChannels = 2;

// Moves negative engine codes into this module's error range and leaves zero and positive values
// alone: -3 becomes kErrDecode + 3.
int32_t sink_engine_code(int32_t r) { return r < 0 ? kErrDecode - r : r; }

// Converts a time in units of num/den seconds to milliseconds, rounded to nearest: 1024 at 1/44100
// gives 23. A time base that is not positive gives 0 instead of a division by zero.
int64_t to_ms(int64_t value, int32_t num, int32_t den) {
  return den > 0 && num > 0 ? av_rescale(value, int64_t(num) * 1000, den) : 0;
}

}  // namespace

// The single 10 ms sleep does not drain the queue; records still there once the engine is stopped
// are dropped.
audio_sink_t::~audio_sink_t() {
  if (queued() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop();
  std::lock_guard<std::mutex> hold(queue_lock_);
  queue_.clear();
}

void audio_sink_t::destroy_engine() {
  std::lock_guard<std::mutex> hold(engine_lock_);
  if (!engine_) return;
  engine_->StopPlayout();
  engine_->Terminate();
  // An engine given to use_engine is stopped and terminated here but not destroyed, as it belongs
  // to the caller. Clearing the pointer makes a second call return at once.
  if (owns_engine_) DestroyOstraPlayback(engine_);
  engine_ = nullptr;
  started_ = false;
}

int32_t audio_sink_t::create_engine() {
  // This takes engine_lock_ itself, so it has to run before the lock below; std::mutex cannot be
  // locked twice by one thread.
  destroy_engine();
  ISimpleOstraPlayback* engine = nullptr;
  if (CreateOstraPlayback(&engine) != 0 || !engine) {
    player_log("audio sink: no playout engine\n");
    return kSinkErrNoEngine;
  }
  std::lock_guard<std::mutex> hold(engine_lock_);
  engine_ = engine;
  owns_engine_ = true;
  return 0;
}

void audio_sink_t::use_engine(ISimpleOstraPlayback* engine) {
  destroy_engine();
  std::lock_guard<std::mutex> hold(engine_lock_);
  engine_ = engine;
  owns_engine_ = false;
}

void audio_sink_t::stop() {
  // The state changes first so that an enqueue waiting for room sees it and gives up.
  state_.store(k_state_stopped);
  destroy_engine();
}

// Starts the engine with the first packet, because the sample rate is not known earlier. While
// started_ is set, later calls return 0 and the first rate stays in force.
int32_t audio_sink_t::open_engine(int32_t sample_rate) {
  std::lock_guard<std::mutex> hold(engine_lock_);
  if (!engine_) return kErrBadArgument;
  if (started_) return 0;
  engine_->Init(this);
  DecoderRecord record;
  record.decode = &audio_sink_t::decode_callback;
  record.context = this;
  record.sample_rate = sample_rate;
  record.channels = kOutputChannels;
  record.payload_type = kPayloadType;
  engine_->RegisterDecoder(&record);
  engine_->SetDecoderFormat(kPayloadType, sample_rate, kOutputChannels);
  const int32_t r = engine_->StartPlayout();
  started_ = true;
  return sink_engine_code(r);
}

int32_t audio_sink_t::enqueue(const demuxed_packet_t& d) {
  if (!d.packet.data || d.packet.size <= 0 || !d.info) return kErrBadArgument;
  if (state() == k_state_stopped) return k_err_bad_count;
  // The record holds header, payload and slack in one block. It is zero-filled before the copies,
  // so the slack after the payload stays zero.
  const size_t bytes = sizeof(audio_record_t) + size_t(d.packet.size) + kPayloadSlack;
  if (bytes > size_t(kSinkMaxRecordBytes)) return k_err_bad_count;
  if (d.info->sample_rate <= 0) return kErrBadArgument;
  const int32_t r = open_engine(d.info->sample_rate);
  if (r < 0) return r;
  queued_t q{{}, d.packet.pts, d.packet.duration, d.info->time_base_num, d.info->time_base_den};
  try {
    q.record.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    return kErrConversionBuffer;
  }
  // The generation is stamped before any wait for room, so a packet held up across a flush still
  // counts as old. Sequence and time stay 0 until on_lack_of_data fills them in.
  const audio_record_t header{d.type,
                              d.packet.size,
                              0,
                              0,
                              0,
                              generation_.load(),
                              d.packet.skip_start,
                              d.packet.skip_end,
                              d.packet.discard ? 1 : 0,
                              0};
  std::memcpy(q.record.data(), &header, sizeof header);
  std::memcpy(q.record.data() + sizeof header, d.packet.data, size_t(d.packet.size));
  // Blocks the caller while the queue is full, sleeping without queue_lock_ so that the engine's
  // side can take records out. A pause stops the refill, so the wait then lasts until playback
  // resumes, a flush makes room or the sink is stopped.
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      if (queue_.size() < kQueueCapacity) {
        queue_.push_back(std::move(q));
        return 0;
      }
    }
    if (state() == k_state_stopped) return k_err_bad_count;
    std::this_thread::sleep_for(std::chrono::milliseconds(kFullWaitMs));
  }
}

void audio_sink_t::flush() {
  // Raising the generation before clearing the queue gives packets built from here on the new
  // number.
  generation_.fetch_add(1);
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    queue_.clear();
  }
  // Records the device thread took before the clear are in the engine by now: its refill holds
  // the engine's packet lock, which the flush waits for.
  std::lock_guard<std::mutex> hold(engine_lock_);
  if (engine_) engine_->FlushPackets();
}

void audio_sink_t::set_decoder(std::shared_ptr<decoder_base_t> decoder) {
  // Declared before the lock guard, so it is destroyed after it: if this was the last reference,
  // the old decoder is torn down with lock_ already released.
  std::shared_ptr<decoder_base_t> old;
  std::lock_guard<std::mutex> hold(lock_);
  old = std::move(decoder_);
  decoder_ = std::move(decoder);
}

void audio_sink_t::set_video_sink(std::shared_ptr<video_sink_t> sink) {
  std::lock_guard<std::mutex> hold(lock_);
  video_ = std::move(sink);
}

int32_t audio_sink_t::set_volume(int32_t volume) {
  std::lock_guard<std::mutex> hold(engine_lock_);
  if (!engine_) return kErrBadArgument;
  return engine_->SetVolume(uint32_t(volume));
}

size_t audio_sink_t::queued() {
  std::lock_guard<std::mutex> hold(queue_lock_);
  return queue_.size();
}

// The engine's playout position goes to the video sink as its clock, and to the message
// interface as the seconds played since the first position.
void audio_sink_t::report_position() {
  int32_t position = -1;
  if (engine_->GetPlayoutTimestamp32(&position) < 0 || position <= 0) return;
  std::shared_ptr<video_sink_t> video;
  {
    std::lock_guard<std::mutex> hold(lock_);
    video = video_;
  }
  if (video) video->set_audio_position(uint32_t(position));
  if (first_position_ < 0) first_position_ = position;
  // Milliseconds become whole seconds on top of the base: first position 500, position 3700 and
  // base 60 report 63.
  if (messages_) messages_->on_message(2, (position - first_position_) / 1000 + base_.load());
}

// Moves records from the queue to the engine until the queue is empty, the engine is full or a
// call fails. An empty queue returns k_err_bad_count; a record that was taken but put back still
// counts as success.
int32_t audio_sink_t::on_lack_of_data() {
  if (state() == k_state_paused) return kErrNotOpen;
  if (!engine_) return kErrBadArgument;
  int32_t r = 0;
  bool popped = false;
  for (;;) {
    queued_t q;
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      if (queue_.empty()) break;
      q = std::move(queue_.front());
      queue_.pop_front();
    }
    popped = true;
    audio_record_t header;
    std::memcpy(&header, q.record.data(), sizeof header);
    if (header.generation != queued_generation_) {
      queued_generation_ = header.generation;
      next_time_ms_ = 0;  // a seek may go back
    }
    // Times never run backwards: a packet starts no earlier than the previous one ended.
    int64_t time = to_ms(q.pts, q.num, q.den);
    // If the previous packet started at 100 and lasted 23 ms, one stamped 120 is moved to 123.
    if (time < next_time_ms_) time = next_time_ms_;
    header.sequence = sequence_;
    header.time_ms = uint32_t(time);
    std::memcpy(q.record.data(), &header, sizeof header);
    r = engine_->ReceivedRTPPacket32(sequence_, int32_t(uint32_t(time)), kPayloadType,
                                     q.record.data(), int32_t(q.record.size()), 0);
    // The record goes back to the front with sequence_ and next_time_ms_ not yet advanced, so the
    // next refill offers it again under the same number. The queue may briefly exceed
    // kQueueCapacity by one if enqueue took the freed place.
    if (r == kSinkEngineFull) {
      std::lock_guard<std::mutex> hold(queue_lock_);
      queue_.push_front(std::move(q));
      r = 0;
      break;
    }
    ++sequence_;
    next_time_ms_ = time + to_ms(q.duration, q.num, q.den);
    // A refused record is skipped, its sequence number stays used, and the loop goes on with the
    // next one.
    if (r == kSinkEngineRefused) r = 0;
    if (r < 0) break;
  }
  report_position();
  if (!popped) return k_err_bad_count;
  return sink_engine_code(r);
}

int32_t audio_sink_t::release_data(const uint8_t* payload, int32_t) {
  return payload ? 0 : kErrBadArgument;
}

int32_t audio_sink_t::decode_callback(void* context, const uint8_t* payload, int16_t length,
                                      int16_t* out, int32_t capacity) {
  if (!context) return kErrBadArgument;
  return static_cast<audio_sink_t*>(context)->decode(payload, length, out, capacity);
}

// Turns one record back into PCM. Capacity and result count 16-bit samples over both channels,
// while the decoder works in bytes: 1024 stereo frames are 4096 bytes and return 2048.
int32_t audio_sink_t::decode(const uint8_t* payload, int32_t length, int16_t* out,
                             int32_t capacity) {
  audio_record_t header;
  if (!out || capacity <= 0 || !read_audio_record(payload, length, header)) return kErrBadArgument;
  std::shared_ptr<decoder_base_t> decoder;
  {
    // The local reference keeps the decoder alive through this call even if set_decoder replaces
    // it meanwhile.
    std::lock_guard<std::mutex> hold(lock_);
    decoder = decoder_;
  }
  if (!decoder) return kErrBadArgument;
  if (header.generation != decoded_generation_) {
    if (older_generation(header.generation, decoded_generation_)) return 0;  // before a seek
    // The first record of a newer generation resets the decoder, so nothing left from before the
    // seek mixes into the new position.
    decoder->flush();
    decoded_generation_ = header.generation;
  }
  media_packet_t packet{payload + sizeof header, header.size, int64_t(header.time_ms), 0};
  packet.skip_start = header.skip_start;
  packet.skip_end = header.skip_end;
  packet.discard = header.discard != 0;
  decoded_t pcm;
  pcm.data = reinterpret_cast<uint8_t*>(out);
  pcm.size = capacity * 2;
  int32_t r = decoder->decode(&packet, &pcm);
  if (r < 0) return r;
  if (pcm.type == kKindPcm) return pcm.size / 2;  // written into `out` already
  // FFmpeg's decoders keep their output; a packet that completed nothing plays nothing.
  r = decoder->get_frame(&pcm);
  if (r == kErrNoPicture) return 0;
  if (r < 0) return r;
  // A frame too large for the engine's buffer is refused whole, not cut.
  if (pcm.size > capacity * 2) return kErrNotOpen;
  std::memcpy(out, pcm.data, size_t(pcm.size));
  return pcm.size / 2;
}

liverender_sink_t::liverender_sink_t(const output_list_t* outputs, liveplay_msg_it* messages)
    : messages_(messages) {
  if (outputs) outputs_ = *outputs;
}

liverender_sink_t::~liverender_sink_t() {
  // The audio sink hands positions to the video sink: it goes first.
  audio_.reset();
  if (video_) video_->stop();
}

int32_t liverender_sink_t::attach_video_decoder(std::shared_ptr<decoder_base_t> decoder) {
  if (!decoder) return kErrBadArgument;
  // The sink is made once and later decoders are swapped into it. It is stored after a successful
  // start, so a failed attempt leaves video_ empty and the next call tries again.
  if (!video_) {
    auto sink = std::make_shared<video_sink_t>();
    const int32_t r = sink->start(outputs_.count ? &outputs_ : nullptr);
    if (r < 0) return r;
    video_ = std::move(sink);
    if (audio_) audio_->set_video_sink(video_);
  }
  video_->set_decoder(std::move(decoder));
  return 0;
}

int32_t liverender_sink_t::attach_audio(std::shared_ptr<decoder_base_t> decoder) {
  if (!decoder) return kErrBadArgument;
  if (!audio_) {
    auto sink = std::make_unique<audio_sink_t>(messages_);
    const int32_t r = sink->create_engine();
    if (r < 0) return r;
    audio_ = std::move(sink);
    // Video may be attached before or after audio: here an existing video sink is linked, and
    // attach_video_decoder links one that comes later. Until then the pointer is null and
    // report_position skips it.
    audio_->set_video_sink(video_);
  }
  audio_->set_decoder(std::move(decoder));
  return 0;
}

int32_t liverender_sink_t::attach_decoders(std::shared_ptr<decoder_base_t> video,
                                           std::shared_ptr<decoder_base_t> audio) {
  int32_t r = video ? attach_video_decoder(std::move(video)) : 0;
  if (r >= 0 && audio) r = attach_audio(std::move(audio));
  return r;
}

// Code 1 is audio and may block while the audio queue is full; code 2 is video.
int32_t liverender_sink_t::on_data(int32_t code, const demuxed_packet_t& data) {
  if (code == 1) return audio_ ? audio_->enqueue(data) : kErrBadArgument;
  if (code == 2) {
    if (!video_) return kErrBadArgument;
    // Demuxed units are length-prefixed: the demuxer's key flag says which start a picture.
    return video_->push(data.type, data.packet.data, data.packet.size, uint32_t(data.time_ms), 0,
                        data.key);
  }
  return kErrBadArgument;
}

int32_t liverender_sink_t::flush() {
  if (audio_) audio_->flush();
  if (video_) video_->flush();
  return 0;
}

// Code 3 sets the volume and 4 the play state of both sinks, where the video sink's result is
// returned, or 0 without one. Code 5 sets the seconds added to reported positions.
int32_t liverender_sink_t::on_message(int32_t code, int64_t value) {
  switch (code) {
    case 3:
      return audio_ ? audio_->set_volume(int32_t(value)) : kErrBadArgument;
    case 4:
      if (audio_) audio_->set_state(int32_t(value));
      return video_ ? video_->resume(int32_t(value)) : 0;
    case 5:
      if (audio_) audio_->set_base(value);
      return 0;
    default:
      return kErrBadArgument;
  }
}

}  // namespace ns_liveplay
