/*
 * Tests the path of a cursor message in two halves. The packet tests feed hand-built packets to a
 * PacketGroupList in chosen orders and check which messages come out, in what order and whether
 * assembled. The shape tests build messages field by field, wrap them in a raw or Huffman envelope
 * and check what the caches answer and what they still remember after a refusal. A last fixture
 * redirects the state folder to see the dump of an undecodable message.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/channels/ds/cursor_packet_list.h"
#include "engine/channels/ds/cursor_shape_cache.h"
#include "engine/channels/rtp/huffman_coder.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// ---- packet reassembly ----

class CursorPacketListTest : public ::testing::Test {
 protected:
  // Messages from the last Drain still hold pool buffers, so they are given back here, while pool_
  // is alive.
  ~CursorPacketListTest() override {
    list_.Clear();
    for (auto& m : out_) release(m);
  }
  static void release(CursorMessage& m) {
    if (m.buffer) m.buffer->ReleaseBuffer();
    m.buffer = nullptr;
  }
  // Builds an 8-byte header, flags, a zero byte, the sequence number and the timestamp, both high
  // byte first, and appends the piece. The test drops its own hold on the buffer once the list has
  // been given the packet.
  void Add(uint8_t flags, uint16_t seq, uint32_t ts, const Bytes& piece) {
    Bytes p = {flags, 0, uint8_t(seq >> 8), uint8_t(seq)};
    Put32(p, ts);
    p.insert(p.end(), piece.begin(), piece.end());
    CSimpleBuffer* b = pool_->GetBuffer(p.size());
    std::memcpy(b->Data(), p.data(), p.size());
    b->SetUsedLength(uint32_t(p.size()));
    list_.AddCursorPacket(b);
    b->ReleaseBuffer();
  }
  // Releases the buffers of the previous call first, so a result's content has to be read before
  // the next Drain.
  std::vector<CursorMessage> Drain() {
    for (auto& m : out_) release(m);
    out_.clear();
    list_.DrainCursorMessages(pool_.Get(), &out_);
    return out_;
  }
  static Bytes Content(const CursorMessage& m) {
    return Bytes(m.buffer->Data(), m.buffer->Data() + m.buffer->UsedLength());
  }
  static constexpr uint8_t kFirst = 0x20, kLast = 0x10;
  // Declared before the list and the messages, so it is destroyed after them and outlives the
  // buffers they use.
  PoolHolder pool_{16};
  PacketGroupList list_;
  std::vector<CursorMessage> out_;
};

// The pieces arrive as 9, 7, 8 and must come out by sequence number. Nothing is delivered while 8
// is missing, and the second packet numbered 8 must not replace the first, so 0xEE does not appear
// in the content.
TEST_F(CursorPacketListTest, ReordersPiecesOfOneMessage) {
  Add(kLast, 9, 500, {9, 9});
  Add(kFirst, 7, 500, {7});
  EXPECT_TRUE(Drain().empty());
  Add(0, 8, 500, {8, 8, 8});
  Add(0, 8, 500, {0xEE});  // duplicate
  auto out = Drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].assembled);
  EXPECT_EQ(out[0].timestamp, 500u);
  EXPECT_EQ(Content(out[0]), (Bytes{7, 8, 8, 8, 9, 9}));
  EXPECT_EQ(list_.MessageCount(), 0u);
  // The delivered timestamp takes nothing more.
  Add(kFirst | kLast, 10, 500, {1});
  EXPECT_TRUE(Drain().empty());
}

// Two unfinished messages may wait. The third, at 300, pushes out the oldest as an entry without a
// buffer, and the complete one at 400 then brings 200 and 300 out ahead of it, which makes three
// entries in timestamp order.
TEST_F(CursorPacketListTest, IncompleteMessagesLeaveEmptyAndCompleteOnesFlushOlder) {
  Add(kFirst, 1, 100, {1});
  Add(kFirst, 3, 200, {2});
  EXPECT_TRUE(Drain().empty());
  Add(kFirst, 5, 300, {3});
  auto out = Drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].timestamp, 100u);
  EXPECT_FALSE(out[0].assembled);
  EXPECT_EQ(out[0].buffer, nullptr);
  Add(kFirst | kLast, 7, 400, {4});
  out = Drain();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].timestamp, 200u);
  EXPECT_FALSE(out[0].assembled);
  EXPECT_EQ(out[2].timestamp, 400u);
  ASSERT_TRUE(out[2].assembled);
  EXPECT_EQ(Content(out[2]), Bytes{4});
}

// Pins the edge between a late packet and a restarted sender: after 50000 was delivered, 40001 is
// 9999 behind and dropped, while 40000 is 10000 behind and accepted.
TEST_F(CursorPacketListTest, LatePacketsAndRestartsAndBounds) {
  Add(kFirst | kLast, 1, 50000, {1});
  ASSERT_EQ(Drain().size(), 1u);
  Add(kFirst | kLast, 2, 50000 - 9999, {2});  // late: dropped
  EXPECT_EQ(list_.MessageCount(), 0u);
  Add(kFirst | kLast, 3, 50000 - 10000, {3});  // the sender started over
  auto out = Drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Content(out[0]), Bytes{3});
  // Packets without a piece, or with a first byte of 64 or more, are ignored.
  Add(kFirst | kLast, 4, 60000, {});
  Add(0x40 | kFirst | kLast, 5, 60001, {1});
  EXPECT_EQ(list_.MessageCount(), 0u);
  // A 2048-byte packet is taken.
  Add(kFirst | kLast, 6, 60002, Bytes(2040, 0x5A));
  out = Drain();
  ASSERT_EQ(out.size(), 1u);
  // The 8 header bytes are not part of the content, so 2040 of the 2048 remain.
  EXPECT_EQ(Content(out[0]).size(), 2040u);
}

TEST_F(CursorPacketListTest, MessageAboveOneMebibyteIsNeverAssembled) {
  const Bytes piece(2040, 1);
  // The division rounds down, so two packets more carry the total past the limit by more than one
  // whole piece.
  const int packets = int(PacketGroupList::kMaxMessageBytes / piece.size()) + 2;
  for (int i = 0; i < packets; ++i)
    Add(uint8_t((i == 0 ? kFirst : 0) | (i == packets - 1 ? kLast : 0)), uint16_t(i), 900, piece);
  // A complete later message makes the oversized one come out, which it does first and without
  // being assembled.
  Add(kFirst | kLast, 0, 1000, {1});
  auto out = Drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].assembled);
  EXPECT_TRUE(out[1].assembled);
}

// ---- shape messages ----

struct Shape {
  // The defaults form a valid scaled shape: 2 pixels at 32 bits fill a row of 8 bytes, and two
  // rows need the 16 colour bytes. The mask is empty, which that depth allows.
  uint32_t x = 10, y = 20, id = 77, display_w = 1920, display_h = 1080;
  uint32_t hot_x = 3, hot_y = 4, width = 2, height = 2, row_bytes = 8;
  uint8_t planes = 1, bpp = 32;
  Bytes mask;
  Bytes colour = Bytes(16, 0xC0);
  bool scaled = true;
  uint32_t mask_length_override = 0;  // non-zero: the length word written for the mask

  // Writes the fields in the order ParseShape reads them. An override changes only the length
  // word; the mask bytes that follow stay as they are, so the word can contradict the message.
  Bytes Message() const {
    Bytes m = {uint8_t(scaled ? 2 : 0)};
    Put32(m, x);
    Put32(m, y);
    Put32(m, id);
    if (scaled) {
      Put32(m, display_w);
      Put32(m, display_h);
    }
    for (uint32_t v : {hot_x, hot_y, width, height, row_bytes}) Put32(m, v);
    m.push_back(planes);
    m.push_back(bpp);
    Put32(m, mask_length_override ? mask_length_override : uint32_t(mask.size()));
    m.insert(m.end(), mask.begin(), mask.end());
    Put32(m, uint32_t(colour.size()));
    m.insert(m.end(), colour.begin(), colour.end());
    return m;
  }
};

Bytes Raw(const Bytes& message) {
  Bytes e(message.size() + 1, 0);
  if (!message.empty()) std::memcpy(e.data() + 1, message.data(), message.size());
  return e;
}

// The encoder's output is freed here with std::free, after it has been copied behind the envelope
// byte 1.
Bytes Coded(const Bytes& message) {
  uint8_t* p = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(huffman_encode_buffer(message.data(), uint32_t(message.size()), &p, &n), 0);
  Bytes e(size_t(n) + 1, 1);
  if (n) std::memcpy(e.data() + 1, p, n);
  std::free(p);
  return e;
}

// Gives 13 bytes, the shortest position Parse accepts, so removing one byte is enough to have it
// refused.
Bytes Position(uint8_t type, uint32_t x, uint32_t y, uint32_t id) {
  Bytes m = {type};
  Put32(m, x);
  Put32(m, y);
  Put32(m, id);
  return m;
}

struct Result {
  bool ok = false;
  uint32_t id = 0;
  CursorShapeInfo info;
  ASSize display;
  CursorPosition position;
};

// The bitmap pointers in the result belong to the cache, so the cache must outlive the result and
// keep its shape while they are read.
Result Decode2(CCursorShapeCache2& cache, const Bytes& envelope) {
  Result r;
  r.ok = cache.Decode(envelope.data(), uint32_t(envelope.size()), &r.id, &r.info, &r.display,
                      &r.position);
  return r;
}

uint32_t Row(const uint8_t* bits, int row) {
  const uint8_t* p = bits + row * 4;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The arrow does not count as a received shape: the position is answered with its bitmaps but with
// id 0xFFFFFFFF, not the 42 it names. After Clear the same message still succeeds, now with an
// empty shape.
TEST(CursorShapeCacheTest, DefaultArrowAnsweredBeforeAnyShape) {
  CCursorShapeCache2 cache;
  ASSERT_TRUE(cache.SetDefault());
  const Result r = Decode2(cache, Raw(Position(3, 5, 6, 42)));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.id, 0xFFFFFFFFu);
  EXPECT_EQ(r.position.x, 5u);
  EXPECT_EQ(r.position.y, 6u);
  EXPECT_EQ(r.display.width, 32);
  EXPECT_EQ(r.info.width, 32u);
  EXPECT_EQ(r.info.rowBytes, 4u);
  EXPECT_EQ(r.info.bitsPerPixel, 1);
  ASSERT_EQ(r.info.maskLength, 128u);
  ASSERT_EQ(r.info.colourLength, 128u);
  const struct {
    int row;
    uint32_t and_mask, xor_mask;
  } rows[] = {{0, 0x3FFFFFFF, 0},           {2, 0x0FFFFFFF, 0x40000000},
              {11, 0x000FFFFF, 0x7FE00000}, {15, 0x083FFFFF, 0x43000000},
              {17, 0xFC3FFFFF, 0x01800000}, {18, 0xFC3FFFFF, 0},
              {19, 0xFFFFFFFF, 0},          {31, 0xFFFFFFFF, 0}};
  // The chosen rows cover the edges of the tables: 17 is the last row with XOR bits, 18 the last
  // with AND bits cleared, and 19 and 31 bound the blank rest.
  for (const auto& row : rows) {
    EXPECT_EQ(Row(r.info.maskBits, row.row), row.and_mask) << row.row;
    EXPECT_EQ(Row(r.info.colourBits, row.row), row.xor_mask) << row.row;
  }
  cache.Clear();
  const Result cleared = Decode2(cache, Raw(Position(3, 5, 6, 42)));
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.info.width, 0u);
  EXPECT_EQ(cleared.info.maskBits, nullptr);
  EXPECT_EQ(cleared.display.width, 0);
}

// Both envelopes must lead to the same fields and bytes. The colour bytes run 0, 13, 26 up to 195,
// so a shifted or swapped byte would show.
TEST(CursorShapeCacheTest, RawAndHuffmanShapesGiveTheSameCursor) {
  Shape s;
  for (size_t i = 0; i < s.colour.size(); ++i) s.colour[i] = uint8_t(i * 13);
  for (bool coded : {false, true}) {
    CCursorShapeCache2 cache;
    cache.SetDefault();
    const Result r = Decode2(cache, coded ? Coded(s.Message()) : Raw(s.Message()));
    ASSERT_TRUE(r.ok) << coded;
    EXPECT_EQ(r.id, 77u);
    EXPECT_EQ(r.position.x, 10u);
    EXPECT_EQ(r.position.y, 20u);
    EXPECT_EQ(r.display.width, 1920);
    EXPECT_EQ(r.display.height, 1080);
    EXPECT_EQ(r.info.hotX, 3u);
    EXPECT_EQ(r.info.hotY, 4u);
    EXPECT_EQ(r.info.bitsPerPixel, 32);
    EXPECT_EQ(r.info.maskLength, 0u);
    ASSERT_EQ(r.info.colourLength, 16u);
    EXPECT_EQ(Bytes(r.info.colourBits, r.info.colourBits + 16), s.colour);
    const ASCursorRecord record = ToCursorRecord(r.info);
    EXPECT_EQ(record.stride, 8);
    EXPECT_EQ(record.plane1, r.info.colourBits);
    // A position naming another shape answers the remembered one.
    const Result p = Decode2(cache, Raw(Position(3, 7, 8, 12)));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.id, 77u);
    EXPECT_EQ(p.info.colourBits, r.info.colourBits);
  }
}

// Each bad message departs from a good 16 by 2 shape at 1 bit, whose rows take 2 bytes and whose
// bitmaps take 4. All are refused, and the good shape must still be there afterwards.
TEST(CursorShapeCacheTest, MalformedShapesKeepThePreviousOne) {
  CCursorShapeCache2 cache;
  cache.SetDefault();
  Shape good;
  good.bpp = 1;
  good.width = 16;
  good.height = 2;
  good.row_bytes = 2;
  good.mask = Bytes(4, 0xF0);
  good.colour = Bytes(4, 0x0F);
  ASSERT_TRUE(Decode2(cache, Raw(good.Message())).ok);

  std::vector<std::pair<const char*, Bytes>> bad;
  Bytes shorter = good.Message();
  shorter.pop_back();
  bad.push_back({"one byte short", Raw(shorter)});
  // The altered shapes carry id 99, so one accepted by mistake would show up in the final check,
  // which expects 77.
  auto with = [&](const char* what, auto change) {
    Shape s = good;
    s.id = 99;
    change(s);
    bad.push_back({what, Raw(s.Message())});
  };
  // Rows and bitmaps are enlarged to match, (257 + 7) / 8 = 33 bytes a row and 66 for two, so only
  // the limit of 256 can refuse it.
  with("too wide", [](Shape& s) {
    s.width = 257;
    s.row_bytes = 33;
    s.mask = s.colour = Bytes(66, 0);
  });
  with("too tall", [](Shape& s) {
    s.height = 257;
    s.mask = s.colour = Bytes(514, 0);
  });
  with("rows too narrow", [](Shape& s) { s.row_bytes = 1; });
  with("mask short of the rows", [](Shape& s) { s.mask = Bytes(3, 0); });
  with("colour short of the rows", [](Shape& s) { s.colour = Bytes(3, 0); });
  // 16 pixels at 32 bits take 64 bytes a row and 128 for two rows, so 127 is one byte short.
  with("32 bpp colour short", [](Shape& s) {
    s.bpp = 32;
    s.row_bytes = 64;
    s.colour = Bytes(127, 0);
  });
  with("8 bpp", [](Shape& s) { s.bpp = 8; });
  with("mask length beyond the message", [](Shape& s) { s.mask_length_override = 0xFFFFFFFF; });
  // Type 0 is a shape only in the short form; the scaled cache takes types 2 and 3.
  with("short form type", [](Shape& s) { s.scaled = false; });
  Bytes short_position = Position(3, 1, 2, 3);
  short_position.pop_back();
  bad.push_back({"position too short", Raw(short_position)});
  bad.push_back({"unknown coding", Bytes{2, 3, 0, 0}});
  bad.push_back({"empty envelope", Bytes{}});
  // Long enough for a position, so it is the type that gets it refused.
  bad.push_back({"type 5", Raw({5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
  for (const auto& [what, envelope] : bad) EXPECT_FALSE(Decode2(cache, envelope).ok) << what;

  // Also reads the bitmaps back, since a refused shape must not have written over the stores in
  // use.
  const Result r = Decode2(cache, Raw(Position(3, 1, 2, 99)));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.id, 77u);
  EXPECT_EQ(r.info.width, 16u);
  EXPECT_EQ(Bytes(r.info.maskBits, r.info.maskBits + 4), good.mask);
  EXPECT_EQ(Bytes(r.info.colourBits, r.info.colourBits + 4), good.colour);
}

// With no pixels the required row and plane sizes are zero, so a message without bitmap bytes
// passes at exactly 51 or 43 bytes. The short cache then refuses a position of type 3 and takes
// one of type 1.
TEST(CursorShapeCacheTest, FormsAndEmptyBitmaps) {
  // An empty shape at exactly the fixed length of each form.
  Shape empty;
  empty.width = empty.height = 0;
  empty.row_bytes = 0;
  empty.colour.clear();
  CCursorShapeCache2 scaled;
  ASSERT_EQ(empty.Message().size(), 51u);
  const Result r = Decode2(scaled, Raw(empty.Message()));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.info.maskLength + r.info.colourLength, 0u);

  empty.scaled = false;
  ASSERT_EQ(empty.Message().size(), 43u);
  CCursorShapeCache plain;
  const Bytes e = Raw(empty.Message());
  uint32_t id = 0;
  CursorShapeInfo info;
  CursorPosition position;
  EXPECT_TRUE(plain.Decode(e.data(), uint32_t(e.size()), &id, &info, &position));
  EXPECT_EQ(id, 77u);
  const Bytes scaled_position = Raw(Position(3, 1, 1, 1));
  EXPECT_FALSE(plain.Decode(scaled_position.data(), uint32_t(scaled_position.size()), &id, &info,
                            &position));
  const Bytes short_position = Raw(Position(1, 1, 1, 1));
  EXPECT_TRUE(
      plain.Decode(short_position.data(), uint32_t(short_position.size()), &id, &info, &position));
}

// Points XDG_STATE_HOME at a fresh folder before each test body runs, so the dump lands there and
// is removed with it.
class CursorDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/cursor_dump_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    setenv("XDG_STATE_HOME", root_.c_str(), 1);
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }
  std::string root_;
};

TEST_F(CursorDumpTest, UndecodableHuffmanIsKeptOncePerSession) {
  CCursorShapeCache2 cache;
  cache.SetDefault();
  // A data bit into a branch the table never defined.
  const Bytes damaged = {1, 0, 0, 0, 1, 0, 0, 0, 2, 0x61, 1, 1, 0x00};
  EXPECT_FALSE(Decode2(cache, damaged).ok);
  EXPECT_TRUE(cache.DumpWritten());
  const std::string folder = root_ + "/vexo/dumps";
  const std::string path = folder + "/" + CCursorShapeCacheBase::kHuffmanDumpName;
  std::ifstream f(path, std::ios::binary);
  const Bytes kept((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The dump holds the coded bytes without the envelope byte, because DecodeMessage passes on data
  // + 1.
  EXPECT_EQ(kept, Bytes(damaged.begin() + 1, damaged.end()));
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second failure in the same session writes nothing more.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  // The first file was removed above, so a second dump would be visible as a file at the same
  // path.
  EXPECT_FALSE(Decode2(cache, damaged).ok);
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

}  // namespace
}  // namespace Morvia
