#pragma once
// The picture slot and send thread of the video send channels: Deliver parks at most one
// picture (a newer one replaces it), the thread takes it and has the channel process it.
// While it processes, the thread holds a reference to the channel, so a session that drops
// its last reference from inside a packet callback leaves the destruction to the thread's own
// release, and that release never joins the thread it runs on (the slot outlives it). A last
// release on another thread during a picture waits for that picture (ReleaseOwner), so the
// channel is gone when it returns, as its owners expect.
#include <cstdint>
#include <memory>

#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"

namespace Morvia {

struct PendingPicture {
  IVideoFrame* frame = nullptr;  // one reference
  uint32_t time = 0;
  float rate = 30.0f;
  uint32_t flags = 0;
};

// The channel side of the thread. Called on the send thread without the slot's lock.
class IVideoSendThreadOwner {
 public:
  // A reference for one picture; false once the channel's destruction is under way.
  virtual bool HoldForPicture() = 0;
  virtual void ProcessPicture(const PendingPicture& picture) = 0;
  // Drops the reference of HoldForPicture; may destroy the channel.
  virtual void DropHold() = 0;

 protected:
  ~IVideoSendThreadOwner() = default;
};

// Frame flag bits of the second-generation channels.
enum : uint32_t { kSendFlagScreen = 1, kSendFlagRepeat = 2 };

class VideoSendThread {
 public:
  VideoSendThread();
  ~VideoSendThread();
  VideoSendThread(const VideoSendThread&) = delete;
  VideoSendThread& operator=(const VideoSendThread&) = delete;

  bool Start(IVideoSendThreadOwner* owner);
  // Takes a reference to the frame. A picture still pending is released; with
  // `keep_new_picture` a replaced picture without the repeat bit clears the repeat bit of the
  // new one, so that the replaced new picture still counts.
  void Park(IVideoFrame* frame, uint32_t time, float rate, uint32_t flags, bool keep_new_picture);
  // Stops the thread and releases a pending picture; waits for the thread unless called on it.
  void Stop();
  // The owner's Release: off the thread, when only the thread's hold is left, waits until the
  // picture in progress is done (and with it the owner). `release` drops one reference and
  // returns the count left.
  template <class Release>
  int32_t ReleaseOwner(Release release) {
    if (thread_.IsCurrent()) return release();
    const std::shared_ptr<Slot> slot = slot_;  // outlives the owner
    const int32_t left = release();
    if (left == 1) AwaitPicture(slot);
    return left;
  }

  struct Slot;

 private:
  static void AwaitPicture(const std::shared_ptr<Slot>& slot);

  std::shared_ptr<Slot> slot_;
  CThread thread_;
};

}  // namespace Morvia
