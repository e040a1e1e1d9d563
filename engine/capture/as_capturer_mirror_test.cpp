// The capturer's control-player, mirror-server and pushed-picture faces over a fake library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/capture/as_capturer.h"
#include "engine/core/engine_iids.h"

namespace Morvia {
namespace {

// Every call the fake library objects receive, in order, as text.
using MirrorCallLog = std::vector<std::string>;

// The test owns this object, so AddRef and Release count nothing. Release only writes to the log,
// which lets a test check that it comes after the stop.
struct MirrorTestPlayer final : snx::control_player {
  explicit MirrorTestPlayer(MirrorCallLog& l) : log(l) {}
  int32_t AddRef() override { return 1; }
  int32_t Release() override {
    log.push_back("player release");
    return 0;
  }
  int32_t GetObject(uint32_t, snx::object**) override { return -1; }
  int32_t Initialise(uint32_t, snx::remote_control_sink* s, uint32_t) override {
    sink = s;
    log.push_back("player init");
    return init_result;
  }
  int32_t Stop() override {
    log.push_back("player stop");
    return 0;
  }
  int32_t Op5() override { return 0; }
  // Fails by design, to show that a library failure reaches the caller of ControlPlayer6 as
  // kErrFail.
  int32_t Op6() override { return -1; }
  int32_t Op7(uint32_t a, uint32_t b) override {
    log.push_back("player 7 " + std::to_string(a) + " " + std::to_string(b));
    return 0;
  }
  int32_t Op8(uint32_t v) override {
    log.push_back("player 8 " + std::to_string(v));
    return 0;
  }
  MirrorCallLog& log;
  snx::remote_control_sink* sink = nullptr;
  int32_t init_result = 0;
};

struct MirrorTestServer final : snx::mirror_server {
  explicit MirrorTestServer(MirrorCallLog& l) : log(l) {}
  int32_t AddRef() override { return 1; }
  int32_t Release() override {
    log.push_back("mirror release");
    return 0;
  }
  int32_t GetObject(uint32_t, snx::object**) override { return -1; }
  int32_t Initialise(snx::ms_sink* s) override {
    sink = s;
    log.push_back("mirror init");
    return 0;
  }
  // Logs the number, value and length of each option. The bytes are added for option 32 alone,
  // because that one carries text; they are taken by length, so the terminating zero becomes part
  // of the entry.
  int32_t SetOption(uint32_t option, uint32_t value, const void* data, uint32_t length) override {
    std::string entry = "mirror 4 " + std::to_string(option) + " " + std::to_string(value) + " " +
                        std::to_string(length);
    if (option == 32 && data) entry += " " + std::string(static_cast<const char*>(data), length);
    log.push_back(entry);
    return 0;
  }
  int32_t SetValue(uint32_t number, uint32_t value) override {
    log.push_back("mirror 5 " + std::to_string(number) + " " + std::to_string(value));
    // Makes the call for one chosen number fail. The default 0 fails none of the calls made at
    // start, which use 10 and 11.
    return number == fail_value ? -1 : 0;
  }
  int32_t Op6(const snx::Rect* r) override {
    rect = *r;
    return 0;
  }
  int32_t Op7(uint32_t* out, const snx::Rect*) override {
    *out = 77;
    return 0;
  }
  int32_t Op8(uint32_t) override { return 0; }
  int32_t Op9(uint32_t) override { return 0; }
  int32_t Op10(uint32_t) override { return 0; }
  int32_t Op11(uint32_t, const snx::Rect*) override { return 0; }
  int32_t Op12(uint32_t flag) override {
    log.push_back("mirror 12 " + std::to_string(flag));
    return 0;
  }
  // The failing operation behind Mirror7, which the test expects to return kErrFail.
  int32_t Op13(uint32_t) override { return -1; }
  int32_t Op14(uint32_t) override { return 0; }
  // Logged because it tells two endings apart: destroying the capturer with a running server makes
  // this call before the stop, while StopMirrorServer doesn't.
  int32_t Op15() override {
    log.push_back("mirror 15");
    return 0;
  }
  int32_t Stop() override {
    log.push_back("mirror stop");
    return 0;
  }
  MirrorCallLog& log;
  snx::ms_sink* sink = nullptr;
  snx::Rect rect{};
  uint32_t fail_value = 0;
};

struct MirrorTestDataSource final : snx::data_source {
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 0; }
  int32_t GetObject(uint32_t, snx::object**) override { return -1; }
  int32_t SetSink(snx::captured_data_sink*) override { return 0; }
};

// Takes pushed pictures into a buffer of the size the test sets.
struct MirrorTestExternal final : snx::external_source {
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 0; }
  int32_t GetObject(uint32_t, snx::object**) override { return -1; }
  // Counts the calls, so a test can prove that a refused picture never got as far as sending a
  // format.
  int32_t SetFormat(const snx::ExternalFormat* f) override {
    format = *f;
    formats++;
    return 0;
  }
  // Plays the library's side: offers a buffer of the chosen size and lets the capturer fill it.
  // The 0xEE pattern makes bytes that were left unwritten show up in a comparison. A false from
  // the fill becomes a failed push.
  int32_t Push(snx::FillFn fill, void* context) override {
    buffer.assign(buffer_size, 0xEE);
    return fill(buffer.data(), uint32_t(buffer.size()), context) ? 0 : -1;
  }
  snx::ExternalFormat format{};
  int formats = 0;
  size_t buffer_size = 0;
  std::vector<uint8_t> buffer;
};

// Hands out pointers to its own members instead of creating objects, so a test can inspect or
// steer each part directly. It must therefore outlive the capturer built on it.
struct MirrorTestCapturer final : snx::capturer {
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 0; }
  int32_t GetObject(uint32_t id, snx::object** out) override {
    if (id != 0x30000000) return -1;
    *out = &source;
    return 0;
  }
  int32_t Initialise(const snx::InitRecord* r) override {
    // Kept so that tests can raise library events, such as 250 for readiness, at the moment they
    // choose.
    sharing = r->sink;
    return 0;
  }
  int32_t Uninitialise() override { return 0; }
  int32_t Start(const snx::StartRecord*) override { return 0; }
  int32_t Stop() override { return 0; }
  int32_t SetOption(uint32_t, uintptr_t) override { return 0; }
  bool SelectByTitle(const snx::TitleRecord*) override { return true; }
  bool SelectByValue(uint32_t) override { return true; }
  bool SelectRectangle(const snx::Rect*) override { return true; }
  bool SelectByPair(uint32_t, uint32_t) override { return true; }
  bool CreateExternalSource(snx::external_source** out) override {
    *out = &external;
    return true;
  }
  bool SelectMirror(snx::object* m) override {
    selected_mirror = m;
    selects++;
    return true;
  }
  bool Op14() override { return true; }
  bool Op15(uint32_t) override { return true; }
  int32_t Op16() override { return 0; }
  int32_t Op17() override { return 0; }
  int32_t Op18() override { return 0; }
  int32_t CreateAnnotationObject(snx::annotation**, uint32_t*) override { return -1; }
  int32_t CreateControlPlayer(snx::control_player** out) override {
    *out = &player;
    return 0;
  }
  int32_t CreateMirrorServer(snx::mirror_server** out) override {
    *out = &mirror;
    return 0;
  }

  // Stands before the player and the mirror because both hold a reference to it. Members are
  // destroyed in reverse order, so the log outlives them.
  MirrorCallLog log;
  MirrorTestDataSource source;
  MirrorTestPlayer player{log};
  MirrorTestServer mirror{log};
  MirrorTestExternal external;
  snx::sharing_sink* sharing = nullptr;
  snx::object* selected_mirror = nullptr;
  int selects = 0;
};

// The entry point is a plain function without a context argument, so the fake has to reach it
// through a global. Set this before each creation, or the capturer would get null or the previous
// test's fake.
MirrorTestCapturer* g_mirror_test_capturer = nullptr;
int32_t CreateMirrorTestCapturer(snx::capturer** out) {
  *out = g_mirror_test_capturer;
  return 0;
}

// Turns each callback into a short text, so that one comparison checks which callbacks came, in
// what order and with what arguments.
struct MirrorTestObserver final : IASControlPlayerObserver, IASMirrorObserver {
  void OnControl(uint32_t a, uint32_t b) override { seen.push_back("control " + Pair(a, b)); }
  void OnMirror0() override { seen.push_back("0"); }
  void OnMirrorNames(const uint8_t* first, uint32_t n1, const uint8_t* second,
                     uint32_t n2) override {
    // Reads both names up to their zero byte rather than by length, so the sender must have
    // terminated them. The lengths are logged separately.
    seen.push_back("names " + std::string(reinterpret_cast<const char*>(first)) + " " +
                   std::string(reinterpret_cast<const char*>(second)) + " " + Pair(n1, n2));
  }
  void OnMirror2(const void*, uint32_t value) override {
    seen.push_back("2 " + std::to_string(value));
  }
  void OnMirror3(uint32_t s) override { seen.push_back("3 " + std::to_string(s)); }
  void OnMirror4(uint32_t z, uint32_t s) override { seen.push_back("4 " + Pair(z, s)); }
  void OnMirror5() override { seen.push_back("5"); }
  void OnMirror6() override { seen.push_back("6"); }
  static std::string Pair(uint32_t a, uint32_t b) {
    return std::to_string(a) + " " + std::to_string(b);
  }
  std::vector<std::string> seen;
};

class ASCapturerMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mirror_test_capturer = &fake_;
    ASSERT_EQ(CreateASCapturerWith(&CreateMirrorTestCapturer, false, nullptr, object_.Receive()),
              kOk);
    ASSERT_EQ(QueryAs(object_.Get(), IID_IASControlPlayer, player_), kOk);
    ASSERT_EQ(QueryAs(object_.Get(), IID_IASCapturer_MirrorServer, mirror_), kOk);
    ASSERT_EQ(QueryAs(object_.Get(), IID_IASCapturer, capturer_), kOk);
  }
  // The fake comes first so that it is destroyed after the interface pointers below. Releasing the
  // last of those runs the capturer's teardown, which still calls into the fake.
  MirrorTestCapturer fake_;
  ComPtr<IWdNUnknown> object_;
  ComPtr<IASControlPlayer> player_;
  ComPtr<IASCapturer_MirrorServer> mirror_;
  ComPtr<IASCapturer> capturer_;
  MirrorTestObserver observer_;
};

// Walks the player through its life: refused before readiness, accepted once, used, stopped, and
// refused again afterwards.
TEST_F(ASCapturerMirrorTest, ControlPlayerWaitsForTheLibraryToBeReady) {
  EXPECT_EQ(player_->StartControlPlayer(&observer_), kErrFail);
  EXPECT_EQ(player_->ControlPlayer5(), kErrFail);  // no player
  // Flags 1 means the event arrived but reported no success, so the start must still fail.
  fake_.sharing->OnEvent(250, 1, nullptr);         // not ready
  EXPECT_EQ(player_->StartControlPlayer(&observer_), kErrFail);
  fake_.sharing->OnEvent(250, 0, nullptr);
  ASSERT_EQ(player_->StartControlPlayer(&observer_), kOk);
  EXPECT_EQ(player_->StartControlPlayer(&observer_), kErrFail);  // one at a time
  EXPECT_EQ(fake_.log, (MirrorCallLog{"player init", "player 8 1"}));
  EXPECT_EQ(player_->ControlPlayer5(), kOk);
  EXPECT_EQ(player_->ControlPlayer6(), kErrFail);  // the library failed
  EXPECT_EQ(player_->ControlPlayer7(3, 4), kOk);
  void* sink = nullptr;
  ASSERT_EQ(fake_.sharing->Query(0x10002002, &sink), 0);
  // The sink the library finds by number must be the very pointer that the player was initialised
  // with, which the call below then uses.
  EXPECT_EQ(sink, fake_.player.sink);
  fake_.player.sink->OnControl(5, 6);
  EXPECT_EQ(observer_.seen, (std::vector<std::string>{"control 5 6"}));
  fake_.log.clear();
  EXPECT_EQ(player_->StopControlPlayer(), kOk);
  EXPECT_EQ(fake_.log, (MirrorCallLog{"player stop", "player release"}));
  EXPECT_EQ(player_->ControlPlayer7(3, 4), kErrFail);
}

// Covers the set-up calls, the ties between the server and source selection, and the forwarding of
// the single operations.
TEST_F(ASCapturerMirrorTest, MirrorServerStartsConfiguredAndSelectsAsSource) {
  ASSourceRecord mirror_kind{6, nullptr, {}};
  EXPECT_EQ(capturer_->SelectSource(&mirror_kind), kErrFail);  // no server yet
  EXPECT_EQ(mirror_->MirrorSetFlag(true), kErrFail);
  ASSERT_EQ(mirror_->StartMirrorServer(&observer_), kOk);
  EXPECT_EQ(fake_.log,
            (MirrorCallLog{"mirror init", "mirror 4 30 2 0", "mirror 5 10 33", "mirror 5 11 48"}));
  EXPECT_EQ(mirror_->StartMirrorServer(&observer_), kOk);  // already there
  // Still the four entries of the first start: the repeated one made no call to the library.
  EXPECT_EQ(fake_.log.size(), 4u);
  EXPECT_EQ(capturer_->SelectSource(&mirror_kind), kOk);
  // The cast brings the fake to the base type in which the capturer handed it over, so both sides
  // of the comparison are the same kind of pointer.
  EXPECT_EQ(fake_.selected_mirror, static_cast<snx::object*>(&fake_.mirror));
  ASSourceRecord no_mirror{5, nullptr, {}};
  EXPECT_EQ(capturer_->SelectSource(&no_mirror), kErrFail);  // a server is running
  // Counts the kind 6 selection alone. The kind 5 request was turned down before it reached the
  // library.
  EXPECT_EQ(fake_.selects, 1);

  fake_.log.clear();
  EXPECT_EQ(mirror_->MirrorSetFlag(true), kOk);
  EXPECT_EQ(mirror_->MirrorOption31(true), kOk);
  EXPECT_EQ(mirror_->MirrorText("room"), kOk);
  EXPECT_EQ(mirror_->MirrorText(nullptr), kErrInvalidArg);
  const uint8_t blob[3] = {1, 2, 3};
  EXPECT_EQ(mirror_->MirrorData(blob, 3), kOk);
  // The third entry needs its length spelled out: 16 characters before the text, 4 for "room" and
  // 1 for the zero make 21. Built from the literal alone, the string would end before that zero.
  // The refused null text leaves no entry.
  EXPECT_EQ(fake_.log,
            (MirrorCallLog{"mirror 12 1", "mirror 4 31 1 0",
                           std::string("mirror 4 32 0 5 room\0", 21), "mirror 4 33 0 3"}));
  ASAnnoterRect r{1, 2, 3, 4};
  EXPECT_EQ(mirror_->Mirror9(&r), kOk);
  // The third number arrives as the right edge, so the rectangle passes through as edges and not
  // as a position with a width.
  EXPECT_EQ(fake_.mirror.rect.right, 3);
  uint32_t word = 0;
  EXPECT_EQ(mirror_->Mirror10(&r, &word), kOk);
  EXPECT_EQ(word, 77u);
  EXPECT_EQ(mirror_->Mirror7(1), kErrFail);  // the library failed

  fake_.log.clear();
  EXPECT_EQ(mirror_->StopMirrorServer(), kOk);
  EXPECT_EQ(fake_.log, (MirrorCallLog{"mirror stop", "mirror release"}));
  EXPECT_EQ(mirror_->Mirror6(), kErrFail);
  // The same request that failed above succeeds now, which shows that the refusal hung on the
  // running server and not on the kind.
  EXPECT_EQ(capturer_->SelectSource(&no_mirror), kOk);
}

// Failing number 11 hits the last step of the set-up, when the server is already initialised and
// partly configured. The undo must then stop it before releasing it.
TEST_F(ASCapturerMirrorTest, FailedMirrorSetUpIsUndone) {
  fake_.mirror.fail_value = 11;
  EXPECT_EQ(mirror_->StartMirrorServer(&observer_), kErrFail);
  EXPECT_EQ(fake_.log.back(), "mirror release");
  EXPECT_EQ(fake_.log[fake_.log.size() - 2], "mirror stop");
  EXPECT_EQ(mirror_->MirrorSetFlag(false), kErrFail);
  // The observer was let go with the server.
  fake_.mirror.sink->OnMirrorEvent(20, nullptr, 0);
  // Event 20 would have added "0" if the observer were still registered.
  EXPECT_TRUE(observer_.seen.empty());
}

TEST_F(ASCapturerMirrorTest, MirrorEventsReachTheObserver) {
  ASSERT_EQ(mirror_->StartMirrorServer(&observer_), kOk);
  void* sink = nullptr;
  ASSERT_EQ(fake_.sharing->Query(10000005, &sink), 0);
  ASSERT_EQ(sink, fake_.mirror.sink);
  snx::ms_sink* ms = fake_.mirror.sink;
  // Two name fields of 128 bytes each, zeroed first so that both texts are terminated.
  char names[256] = {};
  std::strcpy(names, "phone");
  std::strcpy(names + 128, "Anna");
  const uint32_t one = 1, two = 2, three = 3;
  struct Case {
    uint32_t event;
    const void* data;
    uint32_t value;
  } cases[] = {
      {20, nullptr, 0},   {21, names, 256}, {21, names, 255},  // names only at 256 bytes
      {21, nullptr, 256},                                      // no data: nothing read
      {22, names, 9},     {23, &one, 0},    {23, &three, 0},  {23, nullptr, 0}, {24, &two, 0},
      {24, &three, 0},    {24, nullptr, 0}, {25, nullptr, 0}, {26, nullptr, 0}, {27, nullptr, 0},
  };
  // The library gets 0 for ignored events too; only the observer's list shows which ones counted.
  for (const auto& c : cases) EXPECT_EQ(ms->OnMirrorEvent(c.event, c.data, c.value), 0);
  // Fourteen events leave seven entries. Dropped are the names with 255 bytes, the events 21, 23
  // and 24 without data, state 3 for both 23 and 24, and the event 27. The 0 in "4 0 2" is the
  // fixed first argument of OnMirror4.
  EXPECT_EQ(observer_.seen, (std::vector<std::string>{"0", "names phone Anna 128 128", "2 9", "3 1",
                                                      "4 0 2", "5", "6"}));
}

using PushPictureFn = int32_t (IASCapturer_ExternalSource::*)(const uint8_t*, uint32_t, int32_t,
                                                              const ASSize*, const VideoRect*);

// An odd-sized picture goes to the library at the even size below it, as tightly packed I420
// equal to the processing library's own conversion of it.
TEST_F(ASCapturerMirrorTest, PushedPicturesAreConvertedAtAnEvenSize) {
  ComPtr<IASCapturer_ExternalSource> external;
  ASSERT_EQ(QueryAs(object_.Get(), IID_IASCapturer_ExternalSource, external), kOk);
  ASSourceRecord kind4{4, nullptr, {}};
  ASSERT_EQ(capturer_->SelectSource(&kind4), kOk);
  struct Case {
    PushPictureFn push;
    uint32_t code;
    int32_t pixel_bytes;
  } cases[] = {{&IASCapturer_ExternalSource::PushPictureA, 0xA, 4},
               {&IASCapturer_ExternalSource::PushPicture7, 0x7, 2},
               {&IASCapturer_ExternalSource::PushPictureC, 0xC, 2},
               {&IASCapturer_ExternalSource::PushPicture5, 0x5, 4}};
  // Both sides are odd on purpose: 641 by 361 has to arrive as 640 by 360.
  const int32_t w = 641, h = 361, ew = 640, eh = 360;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The rows keep their full odd width, so with 4 bytes a pixel the stride is 2564, not the 2560
    // of the even picture. Code that derived the stride from the even width would drift by one
    // pixel a row.
    const int32_t stride = w * c.pixel_bytes;
    std::vector<uint8_t> picture(size_t(stride) * h);
    // The division by 997 shifts the pattern as it goes on, so it doesn't simply repeat every 256
    // bytes and a misplaced row is likely to be noticed.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 7 + i / 997);
    const ASSize size{w, h};
    const VideoRect whole{0, 0, uint32_t(w), uint32_t(h)};
    // I420 takes one and a half bytes a pixel: 640 * 360 * 3 / 2 is 345600, an exact fit.
    fake_.external.buffer_size = size_t(ew) * eh * 3 / 2;
    ASSERT_EQ(
        (external.Get()->*c.push)(picture.data(), uint32_t(picture.size()), stride, &size, &whole),
        kOk);
    const snx::ExternalFormat& f = fake_.external.format;
    EXPECT_EQ(f.width, uint32_t(ew));
    EXPECT_EQ(f.height, uint32_t(eh));
    EXPECT_EQ(f.rect_width, uint32_t(ew));
    EXPECT_EQ(f.rect_height, uint32_t(eh));
    EXPECT_EQ(f.format, 514u);

    std::vector<uint8_t> expected(size_t(ew) * eh * 3 / 2);
    PlaneSet i420;
    i420.plane[0] = expected.data();
    i420.plane[1] = expected.data() + ew * eh;
    // The first plane fills 230400 bytes and the second a quarter of that, so the third starts at
    // 288000.
    i420.plane[2] = expected.data() + ew * eh * 5 / 4;
    i420.stride[0] = ew;
    i420.stride[1] = i420.stride[2] = ew / 2;
    PlaneSet source;
    source.plane[0] = picture.data();
    source.stride[0] = stride;
    CVideoProcess vpp;
    // Converts the top-left 640 by 360 pixels from the same buffer and stride, giving the bytes
    // that the push should have produced.
    ASSERT_TRUE(vpp.Convert(c.code, source, 0x500, i420, ew, eh));
    EXPECT_EQ(fake_.external.buffer, expected);

    // A library buffer too small for the picture is not written.
    fake_.external.buffer_size = expected.size() - 1;
    // One byte short is enough for the fill to refuse, and the fake then reports a failed push.
    // This is kErrFail and not kErrInvalidArg, since the caller's arguments were fine.
    EXPECT_EQ(
        (external.Get()->*c.push)(picture.data(), uint32_t(picture.size()), stride, &size, &whole),
        kErrFail);
  }
}

// Each case breaks one rule for the size, rectangle, stride or length, while the picture buffer
// itself is large enough, so the refusal must come from the checks and not from a crash.
TEST_F(ASCapturerMirrorTest, PushedPicturesOutsideTheirBuffersAreRefused) {
  ComPtr<IASCapturer_ExternalSource> external;
  ASSERT_EQ(QueryAs(object_.Get(), IID_IASCapturer_ExternalSource, external), kOk);
  ASSourceRecord kind4{4, nullptr, {}};
  ASSERT_EQ(capturer_->SelectSource(&kind4), kOk);
  fake_.external.buffer_size = 64 * 64 * 3 / 2;
  std::vector<uint8_t> picture(64 * 4 * 64);
  // Two cases depend on the rounding. A width of 1 rounds down to 0 and leaves no picture. A width
  // of 63 becomes 62, so a rectangle starting at column 62 has nothing left, although it lay
  // inside the original size. A length of 256 * 64 - 1 is one byte short of 64 full rows.
  struct Case {
    const char* what;
    int32_t w, h, stride;
    uint32_t length;
    VideoRect rect;
  } cases[] = {
      {"one column", 1, 64, 256, 256 * 64, {0, 0, 1, 1}},
      {"beyond the size", 64, 64, 256, 256 * 64, {0, 0, 65, 4}},
      {"cut away by evening", 63, 63, 256, 256 * 64, {62, 0, 1, 4}},
      {"stride below a row", 64, 64, 255, 256 * 64, {0, 0, 4, 4}},
      {"negative stride", 64, 64, -256, 256 * 64, {0, 0, 4, 4}},
      {"buffer short of its rows", 64, 64, 256, 256 * 64 - 1, {0, 0, 4, 4}},
      {"zero length", 64, 64, 256, 0, {0, 0, 4, 4}},
  };
  for (const Case& c : cases) {
    const ASSize size{c.w, c.h};
    EXPECT_EQ(external->PushPicture5(picture.data(), c.length, c.stride, &size, &c.rect),
              kErrInvalidArg)
        << c.what;
  }
  // The checks run before the library is told of a format, so a refused picture leaves its state
  // alone.
  EXPECT_EQ(fake_.external.formats, 0);
  // The rectangle is cut to the even size.
  const ASSize size{63, 63};
  const VideoRect rect{60, 60, 3, 3};
  ASSERT_EQ(external->PushPicture5(picture.data(), uint32_t(picture.size()), 256, &size, &rect),
            kOk);
  // The rectangle ran from 60 to 63, and the even size ends at 62, so 2 pixels remain in each
  // direction.
  EXPECT_EQ(fake_.external.format.rect_width, 2u);
  EXPECT_EQ(fake_.external.format.rect_height, 2u);
}

// Drops the last reference while both parts are running and checks that the destructor stops each
// before releasing it, the player first. The null observers show that both parts start without
// one.
TEST(ASCapturerMirrorTeardown, ReleasesPlayerAndMirrorInOrder) {
  MirrorTestCapturer fake;
  g_mirror_test_capturer = &fake;
  ComPtr<IWdNUnknown> object;
  ASSERT_EQ(CreateASCapturerWith(&CreateMirrorTestCapturer, false, nullptr, object.Receive()), kOk);
  ComPtr<IASControlPlayer> player;
  ComPtr<IASCapturer_MirrorServer> mirror;
  ASSERT_EQ(QueryAs(object.Get(), IID_IASControlPlayer, player), kOk);
  ASSERT_EQ(QueryAs(object.Get(), IID_IASCapturer_MirrorServer, mirror), kOk);
  fake.sharing->OnEvent(250, 0, nullptr);
  ASSERT_EQ(player->StartControlPlayer(nullptr), kOk);
  ASSERT_EQ(mirror->StartMirrorServer(nullptr), kOk);
  // Empties the log of the start calls, so that the comparison sees the teardown alone.
  fake.log.clear();
  player.Reset();
  mirror.Reset();
  // The interface pointers above hold references too, so only this last one triggers the
  // destruction.
  object.Reset();
  EXPECT_EQ(fake.log, (MirrorCallLog{"player stop", "player release", "mirror 15", "mirror stop",
                                     "mirror release"}));
}

}  // namespace
}  // namespace Morvia
