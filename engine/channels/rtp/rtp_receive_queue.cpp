/*
 * Copies incoming packets into pooled buffers, queues them under a lock and wakes a task worker,
 * and also holds the FEC settings and the packet counts of the current window. Push gives the
 * queue the buffer's one reference, Pop hands that reference to its caller to release, and Clear
 * releases whatever is still queued.
 */
#include "engine/channels/rtp/rtp_receive_queue.h"

#include <cstring>

namespace Morvia {

int32_t RtpPacketTaskQueue::Push(const uint8_t* data, uint32_t length, uint32_t tick,
                                 CSimpleBufferPool* pool, uint32_t buffer_size, ITaskWorker* worker,
                                 ITaskSink* task) {
  if (!pool) return kOk;
  CSimpleBuffer* buffer = pool->GetBuffer(buffer_size);
  if (!buffer) return kErrOutOfMemory;
  std::memcpy(buffer->Data(), data, length);
  buffer->SetUsedLength(length);
  bool post = false;
  {
    CAutoLock lock(lock_);
    if (queue_.size() >= limit_) {
      buffer->ReleaseBuffer();
      return 1;
    }
    // Read before the push and under the same lock, so just one of several concurrent pushers sees
    // an empty queue and posts. PostTask itself runs after the lock is dropped.
    post = queue_.empty();
    queue_.push_back({tick, buffer});
  }
  if (post && worker) worker->PostTask(task);
  return kOk;
}

bool RtpPacketTaskQueue::Pop(TimedBuffer* out) {
  CAutoLock lock(lock_);
  if (queue_.empty()) return false;
  *out = queue_.front();
  queue_.pop_front();
  return true;
}

void RtpPacketTaskQueue::Clear() {
  CAutoLock lock(lock_);
  for (TimedBuffer& t : queue_) t.buffer->ReleaseBuffer();
  queue_.clear();
}

int32_t RtpFecInput::SetParam(int32_t mode, uint8_t fec_payload_type) {
  if (fec_payload_type > 127) return kErrInvalidArg;
  client_.SetFecPayloadType(fec_payload_type);
  mode_ = mode;
  return kOk;
}

void RtpFecInput::GetParam(int32_t* mode, uint8_t* fec_payload_type) const {
  if (mode) *mode = mode_;
  if (fec_payload_type) *fec_payload_type = client_.FecPayloadType();
}

void RtpSecondCounters::Restart(uint32_t tick) {
  *this = RtpSecondCounters{};
  // The assignment above sets first_ back to true, so it must be cleared afterwards or each Add
  // would restart the window.
  first_ = false;
  window_start_ = tick;
}

void RtpSecondCounters::Add(uint32_t tick, bool media, bool fec, uint32_t length) {
  if (first_) Restart(tick);
  if (media) {
    ++media_packets_;
    media_bytes_ += length;
  } else if (fec) {
    ++fec_packets_;
    fec_bytes_ += length;
  }
  // Unsigned subtraction holds across tick wraparound: 0x2E9 - 0xFFFFFF00 is 1001, so the window
  // restarts. The restart also zeroes the packet just counted.
  if (tick - window_start_ > 1000 && media_packets_ != 0) Restart(tick);
}

}  // namespace Morvia
