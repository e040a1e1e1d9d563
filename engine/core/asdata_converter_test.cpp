/*
 * Checks the share-data converter from its input side to its output side: pictures and cursors go
 * in through SetPicture and SetCursor, and the frames that come out are read back from a recording
 * sink. Most tests build a Fixture, which wires allocator, converter and sink together, and then
 * compare return codes, the number of deliveries and the pixel bytes. A cursor makes a delivery
 * only once a picture is there to draw it on, so the picture goes in first wherever a blended
 * frame is wanted. Expected pixels come from libyuv, from small tables, or from a separate run of
 * the video processing helper.
 */
#include "engine/core/asdata_converter.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "engine/core/engine_test_support.h"

namespace Morvia {
namespace {

using test::RecordingInput;

// Connects the sink last, once the converter has answered for both its input and its output
// interface. Fatal assertions cannot be used in a constructor, so a failed step is recorded and
// the next one still runs. Members go in reverse order, so the fixture lets go of the allocator
// after the converter and the sink.
struct Fixture {
  Fixture() {
    EXPECT_EQ(CreateVideoFrameAllocator(allocator.Receive()), kOk);
    EXPECT_EQ(CreateASData2VideoFrameConverter(nullptr, allocator.Get(), unknown.Receive()), kOk);
    EXPECT_EQ(QueryAs(unknown.Get(), IID_IASInput, input), kOk);
    ComPtr<IVideoOutput> out;
    EXPECT_EQ(QueryAs(unknown.Get(), IID_IVideoOutput, out), kOk);
    sink = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    EXPECT_EQ(out->Connect(sink.Get()), kOk);
  }
  // The downcast holds because input was queried from an object that
  // CreateASData2VideoFrameConverter made. It gives tests access to CursorPixels, which they call
  // on the class and not on the interface.
  CASData2VideoFrameConverter* Converter() {
    return static_cast<CASData2VideoFrameConverter*>(input.Get());
  }
  ComPtr<IVideoFrameAllocator> allocator;
  ComPtr<IWdNUnknown> unknown;
  ComPtr<IASInput> input;
  ComPtr<RecordingInput> sink;
};

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Exactly sized heap copies, so that a read past the end shows under ASan.
std::unique_ptr<uint8_t[]> Exact(size_t n) {
  // For n = 0 one byte is still allocated, so the "length 0" case passes a real pointer and tests
  // the length alone.
  auto p = std::make_unique<uint8_t[]>(n ? n : 1);
  std::memset(p.get(), 7, n);
  return p;
}

TEST(ASConverterTest, MalformedInputRefusedWithoutReading) {
  Fixture f;
  const ASSize screen{64, 32};
  // Sizes for 64 x 32: I420 takes 64 * 32 * 3 / 2 = 3072 bytes and the 32-bit formats 64 * 32 * 4
  // = 8192. The rectangle past the edge ends at 40 + 40 = 80. The wrapping one ends at 0xFFFFFFF0
  // + 0x20, which is 16 in 32 bits and would pass a plain comparison with the width 64.
  struct Case {
    const char* name;
    uint32_t code, w, h;
    VideoRect rect;
    uint32_t length;
    bool null_data, changed_without_region;
    ASSize screen;
  } cases[] = {
      {"null data", 1, 64, 32, {0, 0, 64, 32}, 3072, true, false, screen},
      {"length 0", 1, 64, 32, {0, 0, 64, 32}, 0, false, false, screen},
      {"changed without region", 1, 64, 32, {0, 0, 64, 32}, 3072, false, true, screen},
      {"zero width", 1, 0, 32, {0, 0, 1, 1}, 3072, false, false, screen},
      {"odd I420 width", 1, 63, 32, {0, 0, 63, 32}, 3024, false, false, screen},
      {"unknown format", 6, 64, 32, {0, 0, 64, 32}, 8192, false, false, screen},
      {"rect past the right edge", 1, 64, 32, {40, 0, 40, 32}, 3072, false, false, screen},
      {"rect wraps in 32 bits", 1, 64, 32, {0xFFFFFFF0u, 0, 0x20, 32}, 3072, false, false, screen},
      {"zero rect", 2, 64, 32, {0, 0, 0, 32}, 8192, false, false, screen},
      {"I420 one byte short", 1, 64, 32, {0, 0, 64, 32}, 3071, false, false, screen},
      {"32-bit one byte short", 4, 64, 32, {0, 0, 64, 32}, 8191, false, false, screen},
      {"32-bit given as I420 size", 5, 64, 32, {0, 0, 64, 32}, 3072, false, false, screen},
      {"zero screen", 2, 64, 32, {0, 0, 64, 32}, 8192, false, false, {0, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = Exact(c.length);
    VideoFormat fmt{c.code, c.w, c.h};
    EXPECT_EQ(f.input->SetPicture(1, c.null_data ? nullptr : data.get(), c.length, &fmt, &c.rect,
                                  nullptr, c.changed_without_region ? 1 : 0, &c.screen, 0),
              kErrInvalidArg);
  }
  // One fixture serves all the cases, so a single delivery from any of them would show here.
  EXPECT_EQ(f.sink->count.load(), 0);

  // At 360000 bytes the planes are longer than any case below needs, so the refusal cannot come
  // from their length. The short strides are 60 against 16 * 4 = 64 bytes for a 32-bit row, and 1
  // against 16 / 8 = 2 bytes for a mask row.
  std::vector<uint8_t> pixels(300 * 300 * 4);
  struct CursorCase {
    const char* name;
    int32_t w, h, stride;
    uint8_t bpp;
    ASSize display;
  } cursors[] = {
      {"8 bits per pixel", 16, 16, 64, 8, {16, 16}},  {"zero width", 0, 16, 64, 32, {16, 16}},
      {"above 256", 257, 16, 257 * 4, 32, {257, 16}}, {"zero display", 16, 16, 64, 32, {0, 16}},
      {"short stride", 16, 16, 60, 32, {16, 16}},     {"short mask stride", 16, 16, 1, 1, {16, 16}},
  };
  for (const CursorCase& c : cursors) {
    SCOPED_TRACE(c.name);
    ASCursorRecord rec;
    rec.width = c.w;
    rec.height = c.h;
    rec.stride = c.stride;
    rec.bits_per_pixel = c.bpp;
    rec.plane0 = pixels.data();
    rec.plane1 = pixels.data();
    rec.plane0_length = rec.plane1_length = uint32_t(pixels.size());
    ASPoint pos{0, 0};
    EXPECT_EQ(f.input->SetCursor(1, &rec, &c.display, &pos, 0), kErrInvalidArg);
  }
  // Planes one byte short of stride x height (the last row as far as it is read), each in turn.
  for (const uint8_t bpp : {32, 1}) {
    // A 32-bit cursor is read from plane1 alone and gets one round. A 1-bit cursor uses both
    // planes and gets two: round 0 shortens plane1, round 1 plane0.
    for (int short_plane = 0; short_plane < (bpp == 1 ? 2 : 1); ++short_plane) {
      ASCursorRecord rec;
      rec.width = rec.height = 16;
      rec.stride = 80;
      rec.bits_per_pixel = bpp;
      rec.plane0 = rec.plane1 = pixels.data();
      // The last row counts without its padding: 80 * 15 + 64 = 1264 bytes at 32 bits, and 80 * 15
      // + 2 = 1202 at 1 bit.
      const uint32_t need = 80 * 15 + (bpp == 32 ? 64 : 2);
      rec.plane0_length = rec.plane1_length = need;
      (short_plane ? rec.plane0_length : rec.plane1_length) = need - 1;
      const ASSize display{16, 16};
      ASPoint pos{0, 0};
      EXPECT_EQ(f.input->SetCursor(1, &rec, &display, &pos, 0), kErrInvalidArg) << int(bpp);
      (short_plane ? rec.plane0_length : rec.plane1_length) = need;
      // The same record with the missing byte given back must pass, which shows that the length
      // was the only reason for the refusal.
      EXPECT_EQ(f.input->SetCursor(1, &rec, &display, &pos, 0), kOk) << int(bpp);
    }
  }
}

TEST(ASConverterTest, OneBitCursorTruthTable) {
  Fixture f;
  // Pixel bits (second plane) s and mask bits (first plane) m for four pixels: (s, m) =
  // (0,0) (0,1) (1,0) (1,1).
  uint8_t mask = 0b01010000, pix = 0b00110000;
  // The top bit of a byte is the leftmost pixel. Read that way the mask gives m = 0, 1, 0, 1 and
  // the pixels give s = 0, 0, 1, 1, in the order of the table below. The four low bits lie outside
  // the width of 4.
  ASCursorRecord rec;
  rec.width = 4;
  rec.height = 1;
  rec.stride = 1;
  rec.bits_per_pixel = 1;
  rec.plane0 = &mask;
  rec.plane1 = &pix;
  rec.plane0_length = rec.plane1_length = 1;
  ASSize display{4, 1};
  ASPoint pos{0, 0};
  ASSERT_EQ(f.input->SetCursor(9, &rec, &display, &pos, 0), kOk);
  EXPECT_EQ(f.sink->count.load(), 0);  // no picture yet: nothing delivered
  // With no picture there is no frame to look at, so the converted cursor is read straight from
  // the converter, four bytes a pixel.
  const uint8_t* px = f.Converter()->CursorPixels();
  ASSERT_NE(px, nullptr);
  const uint8_t want[4][4] = {
      {0, 0, 0, 255},        // s 0, m 0: opaque black
      {0, 0, 0, 0},          // s 0, m 1: transparent
      {255, 255, 255, 255},  // s 1, m 0: opaque white
      {0, 0, 0, 255},        // s 1, m 1: opaque black
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::memcmp(px + 4 * i, want[i], 4), 0) << "pixel " << i;
  }
}

TEST(ASConverterTest, PackingEqualsLibyuv) {
  // 37 is odd and no multiple of a vector width, so a routine that works in blocks has to handle
  // leftover pixels too.
  const int w = 37, h = 5;
  auto src = Random(size_t(w) * h * 4, 1);
  const int row = int(CVideoProcess::Rgb24RowBytes(w));
  // Both buffers start as zeros and are compared whole, so a write into the row padding by one
  // side alone would show as well.
  std::vector<uint8_t> ours(size_t(row) * h), theirs(size_t(row) * h);
  CVideoProcess::Pack32To24(src.data(), w * 4, ours.data(), row, w, h);
  libyuv::ARGBToRGB24(src.data(), w * 4, theirs.data(), row, w, h);
  EXPECT_EQ(ours, theirs);
  // The swapped form reverses the order of the colour bytes: libyuv writes blue first for RGB24
  // and red first for RAW.
  CVideoProcess::Pack32To24Swap(src.data(), w * 4, ours.data(), row, w, h);
  libyuv::ARGBToRAW(src.data(), w * 4, theirs.data(), row, w, h);
  EXPECT_EQ(ours, theirs);
}

// Formats 2 to 5 become 3-byte rows; 3 and 5 are stored bottom-up, 4 and 5 swapped.
TEST(ASConverterTest, PicturesBecomeFramesAndRepeatsAreRedelivered) {
  const uint32_t w = 10, h = 4;
  auto src = Random(size_t(w) * h * 4, 2);
  const int row = int(CVideoProcess::Rgb24RowBytes(w));
  // Ten pixels take 30 bytes, and the row is padded to 32.
  ASSERT_EQ(row, 32);
  for (uint32_t code = 2; code <= 5; ++code) {
    SCOPED_TRACE(code);
    // A new converter for each format, so that the picture with identity 5 is new each time and
    // not a repeat.
    Fixture f;
    VideoFormat fmt{code, w, h};
    VideoRect rect{2, 1, 6, 2};
    ASSize screen{6, 2};
    ASSERT_EQ(f.input->SetPicture(5, src.data(), uint32_t(src.size()), &fmt, &rect, nullptr, 0,
                                  &screen, 77),
              kOk);
    ASSERT_EQ(f.sink->count.load(), 1);
    auto d = f.sink->Deliveries()[0];
    EXPECT_EQ(d.time, 77u);
    EXPECT_EQ(d.record.flags, kDeliverResamplerOnly);
    VideoFormat got;
    VideoRect got_rect;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    d.frame->GetFormat(&got);
    d.frame->GetRect(&got_rect);
    d.frame->GetDataPointer(&data);
    d.frame->GetDataLength(&length);
    EXPECT_EQ(got.code, kFrameRgb24);
    EXPECT_EQ(got_rect.left, 2u);
    EXPECT_EQ(got_rect.width, 6u);
    // The frame holds the whole 10 x 4 picture, 32 * 4 = 128 bytes. The 6 x 2 rectangle travels
    // with it and does not crop the data.
    EXPECT_EQ(length, uint32_t(row) * h);
    std::vector<uint8_t> want(size_t(row) * h);
    const bool bottom_up = code == 3 || code == 5;
    for (uint32_t y = 0; y < h; ++y) {
      // For a bottom-up format frame row 0 comes from source row 3, at byte 3 * 10 * 4 = 120, and
      // frame row 3 from source row 0.
      const uint8_t* s = src.data() + (bottom_up ? h - 1 - y : y) * w * 4;
      if (code >= 4) {
        // One row is converted at a time, so the strides are not used and can be 0.
        libyuv::ARGBToRAW(s, 0, want.data() + y * row, 0, int(w), 1);
      } else {
        libyuv::ARGBToRGB24(s, 0, want.data() + y * row, 0, int(w), 1);
      }
    }
    for (uint32_t y = 0; y < h; ++y) {
      // Compares the 30 pixel bytes and leaves out the two padding bytes, whose content is not
      // fixed here.
      EXPECT_EQ(std::memcmp(data + y * row, want.data() + y * row, w * 3), 0) << "row " << y;
    }
    // The same identity, unchanged: the same frame again with the repeat flag, nothing new.
    auto* pool = dynamic_cast<CSimpleBufferPool*>(f.allocator.Get());
    // Taken just before the repeat, so an equal count afterwards means the pool made no new buffer
    // for it.
    int created = pool->Created();
    ASSERT_EQ(f.input->SetPicture(5, src.data(), uint32_t(src.size()), &fmt, &rect, nullptr, 0,
                                  &screen, 78),
              kOk);
    ASSERT_EQ(f.sink->count.load(), 2);
    auto again = f.sink->Deliveries()[1];
    EXPECT_EQ(again.frame, d.frame);
    EXPECT_EQ(again.record.flags, kDeliverResamplerOnly | kDeliverRepeat);
    EXPECT_EQ(pool->Created(), created);
  }
}

// A 32-bit cursor over a black 3-byte picture: its place, clipping and blending.
TEST(ASConverterTest, CursorPlacedClippedAndBlendedOnRgb24) {
  const uint32_t w = 16, h = 8;
  std::vector<uint8_t> black(size_t(w) * h * 4, 0);
  const int row = int(CVideoProcess::Rgb24RowBytes(w));
  // The drawn area is position minus hot spot, cut to the 16 x 8 picture. The first case starts at
  // 5 - 1 = 4 and 3 - 1 = 2. At x = 14 the cursor would reach 18 and stops at 16. At (-2, -1) two
  // columns and three rows remain. The last case has an empty area, in which no pixel counts as
  // inside.
  struct Case {
    const char* name;
    ASPoint position;
    int32_t hot_x, hot_y;
    int drawn_x0, drawn_y0, drawn_x1, drawn_y1;  // expected drawn area, x1/y1 exclusive
  } cases[] = {
      {"at position minus hot spot", {5, 3}, 1, 1, 4, 2, 8, 6},
      {"clipped at the right edge", {14, 0}, 0, 0, 14, 0, 16, 4},
      {"clipped at the top left", {-2, -1}, 0, 0, 0, 0, 2, 3},
      {"outside", {40, 40}, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    VideoFormat fmt{2, w, h};
    VideoRect rect{0, 0, w, h};
    ASSize screen{int32_t(w), int32_t(h)};
    ASSERT_EQ(f.input->SetPicture(1, black.data(), uint32_t(black.size()), &fmt, &rect, nullptr, 0,
                                  &screen, 0),
              kOk);
    std::vector<uint8_t> cursor(4 * 4 * 4, 255);  // opaque white 4x4
    ASCursorRecord rec;
    rec.width = rec.height = 4;
    rec.stride = 16;
    rec.bits_per_pixel = 32;
    rec.hot_x = c.hot_x;
    rec.hot_y = c.hot_y;
    // A 32-bit cursor carries its alpha in the pixels, so no mask plane is set.
    rec.plane1 = cursor.data();
    rec.plane1_length = uint32_t(cursor.size());
    ASSize display{4, 4};
    ASSERT_EQ(f.input->SetCursor(2, &rec, &display, &c.position, 0), kOk);
    // One delivery for the picture and one for the cursor. The cursor that lies wholly outside
    // delivers a frame too.
    ASSERT_EQ(f.sink->count.load(), 2);
    uint8_t* data = nullptr;
    f.sink->Deliveries()[1].frame->GetDataPointer(&data);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        bool inside = int(x) >= c.drawn_x0 && int(x) < c.drawn_x1 && int(y) >= c.drawn_y0 &&
                      int(y) < c.drawn_y1;
        // Alpha 255 over black: 255 * 255 / 256 = 254.
        EXPECT_EQ(data[y * row + x * 3], inside ? 254 : 0) << x << "," << y;
      }
    }
    // The same cursor again changes nothing and delivers nothing.
    ASSERT_EQ(f.input->SetCursor(2, &rec, &display, &c.position, 0), kOk);
    EXPECT_EQ(f.sink->count.load(), 2);
  }
}

// On an I420 picture an opaque cursor replaces the covered area with its own conversion into the
// picture's range; the frames keep the picture's range and matrix.
TEST(ASConverterTest, OpaqueCursorOnI420EqualsItsConversion) {
  const uint32_t w = 32, h = 16;
  std::vector<uint8_t> picture(w * h * 3 / 2);
  // Values run from 16 to 215 and differ between neighbours, so a shifted or misplaced copy would
  // not match.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(16 + i % 200);
  // The rounds are limited range, full range, and full range with the BT.709 flag.
  for (uint32_t colour : {0u, uint32_t(kColourFullRange), kColourFullRange | kColourBt709}) {
    SCOPED_TRACE(colour);
    Fixture f;
    VideoFormat fmt{1, w, h, colour};
    VideoRect rect{0, 0, w, h};
    ASSize screen{int32_t(w), int32_t(h)};
    ASSERT_EQ(f.input->SetPicture(1, picture.data(), uint32_t(picture.size()), &fmt, &rect, nullptr,
                                  0, &screen, 0),
              kOk);
    const int cw = 8, ch = 6;
    auto cursor = Random(size_t(cw) * ch * 4, 3);
    // Random alpha is overwritten with 255, so the cursor replaces the picture and no mix of the
    // two has to be computed.
    for (int i = 0; i < cw * ch; ++i) cursor[4 * i + 3] = 255;
    ASCursorRecord rec;
    rec.width = cw;
    rec.height = ch;
    rec.stride = cw * 4;
    rec.bits_per_pixel = 32;
    rec.plane1 = cursor.data();
    rec.plane1_length = uint32_t(cursor.size());
    ASSize display{cw, ch};
    // Even coordinates and an even cursor size line up with the 2 x 2 chroma blocks, so the chroma
    // area is exactly 4 x 3 samples at (5, 2).
    ASPoint pos{10, 4};
    ASSERT_EQ(f.input->SetCursor(3, &rec, &display, &pos, 0), kOk);
    ASSERT_EQ(f.sink->count.load(), 2);
    for (const auto& d : f.sink->Deliveries()) {
      VideoFormat got;
      d.frame->GetFormat(&got);
      EXPECT_EQ(got.colour, colour);
    }
    uint8_t* data = nullptr;
    f.sink->Deliveries()[1].frame->GetDataPointer(&data);

    CVideoProcess vpp;
    // The helper takes true for limited range, hence the negation. Only the range is set, so the
    // BT.709 round expects the same cursor bytes as the plain full-range round.
    ASSERT_TRUE(vpp.SetColourRange(!(colour & kColourFullRange)));
    std::vector<uint8_t> y(cw * ch), u(cw * ch / 4), v(cw * ch / 4);
    PlaneSet p;
    p.plane[0] = y.data();
    p.plane[1] = u.data();
    p.plane[2] = v.data();
    p.stride[0] = cw;
    p.stride[1] = cw / 2;
    ASSERT_TRUE(vpp.Convert5To500(cursor.data(), cw * 4, p, cw, ch));
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t c = 0; c < w; ++c) {
        bool inside = c >= 10 && c < 10 + cw && r >= 4 && r < 4u + ch;
        // Inside the area the index is relative to the cursor: column 12 in row 5 reads y[1 * 8 +
        // 2], which is y[10]. Outside it the picture must come through unchanged.
        uint8_t want = inside ? y[(r - 4) * cw + (c - 10)] : picture[r * w + c];
        ASSERT_EQ(data[r * w + c], want) << c << "," << r;
      }
    }
    // The U plane follows the 32 * 16 = 512 luma bytes and has rows of 16 samples.
    const uint8_t* fu = data + w * h;
    for (uint32_t r = 0; r < h / 2; ++r) {
      for (uint32_t c = 0; c < w / 2; ++c) {
        bool inside = c >= 5 && c < 5 + cw / 2 && r >= 2 && r < 2u + ch / 2;
        uint8_t want = inside ? u[(r - 2) * (cw / 2) + (c - 5)] : picture[w * h + r * (w / 2) + c];
        ASSERT_EQ(fu[r * (w / 2) + c], want) << "u " << c << "," << r;
      }
    }
  }
}

TEST(ASConverterTest, UpstreamLeavingResetsEverything) {
  Fixture f;
  ComPtr<IASInputGuard> guard;
  ASSERT_EQ(QueryAs(f.unknown.Get(), IID_IASInputGuard, guard), kOk);
  // The guard has one holder at a time. The holder can still send pictures, as the SetPicture
  // below shows.
  ASSERT_EQ(guard->Lock(), kOk);
  EXPECT_EQ(guard->Lock(), kErrInputGuarded);
  std::vector<uint8_t> pic(8 * 8 * 4, 0);
  VideoFormat fmt{2, 8, 8};
  VideoRect rect{0, 0, 8, 8};
  ASSize screen{8, 8};
  ASSERT_EQ(
      f.input->SetPicture(1, pic.data(), uint32_t(pic.size()), &fmt, &rect, nullptr, 0, &screen, 0),
      kOk);
  // Unlock stands for the upstream leaving and drops the picture. The cursor sent afterwards is
  // accepted but has nothing to be drawn on; had the picture stayed, it would bring a second
  // delivery.
  guard->Unlock();
  std::vector<uint8_t> cursor(16, 255);
  ASCursorRecord rec;
  rec.width = rec.height = 2;
  rec.stride = 8;
  rec.bits_per_pixel = 32;
  rec.plane1 = cursor.data();
  rec.plane1_length = uint32_t(cursor.size());
  ASSize display{2, 2};
  ASPoint pos{1, 1};
  ASSERT_EQ(f.input->SetCursor(1, &rec, &display, &pos, 0), kOk);
  EXPECT_EQ(f.sink->count.load(), 1);  // no picture after the reset: nothing new
}

// A picture handed in from inside the delivery of another becomes the last frame: an unchanged
// repeat of it delivers it again, and every frame goes back to the pool once the converter goes.
TEST(ASConverterTest, PictureHandedInFromInsideADeliveryIsTheOneRepeated) {
  Fixture f;
  const std::vector<uint8_t> first(8 * 8 * 4, 10), second(8 * 8 * 4, 200);
  const VideoFormat fmt{2, 8, 8};
  const VideoRect rect{0, 0, 8, 8};
  const ASSize screen{8, 8};
  // The two pictures differ in identity and content but share format, rectangle and screen, so
  // only the identity separates a new picture from a repeat.
  auto send = [&](uint32_t identity, const std::vector<uint8_t>& pic) {
    return f.input->SetPicture(identity, pic.data(), uint32_t(pic.size()), &fmt, &rect, nullptr, 0,
                               &screen, 0);
  };
  bool entered = false;
  f.sink->hook = [&](IVideoFrame*) {
    // The hook also runs for the inner delivery. The flag is set before the inner send, so that
    // second run finds it true and sends nothing, which ends the recursion.
    if (!std::exchange(entered, true)) {
      EXPECT_EQ(send(2, second), kOk);
    }
  };
  // A fatal assertion in the lambda leaves just the lambda, so the count below is checked either
  // way.
  test::RunBounded("converter", [&] { ASSERT_EQ(send(1, first), kOk); });
  // The hook refers to locals of this test, while the sink belongs to the fixture and outlives
  // them.
  f.sink->hook = nullptr;
  ASSERT_EQ(f.sink->count.load(), 2);
  IVideoFrame* inner = f.sink->Deliveries()[0].frame;  // recorded before the outer one
  ASSERT_EQ(send(2, second), kOk);                     // unchanged: a repeat
  ASSERT_EQ(f.sink->count.load(), 3);
  // If the outer call stored its own frame after the inner one returned, picture 2 would no longer
  // be the last, and this send would bring a new frame without the repeat flag.
  const auto again = f.sink->Deliveries()[2];
  EXPECT_EQ(again.frame, inner);
  EXPECT_EQ(again.record.flags, kDeliverResamplerOnly | kDeliverRepeat);
  auto* pool = dynamic_cast<CSimpleBufferPool*>(f.allocator.Get());
  // Both references to the converter must go before the count is read, since it holds the last
  // frame until then. The fixture still holds the allocator, so pool stays valid.
  f.input.Reset();
  f.unknown.Reset();
  EXPECT_EQ(pool->HandedOut(), 0);
}

}  // namespace
}  // namespace Morvia
