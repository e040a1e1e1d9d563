/*
 * Checks pointer records byte by byte, then the compressed form, the fallback when the coder
 * fails, and the limits on shapes. Expected records are put together with small big-endian
 * helpers, so a change in field order or width shows up as a mismatch. The failure test swaps in a
 * coder that always fails and a counting attachment function through the constructor; the other
 * streams use the engine's own functions.
 */
#include "engine/send/cursor_shape_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/channels/rtp/huffman_coder.h"

namespace Morvia {
namespace {

// Spells out the byte order of the record, most significant byte first, without relying on the
// stream writer under test.
std::vector<uint8_t> Be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Counts reports across calls, since the attachment hook is a plain function pointer and cannot
// carry state; the test that uses it resets it first.
int g_cursor_attachments = 0;
int CountAttachment(const void*, uint32_t, const char* name, const char* description) {
  EXPECT_STREQ(name, "huffman_encode_error.dat");
  EXPECT_STREQ(description, "huffman encode error file");
  ++g_cursor_attachments;
  return 0;
}
int FailingEncode(const uint8_t*, uint32_t, uint8_t** out, uint32_t* out_len) {
  *out = static_cast<uint8_t*>(std::malloc(4));  // a partial buffer the caller frees
  *out_len = 0;
  return 1;
}

TEST(CursorShapeStream, RecordsByteForByte) {
  CursorShapeStream stream;
  const std::vector<uint8_t> mask = {0xF0, 0x0F, 0xAA, 0x55, 1, 2, 3, 4};
  CursorShape shape;
  shape.hotX = 1;
  shape.hotY = 2;
  shape.width = 2;
  shape.height = 2;
  shape.value5 = 0x01020304;
  shape.value8 = 9;
  shape.bitsPerPixel = 1;
  shape.bitmap1 = mask.data();
  shape.length1 = 8;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  // A new pointer: the full AS record.
  ASSERT_TRUE(stream.Serialize({10, -1}, shape, 7, &data, &length));
  // A y of -1 travels as its two's complement word 0xFFFFFFFF. The closing zero word is the length
  // of the second bitmap, which is written even when there is none.
  const std::vector<uint8_t> full = Join({{0, 0}, Be32(10), Be32(0xFFFFFFFF), Be32(7), Be32(1),
                                          Be32(2), Be32(2), Be32(2), Be32(0x01020304), {9, 1},
                                          Be32(8), mask, Be32(0)});
  EXPECT_EQ(std::vector<uint8_t>(data, data + length), full);
  EXPECT_EQ(length, 44u + 8u);
  // The same pointer: position only.
  ASSERT_TRUE(stream.Serialize({11, 12}, shape, 7, &data, &length));
  EXPECT_EQ(std::vector<uint8_t>(data, data + length),
            Join({{0, 1}, Be32(11), Be32(12), Be32(7)}));
  // The pair form for an unchanged pointer changes just the kind byte to 3; the values 5 and 6 are
  // not sent.
  ASSERT_TRUE(stream.SerializeWithPair({11, 12}, shape, 7, {5, 6}, &data, &length));
  EXPECT_EQ(std::vector<uint8_t>(data, data + length),
            Join({{0, 3}, Be32(11), Be32(12), Be32(7)}));
  // The second form of a new pointer carries the extra pair.
  ASSERT_TRUE(stream.SerializeWithPair({1, 2}, shape, 8, {5, 6}, &data, &length));
  EXPECT_EQ(length, 52u + 8u);
  // The first 22 bytes are the two marker bytes and five 32-bit words: position, pointer id and
  // the extra pair.
  EXPECT_EQ(std::vector<uint8_t>(data, data + 22),
            Join({{0, 2}, Be32(1), Be32(2), Be32(8), Be32(5), Be32(6)}));
  // After a reset the full record comes again.
  stream.Reset();
  // The id is still 8, so without the reset this would be a 14-byte position record.
  ASSERT_TRUE(stream.Serialize({11, 12}, shape, 8, &data, &length));
  EXPECT_EQ(length, 52u);
}

TEST(CursorShapeStream, LongRecordsCompressed) {
  CursorShapeStream stream;
  std::vector<uint8_t> pixels(32 * 32 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i % 7 == 0 ? 0xFF : 0);
  CursorShape shape;
  shape.width = shape.height = 32;
  shape.bitsPerPixel = 32;
  shape.bitmap1 = pixels.data();
  shape.length1 = uint32_t(pixels.size());
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(stream.Serialize({3, 4}, shape, 1, &data, &length));
  ASSERT_GT(length, 1u);
  EXPECT_EQ(data[0], 1);
  uint8_t* plain = nullptr;
  uint32_t plain_length = 0;
  ASSERT_EQ(huffman_decode_buffer(data + 1, length - 1, &plain, &plain_length), 0);
  const std::vector<uint8_t> head = Join({{0}, Be32(3), Be32(4), Be32(1)});
  // The decoded data lacks the record's byte 0, because the compression marker takes its place;
  // hence one byte less than the plain record, and a head that starts with the kind byte.
  ASSERT_EQ(plain_length, 44u + pixels.size() - 1);
  EXPECT_EQ(std::vector<uint8_t>(plain, plain + head.size()), head);
  // The bitmap follows the 40 header bytes of the record (39 after its first).
  EXPECT_EQ(0, std::memcmp(plain + 39, pixels.data(), pixels.size()));
  std::free(plain);
}

TEST(CursorShapeStream, CoderFailureReportedOncePerStream) {
  g_cursor_attachments = 0;
  CursorShapeStream stream(&FailingEncode, &CountAttachment);
  std::vector<uint8_t> pixels(16 * 16 * 4, 0x11);
  CursorShape shape;
  shape.width = shape.height = 16;
  shape.bitsPerPixel = 32;
  shape.bitmap1 = pixels.data();
  shape.length1 = uint32_t(pixels.size());
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  // Each round uses a new id, since a repeated one would give a short position record and never
  // reach the coder. Every record holds 44 + 1024 bytes, well above the compression threshold of
  // 100.
  for (uint32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(stream.Serialize({0, 0}, shape, id, &data, &length));
    EXPECT_EQ(data[0], 0);  // the plain record
    EXPECT_EQ(length, 44u + pixels.size());
  }
  EXPECT_EQ(g_cursor_attachments, 1);
  // Reset allows a new report, so the counter goes from 1 to 2.
  stream.Reset();
  ASSERT_TRUE(stream.Serialize({0, 0}, shape, 9, &data, &length));
  EXPECT_EQ(g_cursor_attachments, 2);
}

TEST(CursorShapeStream, ShapesBeyondTheirSizeRefused) {
  std::vector<uint8_t> pixels(300 * 300 * 4);
  // The accepted lengths sit exactly on the limit and the refused ones a byte beyond: at 32 bits a
  // 32 x 32 shape allows 128 x 32 x 2 = 8192 bytes, at 1 bit 256. A depth of 0 or 33 is refused
  // once there are bitmap bytes, while a wholly empty shape passes.
  struct Case {
    uint32_t w, h;
    uint8_t bpp;
    uint32_t length;
    bool ok;
  } cases[] = {
      {256, 256, 32, 256 * 256 * 4, true}, {257, 1, 32, 4, false},  {1, 257, 1, 4, false},
      {32, 32, 32, 32 * 32 * 8, true},     {32, 32, 32, 32 * 32 * 8 + 1, false},
      {32, 32, 1, 4 * 32 * 2, true},       {32, 32, 1, 4 * 32 * 2 + 1, false},
      {32, 32, 0, 16, false},              {32, 32, 33, 16, false},
      {0, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh stream: after an accepted shape, id 1 would count as unchanged and
    // the next shape would not be checked.
    CursorShapeStream stream;
    CursorShape shape;
    shape.width = c.w;
    shape.height = c.h;
    shape.bitsPerPixel = c.bpp;
    shape.bitmap1 = pixels.data();
    shape.length1 = c.length;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(stream.Serialize({0, 0}, shape, 1, &data, &length), c.ok)
        << c.w << "x" << c.h << " bpp " << int(c.bpp) << " length " << c.length;
  }
  CursorShape null_bitmap;
  null_bitmap.width = null_bitmap.height = 4;
  null_bitmap.bitsPerPixel = 32;
  // Four bytes would fit a 4 x 4 shape at 32 bits, so the missing bitmap is the sole reason for
  // refusal.
  null_bitmap.length2 = 4;
  EXPECT_FALSE(CursorShapeIsValid(null_bitmap));
}

}  // namespace
}  // namespace Morvia
