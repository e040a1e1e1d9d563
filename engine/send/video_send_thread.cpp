#include "engine/send/video_send_thread.h"

namespace Morvia {

struct VideoSendThread::Slot {
  CCritSec lock;
  CCondition wake;
  bool stop = false;
  PendingPicture pending;
  IVideoSendThreadOwner* owner = nullptr;
  bool processing = false;  // the thread holds the owner for a picture
  CCondition picture_done;
};

namespace {

void VideoSendThreadMain(void* argument) {
  auto* handed = static_cast<std::shared_ptr<VideoSendThread::Slot>*>(argument);
  std::shared_ptr<VideoSendThread::Slot> slot = std::move(*handed);
  delete handed;
  for (;;) {
    PendingPicture picture;
    IVideoSendThreadOwner* owner = nullptr;
    {
      CAutoLock<CCritSec> hold(slot->lock);
      while (!slot->stop && !slot->pending.frame) slot->wake.Wait(slot->lock);
      if (slot->stop) return;
      picture = slot->pending;
      slot->pending = PendingPicture{};
      owner = slot->owner;
      // Under the slot's lock the channel cannot have finished stopping, so it is still there
      // to be asked; a channel on its way out answers false.
      if (!owner->HoldForPicture()) {
        picture.frame->Release();
        return;
      }
      slot->processing = true;
    }
    owner->ProcessPicture(picture);
    picture.frame->Release();
    owner->DropHold();
    CAutoLock<CCritSec> hold(slot->lock);
    slot->processing = false;
    slot->picture_done.Broadcast();
  }
}

}  // namespace

VideoSendThread::VideoSendThread() : slot_(std::make_shared<Slot>()) {}

VideoSendThread::~VideoSendThread() { Stop(); }

bool VideoSendThread::Start(IVideoSendThreadOwner* owner) {
  {
    CAutoLock<CCritSec> hold(slot_->lock);
    slot_->owner = owner;
    slot_->stop = false;
  }
  auto* handed = new std::shared_ptr<Slot>(slot_);
  if (!thread_.Start(&VideoSendThreadMain, handed)) {
    delete handed;
    return false;
  }
  return true;
}

void VideoSendThread::Park(IVideoFrame* frame, uint32_t time, float rate, uint32_t flags,
                           bool keep_new_picture) {
  frame->AddRef();
  IVideoFrame* replaced = nullptr;
  {
    CAutoLock<CCritSec> hold(slot_->lock);
    if (slot_->stop) {
      replaced = frame;
    } else {
      if (slot_->pending.frame) {
        replaced = slot_->pending.frame;
        if (keep_new_picture && !(slot_->pending.flags & kSendFlagRepeat))
          flags &= ~kSendFlagRepeat;
      }
      slot_->pending = PendingPicture{frame, time, rate, flags};
      slot_->wake.Signal();
    }
  }
  if (replaced) replaced->Release();
}

void VideoSendThread::AwaitPicture(const std::shared_ptr<Slot>& slot) {
  CAutoLock<CCritSec> hold(slot->lock);
  while (slot->processing) slot->picture_done.Wait(slot->lock);
}

void VideoSendThread::Stop() {
  IVideoFrame* dropped = nullptr;
  {
    CAutoLock<CCritSec> hold(slot_->lock);
    slot_->stop = true;
    dropped = slot_->pending.frame;
    slot_->pending = PendingPicture{};
    slot_->wake.Broadcast();
  }
  if (dropped) dropped->Release();
  // On the send thread itself (the channel's last release) this returns at once and the thread
  // is detached with this object; it holds the slot until it returns.
  thread_.Join();
}

}  // namespace Morvia
