// The AS facades over real engine objects: the receive graph and its switches, the view's
// feeder, the capture unit without its sibling library, the live-unit guard, and screen-share
// pictures sent by one engine's send unit reaching a receive unit and a parse unit of two other
// engines through the host's observer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/capture/as_capture_library.h"
#include "engine/capture/as_capturer.h"
#include "engine/channels/as/testing/as_channel_doubles.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/engine_threads.h"
#include "engine/send/testing/as_send_doubles.h"
#include "engine/veneer/as_engine.h"
#include "engine/veneer/as_units.h"
#include "engine/veneer/second_send_pipeline.h"
#include "engine/veneer/testing/recording_observers.h"
#include "engine/veneer/testing/veneer_test_content.h"
#include "platform/ui/ui_window.h"

namespace Veneer {
namespace {

using Morvia::ComPtr;
using test::RecordingASEngineObserver;
using test::TestContent;

// Gives each test a fresh engine over real objects. TearDown expects the destroy to succeed, so a
// test that leaves a unit alive fails there. The content and the observer are members declared
// before the engine pointer, and they outlive the engine because TearDown runs before members are
// destroyed.
class ASFacadesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateASEngineOn(&content_, &observer_, &engine_), kOk); }
  void TearDown() override { EXPECT_EQ(DestroyASEngine(engine_), kOk); }

  TestContent content_;
  RecordingASEngineObserver observer_;
  ASEngine* engine_ = nullptr;
};

// Lists a tee's outputs by asking for index 0, 1, 2 and so on until the tee refuses or gives null.
// The pointers are borrowed: the ComPtr drops its reference at the end of each round, so they are
// good for comparing only while the tee holds its outputs.
std::vector<Morvia::IASInput*> TeeOutputs(Morvia::IASTeeOutput* tee) {
  std::vector<Morvia::IASInput*> outs;
  for (uint32_t i = 0;; ++i) {
    ComPtr<Morvia::IASInput> in;
    if (tee->GetOutput(i, in.Receive()) < 0 || !in) return outs;
    outs.push_back(in.Get());
  }
}

// Gives the node's input as a plain pointer to compare with. If the node has none, the expectation
// fails and the result is null.
Morvia::IASInput* InputOf(Morvia::IWdNUnknown* node) {
  ComPtr<Morvia::IASInput> in;
  EXPECT_EQ(Morvia::QueryAs(node, Morvia::IID_IASInput, in), kOk);
  return in.Get();  // the node keeps it alive
}

TEST_F(ASFacadesTest, CaptureUnitNeedsTheSiblingLibrary) {
  // Starts as a non-null value so that the null check below proves a failed Create clears the
  // handle.
  Handle unit = reinterpret_cast<Handle>(1);
  EXPECT_EQ(engine_->GetASCapture()->Create(0, &unit), kErrFail);
  EXPECT_EQ(unit, nullptr);
}

// Watches the first tee's outputs while the grabber and the lite render are switched on and off.
// Repeated calls must not add a node twice, which would deliver each picture twice to it.
TEST_F(ASFacadesTest, ReceiveGraphSwitchesAddTheirNodesOnce) {
  ASRecvChannel* facade = engine_->GetASRecvChannel();
  Handle h = nullptr;
  ASSERT_EQ(facade->Create(21, 0, 0, &h), kOk);
  auto* unit = static_cast<CVeneer_ASRecvChannel_Unit*>(h);
  Morvia::IASTeeOutput* first = unit->first_tee.Get();
  ASSERT_EQ(TeeOutputs(first).size(), 1u);  // the middle node

  EXPECT_EQ(facade->SetDataCallback(h, 1), kOk);
  EXPECT_EQ(facade->SetDataCallback(h, 1), kOk);
  ASSERT_TRUE(unit->grabber);
  // The middle node plus one grabber: the second switch-on added nothing.
  EXPECT_EQ(TeeOutputs(first).size(), 2u);
  EXPECT_EQ(facade->SetDataCallback(h, 2), kOk);  // any byte but 1 is off
  EXPECT_FALSE(unit->grabber);
  EXPECT_EQ(facade->SetDataCallback(h, 0), kOk);
  // Back to the middle node alone. The switch-off with 0 came after the one with 2 and had nothing
  // left to remove.
  EXPECT_EQ(TeeOutputs(first).size(), 1u);

  EXPECT_EQ(facade->SetLiteRender(h, 1), kOk);
  ASSERT_TRUE(unit->lite_render);
  // Taken once, while the node exists, so that later counts look for this one input whatever else
  // hangs on the tee.
  Morvia::IASInput* lite = InputOf(unit->lite_render.Get());
  auto count = [&] {
    auto outs = TeeOutputs(first);
    return std::count(outs.begin(), outs.end(), lite);
  };
  // Switching the lite render on has already attached it, so the two attach calls that follow must
  // leave the count at 1.
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(facade->AttachLiteRender(h), kOk);
  EXPECT_EQ(facade->AttachLiteRender(h), kOk);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(facade->DetachLiteRender(h), kOk);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(facade->AttachLiteRender(h), kOk);
  EXPECT_EQ(count(), 1);

  // A second engine object of the same id is refused by the session, and nothing is handed out.
  Handle again = reinterpret_cast<Handle>(1);
  // Id 21 is still in use by h. The handle is preset to non-null for the same reason as in the
  // capture test.
  EXPECT_LT(facade->Create(21, 0, 0, &again), 0);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(facade->Destroy(h), kOk);
}

TEST_F(ASFacadesTest, VideoReceiveOperation20IsNotImplemented) {
  ASVideoRecvChannel* facade = engine_->GetASVideoRecvChannel();
  Handle h = nullptr;
  ASSERT_EQ(facade->Create(22, 0, &h), kOk);
  EXPECT_EQ(facade->NotImplemented20(h, 1), kErrNotImpl);
  // A null handle is reported as an invalid argument, so the handle is checked before the
  // operation answers that it is not implemented.
  EXPECT_EQ(facade->NotImplemented20(nullptr, 1), kErrInvalidArg);
  EXPECT_EQ(facade->Op18(h, 1), kOk);  // key watchdog on, through the forwarder table
  EXPECT_EQ(facade->Destroy(h), kOk);
}

TEST_F(ASFacadesTest, EngineIsKeptWhileUnitsLive) {
  Handle h = nullptr;
  ASSERT_EQ(engine_->GetASParseChannel()->Create(23, &h), kOk);
  // The refused destroy must leave the engine usable: the next line still goes through it, and
  // TearDown then destroys it with success, which shows that the unit was all that held it back.
  EXPECT_EQ(DestroyASEngine(engine_), kErrFail);
  EXPECT_EQ(engine_->GetASParseChannel()->Destroy(h), kOk);
}

// The sibling capture library's least: a capturer with a data source, counting its starts.
struct FakeSource final : Morvia::snx::data_source {
  // The counts are fixed because the source is a member of a global object. Nothing may delete it,
  // so references need no tracking.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 0; }
  int32_t GetObject(uint32_t, Morvia::snx::object**) override { return -1; }
  int32_t SetSink(Morvia::snx::captured_data_sink*) override { return 0; }
};

// Answers most calls with plain success so that a capturer can be built on it. The calls that
// would have to hand out a further object fail instead.
struct FakeLibraryCapturer final : Morvia::snx::capturer {
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 0; }
  int32_t GetObject(uint32_t id, Morvia::snx::object** out) override {
    // The single id answered is the one that yields the embedded data source. For other ids the
    // call fails and leaves out untouched.
    if (id != 0x30000000) return -1;
    *out = &source;
    return 0;
  }
  int32_t Initialise(const Morvia::snx::InitRecord*) override { return 0; }
  int32_t Uninitialise() override { return 0; }
  // The comma expression counts the start and then returns 0.
  int32_t Start(const Morvia::snx::StartRecord*) override { return ++starts, 0; }
  int32_t Stop() override { return 0; }
  int32_t SetOption(uint32_t, uintptr_t) override { return 0; }
  bool SelectByTitle(const Morvia::snx::TitleRecord*) override { return true; }
  bool SelectByValue(uint32_t) override { return true; }
  bool SelectRectangle(const Morvia::snx::Rect*) override { return true; }
  bool SelectByPair(uint32_t, uint32_t) override { return false; }
  bool CreateExternalSource(Morvia::snx::external_source**) override { return false; }
  bool SelectMirror(Morvia::snx::object*) override { return true; }
  bool Op14() override { return true; }
  bool Op15(uint32_t) override { return true; }
  int32_t Op16() override { return 0; }
  int32_t Op17() override { return 0; }
  int32_t Op18() override { return 0; }
  int32_t CreateAnnotationObject(Morvia::snx::annotation**, uint32_t*) override { return -1; }
  int32_t CreateControlPlayer(Morvia::snx::control_player**) override { return -1; }
  int32_t CreateMirrorServer(Morvia::snx::mirror_server**) override { return -1; }

  FakeSource source;
  std::atomic<int> starts{0};
};

// One instance serves all capturers made in this process, so its start count carries over between
// tests and must be read as a difference.
FakeLibraryCapturer g_library;
int32_t CreateLibraryCapturer(Morvia::snx::capturer** out) {
  *out = &g_library;
  return 0;
}

// An entry object whose AS capturers run on the fake library.
class LibraryContent final : public TestContent {
 public:
  // Replaces the capturer creation alone. Sessions, tees and send channels still come from
  // TestContent.
  int32_t Op29(void* parameter, void* unit, void* out) override {
    return Morvia::CreateASCapturerWith(&CreateLibraryCapturer, parameter != nullptr,
                                        static_cast<Morvia::IASCapturerObserver*>(unit),
                                        static_cast<Morvia::IWdNUnknown**>(out));
  }
};

// Shows which input an output feeds, or null when nothing is connected. The result of GetConnected
// is not checked because an empty ComPtr already says so. The pointer is borrowed from the
// connection.
Morvia::IASInput* ConnectedTo(Morvia::IASOutput* out) {
  ComPtr<Morvia::IASInput> in;
  out->GetConnected(in.Receive());
  return in.Get();
}

// Follows the chain as it changes: capturer to send input, then capturer to grabber to tail to
// send input, then back to the direct connection. The send unit is connected first so that the
// data callback has an existing link to step into and to restore. The engine runs without an
// observer here.
TEST(ASCaptureFacadeTest, DataCallbackSitsBetweenTheCapturerAndWhatItFed) {
  LibraryContent content;
  ASEngine* engine = nullptr;
  ASSERT_EQ(CreateASEngineOn(&content, nullptr, &engine), kOk);
  ASCapture* capture = engine->GetASCapture();
  Handle h = nullptr, send = nullptr;
  ASSERT_EQ(capture->Create(1, &h), kOk);
  ASSERT_EQ(engine->GetASSendChannel()->Create(31, 0, &send), kOk);
  auto* unit = static_cast<CVeneer_ASCapture_Unit*>(h);
  // A handle is a void pointer, so this cast is valid only because the send unit's handle points
  // at its CVeneer_ASSendUnitInput part.
  Morvia::IASInput* send_input = static_cast<CVeneer_ASSendUnitInput*>(send)->input.Get();

  EXPECT_EQ(capture->ConnectSend(h, nullptr), kErrInvalidArg);
  ASSERT_EQ(capture->ConnectSend(h, send), kOk);
  EXPECT_EQ(ConnectedTo(unit->capturer.Get()), send_input);

  EXPECT_EQ(capture->SetDataCallback(h, 1), kOk);
  Morvia::IWdNUnknown* grabber = unit->grabber.Get();
  ASSERT_NE(grabber, nullptr);
  EXPECT_EQ(capture->SetDataCallback(h, 1), kOk);
  EXPECT_EQ(unit->grabber.Get(), grabber);  // one grabber
  // The capturer now feeds the grabber, and the tail has taken over the link to the send unit that
  // the capturer had before.
  EXPECT_EQ(ConnectedTo(unit->capturer.Get()), InputOf(grabber));
  EXPECT_EQ(ConnectedTo(unit->tail.Get()), send_input);

  EXPECT_EQ(capture->SetDataCallback(h, 0), kOk);
  EXPECT_FALSE(unit->grabber);
  // The direct link is back without another ConnectSend.
  EXPECT_EQ(ConnectedTo(unit->capturer.Get()), send_input);
  EXPECT_EQ(capture->SetDataCallback(h, 0), kOk);

  // Forwarders reach the capturer: start (operation 3: three values).
  const int starts = g_library.starts;
  EXPECT_EQ(capture->Op3(h, 0, 0, 0), kOk);
  // Compared with the count read just before, since other calls may have started the shared fake
  // earlier.
  EXPECT_EQ(g_library.starts, starts + 1);
  EXPECT_EQ(capture->Op66(h, 1), kErrNotImpl);  // capture extension A: no one answers

  // A second argument of 0 is refused, while 1 cuts the capturer's link.
  EXPECT_EQ(capture->Disconnect(h, 0), kErrInvalidArg);
  EXPECT_EQ(capture->Disconnect(h, 1), kOk);
  EXPECT_EQ(ConnectedTo(unit->capturer.Get()), nullptr);

  EXPECT_EQ(capture->Destroy(h), kOk);
  EXPECT_EQ(engine->GetASSendChannel()->Destroy(send), kOk);
  EXPECT_EQ(DestroyASEngine(engine), kOk);
}

// A second video send unit's pipeline as the receive facade sees it.
class FakePipeline final : public CVeneer_SecondSendPipeline {
 public:
  // The recording input is created with the pipeline and released with it, so the pointer returned
  // by PipelineInput must not be used after the pipeline is gone.
  FakePipeline() : input_(Morvia::test::RecordingInput::Create()) {}
  ~FakePipeline() { input_->Release(); }
  Morvia::IVideoInput* PipelineInput() override { return input_; }
  // Also the way the link is undone: after DetachTranscoder the test expects a null input here.
  void SetConverterInput(Morvia::IASInput* input) override { converter_.Set(input); }
  Morvia::IASInput* ConverterInput() override { return converter_.Get(); }
  // Keeps each flag in order, so a test sees both the values and how often the call was made.
  void ApplyProfile(uint32_t flag) override { flags.push_back(flag); }

  Morvia::test::RecordingInput* input_;
  ComPtr<Morvia::IASInput> converter_;
  std::vector<uint32_t> flags;
};

// Attaching must do three things together: hand the converter's input to the pipeline, hang that
// same input on the unit's second tee, and apply the profile. A picture pushed into the tee then
// has to come out at the pipeline's video input, and detaching must undo both links.
TEST_F(ASFacadesTest, TranscoderTurnsReceivedPicturesIntoTheSecondSendPipelinesFrames) {
  ASRecvChannel* facade = engine_->GetASRecvChannel();
  Handle h = nullptr;
  ASSERT_EQ(facade->Create(24, 0, 0, &h), kOk);
  auto* unit = static_cast<CVeneer_ASRecvChannel_Unit*>(h);
  FakePipeline pipeline;
  // Cast to the base before it becomes a void pointer. The receiving side can't adjust an untyped
  // address, so it has to be the address of the CVeneer_SecondSendPipeline part already.
  Handle send2 = static_cast<CVeneer_SecondSendPipeline*>(&pipeline);
  EXPECT_EQ(facade->AttachTranscoder(h, nullptr), kErrInvalidArg);
  ASSERT_EQ(facade->AttachTranscoder(h, send2), kOk);
  ASSERT_TRUE(pipeline.converter_);
  // Exactly one call, with the value 1.
  EXPECT_EQ(pipeline.flags, std::vector<uint32_t>{1});
  auto outs = TeeOutputs(unit->second_tee.Get());
  EXPECT_EQ(std::count(outs.begin(), outs.end(), pipeline.converter_.Get()), 1);

  // A picture through the second tee reaches the pipeline as a video frame.
  ComPtr<Morvia::IASInput> tee_in;
  ASSERT_EQ(Morvia::QueryAs(unit->second_tee.Get(), Morvia::IID_IASInput, tee_in), kOk);
  // An I420 picture takes 1.5 bytes a pixel: 32 x 16 = 512 luma bytes plus two chroma planes of
  // 128 make 768.
  std::vector<uint8_t> picture(32 * 16 * 3 / 2, 90);
  const Morvia::VideoFormat format{Morvia::kFrameI420, 32, 16};
  const Morvia::VideoRect rect{0, 0, 32, 16};
  const Morvia::ASSize screen{32, 16};
  tee_in->SetPicture(1, picture.data(), uint32_t(picture.size()), &format, &rect, &rect, 1, &screen,
                     0);
  // Waits instead of checking at once, because the frame need not have arrived when SetPicture
  // returns.
  EXPECT_TRUE(Morvia::test::WaitFor([&] { return pipeline.input_->count.load() > 0; }));

  EXPECT_EQ(facade->DetachTranscoder(h, send2), kOk);
  EXPECT_FALSE(pipeline.converter_);
  outs = TeeOutputs(unit->second_tee.Get());
  // The converter was the second tee's sole output, so none may remain.
  EXPECT_EQ(outs.size(), 0u);
  EXPECT_EQ(facade->Destroy(h), kOk);
}

// A window needs a target for its messages. This one marks each message as not handled, so it adds
// no behaviour of its own.
class NoMessages final : public bd_ui::MessageTarget {
 public:
  intptr_t Deliver(uint32_t, uintptr_t, intptr_t, bool* handled) override {
    *handled = false;
    return 0;
  }
};

// Checks the feeder's argument checks and its picture numbers by putting a recorder where the view
// was. The loop and the target are declared before the parent window, so the window is destroyed
// first and never outlives what it uses.
TEST_F(ASFacadesTest, ViewFeederNumbersItsPicturesFromZero) {
  bd_ui::LoopOptions options;
  options.headless = true;
  bd_ui::MessageLoop loop(options);
  NoMessages target;
  bd_ui::WindowSpec spec;
  spec.rect = bd_ui::Rect{0, 0, 64, 48};
  std::unique_ptr<bd_ui::UiWindow> parent;
  ASSERT_TRUE(bd_ui::UiWindow::Create(&loop, spec, &target, &parent));

  ASView* facade = engine_->GetASView();
  Handle h = nullptr;
  // The parent's window handle travels as a plain value and is turned back into a handle when the
  // view is created.
  ASSERT_EQ(facade->Create(reinterpret_cast<Value>(parent->handle()), &h), kOk);
  std::vector<uint8_t> picture(32 * 16 * 3 / 2, 100);
  const Value pic = PtrValue(picture.data());
  // The arguments are valid, so this failure is due to the missing feeder alone.
  EXPECT_EQ(facade->Feed(h, pic, picture.size(), 32, 16), kErrFail);  // no feeder
  ASSERT_EQ(facade->FeederOn(h), kOk);
  ASSERT_EQ(facade->FeederOn(h), kOk);
  auto* unit = static_cast<CVeneer_ASView_Unit*>(h);
  // What the feeder gives, taken in place of the view.
  auto* recorder = new Morvia::test::ASRecorder();
  // The test's own reference, which keeps the recorder alive once the feeder lets go of it. The
  // Release near the end pairs with it.
  recorder->AddRef();
  ComPtr<Morvia::IASOutput> feeder_out;
  ASSERT_EQ(Morvia::QueryAs(unit->feeder.Get(), Morvia::IID_IASOutput, feeder_out), kOk);
  // The feeder's output is already connected to the view, so that link is cut before the recorder
  // takes its place.
  feeder_out->Disconnect();
  ASSERT_EQ(feeder_out->Connect(recorder), kOk);

  // One byte short of the 768 that 32 x 16 needs.
  EXPECT_EQ(facade->Feed(h, pic, picture.size() - 1, 32, 16), kErrInvalidArg);
  EXPECT_EQ(facade->Feed(h, pic, picture.size(), 32, 0), kErrInvalidArg);
  // At 1.5 bytes a pixel, 20000 x 1 would need 30000 bytes, far more than the 768 given.
  EXPECT_EQ(facade->Feed(h, pic, picture.size(), 20000, 1), kErrInvalidArg);
  EXPECT_EQ(facade->Feed(h, 0, picture.size(), 32, 16), kErrInvalidArg);
  // The feeder keeps only the newest picture it has not passed on: one at a time.
  EXPECT_EQ(facade->Feed(h, pic, picture.size(), 32, 16), kOk);
  // Waits for the first picture before feeding the second. Without this the second could replace
  // the first, and the recorder might never see two.
  ASSERT_TRUE(recorder->WaitFor([](auto& r) { return r.pictures.size() >= 1; }));
  EXPECT_EQ(facade->Feed(h, pic, picture.size(), 32, 16), kOk);
  ASSERT_TRUE(recorder->WaitFor([](auto& r) { return r.pictures.size() >= 2; }));
  {
    std::lock_guard<std::mutex> l(recorder->m_);
    // The first accepted picture has number 0 although five calls were refused before it, so
    // refused calls use up no numbers.
    EXPECT_EQ(recorder->pictures[0].identity, 0u);
    EXPECT_EQ(recorder->pictures[1].identity, 1u);
    EXPECT_EQ(recorder->pictures[0].format.width, 32u);
  }
  EXPECT_EQ(facade->FeederOff(h), kOk);
  EXPECT_EQ(facade->FeederOff(h), kOk);
  EXPECT_EQ(facade->Feed(h, pic, picture.size(), 32, 16), kErrFail);
  // The view answers its extension: control mode read back through the table.
  int32_t mode = -1;
  // The variable starts at -1, so reading 0 afterwards proves that the call wrote it.
  EXPECT_EQ(facade->Op24(h, PtrValue(&mode)), kOk);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(facade->Op52(h, 1), kErrNotImpl);  // extension B: no one answers
  EXPECT_EQ(facade->Destroy(h), kOk);
  recorder->Release();
  // Lets messages still queued after the view's end run while the parent window and its target
  // exist.
  loop.RunUntilIdle();
}

// ---- one engine sends, two others receive and parse ----

constexpr uint32_t kW = 96, kH = 64, kChannel = 0x4321;

// Peak signal-to-noise ratio of two 8-bit planes in decibels, from the sum of squared differences
// over n bytes. A mean squared difference of about 65 gives 65025 / 65 = 1000, so about 30 dB.
double LumaPsnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
  // Equal planes would divide by zero, so they get a fixed high value instead.
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// Three engines with their own contents and observers stand for sender, receiver and parser.
// Pictures enter at the send unit's input, its packets reach the sender's observer, and the lambda
// there passes each one to the receive unit and the parse unit. Their results come back through
// the other two observers, where they are collected under the mutex for the checks at the end.
TEST(ASFacadesLoopTest, SentPicturesReachReceiveAndParseUnitsThroughTheHost) {
  TestContent tx_content, rx_content, px_content;
  RecordingASEngineObserver tx_observer, rx_observer, px_observer;
  ASEngine *tx = nullptr, *rx = nullptr, *px = nullptr;
  ASSERT_EQ(CreateASEngineOn(&tx_content, &tx_observer, &tx), kOk);
  ASSERT_EQ(CreateASEngineOn(&rx_content, &rx_observer, &rx), kOk);
  ASSERT_EQ(CreateASEngineOn(&px_content, &px_observer, &px), kOk);

  Handle recv = nullptr, parse = nullptr, send = nullptr;
  ASSERT_EQ(rx->GetASRecvChannel()->Create(kChannel, 0, 0, &recv), kOk);
  ASSERT_EQ(rx->GetASRecvChannel()->SetDataCallback(recv, 1), kOk);
  ASSERT_EQ(px->GetASParseChannel()->Create(kChannel, &parse), kOk);
  ASSERT_EQ(px->GetASParseChannel()->SetBitstreamObserver(parse, 1), kOk);

  // The host glue: the sender's packets to both receiving units, by their facades.
  std::atomic<int> packets{0}, reports{0}, reports_taken{0};
  // Set before the send unit exists, so that no early packet is missed. The lambda uses the
  // receiving engine and both units, which therefore have to be alive for as long as the sender
  // can report.
  tx_observer.on_call = [&](int op, const std::vector<Value>& v) {
    if (op == 5) {  // RTCP: (channel, data, length, flag, flag)
      ++reports;
      const auto* data = reinterpret_cast<const uint8_t*>(v[1]);
      // Counts the reports the receiving engine accepts, so that the final comparison can demand
      // that none was refused.
      if (rx->InboundRtcp(data, uint32_t(v[2])) == kOk) ++reports_taken;
      return;
    }
    if (op != 4) return;
    ++packets;
    // The receive unit also takes an arrival time; the parse unit needs just the data and its
    // length.
    rx->GetASRecvChannel()->Op8(recv, v[1], v[2], Morvia::timeGetTime());
    px->GetASParseChannel()->Op5(parse, v[1], v[2]);
  };
  std::mutex m;
  std::vector<std::vector<uint8_t>> shown;
  std::vector<uint32_t> parsed_widths;
  rx_observer.on_call = [&](int op, const std::vector<Value>& v) {
    if (op != 49) return;  // received pictures: (id, identity, data, length, format, ...)
    const auto* format = reinterpret_cast<const Morvia::VideoFormat*>(v[4]);
    const auto* data = reinterpret_cast<const uint8_t*>(v[2]);
    std::lock_guard<std::mutex> l(m);
    // The length check ensures that the whole luma plane, 96 x 64 = 6144 bytes, can be read before
    // it is copied.
    if (format && format->width == kW && format->height == kH && v[3] >= kW * kH) {
      // Copies the luma alone, because the comparison comes after the callback has returned and
      // uses no chroma.
      shown.emplace_back(data, data + kW * kH);
    }
  };
  px_observer.on_call = [&](int op, const std::vector<Value>& v) {
    if (op != 42) return;  // coded frames: (id, data, length, reserved, delay, mapped, time, info)
    const auto* info = reinterpret_cast<const Morvia::ASFrameSinkInfo*>(v[7]);
    std::lock_guard<std::mutex> l(m);
    // A frame without info is recorded as width 0, so it fails the width check at the end instead
    // of going unnoticed.
    parsed_widths.push_back(info ? info->width : 0);
  };

  ASSendChannel* sender = tx->GetASSendChannel();
  ASSERT_EQ(sender->Create(kChannel, 0, &send), kOk);
  const uint8_t full_rate[4] = {0, 0, 1, 0};
  EXPECT_EQ(sender->Op18(send, PtrValue(full_rate)), kOk);      // temporal layers
  EXPECT_EQ(sender->Op13(send, 2000000, 0), kOk);               // network status
  EXPECT_EQ(sender->Op9(send, 0x80000000u, 4000000000u), kOk);  // NTP reference: reports go
  // The capturer's place: pictures go to the send unit's input.
  Morvia::IASInput* input = static_cast<CVeneer_ASSendUnitInput*>(send)->input.Get();
  std::vector<std::vector<uint8_t>> sent;
  // The slower of the two receivers decides, so the loop goes on until both have enough.
  auto count = [&] {
    std::lock_guard<std::mutex> l(m);
    return std::min(shown.size(), parsed_widths.size());
  };
  // Stops at five results from each side. The limit of 200 pictures with 30 ms between them bounds
  // the sleeping at 6 seconds when nothing arrives.
  for (int f = 0; f < 200 && count() < 5; ++f) {
    sent.push_back(Morvia::test::AsSendTestPicture(kW, kH, f));
    const Morvia::VideoFormat format{Morvia::kFrameI420, kW, kH};
    const Morvia::VideoRect visible{0, 0, kW, kH};
    EXPECT_EQ(input->SetPicture(uint32_t(f + 1), sent.back().data(), uint32_t(sent.back().size()),
                                &format, &visible, &visible, 1, nullptr, Morvia::timeGetTime()),
              kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_GT(packets.load(), 0);
  EXPECT_GT(reports.load(), 0);
  EXPECT_EQ(reports_taken.load(), reports.load());
  ASSERT_GE(count(), 5u);
  {
    std::lock_guard<std::mutex> l(m);
    for (const auto& p : shown) {
      double best = 0;
      // A shown picture carries no link to the one it came from, so it is compared with all that
      // were sent and the best match counts. Coding loses detail, so the test asks for more than
      // 30 dB and not for equal bytes.
      for (const auto& s : sent) best = std::max(best, LumaPsnr(p.data(), s.data(), kW * kH));
      EXPECT_GT(best, 30.0);  // each shown picture is one that was sent
    }
    for (uint32_t w : parsed_widths) EXPECT_EQ(w, kW);
  }

  // Units first, then the engines.
  EXPECT_EQ(sender->Destroy(send), kOk);
  EXPECT_EQ(rx->GetASRecvChannel()->Destroy(recv), kOk);
  EXPECT_EQ(px->GetASParseChannel()->Destroy(parse), kOk);
  EXPECT_EQ(DestroyASEngine(tx), kOk);
  EXPECT_EQ(DestroyASEngine(rx), kOk);
  EXPECT_EQ(DestroyASEngine(px), kOk);
}

}  // namespace
}  // namespace Veneer
