// Turns buffered packets into 10 ms blocks at the device's rate and channel count.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "player/audio_level.h"
#include "player/h/audio_drops.h"
#include "player/h/ostra_playback.h"
#include "player/packet_buffer.h"
#include "player/resampler.h"

namespace ns_liveplay {

class PlayoutChannel {
 public:
  static constexpr int kMaxDecoders = 6;
  static constexpr uint32_t kStoreBytes = 153600;
  static constexpr int32_t kMaxPayload = kPlayoutMaxPayload;
  static constexpr int32_t kDecodedSamples = 61440;
  static constexpr int32_t kConvertedSamples = 122880;
  static constexpr int32_t kMaxTargetLatencyMs = 10000;
  // A packet that would be due this far from the asked delay after its arrival (a new stream
  // without a flush, a sender that stalled) starts the timing afresh.
  static constexpr int32_t kMaxTimingSlipMs = 5000;
  // Every packet behind the sequence number that plays next for this long: the sender numbers
  // afresh (a new stream without a flush, a last sequence number set ahead of the stream), and
  // the channel follows its numbering again rather than dropping the rest of the session.
  static constexpr uint64_t kLateResyncUs = 500000;
  // Timed playout holds the device's pace against the clock over windows of this length: a device
  // that fell behind by more than the tolerance all through one (it ran out and played silence
  // nobody served, or its thread was not run in time, and did not make the time up) lost that
  // time, and as much sound is skipped so that what follows plays at the sender's delay again.
  // A device catching up from its own queue does so within the window.
  static constexpr int64_t kLostWindowUs = 500000;
  static constexpr int64_t kLostToleranceUs = 30000;

  PlayoutChannel();
  ~PlayoutChannel();
  PlayoutChannel(const PlayoutChannel&) = delete;
  PlayoutChannel& operator=(const PlayoutChannel&) = delete;

  // Device side.
  void SetPlayoutRate(int32_t hz);
  void SetPlayoutChannels(int32_t channels);
  int32_t RequestPlayoutData(uint32_t frames);
  // How long until what the device asks for next is heard (its queue, and more for a device that
  // is early; less, below 0, for one that catches up), in microseconds, told before a request.
  // Timed playout holds the device's pace against the clock by it; a device that never tells is
  // taken to play what it asks for as it asks.
  void SetDeviceDelay(int64_t us) {
    device_delay_us_.store(us);
    device_delay_told_.store(true);
  }
  int32_t GetPlayoutData(int16_t* dest);
  int32_t NotifyDeviceError(int32_t code);

  // Engine side.
  int32_t InsertPacket(const PacketRecord* record);
  int32_t RegisterDecoder(const DecoderRecord* record);
  int32_t UnregisterDecoder(const DecoderRecord* record);
  int32_t SetDecoderFormat(int32_t payload_type, int32_t rate, int32_t channels);
  int32_t GetDecoderFormat(int32_t payload_type, int32_t* rate, int32_t* channels);
  int32_t GetPlayoutTime(uint64_t* out);
  int32_t ReturnPendingPackets();
  // The sender flushed up to `seq`: the packets held up to it are dropped (counted as flushed),
  // and what follows, from `seq` or the packet after it on, is timed and prebuffered as a new
  // stream is.
  int32_t SetLastSequenceNumber(uint16_t seq);
  void SetDelayRange(int32_t min_ms, int32_t max_ms);
  // The delay a sender asks for between a packet's arrival and its sound (0: none asked; the
  // packet-count prebuffering then decides). With a delay, the first packet plays that long after
  // it arrived and every later one at its time stamp's distance from the first time-stamped one;
  // a new delay anchors the timing anew at the next time-stamped packet. The device's clock
  // counts the time.
  void SetTargetLatency(int32_t ms);
  void SetFlag(int32_t flag) { flag_ = flag; }
  int32_t GetOutputLevel() const { return output_level_.level(); }
  void SetSink(IDataSink* sink) { sink_ = sink; }
  // Sample rate of the decoder registered for `payload_type`, 0 when none.
  int32_t DecoderRate(int32_t payload_type);

  // Observers for tests and diagnostics.
  int32_t threshold() const { return threshold_; }
  int32_t min_threshold() const { return min_threshold_; }
  int32_t max_packets() const { return max_packets_; }
  bool prebuffering() const { return prebuffering_; }
  int32_t buffered() const { return buffer_.packet_count; }
  // Packets dropped so far, by cause, and played (under the caller's care: the device thread
  // writes them). Every packet handed over is one or the other once it left the buffer.
  uint64_t dropped(audio_drop cause) const { return drops_.total(cause); }
  uint64_t played() const { return played_; }
  // Timed playout that ran out of packets while playing a stream that lost nothing (its packets
  // came later than the asked delay covers, and the host dropped none of them): how often, and
  // the silence it played meanwhile.
  uint64_t dry_spells() const { return dry_spells_; }
  uint64_t dry_ms() const { return dry_ms_; }
  // Sound skipped in timed playout because the device fell behind the clock and stayed behind
  // (it ran out and played silence nobody served, or was not run in time), in ms.
  uint64_t skipped_ms() const { return skipped_us_ / 1000; }
  // The clock the device's pace is held against (microseconds, steady); tests set their own.
  void SetClock(uint64_t (*now_us)()) { clock_us_ = now_us; }

 private:
  int32_t FillStore(int16_t* dest, uint32_t want_bytes);
  int32_t Convert(int32_t f, int16_t* dest, int32_t room);
  void Expand(const int16_t* store, uint32_t store_bytes, uint8_t* block);
  int FindDecoder(int32_t payload_type) const;
  void SilenceRest(int16_t* dest, uint32_t filled, uint32_t want);

  // format_lock_ guards the device format and the output block. packet_lock_ guards the packet
  // buffer, the decoder table and the playout time; it is recursive by design: the refill asks
  // the sink for data (on_lack_of_data) with it held, and the sink inserts packets or returns
  // pending ones on this thread. Taken in the order packet_lock_, then format_lock_.
  std::mutex format_lock_;
  std::recursive_mutex packet_lock_;
  int32_t device_rate_ = 0;
  uint8_t store_channels_ = 0;
  uint8_t device_channels_ = 0;
  uint8_t device_frame_bytes_ = 0;
  std::vector<int16_t> store_;
  uint32_t store_fill_ = 0;
  uint32_t store_read_ = 0;
  std::vector<uint8_t> block_;
  uint32_t block_frames_ = 0;
  uint32_t block_store_bytes_ = 0;
  uint32_t block_bytes_ = 0;

  PacketBuffer buffer_;
  int32_t buffer_payload_type_ = -1;
  std::vector<uint64_t> buffer_memory_;

  bool prebuffering_ = true;
  int32_t threshold_ = 3;
  int32_t min_threshold_ = 3;
  int32_t max_packets_ = 200;
  uint32_t surplus_count_ = 0;
  uint32_t wait_count_ = 0;

  DecoderRecord decoders_[kMaxDecoders];
  int current_decoder_ = kMaxDecoders;
  int decoder_count_ = 0;

  std::atomic<int32_t> min_delay_ms_{1000};  // set without lock by the control thread
  std::atomic<int32_t> max_delay_ms_{4000};
  std::atomic<int32_t> flag_{0};
  uint64_t playout_time_ = 0;

  int32_t NextExpected() const;
  // PacketBufferFindNext, counting the packets behind the expected one that it drops as `cause`.
  void FindNext(uint64_t* time, int32_t* slot, int32_t* payload_type,
                audio_drop cause = audio_drop::late);
  // Takes the sender's numbering again after kLateResyncUs of late packets only.
  void FollowSenderAfterLateStreak();
  // Whether the packet to play next is due on the device's clock (timed playout).
  bool NextPacketDue();
  // Playing again after the buffer ran dry: logs how long, and counts it when nothing was lost.
  void EndDrySpell();
  // Packets the host dropped (the sink's count) that this dry spell has to answer for: those
  // counted since the last look, from a second before the spell began on (they are counted as
  // reading resumes, before or after the device ran out); older ones belong to earlier stalls.
  uint64_t HostDropsOfDrySpell();
  uint64_t DeviceMs() const { return served_us_ / 1000; }
  // Now on the device's clock as it is heard: what it was served less what it holds yet to play
  // (a packet that arrives now is due the asked delay after this).
  uint64_t ArrivalMs() const {
    return uint64_t(std::max<int64_t>(0, int64_t(served_us_) - device_delay_us_.load()) / 1000);
  }
  // Timed playout, at each request of the device: time the device lost against the clock and
  // kept lost moves the device's clock on, and that much of the sound held is skipped.
  void CatchUpLostDeviceTime(int32_t rate);
  // Drops `lost_us` of sound from the store and the packets behind it, as far as they hold it.
  void SkipLostSound(int32_t rate, int64_t lost_us);

  // Timed playout, under packet_lock_: the anchor packet's due time on the device's clock and its
  // time stamp; later packets are due at their time stamp's distance from it. Packets without a
  // time stamp are due with the stream's first packet.
  std::atomic<int32_t> target_latency_ms_{0};
  uint64_t served_us_ = 0;  // what the device has been served, in microseconds
  // The device against the clock: when what it asks for is heard less what it was served, least
  // over the session and over the window of requests at hand.
  uint64_t (*clock_us_)() = nullptr;
  std::atomic<int64_t> device_delay_us_{0};
  std::atomic<bool> device_delay_told_{false};
  bool delay_told_seen_ = false;  // the pace so far was held by a told delay
  bool paced_since_ = false;  // a request was timed
  int64_t lead_us_ = 0;
  int64_t window_lag_us_ = 0;
  int64_t window_start_us_ = 0;
  uint64_t skipped_us_ = 0;
  bool anchored_ = false;
  bool anchor_stamped_ = false;  // the anchor packet had a time stamp
  bool reanchor_ = false;        // the asked delay changed: anchor at the next time stamp
  uint64_t first_due_ms_ = 0;
  uint64_t anchor_due_ms_ = 0;
  uint32_t anchor_time_ = 0;

  PacketRecord current_;
  bool have_current_ = false;  // a packet was played (or a last sequence number set)
  std::vector<uint8_t> payload_copy_;
  std::vector<int16_t> decoded_;
  std::vector<int16_t> converted_;
  int32_t converted_count_ = 0;
  Resampler resampler_;
  AudioLevel output_level_;
  AudioLevel decoded_level_;
  IDataSink* sink_ = nullptr;

  // Under packet_lock_, on the device's clock.
  audio_drops_t drops_;
  uint64_t played_ = 0;
  bool dry_ = false;  // timed playout ran out of packets while playing
  uint64_t dry_since_us_ = 0;
  uint64_t dry_since_wall_ms_ = 0;  // steady clock
  uint64_t host_drops_seen_ = 0;    // of the sink's count
  uint64_t dry_spells_ = 0;
  uint64_t dry_ms_ = 0;
  bool late_streak_ = false;  // packets were dropped as late and none played since
  uint64_t late_since_us_ = 0;
};

}  // namespace ns_liveplay
