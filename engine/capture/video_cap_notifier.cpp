/*
 * Carries video4linux add and remove events from a reader thread to an observer on the owner
 * thread. The reader puts them in a bounded queue and posts a drain message unless one is pending;
 * the drain then makes one callback per event. The final release cuts the link, wakes and joins
 * the reader, and closes the descriptors. The observer is kept without a reference, so it must
 * outlive the notifier.
 */
#include "engine/capture/video_cap_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

#include "platform/v4l2/uevent.h"

namespace Morvia {
namespace {

template <class LinkPtr>
class VideoCapDrainMsg final : public wdn::msg_it {
 public:
  explicit VideoCapDrainMsg(LinkPtr link) : link_(std::move(link)) {}
  void run() override { CVideoCapDevicesNotifier::DrainLink(link_); }

 private:
  LinkPtr link_;
};

}  // namespace

void CVideoCapDevicesNotifier::DrainLink(const std::shared_ptr<Link>& link) {
  CVideoCapDevicesNotifier* n;
  {
    // Freed before Drain runs: the last release can happen inside Drain, and FinalRelease locks
    // this same mutex.
    std::lock_guard<std::mutex> l(link->m);
    n = link->notifier;
  }
  // Runs on the owner thread, where the last release happens: n stays valid until Drain holds it.
  if (n) n->Drain();
}

bool CVideoCapDevicesNotifier::Start() {
  link_->notifier = this;
  owner_ = wdn::thread_wrapper_t::current();
  if (!owner_) return false;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return false;
  socket_ = bd::CurrentUeventSource().Open();
  if (socket_ < 0) return false;
  return reader_.Start(&CVideoCapDevicesNotifier::ReaderMain, this);
}

void CVideoCapDevicesNotifier::FinalRelease() {
  {
    std::lock_guard<std::mutex> l(link_->m);
    link_->notifier = nullptr;
  }
  // The eventfd is never read, so it stays readable and the reader sees the wake even if it was
  // not in poll.
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }
  // The reader polls both descriptors, so they may be closed only after it has ended.
  reader_.Join();
  if (socket_ >= 0) bd::CurrentUeventSource().Close(socket_);
  if (wake_fd_ >= 0) close(wake_fd_);
  socket_ = wake_fd_ = -1;
}

void CVideoCapDevicesNotifier::ReaderMain(void* self) {
  static_cast<CVideoCapDevicesNotifier*>(self)->ReadLoop();
}

void CVideoCapDevicesNotifier::ReadLoop() {
  bd::UeventSource& source = bd::CurrentUeventSource();
  char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Starts as a value other than the kernel's 0, so a message whose sender is not filled in is
    // dropped.
    uint32_t port = ~0u;
    ssize_t n = source.Receive(socket_, buffer, sizeof buffer, &port);
    // Any process may send to the uevent group; only the kernel (port 0) tells the truth.
    if (n <= 0 || port != 0) continue;
    bd::Uevent e;
    if (!bd::ParseUevent(buffer, size_t(n), &e) || e.subsystem != "video4linux") continue;
    if (e.action != "add" && e.action != "remove") continue;
    std::string node = e.devname.empty() ? e.devpath : "/dev/" + e.devname;
    CAutoLock<CCritSec> l(lock_);
    queue_.push_back({std::wstring(node.begin(), node.end()), e.action == "remove" ? 1 : 0});
    if (queue_.size() > 256) queue_.pop_front();  // a stuck owner must not grow it for ever
    if (!drain_posted_) PostDrain();
  }
}

// Under lock_.
void CVideoCapDevicesNotifier::PostDrain() {
  auto* m = new (std::nothrow) VideoCapDrainMsg<std::shared_ptr<Link>>(link_);
  if (!m) return;
  // lock_ is held across the post, so Drain cannot clear the flag before it is set. After a failed
  // post it stays false and the next event tries again.
  if (owner_->post(m) == wdn::r_ok) {
    drain_posted_ = true;
  } else {
    delete m;
  }
}

void CVideoCapDevicesNotifier::Drain() {
  AddRef();
  for (;;) {
    Event e;
    {
      CAutoLock<CCritSec> l(lock_);
      if (queue_.empty()) {
        drain_posted_ = false;
        break;
      }
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    observer_->OnDeviceChange(e.name.c_str(), e.removed);
    // The observer released us from inside the callback: only this hold is left.
    int32_t holders = AddRef();
    Release();
    // The count includes Drain's own hold and the probe above, so 2 means no outside reference is
    // left; one remaining owner makes it 3.
    if (holders <= 2) {
      CAutoLock<CCritSec> l(lock_);
      drain_posted_ = false;
      break;
    }
  }
  Release();
}

int32_t CreateVideoCapDevicesNotifier(IVideoCapDeviceNotificationObserver* observer,
                                      IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  if (!observer) return kErrFail;
  auto* n = new (std::nothrow) CVideoCapDevicesNotifier(observer);
  if (!n) return kErrOutOfMemory;
  n->AddRef();
  if (!n->Start()) {
    // Runs FinalRelease, which closes whatever descriptors Start had opened.
    n->Release();
    return kErrFail;
  }
  *out = n->PrimaryUnknown();
  return kOk;
}

}  // namespace Morvia
