#pragma once
// Tells a caller when video capture nodes come and go. A reader thread listens to the kernel's
// device events; the events are handed to the thread that created the notifier (a wdn loop
// thread) and reported there.
//
// Threads: the reader thread owns the event socket; lock_ guards the queue and drain_posted_;
// the observer is called on the creating thread only, which must also make the last release.
// Posted drains reach the notifier through a link that the final release cuts, so a drain that
// arrives late finds nothing to do.

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/platform/util/thread_wrapper.h"
#include "engine/capture/capture_interfaces.h"
#include "engine/core/engine_threads.h"

namespace Morvia {

class CVideoCapDevicesNotifier final : public CWdNUnknown {
 public:
  // Drains the queue on the owner thread; public for the message that carries the call.
  void Drain();
  struct Link {
    std::mutex m;
    CVideoCapDevicesNotifier* notifier = nullptr;  // null once released
  };
  static void DrainLink(const std::shared_ptr<Link>& link);

 private:
  friend int32_t CreateVideoCapDevicesNotifier(IVideoCapDeviceNotificationObserver* observer,
                                               IWdNUnknown** out);
  explicit CVideoCapDevicesNotifier(IVideoCapDeviceNotificationObserver* observer)
      : observer_(observer) {}
  ~CVideoCapDevicesNotifier() override = default;
  void FinalRelease() override;
  bool Start();
  static void ReaderMain(void* self);
  void ReadLoop();
  void PostDrain();

  struct Event {
    std::wstring name;  // "/dev/video0"
    int removed;
  };

  IVideoCapDeviceNotificationObserver* observer_;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> owner_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  int socket_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the reader
  CThread reader_;
  CCritSec lock_;
  std::deque<Event> queue_;    // guarded by lock_
  bool drain_posted_ = false;  // guarded by lock_
};

// Must run on a wdn loop thread, which then receives the callbacks.
int32_t CreateVideoCapDevicesNotifier(IVideoCapDeviceNotificationObserver* observer,
                                      IWdNUnknown** out);

}  // namespace Morvia
