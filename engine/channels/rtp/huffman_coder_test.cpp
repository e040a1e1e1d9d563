#include "engine/channels/rtp/huffman_coder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

bool Encode(const Bytes& in, Bytes* out) {
  uint8_t* p = nullptr;
  uint32_t n = 0;
  const int r = huffman_encode_buffer(in.data(), static_cast<uint32_t>(in.size()), &p, &n);
  if (r == 0) out->assign(p, p + n);
  std::free(p);
  return r == 0;
}

bool Decode(const Bytes& in, Bytes* out) {
  uint8_t* p = nullptr;
  uint32_t n = 0;
  const int r = huffman_decode_buffer(in.data(), static_cast<uint32_t>(in.size()), &p, &n);
  if (r == 0) {
    out->assign(p, p + n);
  } else {
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);
  }
  std::free(p);
  return r == 0;
}

const Bytes kExample = {0, 0, 0, 3, 0, 0, 0, 7, 0x61, 1, 1, 0x62, 2, 2, 0x63, 2, 0, 0xAF, 0x00};

TEST(HuffmanCoderTest, SevenByteExample) {
  const Bytes in = {0x61, 0x61, 0x61, 0x61, 0x62, 0x62, 0x63};
  Bytes coded, back;
  ASSERT_TRUE(Encode(in, &coded));
  EXPECT_EQ(coded, kExample);
  ASSERT_TRUE(Decode(coded, &back));
  EXPECT_EQ(back, in);
}

TEST(HuffmanCoderTest, RoundTrips) {
  std::mt19937 rng(140);
  Bytes all(256 * 3);
  for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<uint8_t>(i);
  Bytes coded, back;
  ASSERT_TRUE(Encode(all, &coded));
  EXPECT_EQ(coded[3], 0);  // 256 entries: N = 0x100
  EXPECT_EQ(coded[2], 1);
  EXPECT_EQ(coded[9], 8);  // equal counts: 8-bit codes
  ASSERT_TRUE(Decode(coded, &back));
  EXPECT_EQ(back, all);
  for (int round = 0; round < 50; round++) {
    // Skewed alphabets of varying size, like cursor planes.
    Bytes in(1 + rng() % 5000);
    const int alphabet = 1 + static_cast<int>(rng() % 256);
    std::geometric_distribution<int> geo(0.05 + (rng() % 50) / 100.0);
    for (auto& b : in) b = static_cast<uint8_t>(geo(rng) % alphabet);
    ASSERT_TRUE(Encode(in, &coded));
    ASSERT_TRUE(Decode(coded, &back));
    ASSERT_EQ(back, in) << round;
  }
}

// One symbol gets a one-bit code, so its data exists and decodes; empty input is refused.
TEST(HuffmanCoderTest, SingleSymbolAndEmptyInput) {
  const Bytes in(20, 0x41);
  Bytes coded, back;
  ASSERT_TRUE(Encode(in, &coded));
  EXPECT_EQ(coded, (Bytes{0, 0, 0, 1, 0, 0, 0, 20, 0x41, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(Decode(coded, &back));
  EXPECT_EQ(back, in);
  uint8_t* p = reinterpret_cast<uint8_t*>(1);
  uint32_t n = 7;
  EXPECT_EQ(huffman_encode_buffer(in.data(), 0, &p, &n), 1);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(huffman_encode_buffer(in.data(), 1, nullptr, &n), 1);
}

TEST(HuffmanCoderTest, DecoderEdges) {
  Bytes out;
  // S = 0 with a table and a further byte: empty success.
  Bytes empty = kExample;
  empty[7] = 0;
  ASSERT_TRUE(Decode(empty, &out));
  EXPECT_TRUE(out.empty());
  // Data cut short: a shorter output.
  ASSERT_TRUE(Decode(Bytes(kExample.begin(), kExample.end() - 1), &out));
  EXPECT_EQ(out, (Bytes{0x61, 0x61, 0x61, 0x61, 0x62, 0x62}));
  // A repeated code adds nothing.
  Bytes repeated = {0,    0, 0, 4,    0, 0, 0,    7, 0x61, 1,    1,
                    0x62, 2, 2, 0x63, 2, 0, 0x64, 1, 1,    0xAF, 0x00};
  ASSERT_TRUE(Decode(repeated, &out));
  EXPECT_EQ(out, (Bytes{0x61, 0x61, 0x61, 0x61, 0x62, 0x62, 0x63}));

  const Bytes rejected[] = {
      // A table that ends exactly at the end of the input.
      Bytes(kExample.begin(), kExample.end() - 2),
      // A second code that begins with the whole first one (through a leaf).
      {0, 0, 0, 2, 0, 0, 0, 1, 0x61, 1, 1, 0x62, 2, 3, 0xFF},
      // More entries announced than present.
      {0, 0, 0, 9, 0, 0, 0, 7, 0x61, 1, 1, 0x62, 2, 2, 0xAF},
      // Eight bytes or fewer.
      {0, 0, 0, 0, 0, 0, 0, 0},
      {},
      // A data bit into a branch the table never defined.
      {0, 0, 0, 1, 0, 0, 0, 2, 0x61, 1, 1, 0x00},
      // An entry's code bytes beyond the input.
      {0, 0, 0, 1, 0, 0, 0, 2, 0x61, 0xFF, 1, 2, 3},
      // More than 256 entries, and an output above 1 MiB.
      {0, 0, 1, 1, 0, 0, 0, 1, 0x61, 1, 1, 0xFF},
      {0, 0, 0, 1, 0, 0x10, 0, 1, 0x61, 1, 1, 0xFF},
  };
  for (size_t i = 0; i < std::size(rejected); i++) {
    EXPECT_FALSE(Decode(rejected[i], &out)) << i;
  }
  // A huge S with little data: the output never exceeds 8 x the data bytes.
  Bytes big = {0, 0, 0, 1, 0, 0x0F, 0xFF, 0xFF, 0x61, 1, 1, 0xFF, 0xFF};
  ASSERT_TRUE(Decode(big, &out));
  EXPECT_EQ(out, Bytes(16, 0x61));
  EXPECT_EQ(huffman_decode_buffer(kExample.data(), 19, nullptr, nullptr), 1);
}

// The stdio front ends share the format; only the stream decoder takes a table that ends
// exactly at the end of its input.
TEST(HuffmanCoderTest, StreamFrontEnds) {
  auto run = [](int (*fn)(FILE*, FILE*), const Bytes& in, Bytes* out) {
    FILE* src = std::tmpfile();
    FILE* dst = std::tmpfile();
    if (!in.empty()) std::fwrite(in.data(), 1, in.size(), src);
    std::rewind(src);
    const int r = fn(src, dst);
    std::rewind(dst);
    out->clear();
    int c;
    while ((c = std::fgetc(dst)) != EOF) out->push_back(uint8_t(c));
    std::fclose(src);
    std::fclose(dst);
    return r;
  };
  const Bytes plain = {0x61, 0x61, 0x61, 0x61, 0x62, 0x62, 0x63};
  Bytes out;
  EXPECT_EQ(run(huffman_encode_stream, plain, &out), 0);
  EXPECT_EQ(out, kExample);
  EXPECT_EQ(run(huffman_decode_stream, kExample, &out), 0);
  EXPECT_EQ(out, plain);
  EXPECT_EQ(run(huffman_encode_stream, {}, &out), 1);
  const Bytes table_only = {0, 0, 0, 1, 0, 0, 0, 0, 0x61, 1, 1};
  EXPECT_FALSE(Decode(table_only, &out));
  EXPECT_EQ(run(huffman_decode_stream, table_only, &out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(run(huffman_decode_stream, Bytes(kExample.begin(), kExample.begin() + 12), &out), 1);
  EXPECT_EQ(huffman_decode_stream(nullptr, stdout), 1);
}

}  // namespace
}  // namespace Morvia
