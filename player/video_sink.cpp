/*
 * Carries encoded pictures from push to engine frames through the engine source's queue. push
 * wraps a heap copy of the payload in a small record; on the worker, Transcode decodes it and
 * frees the payload, and make_frame leaves one pending frame for TakeFrame. JPEG data takes a side
 * path: the photo service decodes it, photo_decoded parks the picture in photo_ and queues a
 * marker record, and deliver_photo collects it when a marker reaches Transcode. Records carry a
 * generation stamp, and the worker flushes the decoders at the first record with a newer one. push
 * and set_outputs fail until start has stored a source.
 */
#include "player/video_sink.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/video_process.h"
#include "player/h/player_log.h"
#include "player/sink_records.h"

namespace ns_liveplay {

namespace {

constexpr int32_t kErrNoSource = -5;
constexpr int32_t kErrOutputRefused = -399;

// Frees the payload a record points to, not the record's own bytes. The bytes are copied into a
// local struct first because a raw byte pointer promises no alignment. Photo markers carry a null
// pointer, which free accepts.
void free_record(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length != sizeof(video_record_t)) return;
  video_record_t rec;
  std::memcpy(&rec, bytes, sizeof rec);
  std::free(rec.data);
}

}  // namespace

video_sink_t::~video_sink_t() {
  stop();
  photos_.reset();
  Reset();
  std::lock_guard<std::mutex> hold(lock_);
  decoders_.clear();
}

int32_t video_sink_t::start(const output_list_t* outputs) {
  stop();
  Morvia::GContent* content = Morvia::GetContent(0);
  Morvia::IBeamDockVideoSource* source = nullptr;
  if (!content || content->CreateBeamDockVideoSource(this, this, nullptr, &source) != 0 ||
      !source) {
    player_log("video sink: the engine gave no AirPlay video source\n");
    return kErrNoSource;
  }
  source->Start();
  {
    std::lock_guard<std::mutex> hold(lock_);
    source_ = source;
  }
  if (!outputs || outputs->count == 0) return 0;
  // A refused output makes start return an error with the source already running and stored; it
  // stays so until the next stop.
  return set_outputs(outputs, true);
}

int32_t video_sink_t::stop() {
  Morvia::IBeamDockVideoSource* source = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // With source_ emptied under the lock, a photo that finishes from now on queues nothing. Stop,
    // Release and the photo service's teardown run without lock_, because Transcode takes it on
    // the worker and photo_decoded on the service's thread: waiting for either thread while
    // holding it would deadlock.
    source = source_;
    source_ = nullptr;
  }
  if (source) {
    source->Stop();
    source->Release();
  }
  // The source took its outputs with it; what is still decoding goes (its children killed).
  outputs_.clear();
  photos_.reset();
  std::lock_guard<std::mutex> hold(lock_);
  photo_.reset();
  return 0;
}

void video_sink_t::set_photo_decoder(std::string program, photo_budget_t budget) {
  // Dropping the service is what makes the new settings count: push builds another from them when
  // the next JPEG finds photos_ empty.
  photos_.reset();
  photo_program_ = std::move(program);
  photo_budget_ = budget;
}

void video_sink_t::photo_decoded(photo_picture_t&& picture) {
  // The lock is held through PushData so that stop cannot release the source midway. If photo A
  // (100 ms) and photo B (140 ms) both finish before A's marker comes up, that marker shows B at
  // 100 ms and B's own marker finds nothing.
  std::lock_guard<std::mutex> hold(lock_);
  if (!source_) return;
  photo_ = std::make_unique<photo_picture_t>(std::move(picture));
  // The record only marks the place in the queue; the picture is taken when it comes up.
  const video_record_t rec{kKindPicture, 0, photo_->time_ms, generation_.load(), nullptr};
  source_->PushData(reinterpret_cast<const uint8_t*>(&rec), sizeof rec, Morvia::kPacketKeyFlag,
                    photo_->time_ms);
}

int32_t video_sink_t::resume(int32_t code) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!source_) return kErrBadArgument;
  if (code != 2) source_->Start();
  return 0;
}

// outputs_ mirrors what was added to the source, so adding a known output or removing an unknown
// one is skipped, as are null entries. A refusal ends the loop at once, and outputs added before
// it stay added.
int32_t video_sink_t::set_outputs(const output_list_t* set, bool adding) {
  if (!set || set->count < 1 || set->count > uint32_t(k_max_outputs)) return k_err_bad_count;
  // Only this thread replaces the source, so it may be used outside the lock here.
  Morvia::IBeamDockVideoSource* source;
  {
    std::lock_guard<std::mutex> hold(lock_);
    source = source_;
  }
  if (!source) return kErrNoSource;
  for (uint32_t i = 0; i < set->count; ++i) {
    Morvia::IVideoInput* input = set->outputs[i];
    if (!input) continue;
    const bool known = outputs_.count(input) != 0;
    if (adding && !known) {
      if (source->AddOutput(input) < 0) return kErrOutputRefused;
      outputs_.insert(input);
    } else if (!adding && known) {
      source->RemoveOutput(input);
      outputs_.erase(input);
    }
  }
  return 0;
}

int32_t video_sink_t::push(int32_t type, const uint8_t* data, int32_t size, uint32_t time_ms,
                           uint32_t rotation, bool key) {
  Morvia::IBeamDockVideoSource* source;
  {
    std::lock_guard<std::mutex> hold(lock_);
    source = source_;
  }
  if (!source) return kErrNoSource;
  if (!data || size <= 0) return kErrBadArgument;
  if (time_ms == 0) time_ms = last_time_;
  // rotation and key go unused for a JPEG: its marker is queued with the key flag and no rotation.
  // A result of 0 here means accepted for decoding, not decoded.
  if (type == kKindJpeg) {
    if (!photos_) {
      photos_ = std::make_unique<photo_decode_service_t>(
          photo_program_, photo_budget_,
          [this](photo_picture_t&& picture) { photo_decoded(std::move(picture)); });
    }
    last_time_ = time_ms;
    return photos_->submit(data, size_t(size), time_ms) ? 0 : kErrDecode;
  }
  // The zeroed slack lets a reader that runs slightly past the payload stay inside the allocation.
  // The record's size leaves the slack out.
  auto* copy = static_cast<uint8_t*>(std::malloc(size_t(size) + kPayloadSlack));
  if (!copy) return kErrNoMemory;
  std::memcpy(copy, data, size_t(size));
  std::memset(copy + size, 0, kPayloadSlack);
  const video_record_t rec{type, size, time_ms, generation_.load(), copy};
  // value0 holds degrees with the key flag OR-ed in: rotation 3 on a key unit gives 270 |
  // kPacketKeyFlag, and a rotation outside 1 to 3 counts as 0 degrees. Transcode ignores this
  // value, so frames leave it unrotated.
  uint32_t value0 = 0;
  switch (rotation) {
    case 1:
      value0 = 90;
      break;
    case 2:
      value0 = 180;
      break;
    case 3:
      value0 = 270;
      break;
    default:
      break;
  }
  if (key) value0 |= Morvia::kPacketKeyFlag;
  const int32_t r =
      source->PushData(reinterpret_cast<const uint8_t*>(&rec), sizeof rec, value0, time_ms);
  // The source owns the record once it accepted it (a dropped one came back through
  // ReleasePacket); a refused one is still ours.
  if (r != 0) std::free(copy);
  last_time_ = time_ms;
  return r;
}

void video_sink_t::set_decoder(std::shared_ptr<decoder_base_t> decoder) {
  if (!decoder) return;
  const int32_t kind = decoder->kind();
  std::lock_guard<std::mutex> hold(lock_);
  decoders_[kind] = std::move(decoder);
}

void video_sink_t::remove_decoder(int32_t kind) {
  // Declared outside the locked block so that, if this is the last reference, the decoder is
  // destroyed after lock_ is released.
  std::shared_ptr<decoder_base_t> old;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = decoders_.find(kind);
    if (it == decoders_.end()) return;
    old = std::move(it->second);
    decoders_.erase(it);
  }
}

std::shared_ptr<decoder_base_t> video_sink_t::decoder_for(int32_t kind) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = decoders_.find(kind);
  return it == decoders_.end() ? nullptr : it->second;
}

void video_sink_t::set_audio_position(uint32_t position_ms) {
  std::lock_guard<std::mutex> hold(lock_);
  if (source_) source_->SetClockReference(position_ms);
}

int32_t video_sink_t::Reset() {
  // A frame already handed out by TakeFrame belongs to its taker, so a reference is released here
  // only while the frame is still pending.
  if (frame_ready_ && frame_) frame_->Release();
  frame_ready_ = false;
  frame_start_ = 0;
  frame_end_ = 0;
  frame_ = nullptr;
  return 0;
}

int32_t video_sink_t::Transcode(const uint8_t* data, uint32_t length, uint32_t, uint32_t,
                                Morvia::IVideoFrameAllocator* allocator) {
  if (!data || length != sizeof(video_record_t)) return Morvia::kErrInvalidArg;
  video_record_t rec;
  std::memcpy(&rec, data, sizeof rec);
  // With decoded_generation_ at 3, a record stamped 4 flushes the decoders and moves it to 4; a
  // record stamped 3 that turns up after that is freed and fails.
  if (rec.generation != decoded_generation_) {
    if (older_generation(rec.generation, decoded_generation_)) {
      std::free(rec.data);  // queued before a seek
      return Morvia::kErrFail;
    }
    // The first record after a seek: nothing of the old position is decoded on from.
    std::map<int32_t, std::shared_ptr<decoder_base_t>> decoders;
    {
      std::lock_guard<std::mutex> hold(lock_);
      decoders = decoders_;
    }
    // Flushing works on a copy of the table, so lock_ is not held meanwhile and a decoder removed
    // by the other thread stays alive until this ends.
    for (auto& d : decoders) d.second->flush();
    decoded_generation_ = rec.generation;
    // make_frame lifts start times to frame_end_; left as it was, a seek backwards would pin the
    // new pictures to the old position's end.
    frame_end_ = 0;
  }
  if (rec.type == kKindPicture) return deliver_photo(rec.time_ms, allocator);
  std::shared_ptr<decoder_base_t> decoder = decoder_for(rec.type);
  if (!decoder || !allocator) {
    std::free(rec.data);
    return Morvia::kErrFail;
  }
  const media_packet_t packet{rec.data, rec.size, int64_t(rec.time_ms), 0};
  decoded_t picture;
  int32_t r = decoder->decode(&packet, &picture);
  // The packet only borrows the payload, so decode must be finished with it on return; get_frame
  // runs after it is gone.
  std::free(rec.data);
  if (r < 0) return Morvia::kErrFail;
  if (decoder->get_frame(&picture) < 0) return Morvia::kErrFail;
  timing_t timing;
  decoder->get_timing(&timing);
  return make_frame(picture, timing, allocator);
}

int32_t video_sink_t::deliver_photo(uint32_t time_ms, Morvia::IVideoFrameAllocator* allocator) {
  std::unique_ptr<photo_picture_t> photo;
  {
    std::lock_guard<std::mutex> hold(lock_);
    photo = std::move(photo_);
  }
  // Superseded by a newer photo that an earlier record already showed.
  if (!photo || !allocator) return Morvia::kErrFail;
  // The photo's planes lie back to back at even dimensions. A 5 x 3 photo has w2 = 6 and h2 = 4,
  // so its chroma planes start at bytes 24 and 30 with strides of 3.
  const int32_t w2 = (photo->width + 1) & ~1, h2 = (photo->height + 1) & ~1;
  decoded_t picture;
  picture.width = photo->width;
  picture.height = photo->height;
  picture.colour = photo->colour;
  picture.planes[0] = photo->planes.get();
  picture.planes[1] = picture.planes[0] + size_t(w2) * size_t(h2);
  picture.planes[2] = picture.planes[1] + size_t(w2 / 2) * size_t(h2 / 2);
  picture.strides[0] = w2;
  picture.strides[1] = picture.strides[2] = w2 / 2;
  timing_t timing;
  timing.pts = time_ms;
  return make_frame(picture, timing, allocator);
}

int32_t video_sink_t::make_frame(const decoded_t& picture, const timing_t& timing,
                                 Morvia::IVideoFrameAllocator* allocator) {
  if (picture.width <= 0 || picture.height <= 0 || !picture.planes[0] || !picture.planes[1] ||
      !picture.planes[2])
    return Morvia::kErrFail;

  // Sizes are rounded up to even, then to multiples of 16. A 1919 x 1079 picture copies as 1920 x
  // 1080 into a stride of 1920 and 1088 rows, 3133440 bytes, with chroma at offsets 2088960 and
  // 2611200. The format reports the padded size; the rect keeps the true 1919 x 1079.
  const uint32_t w2 = (uint32_t(picture.width) + 1) & ~1u;
  const uint32_t h2 = (uint32_t(picture.height) + 1) & ~1u;
  const uint32_t stride = (w2 + 15) & ~15u;
  const uint32_t rows = (h2 + 15) & ~15u;
  const uint32_t bytes = stride * rows * 3 / 2;
  Morvia::IVideoFrame* frame = nullptr;
  if (allocator->AllocFrame(bytes, &frame) != 0 || !frame) return Morvia::kErrOutOfMemory;
  uint8_t* dst = nullptr;
  frame->GetDataPointer(&dst);
  if (!dst) {
    frame->Release();
    return Morvia::kErrOutOfMemory;
  }
  frame->SetDataLength(bytes);
  Morvia::PlaneSet src_planes, dst_planes;
  for (int p = 0; p < 3; ++p) {
    src_planes.plane[p] = picture.planes[p];
    src_planes.stride[p] = picture.strides[p];
  }
  dst_planes.plane[0] = dst;
  dst_planes.plane[1] = dst + size_t(stride) * rows;
  dst_planes.plane[2] = dst_planes.plane[1] + size_t(stride) * rows / 4;
  dst_planes.stride[0] = int32_t(stride);
  dst_planes.stride[1] = dst_planes.stride[2] = int32_t(stride / 2);
  // Copies w2 x h2: the decoders pad odd pictures, so the extra column and row exist.
  Morvia::CVideoProcess::CopyYuv420Planes(src_planes, dst_planes, int32_t(w2), int32_t(h2));
  const Morvia::VideoFormat format{Morvia::kFrameI420, stride, rows,
                                   picture.colour & Morvia::kColourBits};
  const Morvia::VideoRect rect{0, 0, uint32_t(picture.width), uint32_t(picture.height)};
  frame->SetFormat(&format);
  frame->SetRect(&rect);
  frame->SetFlags(0);

  // Frames may not start before the previous one ended. After a frame at 1000 lasting 40, one
  // stamped 1030 starts at 1040; a negative duration counts as 0.
  int64_t start = timing.pts;
  if (start < int64_t(frame_end_)) start = frame_end_;
  if (frame_ready_ && frame_) frame_->Release();  // a picture nobody took is superseded
  frame_ = frame;
  frame_start_ = uint32_t(start);
  frame_end_ = uint32_t(start + (timing.duration > 0 ? timing.duration : 0));
  frame_ready_ = true;
  return 0;
}

// Passes the pending frame's reference to the caller. With nothing pending it still returns 0, so
// callers must test *out for null.
int32_t video_sink_t::TakeFrame(Morvia::IVideoFrame** out, uint32_t* timestamp) {
  if (!out) return Morvia::kErrInvalidArg;
  *out = nullptr;
  if (frame_ready_) {
    *out = frame_;
    if (timestamp) *timestamp = frame_start_;
    frame_ready_ = false;
    frame_ = nullptr;
  }
  return 0;
}

// Takes no lock, so the source can return a dropped packet from inside the PushData call that
// photo_decoded makes under lock_.
int32_t video_sink_t::ReleasePacket(const uint8_t* data, uint32_t length) {
  if (!data || length != sizeof(video_record_t)) return Morvia::kErrInvalidArg;
  free_record(data, length);
  return 0;
}

}  // namespace ns_liveplay
