#include "player/playout_channel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "player/h/player_log.h"

namespace ns_liveplay {

PlayoutChannel::PlayoutChannel()
    : store_(kStoreBytes / 2),
      block_(7680),
      payload_copy_(kMaxPayload),
      decoded_(kDecodedSamples),
      converted_(kConvertedSamples),
      drops_("audio playout", &player_log_line) {
  current_.payload = payload_copy_.data();
}

PlayoutChannel::~PlayoutChannel() {
  // Packets still held when the engine goes (a device that was not playing keeps them through
  // StopPlayout) never play.
  drops_.count(audio_drop::ended, uint32_t(std::max(buffer_.packet_count, 0)), DeviceMs());
  if (played_ == 0 && drops_.total() == 0) return;
  char dry[80] = "", skipped[80] = "";
  if (dry_spells_ > 0)
    std::snprintf(dry, sizeof dry, "; ran dry %llu times, %llu ms in all",
                  static_cast<unsigned long long>(dry_spells_),
                  static_cast<unsigned long long>(dry_ms_));
  if (skipped_us_ > 0)
    std::snprintf(skipped, sizeof skipped, "; %llu ms skipped where the device fell behind",
                  static_cast<unsigned long long>(skipped_ms()));
  player_log("audio playout: %llu audio packets played, %llu dropped%s%s\n",
             static_cast<unsigned long long>(played_),
             static_cast<unsigned long long>(drops_.total()), dry, skipped);
}

void PlayoutChannel::SetPlayoutRate(int32_t hz) {
  std::lock_guard<std::mutex> g(format_lock_);
  device_rate_ = hz;
}

void PlayoutChannel::SetPlayoutChannels(int32_t channels) {
  std::lock_guard<std::mutex> g(format_lock_);
  if (channels < 0 || channels > 127) channels = 0;
  store_channels_ = uint8_t(std::min(channels, 2));
  device_channels_ = uint8_t(channels);
  device_frame_bytes_ = uint8_t(2 * channels);
}

void PlayoutChannel::Expand(const int16_t* store, uint32_t store_bytes, uint8_t* block) {
  if (store_channels_ == device_channels_) {
    std::memcpy(block, store, store_bytes);
    return;
  }
  const uint32_t frames = store_bytes / (2u * store_channels_);
  auto* out = reinterpret_cast<int16_t*>(block);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < device_channels_; ++c)
      out[f * device_channels_ + c] = store[f * store_channels_];
}

int32_t PlayoutChannel::RequestPlayoutData(uint32_t frames) {
  int32_t rate;
  {
    std::lock_guard<std::mutex> g(format_lock_);
    if (!device_frame_bytes_ || !store_channels_ || device_rate_ <= 0) return -1;
    rate = device_rate_;
    block_frames_ = frames;
    block_bytes_ = frames * device_frame_bytes_;
    block_store_bytes_ = (block_bytes_ / device_channels_) * store_channels_;
    if (block_store_bytes_ > kStoreBytes) return -1;
    if (block_bytes_ > block_.size()) {
      try {
        block_.assign(block_bytes_, 0);
      } catch (...) {
        return -1;
      }
    }
  }
  std::lock_guard<std::recursive_mutex> g(packet_lock_);  // playout time and the current packet
  CatchUpLostDeviceTime(rate);
  if (store_fill_ >= store_read_) {
    const uint32_t avail = store_fill_ - store_read_;
    if (avail >= block_store_bytes_) {
      Expand(store_.data() + store_read_ / 2, block_store_bytes_, block_.data());
      store_read_ += block_store_bytes_;
      if (current_.hold == 0) playout_time_ += uint64_t(frames) * 1000 / uint32_t(device_rate_);
    } else {
      Expand(store_.data() + store_read_ / 2, avail, block_.data());
      const uint32_t want = block_store_bytes_ - avail;
      const int32_t got = FillStore(store_.data(), want);
      store_fill_ = uint32_t(std::max(got, 0));
      if (got > 0) {
        const uint32_t done = (avail / (2u * store_channels_)) * device_frame_bytes_;
        Expand(store_.data(), want, block_.data() + done);
        store_read_ = want;
      } else {
        store_read_ = 0;
      }
    }
  }
  served_us_ += uint64_t(frames) * 1000000 / uint32_t(device_rate_);
  drops_.tick(DeviceMs());
  output_level_.Measure(reinterpret_cast<const int16_t*>(block_.data()),
                        uint32_t(store_channels_) * frames);
  return int32_t(block_bytes_ / device_frame_bytes_);
}

int32_t PlayoutChannel::GetPlayoutData(int16_t* dest) {
  std::lock_guard<std::mutex> g(format_lock_);
  if (dest) std::memcpy(dest, block_.data(), block_bytes_);
  return int32_t(block_frames_);
}

int32_t PlayoutChannel::NotifyDeviceError(int32_t code) {
  if (sink_) sink_->on_device_error(code);
  return 0;
}

void PlayoutChannel::SilenceRest(int16_t* dest, uint32_t filled, uint32_t want) {
  if (filled < want) std::memset(reinterpret_cast<uint8_t*>(dest) + filled, 0, want - filled);
}

int PlayoutChannel::FindDecoder(int32_t payload_type) const {
  for (int i = 0; i < decoder_count_; ++i)
    if (decoders_[i].payload_type == payload_type) return i;
  return -1;
}

int32_t PlayoutChannel::FillStore(int16_t* dest, uint32_t want) {
  if (want > kStoreBytes) return 0;
  std::lock_guard<std::recursive_mutex> g(packet_lock_);
  const bool timed = target_latency_ms_.load() > 0;
  int32_t count = buffer_.packet_count;
  if (timed) {
    // Waiting is decided by the packets' due times below, after the sink had its say.
  } else if (count <= 0 && !prebuffering_) {
    threshold_ = std::min(threshold_ + 1, max_packets_);
    prebuffering_ = true;
    wait_count_ = 0;
  } else if (count > 0 && prebuffering_) {
    if (count >= threshold_) {
      prebuffering_ = false;
    } else if (++wait_count_ > 1000) {
      prebuffering_ = false;
      wait_count_ = 0;
    }
  }
  if (sink_) sink_->on_lack_of_data();
  FollowSenderAfterLateStreak();
  // Timed: silence only until the next packet is due; once playing, buffered packets follow
  // one another without a gap.
  if (timed && prebuffering_) prebuffering_ = !NextPacketDue();
  if (!prebuffering_ && dry_) EndDrySpell();
  if (prebuffering_) {
    SilenceRest(dest, 0, want);
    return int32_t(want);
  }
  uint32_t filled = 0;
  // Every pass consumes a packet or ends the refill, so the buffer's size bounds the loop.
  while (filled < want) {
    if (buffer_.packet_count <= 0) {
      if (timed && !dry_) {
        dry_ = true;
        dry_since_us_ = served_us_;
        dry_since_wall_ms_ = audio_drops_t::steady_now_ms();
      }
      prebuffering_ = true;
      wait_count_ = 0;
      SilenceRest(dest, filled, want);
      return int32_t(want);
    }
    uint64_t time = 0;
    int32_t slot = -1, payload_type = -1;
    const int32_t expected = NextExpected();
    FindNext(&time, &slot, &payload_type);
    playout_time_ = time;
    if (slot < 0) continue;  // everything left was late and is gone
    // Timed: packets that never came leave their time silent, so what follows a gap in the
    // sequence still sounds at its own time.
    if (timed && have_current_ && buffer_.slot_sequence[slot] != uint16_t(expected) &&
        !NextPacketDue()) {
      prebuffering_ = true;
      SilenceRest(dest, filled, want);
      return int32_t(want);
    }
    if (current_decoder_ >= decoder_count_ ||
        decoders_[current_decoder_].payload_type != payload_type) {
      const int d = FindDecoder(payload_type);
      if (d < 0) {
        if (PacketBufferExtract(&buffer_, slot, &current_) == 0) {
          have_current_ = true;
          drops_.count(audio_drop::no_decoder, 1, DeviceMs());
        }
        SilenceRest(dest, filled, want);
        return int32_t(want);
      }
      current_decoder_ = d;
      DecoderRecord& rec = decoders_[d];
      if (rec.reset) rec.reset(rec.context);
      if ((rec.sample_rate == 0 || rec.channels == 0) && rec.format)
        rec.format(rec.context, &rec.sample_rate, &rec.channels);
      converted_count_ = 0;
      if (rec.channels < 1 ||
          resampler_.Reset(rec.sample_rate, device_rate_, store_channels_) != 0) {
        current_decoder_ = kMaxDecoders;
        SilenceRest(dest, filled, want);
        return int32_t(want);
      }
    }
    if (PacketBufferExtract(&buffer_, slot, &current_) != 0) continue;
    have_current_ = true;
    late_streak_ = false;
    const DecoderRecord& rec = decoders_[current_decoder_];
    int32_t f = rec.decode ? rec.decode(rec.context, current_.payload, int16_t(current_.length),
                                        decoded_.data(), kDecodedSamples)
                           : 0;
    if (f <= 0) {
      drops_.count(audio_drop::undecodable, 1, DeviceMs());
      continue;
    }
    ++played_;
    f = std::min(f, kDecodedSamples);
    if (rec.sample_rate > 0) {
      const int32_t d = int32_t(int64_t(f) * 1000 / rec.sample_rate);
      if (d > 0) {
        min_threshold_ = min_delay_ms_ / d;
        if (rec.channels > 1) min_threshold_ /= rec.channels;
        threshold_ = std::max(threshold_, min_threshold_);
        max_packets_ = std::min(max_delay_ms_ / d, 200);
      }
    }
    decoded_level_.Measure(decoded_.data(), uint32_t(f));
    if (rec.payload_type == 113 && decoded_level_.level() == 0 && buffer_.packet_count > threshold_)
      f /= 2;
    const int32_t room = int32_t(kStoreBytes / 2) - int32_t(filled / 2);
    filled += 2u * uint32_t(Convert(f, dest + filled / 2, room));
    if (filled >= kStoreBytes - 2u * uint32_t(device_rate_ * store_channels_ / 100)) break;
  }
  if (!timed && threshold_ > min_threshold_) {
    if (buffer_.packet_count > threshold_ - 2) {
      if (++surplus_count_ >= 50) threshold_ = std::max(threshold_ - 1, 1);
    } else {
      surplus_count_ = 0;
    }
  }
  return int32_t(std::max(filled, want));
}

int32_t PlayoutChannel::Convert(int32_t f, int16_t* dest, int32_t room) {
  const DecoderRecord& rec = decoders_[current_decoder_];
  const int dc = rec.channels, sc = store_channels_;
  const int16_t* in = decoded_.data();
  int16_t* out = converted_.data() + converted_count_;
  const int32_t frames_in = f / std::max(dc, 1);
  // Whatever does not fit behind the waiting samples is dropped rather than overrun.
  const int32_t frames = std::min(frames_in, (kConvertedSamples - converted_count_) / sc);
  if (dc == sc) {
    std::memcpy(out, in, size_t(frames) * sc * 2);
  } else if (dc == 2 && sc == 1) {
    for (int32_t i = 0; i < frames; ++i)
      out[i] = int16_t((int32_t(in[2 * i]) + in[2 * i + 1]) >> 1);
  } else {
    for (int32_t i = 0; i < frames; ++i)
      for (int c = 0; c < sc; ++c) out[i * sc + c] = in[i * dc];
  }
  converted_count_ += frames * sc;

  const int32_t chunk = rec.sample_rate * sc / 100;
  const int32_t device_chunk = device_rate_ * sc / 100;
  if (chunk <= 0) return 0;
  int32_t consumed = 0, written = 0;
  while (converted_count_ - consumed >= chunk) {
    int32_t r =
        resampler_.Push(converted_.data() + consumed, chunk, dest + written, room - written);
    consumed += chunk;
    if (r > 0) written += r;
    if (consumed >= kConvertedSamples - chunk || written >= room - device_chunk) break;
  }
  converted_count_ -= consumed;
  if (converted_count_ > 0 && consumed > 0)
    std::memmove(converted_.data(), converted_.data() + consumed, size_t(converted_count_) * 2);
  return written;
}

void PlayoutChannel::CatchUpLostDeviceTime(int32_t rate) {
  const int64_t now =
      clock_us_ ? int64_t(clock_us_())
                : int64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
  const int64_t lag = now + device_delay_us_.load() - int64_t(served_us_);
  if (device_delay_told_.load() != delay_told_seen_) {
    delay_told_seen_ = !delay_told_seen_;
    paced_since_ = false;  // the pace so far was held without the device's delay
  }
  if (!paced_since_) {
    paced_since_ = true;
    lead_us_ = window_lag_us_ = lag;
    window_start_us_ = now;
    return;
  }
  lead_us_ = std::min(lead_us_, lag);
  window_lag_us_ = std::min(window_lag_us_, lag);
  if (now - window_start_us_ < kLostWindowUs) return;
  const int64_t lost = window_lag_us_ - lead_us_;
  window_start_us_ = now;
  window_lag_us_ = lag;
  if (lost < kLostToleranceUs || target_latency_ms_.load() <= 0) return;
  // The device's clock counts the time it lost: the due times are the clock's again.
  served_us_ += uint64_t(lost);
  window_lag_us_ = lag - lost;
  if (prebuffering_ || !anchored_) return;  // silence lost nothing
  SkipLostSound(rate, lost);
}

void PlayoutChannel::SkipLostSound(int32_t rate, int64_t lost_us) {
  const uint64_t skipped_before = skipped_us_;
  uint32_t skip_bytes =
      uint32_t(std::min<int64_t>(lost_us * rate / 1000000, 1 << 24)) * 2u * store_channels_;
  while (skip_bytes > 0) {
    const uint32_t held = store_fill_ > store_read_ ? store_fill_ - store_read_ : 0;
    if (held > 0) {
      const uint32_t n = std::min(held, skip_bytes);
      store_read_ += n;
      skip_bytes -= n;
      skipped_us_ += uint64_t(n) / (2u * store_channels_) * 1000000 / uint32_t(rate);
      continue;
    }
    if (prebuffering_ || buffer_.packet_count <= 0) break;  // the rest has not come yet
    const int32_t got = FillStore(store_.data(), block_store_bytes_);
    store_read_ = 0;
    store_fill_ = prebuffering_ ? 0 : uint32_t(std::max(got, 0));  // ran out: silence follows
  }
  player_log(
      "audio playout: the device fell %llu ms behind the clock and stayed behind (it ran out, or "
      "was not run in time); %llu ms of sound skipped to play at the sender's delay again\n",
      static_cast<unsigned long long>(lost_us / 1000),
      static_cast<unsigned long long>((skipped_us_ - skipped_before) / 1000));
}

uint64_t PlayoutChannel::HostDropsOfDrySpell() {
  uint64_t counted_ms = 0;
  const uint64_t all = sink_ ? sink_->dropped_by_host(&counted_ms) : 0;
  const uint64_t since = all - host_drops_seen_;
  host_drops_seen_ = all;
  return since > 0 && counted_ms + 1000 >= dry_since_wall_ms_ ? since : 0;
}

void PlayoutChannel::EndDrySpell() {
  dry_ = false;
  const uint64_t ms = (served_us_ - dry_since_us_) / 1000;
  const uint64_t host = HostDropsOfDrySpell();
  // Longer than this the sender paused rather than came late.
  if (ms > uint64_t(kMaxTimingSlipMs)) return;
  char host_text[160] = "";
  if (host > 0)
    std::snprintf(host_text, sizeof host_text,
                  "; %llu audio packets were dropped by this host before they were read (their "
                  "port's receive buffer was full: the receiver did not read in time)",
                  static_cast<unsigned long long>(host));
  uint64_t time = 0;
  int32_t slot = -1, payload_type = -1;
  const int32_t expected = NextExpected();
  FindNext(&time, &slot, &payload_type);
  if (slot >= 0 && buffer_.slot_sequence[slot] != uint16_t(expected)) {
    player_log("audio playout: silent for %llu ms, up to sequence number %u after %d missing%s\n",
               static_cast<unsigned long long>(ms), unsigned(buffer_.slot_sequence[slot]),
               int(int16_t(uint16_t(buffer_.slot_sequence[slot] - uint16_t(expected)))), host_text);
    return;
  }
  if (host > 0) {
    player_log("audio playout: ran dry for %llu ms%s\n", static_cast<unsigned long long>(ms),
               host_text);
    return;
  }
  ++dry_spells_;
  dry_ms_ += ms;
  player_log(
      "audio playout: ran dry for %llu ms with nothing lost (the stream came late); what "
      "follows plays that much later\n",
      static_cast<unsigned long long>(ms));
}

int32_t PlayoutChannel::NextExpected() const {
  // Before the first packet any sequence number may start the stream, 0 included.
  if (!have_current_) {
    const int32_t lowest = PacketBufferLowestSequence(&buffer_);
    if (lowest >= 0) return lowest;
  }
  return int32_t(current_.sequence_number) + 1;
}

void PlayoutChannel::FindNext(uint64_t* time, int32_t* slot, int32_t* payload_type,
                              audio_drop cause) {
  const uint32_t before = uint32_t(buffer_.late_count);
  PacketBufferFindNext(&buffer_, NextExpected(), time, slot, payload_type);
  const uint32_t late = uint32_t(buffer_.late_count) - before;
  if (late == 0) return;
  drops_.count(cause, late, DeviceMs());
  if (cause == audio_drop::late && !late_streak_) {
    late_streak_ = true;
    late_since_us_ = served_us_;
  }
}

void PlayoutChannel::FollowSenderAfterLateStreak() {
  if (!late_streak_ || served_us_ - late_since_us_ < kLateResyncUs) return;
  const int32_t lowest = PacketBufferLowestSequence(&buffer_);
  if (lowest < 0) return;  // decided when packets are there to follow
  // One that plays next ends the streak: what came late were stragglers (sent before a flush,
  // say), and the stream goes on in the channel's own numbering.
  if (PacketBufferHoldsNext(&buffer_, NextExpected())) {
    late_streak_ = false;
    return;
  }
  player_log(
      "audio playout: every packet for %u ms came behind sequence number %u; playing on "
      "from the sender's %d\n",
      unsigned((served_us_ - late_since_us_) / 1000), unsigned(uint16_t(NextExpected())),
      int(lowest));
  late_streak_ = false;
  have_current_ = false;
}

bool PlayoutChannel::NextPacketDue() {
  if (buffer_.packet_count <= 0) return false;
  uint64_t time = 0;
  int32_t slot = -1, payload_type = -1;
  FindNext(&time, &slot, &payload_type);
  if (slot < 0) return false;
  if (!anchored_) return true;
  // Packets without a time (before the sender's first sync packet) follow the first one.
  const int64_t due = time == 0 || !anchor_stamped_
                          ? int64_t(first_due_ms_)
                          : int64_t(anchor_due_ms_) + int32_t(uint32_t(time) - anchor_time_);
  const int64_t now = int64_t(DeviceMs());
  // A time far beyond the asked delay belongs to another timeline (the sender's clock took over
  // while the packet waited): it is not waited for.
  return now >= due || due - now > int64_t(target_latency_ms_.load()) + kMaxTimingSlipMs;
}

int32_t PlayoutChannel::InsertPacket(const PacketRecord* record) {
  if (!record) return -1;
  std::lock_guard<std::recursive_mutex> g(packet_lock_);
  if (record->payload_type != buffer_payload_type_) {
    // Another codec's packets: the previous one's go with its buffer.
    drops_.count(audio_drop::ended, uint32_t(std::max(buffer_.packet_count, 0)), DeviceMs());
    buffer_memory_.clear();
    buffer_ = PacketBuffer{};
    int32_t bytes = 0, packets = 0;
    PacketBufferDefaultSize(record->payload_type, &bytes, &packets);
    try {
      buffer_memory_.assign((size_t(50) * bytes + 7) / 8, 0);
    } catch (...) {
      return -1;
    }
    if (PacketBufferInit(buffer_memory_.data(), &buffer_, 50 * packets, 25 * bytes) != 0) return -1;
    buffer_payload_type_ = record->payload_type;
  }
  if (record->length > kMaxPayload) {
    drops_.count(audio_drop::oversized, 1, DeviceMs());
    return -1;
  }
  if (buffer_.packet_count >= max_packets_) return -4;
  // Large payloads (4096-sample lossless frames) fill the payload memory before the packet
  // count: the producer keeps the packet until there is room, rather than the buffer dropping
  // everything it holds.
  if (!PacketBufferHasRoom(&buffer_, record->length)) return -4;
  int32_t flushed = 0;
  const uint32_t flushed_before = uint32_t(buffer_.flushed_count);
  const int32_t inserted = PacketBufferInsert(&buffer_, record, &flushed);
  drops_.count(audio_drop::overflow, uint32_t(buffer_.flushed_count) - flushed_before, DeviceMs());
  if (inserted != 0) {
    drops_.count(audio_drop::duplicate, 1, DeviceMs());
    return -3;
  }
  const int32_t latency = target_latency_ms_.load();
  // A straggler from before a flush plays nothing (it is dropped as late) and times nothing.
  const bool behind =
      have_current_ && int16_t(uint16_t(record->sequence_number - NextExpected())) < 0;
  if (latency > 0 && !anchored_ && !behind) {
    // The first packet plays the asked delay after its arrival, time stamp or not.
    anchored_ = true;
    anchor_stamped_ = record->time != 0;
    first_due_ms_ = anchor_due_ms_ = ArrivalMs() + uint64_t(latency);
    anchor_time_ = uint32_t(record->time);
    reanchor_ = false;
  } else if (latency > 0 && anchored_ && !behind && record->time != 0) {
    // Later ones at their time stamp's distance from the anchor. The first time-stamped packet
    // after unstamped ones (the sender's clock takes over) or after a new asked delay anchors
    // anew: that moves only later waits, not what already plays.
    const int64_t slip = int64_t(anchor_due_ms_) + int32_t(uint32_t(record->time) - anchor_time_) -
                         int64_t(ArrivalMs() + uint64_t(latency));
    if (!anchor_stamped_ || reanchor_ || slip > kMaxTimingSlipMs || slip < -kMaxTimingSlipMs) {
      anchor_stamped_ = true;
      anchor_due_ms_ = ArrivalMs() + uint64_t(latency);
      anchor_time_ = uint32_t(record->time);
      reanchor_ = false;
    }
  }
  return 0;
}

int32_t PlayoutChannel::RegisterDecoder(const DecoderRecord* record) {
  std::lock_guard<std::recursive_mutex> g(packet_lock_);
  if (!record || decoder_count_ >= kMaxDecoders) return -1;
  for (int i = 0; i < decoder_count_; ++i) {
    const DecoderRecord& d = decoders_[i];
    if (d.payload_type == record->payload_type && d.sample_rate == record->sample_rate &&
        d.channels == record->channels)
      return -1;
  }
  decoders_[decoder_count_++] = *record;
  return 0;
}

int32_t PlayoutChannel::UnregisterDecoder(const DecoderRecord* record) {
  std::lock_guard<std::recursive_mutex> g(packet_lock_);
  if (!record) return -1;
  for (int i = 0; i < decoder_count_; ++i) {
    const DecoderRecord& d = decoders_[i];
    if (d.payload_type == record->payload_type && d.sample_rate == record->sample_rate &&
        d.channels == record->channels) {
      for (int j = i; j + 1 < decoder_count_; ++j) decoders_[j] = decoders_[j + 1];
      --decoder_count_;
      // The table moved: pick the decoder again for the next packet.
      current_decoder_ = kMaxDecoders;
      return 0;
    }
  }
  return -1;
}

int32_t PlayoutChannel::SetDecoderFormat(int32_t payload_type, int32_t rate, int32_t channels) {
  std::lock_guard<std::recursive_mutex> g(packet_lock_);
  const int i = FindDecoder(payload_type);
  if (i < 0) return -1;
  decoders_[i].sample_rate = rate;
  decoders_[i].channels = channels;
  int32_t device_rate;
  {
    std::lock_guard<std::mutex> f(format_lock_);
    device_rate = device_rate_;
  }
  if (device_rate != 0 && rate != 0) {
    converted_count_ = 0;
    if (resampler_.Reset(rate, device_rate, store_channels_) != 0) return -1;
  }
  return 0;
}

int32_t PlayoutChannel::GetDecoderFormat(int32_t payload_type, int32_t* rate, int32_t* channels) {
  std::lock_guard<std::recursive_mutex> g(packet_lock_);
  const int i = FindDecoder(payload_type);
  if (i < 0) return -1;
  if (rate) *rate = decoders_[i].sample_rate;
  if (channels) *channels = decoders_[i].channels;
  return 0;
}

int32_t PlayoutChannel::DecoderRate(int32_t payload_type) {
  std::lock_guard<std::recursive_mutex> g(packet_lock_);
  const int i = FindDecoder(payload_type);
  return i < 0 ? 0 : decoders_[i].sample_rate;
}

int32_t PlayoutChannel::GetPlayoutTime(uint64_t* out) {
  std::lock_guard<std::recursive_mutex> g(packet_lock_);
  if (prebuffering_) return -1;
  if (out) *out = playout_time_;
  return 0;
}

int32_t PlayoutChannel::ReturnPendingPackets() {
  std::lock_guard<std::recursive_mutex> g(packet_lock_);
  if (!sink_) return 0;
  while (buffer_.packet_count > 0) {
    uint64_t time = 0;
    int32_t slot = -1, payload_type = -1;
    FindNext(&time, &slot, &payload_type, audio_drop::flushed);
    if (slot < 0 || PacketBufferExtract(&buffer_, slot, &current_) != 0) break;
    drops_.count(audio_drop::ended, 1, DeviceMs());
    sink_->release_data(current_.payload, current_.length);
  }
  // The numbers played so far are forgotten: a new stream may number its packets alike, and
  // none of them is a duplicate of the last one's.
  if (buffer_.packet_count == 0) PacketBufferFlush(&buffer_);
  current_.sequence_number = 0;
  current_.time = 0;
  have_current_ = false;
  late_streak_ = false;
  dry_ = false;
  playout_time_ = 0;
  anchored_ = false;  // what comes after a flush plays the asked delay after its arrival
  return 0;
}

int32_t PlayoutChannel::SetLastSequenceNumber(uint16_t seq) {
  std::lock_guard<std::recursive_mutex> g(packet_lock_);
  current_.sequence_number = seq;
  have_current_ = true;
  late_streak_ = false;
  // What the sender flushed goes now, under its own cause, rather than as late packets later.
  if (buffer_.payload_start && buffer_.packet_count > 0) {
    uint64_t time = 0;
    int32_t slot = -1, payload_type = -1;
    FindNext(&time, &slot, &payload_type, audio_drop::flushed);
  }
  // A sender names either the last packet it flushed or the first it sends after the flush: that
  // one, when it comes after the flush, starts what follows.
  current_.sequence_number = uint16_t(seq - 1);
  // What follows starts as a stream does: its first packet plays the asked delay after it
  // arrived, and the silence until then is the sender's pause, not a stream that came late.
  anchored_ = false;
  prebuffering_ = true;
  wait_count_ = 0;
  dry_ = false;
  return 0;
}

void PlayoutChannel::SetTargetLatency(int32_t ms) {
  std::lock_guard<std::recursive_mutex> g(packet_lock_);
  target_latency_ms_.store(ms > 0 && ms <= kMaxTargetLatencyMs ? ms : 0);
  reanchor_ = true;
}

void PlayoutChannel::SetDelayRange(int32_t min_ms, int32_t max_ms) {
  if (min_ms >= 1 && min_ms <= 9999) min_delay_ms_.store(min_ms);
  if (max_ms > 0 && max_ms > min_ms && max_ms < 20000) max_delay_ms_ = max_ms;
}

}  // namespace ns_liveplay
