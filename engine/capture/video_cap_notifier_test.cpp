/*
 * Checks that kernel device messages become add and remove callbacks on the thread that created
 * the notifier. The fixture installs a fake event source and starts an owner thread. Each notifier
 * test then creates its notifier there through RunOn, injects messages built by KernelEvent and
 * reads what the observer recorded. Callbacks arrive asynchronously, so the tests wait for a count
 * and then pause briefly to catch a surplus one.
 */
#include "engine/capture/video_cap_notifier.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "common/platform/util/init.h"
#include "common/platform/util/thread_mgr.h"
#include "engine/core/engine_test_support.h"
#include "platform/v4l2/uevent.h"

namespace Morvia {
namespace {

// Lays a message out as the kernel does: "add@/devices/...", a NUL, then KEY=value fields each
// ended by a NUL. The path says video4linux even for another subsystem, so only the SUBSYSTEM
// field tells them apart.
std::string KernelEvent(const std::string& action, const std::string& subsystem,
                        const std::string& devname) {
  std::string m = action + "@/devices/pci0000:00/usb1/1-1/video4linux/" + devname;
  m.push_back('\0');
  for (std::string kv : {"ACTION=" + action, "SUBSYSTEM=" + subsystem, "DEVNAME=" + devname,
                         std::string("SEQNUM=42")}) {
    m += kv;
    m.push_back('\0');
  }
  return m;
}

TEST(Uevent, ParsesKernelMessagesAndRefusesOthers) {
  bd::Uevent e;
  const std::string add = KernelEvent("add", "video4linux", "video3");
  ASSERT_TRUE(bd::ParseUevent(add.data(), add.size(), &e));
  EXPECT_EQ(e.action, "add");
  EXPECT_EQ(e.subsystem, "video4linux");
  EXPECT_EQ(e.devname, "video3");
  // With the literal's own NUL this is 13 bytes, so it does end in a terminator and must be
  // refused for its content.
  const char udev[] = "libudev\0\xfe\xed\xca\xfe";
  EXPECT_FALSE(bd::ParseUevent(udev, sizeof udev, &e));
  EXPECT_FALSE(bd::ParseUevent("add@/x", 6, &e));  // no terminator
  EXPECT_FALSE(bd::ParseUevent("", 0, &e));
  // The explicit length keeps the final NUL: 17 characters and the terminator make 18.
  std::string bare("remove@/devices/x\0", 18);
  EXPECT_FALSE(bd::ParseUevent(bare.data(), bare.size(), &e));  // no subsystem
}

class RunOnMsg final : public wdn::msg_it {
 public:
  explicit RunOnMsg(std::function<void()> f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  std::function<void()> f_;
};

// Blocks until f has run on t. The message refers to this function's locals, so returning before
// done is set would leave it with dangling references.
void RunOn(wdn::thread_wrapper_t* t, std::function<void()> f) {
  std::promise<void> done;
  auto* m = new RunOnMsg([&] {
    f();
    done.set_value();
  });
  ASSERT_EQ(t->post(m), wdn::r_ok);
  done.get_future().wait();
}

class RecordingObserver : public IVideoCapDeviceNotificationObserver {
 public:
  void OnDeviceChange(const wchar_t* name, int removed) override {
    std::lock_guard<std::mutex> l(m_);
    events.emplace_back(name, removed);
    threads.push_back(std::this_thread::get_id());
    // The pointer is cleared before the call, so a further callback could not release the same
    // reference twice.
    if (release_in_callback && notifier) {
      IWdNUnknown* n = notifier;
      notifier = nullptr;
      n->Release();
    }
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m_);
    return events.size();
  }
  std::mutex m_;
  std::vector<std::pair<std::wstring, int>> events;
  std::vector<std::thread::id> threads;
  bool release_in_callback = false;
  IWdNUnknown* notifier = nullptr;
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wdn::init();
    bd::SetUeventSource(&source_);
    owner_ = wdn::thread_mgr_t::instance()->create_thread(
        wdn::thread_kind_user, wdn::thread_flag_event, 8192, true, "capture.notify", -1);
    ASSERT_NE(owner_, nullptr);
    RunOn(owner_, [&] { owner_id_ = std::this_thread::get_id(); });
  }
  // Runs even when SetUp stopped at its assertion, hence the null check. The owner thread is
  // stopped before the source it listened to is withdrawn.
  void TearDown() override {
    if (owner_) owner_->stop();
    bd::SetUeventSource(nullptr);
    wdn::uninit();
  }
  bd::FakeUeventSource source_;
  wdn::thread_wrapper_t* owner_ = nullptr;
  std::thread::id owner_id_;
};

TEST_F(NotifierTest, ReportsKernelEventsOnTheOwnerThreadAndIgnoresForgedOnes) {
  RecordingObserver observer;
  IWdNUnknown* notifier = nullptr;
  RunOn(owner_, [&] { ASSERT_EQ(CreateVideoCapDevicesNotifier(&observer, &notifier), kOk); });
  // A failed assertion inside the lambda leaves only the lambda, so the result is checked again
  // here.
  ASSERT_NE(notifier, nullptr);
  // The first argument is the sender's port id; the kernel's own messages carry 0.
  ASSERT_TRUE(source_.Inject(4242, KernelEvent("add", "video4linux", "video7")));  // forged
  ASSERT_TRUE(source_.Inject(0, KernelEvent("add", "usb", "1-1")));
  ASSERT_TRUE(source_.Inject(0, KernelEvent("add", "video4linux", "video3")));
  ASSERT_TRUE(source_.Inject(0, KernelEvent("change", "video4linux", "video3")));
  ASSERT_TRUE(source_.Inject(0, KernelEvent("remove", "video4linux", "video3")));
  ASSERT_TRUE(test::WaitFor([&] { return observer.Count() >= 2; }));
  // Two events are expected out of five. The pause gives a wrongly reported one time to show up
  // before the exact count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(observer.Count(), 2u);
  EXPECT_EQ(observer.events[0], std::make_pair(std::wstring(L"/dev/video3"), 0));
  EXPECT_EQ(observer.events[1], std::make_pair(std::wstring(L"/dev/video3"), 1));
  for (auto id : observer.threads) EXPECT_EQ(id, owner_id_);
  RunOn(owner_, [&] { notifier->Release(); });
  IWdNUnknown* none = nullptr;
  EXPECT_EQ(CreateVideoCapDevicesNotifier(nullptr, &none), kErrFail);
}

TEST_F(NotifierTest, ReleaseInsideTheCallbackEndsTheDraining) {
  RecordingObserver observer;
  observer.release_in_callback = true;
  RunOn(owner_, [&] {
    ASSERT_EQ(CreateVideoCapDevicesNotifier(&observer, &observer.notifier), kOk);
    // Both events wait until this message returns, so one drain finds them together.
    ASSERT_TRUE(source_.Inject(0, KernelEvent("add", "video4linux", "video1")));
    ASSERT_TRUE(source_.Inject(0, KernelEvent("add", "video4linux", "video2")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  // The second event is already waiting when the first callback drops the last reference, and it
  // must never reach the observer.
  ASSERT_TRUE(test::WaitFor([&] { return observer.Count() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(observer.Count(), 1u);
}

}  // namespace
}  // namespace Morvia
