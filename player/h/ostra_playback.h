// Audio playout engine: a pull engine that buffers compressed packets and decodes them at
// playout time on the device's thread.
#pragma once
#include <cstdint>

namespace ns_liveplay {

// The largest payload the engine buffers: the decode callback's length is 16-bit. (A 4096-sample
// Apple Lossless frame of 24-bit stereo, the largest a sender uses, takes about 24.6 KB.)
constexpr int32_t kPlayoutMaxPayload = 32767;

// Implemented by the producer of the packets.
class IDataSink {
 public:
  virtual ~IDataSink() = default;
  // Device thread, under the channel's packet lock: the producer may hand packets over now.
  virtual int32_t on_lack_of_data() = 0;
  // A buffered packet that will not be played (flush, stop).
  virtual int32_t release_data(const uint8_t* payload, int32_t length) = 0;
  // The device gave up (code 1).
  virtual int32_t on_device_error(int32_t code) = 0;
  // Device thread: the stream's packets this host dropped before they were read (their port's
  // receive buffer was full) so far, and when the last of them were counted (steady clock, ms);
  // 0 where the producer cannot tell.
  virtual uint64_t dropped_by_host(uint64_t* counted_ms) {
    *counted_ms = 0;
    return 0;
  }
};

struct DecoderRecord {
  // Answers the 16-bit samples written (all channels interleaved); <= 0 plays nothing.
  int32_t (*decode)(void* context, const uint8_t* payload, int16_t length, int16_t* out,
                    int32_t capacity) = nullptr;
  int32_t (*conceal)(void* context, int16_t* out, int32_t count) = nullptr;
  int32_t (*reset)(void* context) = nullptr;
  int32_t (*format)(void* context, int32_t* sample_rate, int32_t* channels) = nullptr;
  void* context = nullptr;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t payload_type = 0;
};

class ISimpleOstraPlayback {
 public:
  virtual int32_t Init(IDataSink* sink) = 0;
  virtual int32_t Terminate() = 0;
  virtual int32_t ReceivedRTPPacket32(uint16_t seq, int32_t time, int32_t payload_type,
                                      const uint8_t* payload, int32_t length, int16_t hold) = 0;
  virtual int32_t ReceivedRTPPacket(uint16_t seq, uint64_t time, int32_t payload_type,
                                    const uint8_t* payload, int32_t length, int16_t hold) = 0;
  virtual int32_t GetPlayoutTimestamp32(int32_t* time) = 0;
  virtual int32_t GetPlayoutTimestamp(uint64_t* time) = 0;
  virtual int32_t GetOutputLevel(int32_t* level) = 0;
  virtual int32_t RegisterDecoder(const DecoderRecord* record) = 0;
  virtual int32_t UnregisterDecoder(const DecoderRecord* record) = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual int32_t SetDecoderFormat(int32_t payload_type, int32_t sample_rate, int32_t channels) = 0;
  virtual int32_t FlushPackets() = 0;
  virtual int32_t SetVolume(uint32_t level) = 0;
  virtual int32_t GetVolume(uint32_t* level) = 0;
  virtual int32_t ConvertToPcm16(const void* src, int32_t src_bytes, int16_t* dst,
                                 int32_t dst_bytes, int32_t kind, int32_t channels) = 0;
  virtual int32_t SetLastSequenceNumber(uint16_t seq) = 0;
  virtual int32_t RtpTimestampToMs(uint64_t base, int32_t diff, int32_t payload_type,
                                   uint64_t* out) = 0;
  virtual int32_t SetDelayRange(int32_t min_ms, int32_t max_ms) = 0;
  virtual int32_t SetFlag(int32_t flag) = 0;
  virtual ~ISimpleOstraPlayback() = default;
  virtual int32_t GetDecoderFormat(int32_t payload_type, int32_t* sample_rate,
                                   int32_t* channels) = 0;
  // The delay between a packet's arrival and its sound that the sender asks for, in ms (0: none;
  // the packet-count prebuffering of SetDelayRange applies). Always 0.
  virtual int32_t SetPlayoutLatency(int32_t ms) = 0;
};

// Device choice, from `device` or else the setting BEAMDOCK_AUDIO_DEVICE:
//   "auto" (default: PulseAudio when a server answers, else ALSA), "pulse", "alsa" or
//   "alsa:<pcm name>", "wav:<file>" (10 ms blocks on the device's own clock),
//   "wav-fast:<file>" (as fast as the engine serves them), "null".
int32_t CreateOstraPlayback(ISimpleOstraPlayback** out, const char* device = nullptr);
int32_t DestroyOstraPlayback(ISimpleOstraPlayback* engine);

}  // namespace ns_liveplay
