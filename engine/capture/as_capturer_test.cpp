/*
 * Places CASCapturer between a fake capture library and a recording input, so that a test can push
 * library data in and look at what comes out. SetUp links the three: the factory hands the
 * capturer the fixture's fake, and once Connect has returned, fake_.source holds the sink through
 * which tests send cursor packets and screen updates. Calls the other way, such as Start,
 * SelectSource and the annotation methods, leave their translated arguments in fields of the
 * fakes. Packets are built byte by byte, which lets a test claim lengths that contradict each
 * other.
 */
#include "engine/capture/as_capturer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/engine_iids.h"

namespace Morvia {
namespace {

// ---- a fake capture library ----

struct FakeAnnotation final : snx::annotation {
  // The reference count is a constant because the fakes are plain members of the fixture or of
  // each other; a Release that deleted the object would free memory that was never allocated on
  // its own.
  int32_t AddRef() override { return 1; }
  int32_t Release() override {
    released++;
    return 0;
  }
  int32_t GetObject(uint32_t, snx::object**) override { return -1; }
  int32_t Initialise() override { return 0; }
  int32_t End() override { return 0; }
  // Copies the text, so the check after the call does not depend on how long the caller keeps its
  // buffer. A null text is recorded as an empty string.
  int32_t Start(const snx::AnnotationStart* s, uint32_t) override {
    start_text = s->text ? std::u16string(s->text) : u"";
    owner_kind = s->owner_kind;
    return 0;
  }
  int32_t Stop() override { return 0; }
  int32_t StartSecond(const snx::AnnotationStart*, uint32_t) override { return 0; }
  int32_t EndSecond() override { return 0; }
  int32_t SecondValue(uint32_t) override { return 0; }
  int32_t Place(uint32_t, int32_t, int32_t, int32_t, int32_t, float, int32_t, int32_t) override {
    return 0;
  }
  int32_t Op11() override { return 0; }
  int32_t Op12() override { return 0; }
  // Both SetTool and SetColour raise calls, so an unchanged count shows that a refused argument
  // was stopped before it got here.
  int32_t SetTool(uint32_t t) override {
    tool = t;
    calls++;
    return 0;
  }
  // Answers 40 whatever was set before, which lets a test see what becomes of a library tool
  // number that has no counterpart.
  int32_t GetTool(uint32_t* t) override {
    *t = 40;
    return 0;
  }
  int32_t QueryTool(uint32_t, uint32_t* v) override {
    *v = 7;
    return 0;
  }
  // Keeps the first and third records for GetToolStyle to hand back, so one style can be followed
  // through the translation in both directions. Both pointers are read without a null check.
  int32_t SetToolStyle(uint32_t, const snx::StyleRecord1* a, const snx::StyleRecord2*,
                       const snx::StyleRecord3* c, const snx::Rect*) override {
    r1 = *a;
    r3 = *c;
    return 0;
  }
  int32_t GetToolStyle(uint32_t, snx::StyleRecord1* a, snx::StyleRecord2*, snx::StyleRecord3* c,
                       snx::Rect*) override {
    *a = r1;
    *c = r3;
    return 0;
  }
  int32_t SetColour(uint32_t, uint8_t, uint8_t, uint8_t, uint8_t) override {
    calls++;
    return 0;
  }
  int32_t GetColour(uint32_t, uint8_t*, uint8_t*, uint8_t*, uint8_t*) override { return 0; }
  int32_t Op20(uint32_t) override { return 0; }
  int32_t Op21(uint32_t, uint32_t) override { return 0; }
  int32_t Op22() override { return 0; }
  int32_t Op23() override { return 0; }
  int32_t Op24() override { return 0; }
  int32_t Op25(uint32_t) override { return 0; }
  int32_t Op26(uint32_t) override { return 0; }
  int32_t SetFill(uint8_t, uint8_t, uint8_t, float) override { return 0; }
  int32_t GetFill(uint8_t*, uint8_t*, uint8_t*, float*) override { return 0; }
  int32_t Op29(uint32_t) override { return 0; }
  int32_t Op30(uint32_t) override { return 0; }

  // Starts at a value no test expects, as does owner_kind with 9: a later 0 or 1 can then only
  // have come from a call.
  uint32_t tool = 99;
  int calls = 0;
  int released = 0;
  uint8_t owner_kind = 9;
  std::u16string start_text;
  snx::StyleRecord1 r1{};
  snx::StyleRecord3 r3{};
};

struct FakeDataSource final : snx::data_source {
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 0; }
  int32_t GetObject(uint32_t, snx::object**) override { return -1; }
  int32_t SetSink(snx::captured_data_sink* s) override {
    sink = s;
    return 0;
  }
  snx::captured_data_sink* sink = nullptr;
};

struct FakeCapturer final : snx::capturer {
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 0; }
  // Serves the data source under this one id and fails for others, so a capturer that asked for a
  // different id would end up without a sink and SetUp would stop.
  int32_t GetObject(uint32_t id, snx::object** out) override {
    if (id != 0x30000000) return -1;
    *out = &source;
    return 0;
  }
  int32_t Initialise(const snx::InitRecord* r) override {
    sharing = r->sink;
    return 0;
  }
  int32_t Uninitialise() override { return 0; }
  int32_t Start(const snx::StartRecord*) override {
    starts++;
    return start_result;
  }
  int32_t Stop() override { return 0; }
  int32_t SetOption(uint32_t option, uintptr_t) override {
    last_option = option;
    return 0;
  }
  // Takes the text by its length and not up to a terminator, so a wrong count shows up in the
  // comparison: "Fenêtre" is 7 UTF-16 units, although its UTF-8 form has 8 bytes.
  bool SelectByTitle(const snx::TitleRecord* r) override {
    title = std::u16string(r->text, r->length);
    return true;
  }
  bool SelectByValue(uint32_t) override { return true; }
  bool SelectRectangle(const snx::Rect* r) override {
    rect = *r;
    return true;
  }
  // Refuses every pair, which is how the source test gets to see a library refusal come back as
  // kErrFail.
  bool SelectByPair(uint32_t, uint32_t) override { return false; }
  bool CreateExternalSource(snx::external_source**) override { return false; }
  bool SelectMirror(snx::object*) override { return true; }
  bool Op14() override { return true; }
  bool Op15(uint32_t) override { return true; }
  int32_t Op16() override { return 0; }
  int32_t Op17() override { return 0; }
  int32_t Op18() override { return 0; }
  int32_t CreateAnnotationObject(snx::annotation** out, uint32_t*) override {
    *out = &annotation;
    return 0;
  }
  int32_t CreateControlPlayer(snx::control_player**) override { return -1; }
  int32_t CreateMirrorServer(snx::mirror_server**) override { return -1; }

  FakeDataSource source;
  FakeAnnotation annotation;
  snx::sharing_sink* sharing = nullptr;
  int starts = 0;
  int32_t start_result = 0;
  uint32_t last_option = 0;
  std::u16string title;
  snx::Rect rect{};
};

// The factory receives nothing but the out pointer, so the fake to hand out has to be reachable
// through a global. SetUp must set it before the capturer is created.
FakeCapturer* g_fake_capturer = nullptr;
int32_t CreateFakeCapturer(snx::capturer** out) {
  *out = g_fake_capturer;
  return 0;
}

// Records what reaches the AS input.
class RecordingASInput final : public CWdNUnknown, public IASInput {
 public:
  // The cast selects the IASInput base before the pointer is handed out; with two base classes its
  // address may differ from that of the object itself.
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (iid && out && *iid == IID_IASInput) return WdNGetInterface(static_cast<IASInput*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t SetCursor(uint32_t identity, const ASCursorRecord* c, const ASSize*, const ASPoint*,
                    uint32_t) override {
    cursors++;
    last_identity = identity;
    alpha.clear();
    if (c->bits_per_pixel == 32 && c->plane1) {
      // In four-byte pixels the alpha is the last byte, hence bytes 3, 7, 11 and so on. Other
      // depths leave alpha empty, as does a missing plane.
      for (uint32_t i = 3; i < c->plane1_length; i += 4) alpha.push_back(c->plane1[i]);
    }
    return kOk;
  }
  int32_t SetPicture(uint32_t identity, const uint8_t*, uint32_t, const VideoFormat*,
                     const VideoRect*, const VideoRect* changed, uint32_t count, const ASSize*,
                     uint32_t) override {
    pictures++;
    last_identity = identity;
    // With a null array the count is ignored and the range is empty, so rects ends up cleared and
    // not left over from the previous picture.
    rects.assign(changed, changed + (changed ? count : 0));
    return kOk;
  }
  int cursors = 0, pictures = 0;
  uint32_t last_identity = 0;
  std::vector<uint8_t> alpha;
  std::vector<VideoRect> rects;
};

// Copies the bytes because packet fields sit at offsets such as 18 and 22, which are not aligned
// for a 32-bit store. The caller must leave four bytes from at onwards.
void Put32(std::vector<uint8_t>& p, size_t at, uint32_t v) { std::memcpy(&p[at], &v, 4); }

// The length written into the packet and the size of the buffer are separate arguments, so a
// packet can lie about itself. The buffer has at least 36 bytes, which keeps the writes below, the
// last at offset 31, inside it even for a tiny real_size.
std::vector<uint8_t> ShapePacket(int32_t w, int32_t h, uint32_t total_claim, size_t real_size) {
  std::vector<uint8_t> p(std::max<size_t>(real_size, 36), 0);
  Put32(p, 0, total_claim);
  p[4] = 202;
  Put32(p, 18, uint32_t(w));
  Put32(p, 22, uint32_t(h));
  p[31] = 32;
  return p;
}

std::vector<uint8_t> PositionPacket() {
  std::vector<uint8_t> p(14, 0);
  Put32(p, 0, 14);
  p[4] = 203;
  Put32(p, 6, 5);
  Put32(p, 10, 6);
  return p;
}

class ASCapturerTest : public ::testing::Test {
 protected:
  // The order matters: the global comes first because creation calls the factory, and the input
  // needs its own reference before Connect, so that it is still there for checks once the capturer
  // lets go of it.
  void SetUp() override {
    g_fake_capturer = &fake_;
    ASSERT_EQ(CreateASCapturerWith(&CreateFakeCapturer, true, nullptr, object_.Receive()), kOk);
    capturer_ = dynamic_cast<CASCapturer*>(object_.Get());
    input_ = new RecordingASInput();
    input_->AddRef();
    ASSERT_GE(capturer_->Connect(input_), 0);
    ASSERT_NE(fake_.source.sink, nullptr);
  }
  // Undoes SetUp from the far end: the capturer is disconnected while object_ still keeps it
  // alive, since capturer_ is only a borrowed pointer, and the fixture's reference to the input
  // goes last.
  void TearDown() override {
    if (capturer_) capturer_->Disconnect();
    object_.Reset();
    input_->Release();
  }
  FakeCapturer fake_;
  ComPtr<IWdNUnknown> object_;
  CASCapturer* capturer_ = nullptr;
  RecordingASInput* input_ = nullptr;
};

TEST_F(ASCapturerTest, PlatformHasNoLibraryAndStartIsIdempotent) {
  ComPtr<IWdNUnknown> none;
  EXPECT_EQ(CreateASCapturer(false, nullptr, none.Receive()), kErrFail);
  EXPECT_EQ(capturer_->Start(1, 2, true), kOk);
  EXPECT_EQ(capturer_->Start(1, 2, true), kOk);
  // The second Start reports success without reaching the library.
  EXPECT_EQ(fake_.starts, 1);
  ASSourceRecord kind7{7, nullptr, {}};
  EXPECT_EQ(capturer_->SelectSource(&kind7), kErrInvalidArg);
  ASSourceRecord title{0, "Fenêtre", {}};
  EXPECT_EQ(capturer_->SelectSource(&title), kOk);
  EXPECT_EQ(fake_.title, u"Fenêtre");
  ASSourceRecord rect{2, nullptr, {10, 20, 30, 40}};
  EXPECT_EQ(capturer_->SelectSource(&rect), kOk);
  // The record holds origin and size while the library takes edges: 10 + 30 gives right 40, and 20
  // + 40 gives bottom 60.
  EXPECT_EQ(fake_.rect.right, 40);
  EXPECT_EQ(fake_.rect.bottom, 60);
  ASSourceRecord pair{3, nullptr, {1, 2}};
  EXPECT_EQ(capturer_->SelectSource(&pair), kErrFail);
  EXPECT_EQ(capturer_->SetOption113(1), kOk);
  EXPECT_EQ(fake_.last_option, 113u);
}

TEST_F(ASCapturerTest, TransparentCursorFromItsMask) {
  const int32_t w = 32, h = 32;
  // The mask has one bit per pixel, so a row of 32 pixels takes 4 bytes. The whole packet is 35
  // header bytes + 128 mask + 4096 colour + 1 = 4260.
  const size_t mask = 4 * h, colour = size_t(w) * h * 4;
  const uint32_t total = uint32_t(35 + mask + colour + 1);
  auto shape = ShapePacket(w, h, total, total);
  std::memset(&shape[35], 0xFF, mask);  // every pixel transparent
  fake_.source.sink->OnCursor(shape.data(), 0, 1);
  EXPECT_EQ(input_->cursors, 0);  // no position yet
  auto pos = PositionPacket();
  // A shape that came first is held back, and the position that follows releases it.
  fake_.source.sink->OnCursor(pos.data(), 0, 2);
  ASSERT_EQ(input_->cursors, 1);
  ASSERT_EQ(input_->alpha.size(), size_t(w) * h);
  for (uint8_t a : input_->alpha) ASSERT_EQ(a, 0);
  EXPECT_EQ(capturer_->cursor_id(), 1u);
}

// Shapes whose own lengths do not hold together are dropped without reading past the packet
// (ASan watches the reads).
TEST_F(ASCapturerTest, MalformedShapesAreDropped) {
  // The position goes first, so any shape that was accepted would be delivered at once. Without it
  // a count of zero cursors would prove nothing.
  auto pos = PositionPacket();
  fake_.source.sink->OnCursor(pos.data(), 0, 1);
  struct Case {
    int32_t w, h;
    uint32_t claim;
    size_t real;
  } cases[] = {
      {32, 32, 100, 100},        // the mask alone is longer than the packet: colour would be < 0
      {0, 32, 200, 200},         // no width
      {-5, 32, 200, 200},        // negative width
      {257, 1, 2000, 2000},      // wider than a cursor may be
      {0x7FFFFFF0, 0x7FFFFFF0, 64, 64},  // the mask size would overflow 32 bits
      {32, 32, 20, 36},          // shorter than the header
  };
  for (const auto& c : cases) {
    auto p = ShapePacket(c.w, c.h, c.claim, c.real);
    fake_.source.sink->OnCursor(p.data(), 0, 2);
  }
  EXPECT_EQ(input_->cursors, 0);
  // A dropped shape must not use up a cursor id either.
  EXPECT_EQ(capturer_->cursor_id(), 0u);
  // A 1-bit shape with an empty colour part is fine.
  auto mono = ShapePacket(8, 8, 35 + 32 + 1, 35 + 32 + 1);
  mono[31] = 1;
  // Mask rows are padded to 4 bytes: 8 pixels need one byte but occupy four, so 8 rows make the 32
  // bytes in the length above.
  fake_.source.sink->OnCursor(mono.data(), 0, 3);
  EXPECT_EQ(input_->cursors, 1);
  // Kind 6 and unknown types are ignored.
  fake_.source.sink->OnCursor(mono.data(), 6, 4);
  EXPECT_EQ(input_->cursors, 1);
}

TEST_F(ASCapturerTest, ScreenUpdatesKeepTheirRectanglesInsideAndBounded) {
  std::vector<uint8_t> pixels(64 * 48 * 4);
  snx::ScreenDescription d{};
  d.bit_count = 32;
  d.format = 513;
  d.width = 64;
  d.height = 48;
  d.visible_width = 32;
  d.visible_height = 32;
  // Both rectangles start at 40, beyond the visible 32 by 32. The picture is still delivered, but
  // with no changed area, and the data counter stays where it was.
  std::vector<snx::DirtyRect> rects = {{40, 0, 10, 10}, {0, 40, 5, 5}};
  d.rects = rects.data();
  d.rect_count = uint32_t(rects.size());
  fake_.source.sink->OnScreen(pixels.data(), uint32_t(pixels.size()), &d, 1);
  ASSERT_EQ(input_->pictures, 1);
  EXPECT_TRUE(input_->rects.empty());
  EXPECT_EQ(capturer_->data_counter(), 0u);
  // The first rectangle starts at 30 and keeps 2 of its 10 columns. The second has a negative
  // origin and is dropped whole, not trimmed.
  rects = {{30, 30, 10, 10}, {-1, 0, 4, 4}};
  d.rects = rects.data();
  fake_.source.sink->OnScreen(pixels.data(), uint32_t(pixels.size()), &d, 2);
  ASSERT_EQ(input_->rects.size(), 1u);
  EXPECT_EQ(input_->rects[0].width, 2u);  // cut to the visible area
  EXPECT_EQ(capturer_->data_counter(), 1u);
  // More rectangles than any screen needs, a count without an array, a visible area outside
  // the picture: ignored.
  std::vector<snx::DirtyRect> many(kMaxDirtyRects + 1, snx::DirtyRect{0, 0, 1, 1});
  d.rects = many.data();
  d.rect_count = uint32_t(many.size());
  fake_.source.sink->OnScreen(pixels.data(), uint32_t(pixels.size()), &d, 3);
  d.rects = nullptr;
  d.rect_count = 3;
  fake_.source.sink->OnScreen(pixels.data(), uint32_t(pixels.size()), &d, 4);
  // No rectangles at all is a valid update, so here only the visible area can be the reason for
  // refusal: 40 + 32 = 72 exceeds the width of 64.
  d.rect_count = 0;
  d.visible_x = 40;
  fake_.source.sink->OnScreen(pixels.data(), uint32_t(pixels.size()), &d, 5);
  // Only the first two updates arrived; the three malformed ones added nothing.
  EXPECT_EQ(input_->pictures, 2);
}

TEST_F(ASCapturerTest, AnnotationArgumentsAreTranslated) {
  ComPtr<IASAnnoter> annoter;
  ASSERT_EQ(QueryAs(object_.Get(), IID_IASAnnoter, annoter), kOk);
  EXPECT_EQ(annoter->SetTool(3), kErrFail);  // no session yet
  ASSERT_EQ(annoter->StartAnnotation(1, 2, "Zoë", 0, 0, nullptr), kOk);
  EXPECT_EQ(fake_.annotation.start_text, u"Zoë");
  EXPECT_EQ(fake_.annotation.owner_kind, 1);
  EXPECT_EQ(annoter->SetTool(28), kOk);
  // Tool numbers differ on the two sides: 28 here is 0 in the library.
  EXPECT_EQ(fake_.annotation.tool, 0u);
  uint32_t tool = 5;
  EXPECT_EQ(annoter->GetTool(&tool), kOk);
  EXPECT_EQ(tool, 0u);  // 40 is no tool
  const int before = fake_.annotation.calls;
  EXPECT_EQ(annoter->SetColour(3, 1, 2, 3, 4), kErrInvalidArg);
  EXPECT_EQ(fake_.annotation.calls, before);
  ASAnnoterStyle style{};
  style.line_kind = 2;
  style.second_kind = 7;  // not listed: left out
  style.fraction = 0.5f;
  std::memset(style.text, 'A', sizeof style.text);  // no terminator
  style.colour1[3] = 255;
  ASAnnoterRect rect{1, 2, 3, 4};
  ASSERT_EQ(annoter->SetToolStyle(4, &rect, &style), kOk);
  // Line kind 2 becomes 3 in the low bits and the replaced third kind sets bit 8, so the word is 3
  // + 256 = 259; the unlisted second kind adds no bits.
  EXPECT_EQ(fake_.annotation.r1.style, 3u | 1u << 8);  // third kind 0 becomes 1
  EXPECT_EQ(fake_.annotation.r3.fraction, 0.0f);
  // The unterminated text is cut to 511 characters to make room for the zero, which is why strlen
  // gives 511 after the way back.
  EXPECT_EQ(fake_.annotation.r3.text[511], 0);
  EXPECT_EQ(fake_.annotation.r1.colour1.alpha, 1.0f);
  ASAnnoterStyle back{};
  ASSERT_EQ(annoter->GetToolStyle(4, &rect, &back), kOk);
  // The way back reverses the mapping: library value 3 is line kind 2 again, and alpha 1.0 is 255.
  EXPECT_EQ(back.line_kind, 2);
  EXPECT_EQ(back.colour1[3], 255);
  EXPECT_EQ(std::strlen(back.text), 511u);
}

}  // namespace
}  // namespace Morvia
