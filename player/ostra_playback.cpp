/*
 * Plays compressed packets by joining one audio device to one PlayoutChannel and lending the
 * channel a SILK and an Opus decoder. Packets go through ReceivedRTPPacket into the channel, and
 * the device, attached to it in Init, draws the sound out. Init comes first: without it packets,
 * decoders and playout are refused with -1. StartPlayout, StopPlayout and Terminate share a lock
 * because each touches the device's life. The destructor stops and frees what a caller left
 * running.
 */
#include "player/h/ostra_playback.h"

#include <opus/opus.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "player/audio_device.h"
#include "common/platform/util/log.h"
#include "player/h/player_log.h"
#include "player/packet_buffer.h"
#include "player/playout_channel.h"
#include "player/silk_binding.h"

namespace ns_liveplay {
namespace {

int32_t opus_decode_fn(void* ctx, const uint8_t* payload, int16_t length, int16_t* out,
                       int32_t capacity) {
  // The decoder is mono, so capacity in samples is also the frame size per channel that
  // opus_decode expects.
  if (capacity <= 0) return -1;
  return opus_decode(static_cast<OpusDecoder*>(ctx), payload, length, out, capacity, 0);
}

// Conceals n blocks of 10 ms, 480 samples each at 48 kHz: n of 3 asks for 1440 samples, and more
// than 120 blocks are cut to 57600. The null payload tells libopus that the data is lost.
int32_t opus_conceal_fn(void* ctx, int16_t* out, int32_t n) {
  if (n <= 0) return -1;
  int32_t samples = n * 480;
  if (samples > 57600) samples = 57600;
  return opus_decode(static_cast<OpusDecoder*>(ctx), nullptr, 0, out, samples, 0);
}

// Starts the decoder afresh in its own memory; rate and channel count must match those given to
// opus_decoder_create in Init, which sized the allocation.
int32_t opus_reset_fn(void* ctx) {
  return opus_decoder_init(static_cast<OpusDecoder*>(ctx), 48000, 1) == OPUS_OK ? 0 : -3;
}

int32_t opus_format_fn(void*, int32_t* rate, int32_t* channels) {
  *rate = 48000;
  *channels = 1;
  return 0;
}

// Payload types that share one decoder.
int32_t buffered_type(int32_t pt) {
  if (pt == 110 || pt == 111) return 112;
  if (pt == 114) return 113;
  return pt;
}

class COstraPlayback : public ISimpleOstraPlayback {
 public:
  explicit COstraPlayback(const char* device) {
    if (device) device_spec_ = device;
  }
  // A caller that skipped StopPlayout/Terminate must not leave a device thread pulling from
  // a destroyed channel.
  ~COstraPlayback() override {
    if (device_) {
      device_->StopPlayout();
      Terminate();
    }
  }

  int32_t Init(IDataSink* sink) override {
    if (wdn::log_control_t* control = wdn::log_control_t::instance())
      control->register_module(kAudioLogModule, "AUDIOSDK", 31, wdn::get_default_log_sink());
    AudioDeviceGeneric* dev =
        CreateAudioDevice(device_spec_.empty() ? nullptr : device_spec_.c_str());
    if (!dev) return -1;
    if (dev->Init() != 0) {
      delete dev;
      return -1;
    }
    dev->SetPlayoutDeviceType(-2);
    bool available = false;
    dev->SpeakerIsAvailable(&available);
    dev->InitSpeaker();
    channel_.SetSink(sink);
    dev->AttachChannel(&channel_);
    device_ = dev;
    // RegisterDecoder refuses calls until this is set, so it precedes both registrations.
    initialised_ = true;
    // Either decoder may be missing without failing Init; the engine then lacks that payload type
    // until a caller registers one.
    if (CreateSilkRecord(&silk_record_)) RegisterDecoder(&silk_record_);
    int err = 0;
    if (OpusDecoder* od = opus_decoder_create(48000, 1, &err)) {
      opus_record_.decode = opus_decode_fn;
      opus_record_.conceal = opus_conceal_fn;
      opus_record_.reset = opus_reset_fn;
      opus_record_.format = opus_format_fn;
      opus_record_.context = od;
      opus_record_.sample_rate = 48000;
      opus_record_.channels = 1;
      opus_record_.payload_type = 113;
      RegisterDecoder(&opus_record_);
    }
    return 0;
  }

  // initialised_ stays set, so a StopPlayout after this still reaches the channel and returns its
  // queued packets.
  int32_t Terminate() override {
    if (!initialised_) return -1;
    std::lock_guard<std::mutex> g(lock_);
    delete device_;
    device_ = nullptr;
    // The records stay in the channel's table; they must not reach freed state.
    if (silk_record_.context) channel_.UnregisterDecoder(&silk_record_);
    DestroySilkRecord(&silk_record_);
    if (opus_record_.context) {
      channel_.UnregisterDecoder(&opus_record_);
      opus_decoder_destroy(static_cast<OpusDecoder*>(opus_record_.context));
      // A null context marks the record as empty, so a second Terminate does not destroy the
      // decoder twice.
      opus_record_.context = nullptr;
    }
    return 0;
  }

  // The time is sign-extended, so -20 becomes 2^64 - 20; GetPlayoutTimestamp32 cuts back to the
  // low 32 bits, which keeps negative times intact.
  int32_t ReceivedRTPPacket32(uint16_t seq, int32_t time, int32_t pt, const uint8_t* payload,
                              int32_t length, int16_t hold) override {
    return ReceivedRTPPacket(seq, uint64_t(int64_t(time)), pt, payload, length, hold);
  }

  int32_t ReceivedRTPPacket(uint16_t seq, uint64_t time, int32_t pt, const uint8_t* payload,
                            int32_t length, int16_t hold) override {
    if (!initialised_ || length < 1 || length > 80700 || !payload) return -1;
    PacketRecord r;
    // Types 110 and 111 are filed under 112, and 114 under 113, so one registered decoder serves
    // each group.
    r.payload_type = buffered_type(pt);
    r.sequence_number = seq;
    r.time = time;
    r.payload = const_cast<uint8_t*>(payload);
    r.length = length;
    r.hold = hold;
    return channel_.InsertPacket(&r);
  }

  int32_t GetPlayoutTimestamp32(int32_t* time) override {
    uint64_t t = 0;
    int32_t r = GetPlayoutTimestamp(&t);
    if (time) *time = int32_t(uint32_t(t));
    return r;
  }

  int32_t GetPlayoutTimestamp(uint64_t* time) override {
    if (!initialised_ || !device_) return -1;
    uint16_t delay = 0;
    if (device_->PlayoutDelay(&delay) != 0) return -1;
    uint64_t t = 0;
    if (channel_.GetPlayoutTime(&t) != 0) return -2;
    // The channel's time runs ahead of what is heard by the device's delay: at 1040 with a delay
    // of 30 the answer is 1010. A time not past the delay fails, which keeps the unsigned
    // subtraction from wrapping.
    if (t <= delay) return -1;
    if (time) *time = t - delay;
    return 0;
  }

  int32_t GetOutputLevel(int32_t* level) override {
    if (level) *level = channel_.GetOutputLevel();
    return 0;
  }

  int32_t RegisterDecoder(const DecoderRecord* record) override {
    if (!initialised_) return -1;
    return channel_.RegisterDecoder(record);
  }

  int32_t UnregisterDecoder(const DecoderRecord* record) override {
    if (!initialised_) return -1;
    return channel_.UnregisterDecoder(record);
  }

  int32_t StartPlayout() override {
    std::lock_guard<std::mutex> g(lock_);
    if (!initialised_ || !device_) return -1;
    if (device_->Playing()) return 0;
    if (device_->InitPlayout() != 0 || device_->StartPlayout() != 0) return -1;
    return 0;
  }

  int32_t StopPlayout() override {
    if (!initialised_) return -1;
    std::lock_guard<std::mutex> g(lock_);
    if (!device_) {
      channel_.ReturnPendingPackets();
      return 0;
    }
    // An idle engine keeps packets that arrived ahead of StartPlayout; FlushPackets returns those.
    if (!device_->Playing()) return 0;
    if (device_->StopPlayout() != 0) return -1;
    channel_.ReturnPendingPackets();
    return 0;
  }

  int32_t SetDecoderFormat(int32_t pt, int32_t rate, int32_t channels) override {
    if (!initialised_) return -1;
    return channel_.SetDecoderFormat(pt, rate, channels);
  }

  int32_t FlushPackets() override {
    if (!initialised_) return -1;
    return channel_.ReturnPendingPackets();
  }

  int32_t SetVolume(uint32_t level) override {
    if (!initialised_ || level > 255 || !device_) return -1;
    uint32_t max = 255;
    device_->MaxSpeakerVolume(&max);
    // Maps 0..255 onto the device's range, rounding down: with a maximum of 100, level 128 becomes
    // 50. GetVolume reports that device value, not the level.
    return device_->SetSpeakerVolume(uint32_t(uint64_t(level) * max / 255));
  }

  int32_t GetVolume(uint32_t* level) override {
    if (!initialised_ || !device_) return -1;
    return device_->SpeakerVolume(level);
  }

  int32_t ConvertToPcm16(const void* src, int32_t src_bytes, int16_t* dst, int32_t dst_bytes,
                         int32_t kind, int32_t channels) override;

  int32_t SetLastSequenceNumber(uint16_t seq) override {
    if (!initialised_) return -1;
    return channel_.SetLastSequenceNumber(seq);
  }

  // Adds diff, in ticks of the payload type's clock, to a base in milliseconds: base 1000 with
  // 16000 ticks of type 110 gives 2000. The listed types need no Init; any other takes its rate
  // from a registered decoder and fails without one, leaving out untouched.
  int32_t RtpTimestampToMs(uint64_t base, int32_t diff, int32_t pt, uint64_t* out) override {
    int32_t rate;
    switch (pt) {
      case 110:
        rate = 16000;
        break;
      case 111:
        rate = 8000;
        break;
      case 112:
        rate = 32000;
        break;
      case 113:
      case 114:
        rate = 48000;
        break;
      default:
        rate = channel_.DecoderRate(pt);
        break;
    }
    if (rate <= 0) return -1;
    const double t = double(base) + double(diff) * 1000.0 / rate;
    // A difference reaching back before the epoch clamps at 0 instead of wrapping.
    if (out) *out = t <= 0 ? 0 : uint64_t(t);
    return 0;
  }

  int32_t SetDelayRange(int32_t min_ms, int32_t max_ms) override {
    channel_.SetDelayRange(min_ms, max_ms);
    return 0;
  }

  int32_t SetFlag(int32_t flag) override {
    channel_.SetFlag(flag);
    return 0;
  }

  int32_t GetDecoderFormat(int32_t pt, int32_t* rate, int32_t* channels) override {
    if (!initialised_) return -1;
    return channel_.GetDecoderFormat(pt, rate, channels);
  }

  int32_t SetPlayoutLatency(int32_t ms) override {
    channel_.SetTargetLatency(ms);
    return 0;
  }

 private:
  PlayoutChannel channel_;
  AudioDeviceGeneric* device_ = nullptr;
  bool initialised_ = false;
  std::mutex lock_;  // orders the device's life: start, stop and terminate
  DecoderRecord silk_record_;
  DecoderRecord opus_record_;
  std::string device_spec_;
};

// Interleaved input maps one to one and ignores channels; planar input is woven into frames. Bytes
// that fill no whole sample are dropped, and too small a dst fails before anything is written.
template <typename T>
int32_t convert_samples(const uint8_t* src, int32_t src_bytes, int16_t* dst, int32_t dst_bytes,
                        bool planar, int32_t channels, int16_t (*one)(T)) {
  const int32_t width = int32_t(sizeof(T));
  const int32_t n = src_bytes / width;
  if (n < 0 || int64_t(n) * 2 > dst_bytes) return -1;
  if (!planar) {
    for (int32_t i = 0; i < n; ++i) {
      T v;
      std::memcpy(&v, src + size_t(i) * width, sizeof v);
      dst[i] = one(v);
    }
    return 0;
  }
  if (channels < 1) return -1;
  const int32_t frames = n / channels;
  for (int32_t k = 0; k < channels; ++k) {
    // Index of plane k's first sample: 12 bytes of 16-bit stereo put plane 1 at (1 * 12 / 2) / 2 =
    // 3, and its samples land at dst[1], dst[3] and dst[5].
    const int64_t first = (int64_t(k) * src_bytes / width) / channels;
    for (int32_t j = 0; j < frames; ++j) {
      T v;
      std::memcpy(&v, src + size_t(first + j) * width, sizeof v);
      dst[size_t(j) * channels + k] = one(v);
    }
  }
  return 0;
}

int16_t from_u8(uint8_t s) { return int16_t((int32_t(s) - 128) * 256); }
int16_t from_s16(int16_t s) { return s; }
// Keeps bits 8 to 23: 0x123456 gives 0x1234.
int16_t from_s32(int32_t s) { return int16_t(s >> 8); }
// Input is on the 16-bit scale, not -1 to 1: 1.9 gives 1 and 70000 wraps to 4464. NaN and values
// beyond 32 bits fail the comparisons and give 0.
template <typename F>
int16_t from_float(F s) {
  // Truncation toward zero, low 16 bits kept; out-of-range values are clamped first so the
  // conversion itself stays defined.
  if (!(s > -2147483648.0) || !(s < 2147483647.0)) return 0;
  return int16_t(int32_t(s));
}

int32_t COstraPlayback::ConvertToPcm16(const void* src, int32_t src_bytes, int16_t* dst,
                                       int32_t dst_bytes, int32_t kind, int32_t channels) {
  // Kinds 0 to 4 are interleaved and 5 to 9 the same sample types planar, so 6 is planar 16-bit.
  // An unknown kind reports success with dst untouched, even when the pointers are null.
  if (kind > 9 || kind < 0) return 0;
  if (!src || !dst) return -1;
  const auto* s = static_cast<const uint8_t*>(src);
  const bool planar = kind >= 5;
  switch (kind % 5) {
    case 0:
      return convert_samples<uint8_t>(s, src_bytes, dst, dst_bytes, planar, channels, from_u8);
    case 1:
      return convert_samples<int16_t>(s, src_bytes, dst, dst_bytes, planar, channels, from_s16);
    case 2:
      return convert_samples<int32_t>(s, src_bytes, dst, dst_bytes, planar, channels, from_s32);
    case 3:
      return convert_samples<float>(s, src_bytes, dst, dst_bytes, planar, channels,
                                    from_float<float>);
    default:
      return convert_samples<double>(s, src_bytes, dst, dst_bytes, planar, channels,
                                     from_float<double>);
  }
}

}  // namespace

// The result is 0 in every case; failure to allocate shows only as a null *out.
int32_t CreateOstraPlayback(ISimpleOstraPlayback** out, const char* device) {
  if (!out) return 0;
  *out = new (std::nothrow) COstraPlayback(device);
  return 0;
}

int32_t DestroyOstraPlayback(ISimpleOstraPlayback* engine) {
  delete engine;
  return 0;
}

}  // namespace ns_liveplay
