// Calls back into a node from inside its own delivery, on the delivering thread, where the node
// may still hold its lock: each call returns and holds from then on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "engine/core/engine_test_support.h"
#include "engine/core/morvia.h"
#include "engine/nodes/data_grabbers.h"
#include "engine/nodes/repeaters.h"
#include "engine/nodes/still_image_source.h"
#include "engine/nodes/testing/node_test_support.h"
#include "engine/nodes/video_mixer.h"
#include "engine/nodes/video_reshaper.h"

namespace Morvia {
namespace {

using std::chrono::milliseconds;
using test::RecordingInput;
using test::RunBounded;
using test::WaitFor;

// A node whose delivery downstream is answered, inside, by calls on the node itself.
struct Answered {
  const char* name;
  // Makes the node and connects sink to it; returns its input (null for a source).
  std::function<ComPtr<IWdNUnknown>(IVideoFrameAllocator*, IVideoInput* sink)> make;
  // The calls made inside the first delivery.
  std::function<void(IWdNUnknown* node)> inside;
};

// Each case delivers one frame and lets the sink's hook make the case's calls from within that
// delivery. A second frame must then stay inside the node: a final count of 1 shows that the
// disconnection took hold, and the body finishing at all shows that no call blocked for good.
TEST(NodeCallbacks, SettingsAndDisconnectFromInsideADeliveryReturn) {
  // Declared ahead of the cases because the effector's lambdas capture it by reference and put its
  // address in their effect records; it lives until the test ends.
  const uint8_t overlay[16 * 16 * 4] = {};
  const Answered cases[] = {
      {"reshaper",
       [](IVideoFrameAllocator* a, IVideoInput* sink) {
         ComPtr<IVideoReshaper> n;
         EXPECT_EQ(CreateVideoReshaper(a, n.Receive()), kOk);
         // Differs from the 16 x 8 asked for inside the delivery, so that later call is a real
         // change of size and not a repeat of the same setting.
         n->SetSizeWindow(32, 18, 0, 0);
         ConnectVideoNodes(n.Get(), sink);
         return ComPtr<IWdNUnknown>::Share(n.Get());
       },
       [](IWdNUnknown* n) {
         ComPtr<IVideoReshaper> r;
         QueryAs(n, IID_IVideoReshaper, r);
         // Drops the frame being delivered from the node's cache.
         EXPECT_EQ(r->SetSizeWindow(16, 8, 0, 0), kOk);
         EXPECT_TRUE(DisconnectVideoNode(n));
       }},
      {"effector",
       [&](IVideoFrameAllocator* a, IVideoInput* sink) {
         ComPtr<IVideoEffector> n;
         EXPECT_EQ(CreateVideoEffector(a, n.Receive()), kOk);
         const EffectRecord e{overlay, 16, 16, 0, 0, 0.5f, 0.5f};
         n->SetEffect(1, &e);
         ConnectVideoNodes(n.Get(), sink);
         return ComPtr<IWdNUnknown>::Share(n.Get());
       },
       [&](IWdNUnknown* n) {
         ComPtr<IVideoEffector> e;
         QueryAs(n, IID_IVideoEffector, e);
         const EffectRecord r{overlay, 16, 16, 0.5f, 0.5f, 1, 1};
         // Adding effect 2 and then removing effect 1, which the node was made with, makes the set
         // of effects both grow and shrink in mid-delivery.
         EXPECT_EQ(e->SetEffect(2, &r), kOk);
         EXPECT_EQ(e->RemoveEffect(1), kOk);
         EXPECT_TRUE(DisconnectVideoNode(n));
       }},
      {"repeater",
       [](IVideoFrameAllocator*, IVideoInput* sink) {
         ComPtr<IVideoRepeater> n;
         EXPECT_EQ(CreateVideoRepeater(n.Receive()), kOk);
         n->SetRate(100);
         ConnectVideoNodes(n.Get(), sink);
         return ComPtr<IWdNUnknown>::Share(n.Get());
       },
       [](IWdNUnknown* n) {
         ComPtr<IVideoRepeater> r;
         QueryAs(n, IID_IVideoRepeater, r);
         EXPECT_EQ(r->SetRate(50), kOk);
         EXPECT_TRUE(DisconnectVideoNode(n));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto alloc = test::MakeAllocator();
    auto sink = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    ComPtr<IWdNUnknown> node = c.make(alloc.Get(), sink.Get());
    std::atomic<int> calls{0};
    sink->hook = [&](IVideoFrame*) {
      // The counter goes up before the calls are made, so a delivery caused by one of them would
      // find it at 1 and not start the calls again. It is atomic because the hook and the wait
      // below may run on different threads.
      if (calls++ == 0) c.inside(node.Get());
    };
    ComPtr<IVideoInput> input;
    QueryAs(node.Get(), IID_IVideoInput, input);
    auto frame = test::MakeFrame(alloc.Get(), test::GradientI420(64, 36), {kFrameI420, 64, 36});
    RunBounded(c.name, [&] {
      ASSERT_EQ(input->Deliver(frame.Get(), 0, nullptr), kOk);
      ASSERT_TRUE(WaitFor([&] { return calls.load() >= 1; }));
      input->Deliver(frame.Get(), 1, nullptr);
      // Leaves a node that sends on a thread of its own time to do so: 40 ms is two periods at the
      // repeater's new rate of 50 a second.
      std::this_thread::sleep_for(milliseconds(40));
    });
    EXPECT_EQ(sink->count.load(), 1) << "nothing reaches a disconnected input";
    EXPECT_FALSE(sink->Locked());
  }
}

// A source stopped from inside its own delivery sends nothing more and cannot start itself there;
// a Start from elsewhere runs it again.
TEST(NodeCallbacks, SourcesStoppedFromInsideTheirDeliveryStartAgainFromOutside) {
  struct Source {
    const char* name;
    std::function<ComPtr<IWdNUnknown>(IVideoFrameAllocator*)> make;
    std::function<int32_t(IWdNUnknown*)> start, stop;
  };
  // Static, so the capture-less lambdas below can name the pictures and the bytes outlive the
  // sources that were given their address.
  static const std::vector<uint8_t> picture = test::GradientI420(64, 32);
  static const std::vector<uint8_t> canvas = test::GradientI420(64, 32, 9);
  const Source sources[] = {
      {"still image source",
       [](IVideoFrameAllocator* a) {
         ComPtr<IStillImageSource> s;
         const VideoFormat f{kFrameI420, 64, 32};
         EXPECT_EQ(CreateStillImageSource(picture.data(), &f, nullptr, 30, false, a, s.Receive()),
                   kOk);
         // The start and stop lambdas cast this pointer straight back to IStillImageSource, which
         // holds only because it was shared from that same interface.
         return ComPtr<IWdNUnknown>::Share(s.Get());
       },
       [](IWdNUnknown* n) { return static_cast<IStillImageSource*>(n)->Start(); },
       [](IWdNUnknown* n) { return static_cast<IStillImageSource*>(n)->Stop(); }},
      {"mixer",
       [](IVideoFrameAllocator* a) {
         ComPtr<IVideoMixer> m;
         EXPECT_EQ(CreateVideoMixer(a, m.Receive()), kOk);
         m->SetCanvas(canvas.data(), 64, 32);
         m->SetRate(30);
         return ComPtr<IWdNUnknown>::Share(m.Get());
       },
       [](IWdNUnknown* n) { return static_cast<IVideoMixer*>(n)->Start(); },
       [](IWdNUnknown* n) { return static_cast<IVideoMixer*>(n)->Stop(); }},
  };
  for (const auto& s : sources) {
    SCOPED_TRACE(s.name);
    auto alloc = test::MakeAllocator();
    ComPtr<IWdNUnknown> node = s.make(alloc.Get());
    auto sink = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    ASSERT_TRUE(ConnectVideoNodes(node.Get(), static_cast<IVideoInput*>(sink.Get())));
    std::atomic<int> calls{0};
    sink->hook = [&](IVideoFrame*) {
      // Only the first delivery answers with calls. After the restart from outside the counter is
      // past 0, so the source is left running.
      if (calls++ != 0) return;
      EXPECT_EQ(s.start(node.Get()), kOk) << "running";
      EXPECT_EQ(s.stop(node.Get()), kOk);
      // The Stop has been asked for, but this thread is still inside its delivery, so the source
      // cannot run again yet. Start has to report that at once, since waiting for the thread to
      // end would mean waiting for itself.
      EXPECT_EQ(s.start(node.Get()), kErrFail) << "on its way out";
    };
    RunBounded(s.name, [&] {
      ASSERT_EQ(s.start(node.Get()), kOk);
      ASSERT_TRUE(WaitFor([&] { return calls.load() >= 1; }));
      // 100 ms is about three periods at 30 a second, so a source that ignored the Stop would have
      // raised the count beyond 1.
      std::this_thread::sleep_for(milliseconds(100));
      EXPECT_EQ(sink->count.load(), 1) << "nothing after the Stop";
      ASSERT_EQ(s.start(node.Get()), kOk);
      // The count still includes the delivery before the Stop, so 3 means that the restarted
      // source sent at least two more.
      EXPECT_TRUE(WaitFor([&] { return sink->count.load() >= 3; }));
      EXPECT_EQ(s.stop(node.Get()), kOk);
    });
    DisconnectVideoNode(node.Get());
  }
}

// The AS tee forwards to a held snapshot: an input that removes a later one and adds another
// from inside its forward returns; the removed one gets nothing more, the added one waits for the
// next forward.
TEST(NodeCallbacks, ASTeeOutputsChangedFromInsideAForward) {
  ComPtr<IWdNUnknown> node;
  ASSERT_EQ(CreateASTee(node.Receive()), kOk);
  ComPtr<IASTeeOutput> tee;
  ComPtr<IASInput> in;
  QueryAs(node.Get(), IID_IASTeeOutput, tee);
  QueryAs(node.Get(), IID_IASInput, in);
  auto first = ComPtr<test::RecordingASInput>::Adopt(test::RecordingASInput::Create());
  auto second = ComPtr<test::RecordingASInput>::Adopt(test::RecordingASInput::Create());
  auto third = ComPtr<test::RecordingASInput>::Adopt(test::RecordingASInput::Create());
  ASSERT_EQ(tee->AddOutput(first.Get()), kOk);
  ASSERT_EQ(tee->AddOutput(second.Get()), kOk);
  first->hook = [&] {
    // The count is still 0 when the hook runs for the first picture and 1 for the next. Without
    // this test the second forward would try to remove an output already gone and add the third
    // one twice.
    if (first->PictureCount() == 0) {
      EXPECT_EQ(tee->RemoveOutput(second.Get()), kOk);
      EXPECT_EQ(tee->AddOutput(third.Get()), kOk);
    }
  };
  const std::vector<uint8_t> data(64 * 32 * 3 / 2, 1);
  const VideoFormat format{kFrameI420, 64, 32};
  const VideoRect rect{0, 0, 64, 32};
  const ASSize screen{64, 32};
  RunBounded("AS tee", [&] {
    for (int i = 0; i < 2; ++i) {
      in->SetPicture(1, data.data(), uint32_t(data.size()), &format, &rect, nullptr, 0, &screen,
                     0);
    }
  });
  // Forward 1 reaches first alone, as second is removed and third is added during it; forward 2
  // reaches first and third. That gives 2, 0 and 1.
  EXPECT_EQ(first->PictureCount(), 2u);
  EXPECT_EQ(second->PictureCount(), 0u);
  EXPECT_EQ(third->PictureCount(), 1u);
  tee->RemoveOutput(first.Get());
  tee->RemoveOutput(third.Get());
}

}  // namespace
}  // namespace Morvia
