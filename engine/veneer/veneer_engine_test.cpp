// The engines' life cycle through the entry points: the run-time path (the process's entry
// object makes no sessions), creation over real sessions, the RTCP switch and the transport.

#include <gtest/gtest.h>

#include "engine/veneer/as_engine.h"
#include "engine/veneer/testing/recording_observers.h"
#include "engine/veneer/testing/veneer_test_content.h"
#include "engine/veneer/video_engine.h"
#include "engine/veneer/video_engine2.h"

namespace Veneer {
namespace {

using test::RecordingASEngineObserver;
using test::RecordingVideoEngine2Observer;
using test::RecordingVideoEngineObserver;
using test::TestContent;

// The process's entry object holds no start: a further Uninit is refused.
void ExpectContentBalanced() { EXPECT_EQ(Morvia::GetContent(0)->Uninit(), kErrFail); }

// Each failed create must leave the out pointer as it was, which a made-up non-null value shows
// better than null would. These values are only compared, never dereferenced. The balance check
// follows each create, so a start left behind is pinned to the engine that caused it.
TEST(VeneerRunTimePath, EveryCreateFailsAfterOneInitAndOneUninit) {
  auto* const sentinel_as = reinterpret_cast<ASEngine*>(0x1234);
  ASEngine* as = sentinel_as;
  EXPECT_EQ(CreateASEngine(nullptr, &as), kErrFail);
  EXPECT_EQ(as, sentinel_as);
  ExpectContentBalanced();

  auto* const sentinel_video = reinterpret_cast<VideoEngine*>(0x5678);
  VideoEngine* video = sentinel_video;
  EXPECT_EQ(CreateVideoEngine(nullptr, &video), kErrFail);
  EXPECT_EQ(video, sentinel_video);
  ExpectContentBalanced();

  auto* const sentinel_video2 = reinterpret_cast<VideoEngine2*>(0x9abc);
  VideoEngine2* video2 = sentinel_video2;
  EXPECT_EQ(CreateVideoEngine2(nullptr, &video2), kErrFail);
  EXPECT_EQ(video2, sentinel_video2);
  ExpectContentBalanced();
}

// Repeats the failure on a counting content object that makes no sessions. A new one is built for
// each engine kind, so the expected counts are 1 every time. The start must be undone on the
// failure path, or `uninits` would stay at 0.
TEST(VeneerRunTimePath, CountsOneInitOneUninitAndOneSessionCallPerEngine) {
  for (int kind = 0; kind < 3; ++kind) {
    TestContent content(/*real_sessions=*/false);
    int32_t r = 0;
    if (kind == 0) {
      ASEngine* e = nullptr;
      r = CreateASEngineOn(&content, nullptr, &e);
      EXPECT_EQ(e, nullptr);
    } else if (kind == 1) {
      VideoEngine* e = nullptr;
      r = CreateVideoEngineOn(&content, nullptr, &e);
      EXPECT_EQ(e, nullptr);
    } else {
      VideoEngine2* e = nullptr;
      r = CreateVideoEngine2On(&content, nullptr, &e);
      EXPECT_EQ(e, nullptr);
    }
    EXPECT_EQ(r, kErrFail) << kind;
    EXPECT_EQ(content.inits, 1) << kind;
    EXPECT_EQ(content.uninits, 1) << kind;
    EXPECT_EQ(content.session_calls, 1) << kind;
  }
  // The creates ran on their own content, so the process's entry object must not have been started
  // by them either.
  ExpectContentBalanced();
}

// A null out pointer must be refused before any other work: no start, no session call, no new
// object. Destroying a null engine gives the same error.
TEST(VeneerRunTimePath, NullOutAllocatesNothing) {
  TestContent content;
  // Taken after `content` is built, so that only objects made by the creates could change the
  // count.
  const int32_t objects = Morvia::GetWdNObjectCount();
  EXPECT_EQ(CreateASEngineOn(&content, nullptr, nullptr), kErrInvalidArg);
  EXPECT_EQ(CreateVideoEngineOn(&content, nullptr, nullptr), kErrInvalidArg);
  EXPECT_EQ(CreateVideoEngine2On(&content, nullptr, nullptr), kErrInvalidArg);
  EXPECT_EQ(CreateASEngine(nullptr, nullptr), kErrInvalidArg);
  EXPECT_EQ(content.inits, 0);
  EXPECT_EQ(content.session_calls, 0);
  EXPECT_EQ(Morvia::GetWdNObjectCount(), objects);
  EXPECT_EQ(DestroyASEngine(nullptr), kErrInvalidArg);
  EXPECT_EQ(DestroyVideoEngine(nullptr), kErrInvalidArg);
  EXPECT_EQ(DestroyVideoEngine2(nullptr), kErrInvalidArg);
}

TEST(VeneerRunTimePath, HelperEntryPointsAreNotImplemented) {
  EXPECT_EQ(CallContentHelper0(1, 2, 3, 4, 5, 6), kErrNotImpl);
  EXPECT_EQ(CallContentHelper1(1, 2, 3), kErrNotImpl);
}

// An AS session that counts the RTCP it is given.
class CountingASContent : public TestContent {
 public:
  // Refuses every channel, as the test only needs RTCP to arrive. It is reference counted, and
  // both the engine and the test hold on to it.
  struct Session final : Morvia::CWdNUnknown, Morvia::IASSession {
    MORVIA_FORWARD_UNKNOWN
    int32_t QueryInterface(const Morvia::WdNIID* iid, void** out) override {
      // The qualified name selects the base's version; a plain call would come back to this
      // override without end.
      return CWdNUnknown::QueryInterface(iid, out);
    }
    int32_t CreateRecvChannel(uint32_t, uint32_t, uint32_t, void*, Morvia::IWdNUnknown**) override {
      return kErrNotImpl;
    }
    int32_t CreateSendChannel(uint32_t, uint32_t, void*, Morvia::IWdNUnknown**) override {
      return kErrNotImpl;
    }
    int32_t CreateParseChannel(uint32_t, void*, Morvia::IWdNUnknown**) override {
      return kErrNotImpl;
    }
    int32_t CreateASVideoRecv(uint32_t, uint32_t, void*, Morvia::IWdNUnknown**) override {
      return kErrNotImpl;
    }
    int32_t CreateASVideoSend(uint32_t, uint32_t, void*, Morvia::IWdNUnknown**) override {
      return kErrNotImpl;
    }
    int32_t CreateASVideoParse(uint32_t, void*, Morvia::IWdNUnknown**) override {
      return kErrNotImpl;
    }
    int32_t ProcessRtcp(const uint8_t*, uint32_t length) override {
      ++rtcp;
      // Returning the length lets the test tell a packet that got here, 8, from one the switch
      // dropped, which answers kOk.
      return int32_t(length);
    }
    int rtcp = 0;
  };
  // Holds a reference of its own, released in the destructor, so `rtcp` can be read whatever the
  // engine does with its reference.
  Session* session = nullptr;
  // Takes two references, one for the pointer handed out and one for the test. The out pointer is
  // cast to the interface type first, so the assignment stores the address of the IASSession part,
  // which may differ from that of the Session.
  int32_t Op28(void*, void* out) override {
    session = new Session;
    session->CWdNUnknown::AddRef();
    session->AddRef();  // the test's own
    *static_cast<Morvia::IASSession**>(out) = session;
    return kOk;
  }
  ~CountingASContent() override {
    if (session) session->Release();
  }
};

// Setting 0 closes RTCP both ways; 2 opens it again. The query answers 0 at the start but 1 after
// both settings, so an answer of 1 does not mean that RTCP is stopped. Code that needs to know
// must not rely on the query alone.
TEST(VeneerEngine, RtcpSwitchGatesBothWaysAndTheQueryComparesWithOne) {
  CountingASContent content;
  RecordingASEngineObserver observer;
  ASEngine* engine = nullptr;
  ASSERT_EQ(CreateASEngineOn(&content, &observer, &engine), kOk);
  // The facade and the transport are separate bases of the engine class, so the cast goes down to
  // the class and up again. A direct static_cast between the two would not compile.
  auto* transport = static_cast<Morvia::IRtpTransport*>(static_cast<CVeneer_ASEngine*>(engine));
  const uint8_t packet[8] = {0x80, 200};

  EXPECT_EQ(engine->QueryRtcpSwitch(), 0);
  EXPECT_EQ(engine->InboundRtcp(packet, 8), 8);
  observer.result = 7;
  EXPECT_EQ(transport->SendRtcp(3, packet, 8, 1, 0), 7);
  ASSERT_EQ(observer.CallsOf(5).size(), 1u);
  // The values start with the call's own first argument, 3: the engine's transport adds no prefix,
  // unlike the units' relays.
  EXPECT_EQ(observer.CallsOf(5)[0].values, (std::vector<Value>{3, PtrValue(packet), 8, 1, 0}));

  EXPECT_EQ(engine->SetRtcpSwitch(0), kOk);
  EXPECT_EQ(engine->QueryRtcpSwitch(), 1);
  // A gated packet is dropped with success, so the sender sees no error. The two counts below,
  // both still 1, are what show that it went nowhere.
  EXPECT_EQ(transport->SendRtcp(3, packet, 8, 1, 0), kOk);
  EXPECT_EQ(engine->InboundRtcp(packet, 8), kOk);
  EXPECT_EQ(observer.CallsOf(5).size(), 1u);
  EXPECT_EQ(content.session->rtcp, 1);
  // RTP is not gated.
  EXPECT_EQ(transport->SendRtp(3, packet, 8), 7);
  EXPECT_EQ(observer.CallsOf(4).size(), 1u);

  EXPECT_EQ(engine->SetRtcpSwitch(2), kOk);
  EXPECT_EQ(engine->QueryRtcpSwitch(), 1);
  EXPECT_EQ(transport->SendRtcp(3, packet, 8, 1, 0), 7);
  EXPECT_EQ(engine->InboundRtcp(packet, 8), 8);
  // One packet from before the switch was closed and one from after it was opened; the gated one
  // is missing.
  EXPECT_EQ(content.session->rtcp, 2);

  EXPECT_EQ(DestroyASEngine(engine), kOk);
  EXPECT_EQ(content.inits, 1);
  EXPECT_EQ(content.uninits, 1);
}

// Without an observer the transports still answer kOk, so sending sessions see no failure. The
// three engines share one content object and live at the same time, yet each start is matched by
// its own Uninit, giving 3 and 3.
TEST(VeneerEngine, RealSessionsAndNullObserverDropEverything) {
  TestContent content;
  ASEngine* as = nullptr;
  VideoEngine* video = nullptr;
  VideoEngine2* video2 = nullptr;
  ASSERT_EQ(CreateASEngineOn(&content, nullptr, &as), kOk);
  ASSERT_EQ(CreateVideoEngineOn(&content, nullptr, &video), kOk);
  ASSERT_EQ(CreateVideoEngine2On(&content, nullptr, &video2), kOk);
  const uint8_t packet[4] = {};
  for (Morvia::IRtpTransport* t :
       {static_cast<Morvia::IRtpTransport*>(static_cast<CVeneer_ASEngine*>(as)),
        static_cast<Morvia::IRtpTransport*>(static_cast<CVeneer_VideoEngine*>(video)),
        static_cast<Morvia::IRtpTransport*>(static_cast<CVeneer_VideoEngine2*>(video2))}) {
    EXPECT_EQ(t->SendRtp(1, packet, 4), kOk);
    EXPECT_EQ(t->SendRtcp(1, packet, 4, 1, 0), kOk);
  }
  // The view facade is the engine object itself, seen through another base, so it has no life of
  // its own and ends with the engine.
  EXPECT_EQ(as->GetASView(), static_cast<ASView*>(static_cast<CVeneer_ASEngine*>(as)));
  EXPECT_EQ(DestroyASEngine(as), kOk);
  EXPECT_EQ(DestroyVideoEngine(video), kOk);
  EXPECT_EQ(DestroyVideoEngine2(video2), kOk);
  EXPECT_EQ(content.inits, 3);
  EXPECT_EQ(content.uninits, 3);
  ExpectContentBalanced();
}

// A refused destroy must change nothing: the content stays started and the engine still takes
// calls. The caller keeps ownership and has to destroy again once the units are gone.
TEST(VeneerEngine, DestroyWithLiveUnitsIsRefusedAndKeepsTheEngine) {
  TestContent content;
  VideoEngine2Observer* none = nullptr;
  VideoEngine2* engine = nullptr;
  ASSERT_EQ(CreateVideoEngine2On(&content, none, &engine), kOk);
  auto* e = static_cast<CVeneer_VideoEngine2*>(engine);
  {
    // Lives only in this inner block, so its destructor runs before the second destroy, which can
    // then succeed.
    CVeneer_UnitBase<CVeneer_VideoSharedData2> unit(e);
    EXPECT_EQ(DestroyVideoEngine2(engine), kErrFail);
    EXPECT_EQ(content.uninits, 0);
    EXPECT_EQ(engine->SetRtcpSwitch(0), kOk);  // still usable
  }
  EXPECT_EQ(DestroyVideoEngine2(engine), kOk);
  EXPECT_EQ(content.uninits, 1);
}

}  // namespace
}  // namespace Veneer
