// The link side of the RTP receive channels: packets copied off the caller's thread into a
// bounded queue that the channel's task worker drains, and the FEC input that rebuilds lost
// media packets from parity packets.
#ifndef ENGINE_CHANNELS_RTP_RTP_RECEIVE_QUEUE_H_
#define ENGINE_CHANNELS_RTP_RTP_RECEIVE_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "engine/channels/rtp/fec_receiver.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/video_frame.h"

namespace Morvia {

// A packet (or a reassembled message) with the tick it arrived at; the buffer holds one reference.
struct TimedBuffer {
  uint32_t tick = 0;
  CSimpleBuffer* buffer = nullptr;
};

// Packets waiting for a channel's task worker. The first packet into an empty queue posts the
// task; the task drains the queue. Past `limit` packets a newcomer is dropped.
class RtpPacketTaskQueue {
 public:
  explicit RtpPacketTaskQueue(size_t limit) : limit_(limit) {}
  ~RtpPacketTaskQueue() { Clear(); }
  RtpPacketTaskQueue(const RtpPacketTaskQueue&) = delete;
  RtpPacketTaskQueue& operator=(const RtpPacketTaskQueue&) = delete;

  // Copies `length` bytes into a `buffer_size` buffer of `pool` and queues them. kOk when queued
  // (or when there is no pool yet: nothing to keep), 1 when the queue is full, kErrOutOfMemory
  // when the pool has no buffer.
  int32_t Push(const uint8_t* data, uint32_t length, uint32_t tick, CSimpleBufferPool* pool,
               uint32_t buffer_size, ITaskWorker* worker, ITaskSink* task);
  // The oldest packet; false when the queue is empty.
  bool Pop(TimedBuffer* out);
  // Releases every queued packet.
  void Clear();

 private:
  const size_t limit_;
  CCritSec lock_;
  std::deque<TimedBuffer> queue_;
};

// FEC state of one receive channel. Not locked: the channel holds its own lock around it.
class RtpFecInput {
 public:
  // The setters of the channels' FEC interfaces: payload types above 127 are refused.
  int32_t SetParam(int32_t mode, uint8_t fec_payload_type);
  void GetParam(int32_t* mode, uint8_t* fec_payload_type) const;
  void Reset() { mode_ = 0; }
  int32_t Mode() const { return mode_; }
  uint8_t PayloadType() const { return client_.FecPayloadType(); }
  // Whether a packet of another payload type than the media's is let in: any while FEC is off,
  // only FEC packets while it is on.
  bool AdmitsNonMedia(uint8_t payload_type) const {
    return mode_ == 0 || payload_type == client_.FecPayloadType();
  }
  // Feeds one packet to recovery. `media` receives the media packets of this stream that the
  // packet completes: those rebuilt by it that pass `accept`, then the packet itself when its
  // payload type is `media_pt`. Rebuilt packets that `media` keeps must be referenced by it.
  template <typename Accept, typename Media>
  void Recover(CSimpleBuffer* packet, CSimpleBufferPool* pool, uint8_t media_pt, Accept accept,
               Media media) {
    std::vector<CSimpleBuffer*> rebuilt;
    client_.ProcessPacket(packet, pool, &rebuilt);
    for (CSimpleBuffer* b : rebuilt) {
      if (accept(b->Data(), b->UsedLength())) media(b);
    }
    ReleaseBufferList(rebuilt);
    if (rtp_get_payload_type(packet->Data()) == media_pt) media(packet);
  }
  ClientRtpPacketProcess& Client() { return client_; }

 private:
  ClientRtpPacketProcess client_;
  int32_t mode_ = 0;
};

// Media and FEC packets and bytes of the current one-second window (the task worker's).
class RtpSecondCounters {
 public:
  void Add(uint32_t tick, bool media, bool fec, uint32_t length);
  uint32_t MediaPackets() const { return media_packets_; }
  uint32_t FecPackets() const { return fec_packets_; }

 private:
  void Restart(uint32_t tick);

  bool first_ = true;
  uint32_t window_start_ = 0;
  uint32_t media_packets_ = 0, fec_packets_ = 0;
  uint32_t media_bytes_ = 0, fec_bytes_ = 0;
};

}  // namespace Morvia

#endif  // ENGINE_CHANNELS_RTP_RTP_RECEIVE_QUEUE_H_
