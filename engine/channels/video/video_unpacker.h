// Frame reassembly of received video streams: RTP packets of one stream, in any order, with
// duplicates and losses, become whole coded frames. `CVideoUnpacker2` groups packets by RTP
// timestamp; `CVideoUnpacker2_NoTs` delimits frames by the marker bit alone. Neither keeps a
// clock: a frame leaves when it is complete and follows on from the frame before it, or when
// newer frames push it out (as a lost frame when it is not complete).
// Not thread-safe: the owning channel calls a reassembler from one thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "engine/channels/video/video_frame_record.h"
#include "engine/channels/video/video_unpacker_plugin.h"

namespace Morvia {

// Releases the records' buffers and empties the list.
void ReleaseVideoFrameRecords(std::vector<VideoFrameRecord>* records);

// A frame is never complete once it holds this many packets; it leaves as lost.
constexpr size_t kVideoMaxPacketsPerFrame = 4096;

class IVideoUnpacker2 {
 public:
  virtual ~IVideoUnpacker2() = default;
  virtual bool Init() = 0;
  virtual void Uninit() = 0;
  // The packet's used length is the RTP packet's length; the caller keeps its reference.
  virtual void InputPacket(CSimpleBuffer* packet) = 0;
  // Appends every frame that is ready, oldest first; codec data buffers come from `pool`.
  virtual void GetFrames(CSimpleBufferPool* pool, std::vector<VideoFrameRecord>* out) = 0;
  virtual void SetText(const char*) {}
};

class CVideoUnpacker2 final : public IVideoUnpacker2 {
 public:
  explicit CVideoUnpacker2(int codec) : plugin_(CreateVideoUnpacker2Plugin(codec)) {}
  ~CVideoUnpacker2() override { Uninit(); }
  CVideoUnpacker2(const CVideoUnpacker2&) = delete;
  CVideoUnpacker2& operator=(const CVideoUnpacker2&) = delete;

  bool Init() override;
  void Uninit() override;
  void InputPacket(CSimpleBuffer* packet) override;
  void GetFrames(CSimpleBufferPool* pool, std::vector<VideoFrameRecord>* out) override;
  size_t FrameCount() const { return frames_.size(); }

 private:
  struct Frame {
    uint32_t timestamp = 0;
    bool has_expected = false;
    uint16_t expected_first_seq = 0;
    VideoPacketList packets;  // by sequence number, oldest first
  };
  void Emit(CSimpleBufferPool* pool, std::vector<VideoFrameRecord>* out, bool keep_on_no_buffer,
            bool* kept);
  void ReleaseFrames();

  std::list<Frame> frames_;  // by timestamp, oldest first
  bool has_output_ = false;
  uint32_t last_output_timestamp_ = 0;
  bool has_next_seq_ = false;
  uint16_t next_seq_ = 0;
  std::unique_ptr<IVideoUnpacker2Plugin> plugin_;
};

class CVideoUnpacker2_NoTs final : public IVideoUnpacker2 {
 public:
  explicit CVideoUnpacker2_NoTs(int codec) : plugin_(CreateVideoUnpacker2Plugin(codec)) {}
  ~CVideoUnpacker2_NoTs() override { Uninit(); }
  CVideoUnpacker2_NoTs(const CVideoUnpacker2_NoTs&) = delete;
  CVideoUnpacker2_NoTs& operator=(const CVideoUnpacker2_NoTs&) = delete;

  bool Init() override;
  void Uninit() override;
  void InputPacket(CSimpleBuffer* packet) override;
  void GetFrames(CSimpleBufferPool* pool, std::vector<VideoFrameRecord>* out) override;
  size_t PacketCount() const { return packets_.size(); }

 private:
  struct Range {
    VideoPacketPos begin, end;
    bool has_expected = false;
    uint16_t expected_seq = 0;
  };
  Range OldestFrame() const;
  Range NewestFrame() const;
  size_t FrameStarts() const;
  // Emits the oldest frame; false when it stayed because the pool had no buffer.
  bool EmitOldest(CSimpleBufferPool* pool, std::vector<VideoFrameRecord>* out,
                  bool keep_on_no_buffer);

  VideoPacketList packets_;  // by sequence number, oldest first
  bool has_output_ = false;
  uint16_t last_output_seq_ = 0;
  bool has_expected_ = false;
  uint16_t expected_seq_ = 0;
  std::unique_ptr<IVideoUnpacker2Plugin> plugin_;
};

}  // namespace Morvia
