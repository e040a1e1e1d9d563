// The video facades' tables and rules: relay rows that fit their observer operations and
// answer 0 without an observer, every operation refusing a null handle, the receive unit's hold
// switch and mixer ports, and the second send unit's profile and still picture.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <limits>
#include <vector>

#include "engine/veneer/testing/veneer_test_content.h"
#include "engine/veneer/video2_channel_facades.h"
#include "engine/veneer/video_capture_facade.h"
#include "engine/veneer/video_capture_unit.h"
#include "engine/veneer/video_channel_facades.h"
#include "engine/veneer/video_channel_units.h"
#include "engine/veneer/video_engine.h"
#include "engine/veneer/video_engine2.h"
#include "engine/veneer/video_relay_map.h"
#include "engine/veneer/video_renderer_facade.h"
#include "engine/channels/video/video_recv_channel.h"
#include "engine/channels/video/video_recv_channel2.h"
#include "engine/send/video_send_channel2.h"
#include "platform/v4l2/file_v4l2_io.h"

namespace Veneer {
namespace {

// Counts the profile helper's calls and answers a fixed size window.
class CountingHelper final : public Morvia::GHelper {
 public:
  int32_t Op0(void*, void*, void*, void*, void*, void*) override { return kErrNotImpl; }
  int32_t Op1(void*, void*, void*) override { return kErrNotImpl; }
  // The four window slots arrive untyped and are written as 32-bit values, matching the array that
  // ApplyProfile passes in.
  int32_t Op2(void* transcoder, void*, void*, void* a, void* b, void* c, void* d) override {
    // Turns the pointer-sized argument back into the integer that ApplyProfile put in it. The
    // length of the list is the number of calls, and its entries are the transcoder values.
    flags.push_back(unsigned(reinterpret_cast<uintptr_t>(transcoder)));
    *static_cast<uint32_t*>(a) = 640;
    *static_cast<uint32_t*>(b) = 360;
    *static_cast<uint32_t*>(c) = 160;
    *static_cast<uint32_t*>(d) = 90;
    return kOk;
  }
  // One entry for each Op2 call, in call order.
  std::vector<unsigned> flags;
};

// Keeps the still-picture sources it makes, to look at them after the facade is done.
class HelperContent : public test::TestContent {
 public:
  Morvia::GHelper* GetHelper() override { return &helper; }
  // Lets the base class make the source and then takes an extra reference. Without it the source
  // could be gone once the facade lets go, and the test could not look at it afterwards.
  int32_t Op13(void* a, void* b, void* c, void* d, void* e, void* f, void* g) override {
    const int32_t r = TestContent::Op13(a, b, c, d, e, f, g);
    // The last argument is the address where the base class stored the new source.
    auto* source = *static_cast<Morvia::IStillImageSource**>(g);
    if (r >= 0 && source) {
      source->AddRef();
      sources.push_back(source);
    }
    return r;
  }
  CountingHelper helper;
  // Each entry owns one reference. The vector does not release them, so a test that makes sources
  // has to do it.
  std::vector<Morvia::IStillImageSource*> sources;
};

// Both engines run on the same content object, which lets a test connect a mixer of the first
// engine to a send unit of the second. No observer is given to either.
class VideoTablesTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the channel factories are in place by the
  // time a test creates a unit.
  static void SetUpTestSuite() {
    Morvia::InstallVideoChannelFactories();
    Morvia::InstallVideoChannel2Factories();
    Morvia::InstallVideoSendChannelFactories();
  }
  void SetUp() override {
    // ASSERT ends the setup at once, so a failed first engine does not lead on to creating the
    // second.
    ASSERT_EQ(CreateVideoEngineOn(&content_, nullptr, &video_), kOk);
    ASSERT_EQ(CreateVideoEngine2On(&content_, nullptr, &video2_), kOk);
  }
  void TearDown() override {
    // The engines were given the address of content_, so they are destroyed here, while that
    // member still exists.
    EXPECT_EQ(DestroyVideoEngine(video_), kOk);
    EXPECT_EQ(DestroyVideoEngine2(video2_), kOk);
  }
  HelperContent content_;
  VideoEngine* video_ = nullptr;
  VideoEngine2* video2_ = nullptr;
};

// Checks a whole relay table against the observer's parameter counts. Unit rows get the channel id
// in front, so argc 3 needs 4 observer parameters. Engine rows carry the channel among their own
// arguments, so argc 3 needs exactly 3.
template <size_t N>
void ExpectRowsFitTheirObserver(const RelayRow (&rows)[N]) {
  for (const RelayRow& r : rows) {
    // Adds the row's operation number to a failure message, since the loop would otherwise not
    // show which row was wrong.
    SCOPED_TRACE(int(r.op));
    const int prefix = r.unit == UnitKind::kEngine ? 0 : 1;
    EXPECT_EQ(r.observer_params, r.argc + prefix);
  }
}

// Checks the two tables first and then calls the callbacks directly on bare units, with no channel
// behind them.
TEST_F(VideoTablesTest, RelayRowsFitTheirObserverAndRelayNothingWithoutOne) {
  ExpectRowsFitTheirObserver(kVideoRelays);
  ExpectRowsFitTheirObserver(kVideo2Relays);

  // The engines have no observer: every relay answers 0.
  CVeneer_VideoSharedData* shared = static_cast<CVeneer_VideoEngine*>(video_);
  // The cast goes down to the concrete engine and from there implicitly up to its shared record,
  // since the public interface does not expose it.
  CVeneer_VideoSharedData2* shared2 = static_cast<CVeneer_VideoEngine2*>(video2_);
  // These units live on the stack and have null channels and nodes, so their destructors skip the
  // detaching calls.
  CVeneer_VideoSendChannel_Unit send(shared);
  CVeneer_VideoRecvChannel_Unit recv(shared);
  CVeneer_VideoParseChannel_Unit parse(shared);
  CVeneer_VideoRecvChannel2_Unit recv2(shared2);
  CVeneer_VideoCapture_Unit capture(shared);
  const uint8_t bytes[16] = {};
  uint8_t key = 0;
  uint32_t size = 0;
  uint8_t out[16];
  // The capture relay below gets real format and rect objects with a 12-byte buffer.
  const Morvia::VideoFormat format{1, 4, 2};
  const Morvia::VideoRect rect{};
  EXPECT_EQ(send.OnTrace("x", 1), 0);
  EXPECT_EQ(send.GetEncryptedSize(&key, bytes, 4, &size), 0);
  EXPECT_EQ(send.Encrypt(&key, bytes, 4, out, &size), 0);
  // The null picture record is just another argument here; with no observer nothing reads it.
  EXPECT_EQ(send.OnBitstream(bytes, 4, 0, 0, 0, 1, 5, nullptr), 0);
  EXPECT_EQ(recv.RequestRecovery(bytes, 6), 0);
  EXPECT_EQ(recv.OnFrameTime(7), 0);
  EXPECT_EQ(recv.OnDecoderEvent("x", 1), 0);
  EXPECT_EQ(parse.RequestRecovery(bytes, 6), 0);
  EXPECT_EQ(recv2.RequestKeyFrame(), 0);
  EXPECT_EQ(recv2.OnFrameTime(7), 0);
  EXPECT_EQ(capture.OnDeviceState(1), 0);
  // Enabled first, so that the frame below is counted.
  capture.SetEnabled(1);
  EXPECT_EQ(capture.RelayFrame(bytes, 12, &format, &rect), 0);
  // The frame counts even though no observer received it, so counting does not depend on the relay
  // reaching a host.
  EXPECT_EQ(capture.FrameCount(), 1u);
  // The engine's transport methods are called directly, as a session would call them, with channel
  // 1 as an ordinary argument.
  EXPECT_EQ(static_cast<CVeneer_VideoEngine*>(video_)->SendRtp(1, bytes, 12), 0);
  EXPECT_EQ(static_cast<CVeneer_VideoEngine2*>(video2_)->SendRtcp(1, bytes, 8, 0, 0), 0);
}

// Calls each operation of a facade's forwarder table with a null handle and the right number of
// zero arguments, so the null handle is the thing to refuse and not a wrong argument count.
template <class Facade, size_t N>
void ExpectNullHandleRefused(Facade* facade, const ForwarderRow (&rows)[N]) {
  for (const ForwarderRow& r : rows) {
    SCOPED_TRACE(int(r.op));
    int32_t result = 0;
    switch (r.argc) {  // as many zero values as the row takes
      case 0: result = facade->Forward(r.op, nullptr, {}); break;
      case 1: result = facade->Forward(r.op, nullptr, {0}); break;
      case 2: result = facade->Forward(r.op, nullptr, {0, 0}); break;
      case 3: result = facade->Forward(r.op, nullptr, {0, 0, 0}); break;
      case 4: result = facade->Forward(r.op, nullptr, {0, 0, 0, 0}); break;
      case 5: result = facade->Forward(r.op, nullptr, {0, 0, 0, 0, 0}); break;
      case 6: result = facade->Forward(r.op, nullptr, {0, 0, 0, 0, 0, 0}); break;
      case 8: result = facade->Forward(r.op, nullptr, {0, 0, 0, 0, 0, 0, 0, 0}); break;
      // No case exists for 7 or for more than 8 arguments. A new row of such a size stops here,
      // and because FAIL returns from the function, the rows after it are not checked until a case
      // is added.
      default: FAIL() << "argument count " << int(r.argc);
    }
    // The error has to be exactly kErrInvalidArg; another failure code does not pass.
    EXPECT_EQ(result, kErrInvalidArg);
  }
}

// Covers both ways into a facade: the table-driven operations through Forward, and the methods
// written out by hand, which no table lists for this loop.
TEST_F(VideoTablesTest, EveryOperationRefusesANullHandle) {
  // Forward is called on the concrete facade classes, so each public interface pointer is cast
  // down first.
  auto* capture = static_cast<CVeneer_VideoCapture*>(video_->GetVideoCapture());
  auto* send = static_cast<CVeneer_VideoSendChannel*>(video_->GetVideoSendChannel());
  auto* recv = static_cast<CVeneer_VideoRecvChannel*>(video_->GetVideoRecvChannel());
  auto* parse = static_cast<CVeneer_VideoParseChannel*>(video_->GetVideoParseChannel());
  auto* renderer = static_cast<CVeneer_VideoRenderer*>(video_->GetVideoRenderer());
  auto* send2 = static_cast<CVeneer_VideoSendChannel2*>(video2_->GetVideoSendChannel2());
  auto* recv2 = static_cast<CVeneer_VideoRecvChannel2*>(video2_->GetVideoRecvChannel2());
  ExpectNullHandleRefused(capture, kVideoCaptureForwarders);
  ExpectNullHandleRefused(send, kVideoSendForwarders);
  ExpectNullHandleRefused(recv, kVideoRecvForwarders);
  ExpectNullHandleRefused(parse, kVideoParseForwarders);
  ExpectNullHandleRefused(renderer, kVideoRendererForwarders);
  ExpectNullHandleRefused(send2, kVideoSend2Forwarders);
  ExpectNullHandleRefused(recv2, kVideoRecv2Forwarders);

  // The operations of their own.
  Handle h = nullptr;
  // Elements of a braced list are evaluated from left to right, so the calls run in the order
  // written. A new handle-taking method has to be added here by hand to be covered.
  const int32_t results[] = {
      capture->ReleaseDeviceMaker(nullptr), capture->ReleaseDevice(nullptr),
      capture->GetUsbIdentity(nullptr, 0, 0), capture->CreateUnit(nullptr, 0, 0, &h),
      capture->DestroyUnit(nullptr), capture->Recapture(nullptr, 0, 0),
      capture->GetCaptureDevice(nullptr, 0), capture->CameraControlOn(nullptr, 0, 0),
      capture->CameraControlOff(nullptr), capture->StartMove(nullptr, 0, 0, 0, 0, 0),
      capture->KeepMoving(nullptr, 0, 0, 0, 0), capture->StopMove(nullptr, 0, 0, 0, 0),
      capture->GetSupportedAxes(nullptr, 0, 0, 0, 0), capture->BackgroundOn(nullptr),
      capture->SampleKey(nullptr, 0), capture->SampleKeyAt(nullptr, 0, 0, 0),
      capture->SetKey(nullptr, 0), capture->SetBackground(nullptr, 0),
      capture->BackgroundOff(nullptr), capture->SetEnabled(nullptr, 1),
      capture->GetFrameCount(nullptr, 0), capture->ConnectMixerToSend2(nullptr, nullptr),
      capture->ConnectOutputToSend2(nullptr, nullptr), capture->AddTeeInput(nullptr, 0),
      capture->AddTeeSend(nullptr, nullptr), capture->DisconnectMixer(nullptr, 1),
      capture->DisconnectOutput(nullptr, 1), capture->RemoveTeeInput(nullptr, 0),
      capture->RemoveTeeSend(nullptr, nullptr), capture->ReleaseStillSource(nullptr),
      capture->ReleaseLoginSource(nullptr), capture->DestroyMixer(nullptr),
      capture->SetEffect(nullptr, 0, 0, 0, 0, 0, 0, 0, 0),
      capture->GetEffect(nullptr, 0, 0, 0, 0, 0, 0, 0, 0), capture->SetCanvas(nullptr, 0, 0, 0),
      capture->AddPort(nullptr, 0), capture->RemovePort(nullptr, 0),
      capture->SetPortLayout(nullptr, 0, 0, 0, 0, 0, 0),
      capture->GetPortLayout(nullptr, 0, 0, 0, 0, 0, 0), capture->ClearPort(nullptr, 0),
      send->Destroy(nullptr), send->SetEncryption(nullptr, 0),
      send->SetBitstreamObserver(nullptr, 1), recv->Destroy(nullptr),
      recv->SetBitstreamObserver(nullptr, 1), recv->AddMixerPort(nullptr, nullptr, 0),
      recv->AddSend2(nullptr, nullptr), recv->AddInput(nullptr, 0), recv->AddSend(nullptr, nullptr),
      recv->RemoveMixerPort(nullptr, nullptr, 0), recv->RemoveSend2(nullptr, nullptr),
      recv->RemoveInput(nullptr, 0), recv->RemoveSend(nullptr, nullptr), recv->SetHold(nullptr, 1),
      recv->SetDataCallback(nullptr, 1), parse->Destroy(nullptr),
      parse->SetBitstreamObserver(nullptr, 1), renderer->Release(nullptr),
      renderer->GetExtensionRenderer(nullptr, 0), renderer->ReleaseWithExtension(nullptr, 0),
      send2->Destroy(nullptr), send2->SetProfile(nullptr, 0, 0),
      send2->SetEffect(nullptr, 0, 0, 0, 0, 0, 0, 0, 0),
      send2->SendStillPicture(nullptr, 0, 0, 0, 0), recv2->Destroy(nullptr),
      recv2->SetDataCallback(nullptr, 1), recv2->AddSend(nullptr, nullptr),
      recv2->RemoveSend(nullptr, nullptr)};
  // The index in the message leads back to the call: 0 is ReleaseDeviceMaker, 1 is ReleaseDevice,
  // 2 is GetUsbIdentity.
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], kErrInvalidArg) << i;
  // Out handles are required.
  EXPECT_EQ(send->Create(1, 0, nullptr), kErrInvalidArg);
  // CreateMixer takes no handle but the out pointer, so that pointer is what gets refused.
  EXPECT_EQ(capture->CreateMixer(nullptr), kErrInvalidArg);
  EXPECT_EQ(renderer->Create(0, nullptr), kErrInvalidArg);
}

// Follows one receive unit through its hold switch, its mixer ports and its data callback, looking
// at the unit's own nodes to see what really changed.
TEST_F(VideoTablesTest, HoldSwitchOnlyChangesWhatIsNotAlreadySoAndUnknownPortsAreRefused) {
  VideoRecvChannel* recv = video_->GetVideoRecvChannel();
  Handle unit = nullptr;
  ASSERT_EQ(recv->Create(0x77, 0, &unit), kOk);
  // This handle is the address of the unit itself, so a plain cast is enough; the second send unit
  // needs Of instead.
  auto* u = static_cast<CVeneer_VideoRecvChannel_Unit*>(unit);
  // True only when the channel is connected and its peer is the first tee's input. A link to some
  // other input would count as not connected.
  auto connected = [&] {
    Morvia::IVideoInput* in = nullptr;
    u->channel->GetConnected(&in);
    // Compared before the release, while the reference from GetConnected still keeps the input
    // alive.
    const bool to_tee = in == u->first_tee_input;
    if (in) in->Release();
    return in != nullptr && to_tee;
  };
  // A new unit starts connected, which the steps below rely on.
  ASSERT_TRUE(connected());
  EXPECT_EQ(recv->SetHold(unit, 0), kOk);  // connected already: nothing changes
  EXPECT_TRUE(connected());
  EXPECT_EQ(recv->SetHold(unit, 1), kOk);
  EXPECT_FALSE(connected());
  // A second hold is accepted and reports success, so callers do not have to track the present
  // state.
  EXPECT_EQ(recv->SetHold(unit, 1), kOk);  // not connected: nothing changes
  EXPECT_FALSE(connected());
  EXPECT_EQ(recv->SetHold(unit, 2), kOk);  // any byte but 1 reconnects
  EXPECT_TRUE(connected());

  Handle mixer = nullptr;
  VideoCapture* capture = video_->GetVideoCapture();
  ASSERT_EQ(capture->CreateMixer(&mixer), kOk);
  // Only port 3 exists on this mixer, so port 4 below is unknown to it.
  ASSERT_EQ(capture->AddPort(mixer, 3), kOk);
  // An existing mixer with an unknown port gives kErrFail, not the kErrInvalidArg that a null
  // handle gets.
  EXPECT_EQ(recv->AddMixerPort(unit, mixer, 4), kErrFail);
  Morvia::IVideoInput* first = nullptr;
  // Output 0 is still empty, which shows that the port was refused before the tee was touched.
  EXPECT_NE(u->second_tee->GetOutput(0, &first), kOk) << "no tee changed";
  EXPECT_EQ(recv->AddMixerPort(unit, mixer, 3), kOk);
  // With a port that exists, its input now sits in the first output slot.
  EXPECT_EQ(u->second_tee->GetOutput(0, &first), kOk);
  // GetOutput hands out a reference, which would keep the mixer's input alive after the mixer is
  // destroyed.
  if (first) first->Release();
  EXPECT_EQ(recv->RemoveMixerPort(unit, mixer, 3), kOk);

  // Switching the callback on twice and off twice must succeed each time, as repeating the present
  // state is no error.
  EXPECT_EQ(recv->SetDataCallback(unit, 1), kOk);
  EXPECT_EQ(recv->SetDataCallback(unit, 1), kOk);
  EXPECT_EQ(recv->SetDataCallback(unit, 0), kOk);
  EXPECT_EQ(recv->SetDataCallback(unit, 0), kOk);

  // The port was removed from the tee above, so the mixer goes first with no link left to the
  // receive unit.
  EXPECT_EQ(capture->DestroyMixer(mixer), kOk);
  EXPECT_EQ(recv->Destroy(unit), kOk);
}

// Uses the helper's call list to see when the size window is computed, and the kept source to see
// how the still picture ends.
TEST_F(VideoTablesTest, ARefusedProfileClearsTheFlagAndTheStillPictureGoesOnce) {
  VideoSendChannel2* send2 = video2_->GetVideoSendChannel2();
  Handle unit = nullptr;
  ASSERT_EQ(send2->Create(0x55, 96, Morvia::kVideoSend2H264, 0, &unit), kOk);
  // The handle points to the pipeline part of the unit, so Of is needed to get the right address
  // for the whole object.
  auto* u = CVeneer_VideoSendChannel2_Unit::Of(unit);
  // The mixer comes from the first engine and the send unit from the second; the connection works
  // across the two.
  VideoCapture* capture = video_->GetVideoCapture();
  Handle mixer = nullptr;
  ASSERT_EQ(capture->CreateMixer(&mixer), kOk);

  Morvia::VideoSendProfile accepted;
  accepted.w[2] = 500000;
  ASSERT_EQ(send2->SetProfile(unit, PtrValue(&accepted), 1), kOk);
  EXPECT_EQ(u->profile_set, 1u);
  // Setting an accepted profile applies it at once: one helper call, with transcoder 0.
  EXPECT_EQ(content_.helper.flags, (std::vector<unsigned>{0}));
  EXPECT_EQ(capture->ConnectMixerToSend2(mixer, unit), kOk);
  // Connecting a mixer applies the stored profile again, so a second 0 joins the list.
  EXPECT_EQ(content_.helper.flags, (std::vector<unsigned>{0, 0}));
  EXPECT_EQ(capture->DisconnectMixer(mixer, 1), kOk);
  EXPECT_EQ(capture->DisconnectMixer(mixer, 0), kErrInvalidArg);

  Morvia::VideoSendProfile refused;
  // This one changed word is what makes the channel refuse the profile.
  refused.w[9] = 2;
  // Any negative result will do, since the test only cares that the refusal is reported.
  EXPECT_LT(send2->SetProfile(unit, PtrValue(&refused), 0), 0);
  // The flag drops to 0 although an earlier profile had been accepted, so that one is no longer in
  // force either.
  EXPECT_EQ(u->profile_set, 0u);
  EXPECT_EQ(capture->ConnectMixerToSend2(mixer, unit), kOk);
  // ApplyProfile returns before it reaches the helper when the flag is not 1, so connecting the
  // mixer again leaves the count at the two earlier calls.
  EXPECT_EQ(content_.helper.flags.size(), 2u) << "no size window without a profile";
  EXPECT_EQ(capture->DisconnectMixer(mixer, 1), kOk);

  // A 32 by 16 picture at 12 bits a pixel: 512 bytes for the full-size plane and 256 for the rest,
  // 768 in all.
  const std::vector<uint8_t> picture(32 * 16 * 3 / 2, 0x80);
  EXPECT_EQ(send2->SendStillPicture(unit, PtrValue(picture.data()), 32, 16, 0), kOk);
  // One picture makes one source. ASSERT is used because the lines below index the vector.
  ASSERT_EQ(content_.sources.size(), 1u);
  Morvia::IVideoInput* still_connected = nullptr;
  content_.sources[0]->GetConnected(&still_connected);
  // The source must no longer be linked to the pipeline once the call has returned, so it cannot
  // send the picture again.
  EXPECT_EQ(still_connected, nullptr);
  // Release returns the count that remains. 0 means the test held the last reference, so nothing
  // in the facade still keeps the source.
  EXPECT_EQ(content_.sources[0]->Release(), 0) << "the facade released its source";

  // Comparisons with NaN are false, so a range check written as "below the minimum or above the
  // maximum" would let it through. The effect values need a test that catches it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(send2->SetEffect(unit, 1, 0, 0, 0, FloatValue(nan), 0, FloatValue(1), FloatValue(1)),
            kErrInvalidArg);

  // The mixer was disconnected above, so it and the send unit can be destroyed one after the
  // other.
  EXPECT_EQ(capture->DestroyMixer(mixer), kOk);
  EXPECT_EQ(send2->Destroy(unit), kOk);
}

}  // namespace
}  // namespace Veneer
