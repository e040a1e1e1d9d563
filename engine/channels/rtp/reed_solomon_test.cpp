/*
 * Checks the erasure code from the field tables upwards: known field values, the dispatched kernel
 * against the plain one, codec lookup, then encoding and rebuilding. The round trips follow the
 * order callers must keep: get a codec, encode, build a decode matrix from the rows held, then
 * decode the missing sources. Small fixed cases pin down the edges, and a seeded random test
 * covers many mixes of group size, packet length and loss.
 */
#include "engine/channels/rtp/reed_solomon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

// Alpha is 2, so its inverse is alpha^254 = 0x8E, and index 255 starts the second period at 1. The
// last check multiplies x^7 by x, which must reduce to 0x1D.
TEST(ReedSolomonTest, FieldTables) {
  EXPECT_EQ(rs_gf_exp()[8], 0x1D);
  EXPECT_EQ(rs_gf_exp()[254], 0x8E);
  EXPECT_EQ(rs_gf_exp()[255], 1);
  EXPECT_EQ(rs_gf_log()[2], 1u);
  EXPECT_EQ(rs_gf_log()[0], 255u);
  EXPECT_EQ(rs_gf_inverse()[2], 0x8E);
  for (int x = 1; x < 256; x++) {
    ASSERT_EQ(rs_gf_mul(static_cast<uint8_t>(x), rs_gf_inverse()[x]), 1) << x;
  }
  EXPECT_EQ(rs_gf_mul(0, 7), 0);
  EXPECT_EQ(rs_gf_mul(0x80, 2), 0x1D);
}

TEST(ReedSolomonTest, VectorKernelMatchesPlain) {
  std::mt19937 rng(7);
  // Lengths fall around the 32-byte vector step: 31 is all tail, 32 has no tail, 33 leaves one
  // byte, and 95 is two vectors and a tail of 31.
  for (size_t len : {0, 1, 31, 32, 33, 95, 1400, 1501}) {
    for (int c : {0, 1, 2, 0x8E, 255}) {
      Bytes src(len + 3), a(len + 3), b;
      for (auto& v : src) v = static_cast<uint8_t>(rng());
      for (auto& v : a) v = static_cast<uint8_t>(rng());
      b = a;
      // Unaligned pointers on purpose.
      rs_addmul(a.data() + 1, src.data() + 2, static_cast<uint8_t>(c), len);
      rs_addmul_plain(b.data() + 1, src.data() + 2, static_cast<uint8_t>(c), len);
      // Compares whole buffers, including the one byte before and two after the range, so a write
      // outside it shows up too. Without AVX2 both sides run the plain loop.
      ASSERT_EQ(a, b) << "len " << len << " c " << c;
    }
  }
}

TEST(ReedSolomonTest, CodecArgumentsAndCache) {
  RsCoderContext a, b;
  EXPECT_EQ(rs_codec_get(&a, 4, 5), 1);  // n < k
  EXPECT_EQ(rs_codec_get(&a, 300, 10), 1);
  EXPECT_EQ(rs_codec_get(&a, 10, 0), 1);
  ASSERT_EQ(rs_codec_get(&a, 20, 16), 0);
  ASSERT_EQ(rs_codec_get(&b, 20, 16), 0);
  // Equal pointers show that the second lookup reused the cached codec.
  EXPECT_EQ(a.codec, b.codec);
  for (int r = 0; r < 16; r++) {
    for (int c = 0; c < 16; c++) EXPECT_EQ(a.codec->matrix[r * 16 + c], r == c ? 1 : 0);
  }
}

// With k = 1 each Vandermonde row holds only alpha^0 = 1, so every parity packet equals the
// source.
TEST(ReedSolomonTest, SinglePacketGroupParityIsACopy) {
  RsCoderContext ctx;
  ASSERT_EQ(rs_codec_get(&ctx, 4, 1), 0);
  Bytes src = {1, 2, 3, 250, 9};
  Bytes p0(5), p1(5), p2(5);
  const uint8_t* s[] = {src.data()};
  uint8_t* o[] = {p0.data(), p1.data(), p2.data()};
  size_t len[] = {5};
  ASSERT_EQ(rs_encode(&ctx, s, o, len), 0);
  EXPECT_EQ(p0, src);
  EXPECT_EQ(p1, src);
  EXPECT_EQ(p2, src);
}

TEST(ReedSolomonTest, DifferentLengthsZeroExtend) {
  RsCoderContext ctx;
  ASSERT_EQ(rs_codec_get(&ctx, 3, 2), 0);
  Bytes a(10), b(20);
  for (int i = 0; i < 10; i++) a[i] = static_cast<uint8_t>(i * 7 + 1);
  for (int i = 0; i < 20; i++) b[i] = static_cast<uint8_t>(i * 13 + 5);
  // Filled with junk to show that encoding clears its outputs first. The parity row is [3 2], so
  // byte 0 is 3 * 1 ^ 2 * 5 = 3 ^ 10 = 9.
  Bytes parity(20, 0xEE);
  const uint8_t* s[] = {a.data(), b.data()};
  uint8_t* o[] = {parity.data()};
  size_t len[] = {10, 20};
  ASSERT_EQ(rs_encode(&ctx, s, o, len), 0);

  // Lose the 10-byte source: rebuild it from b and the parity.
  int present[] = {1, 2};
  ASSERT_EQ(rs_build_decode_matrix(&ctx, present), 0);
  // Same order as present: code row 1 is b, code row 2 the parity. Row 1 has a zero in column 0,
  // so the inversion must swap rows here.
  const uint8_t* rows[] = {b.data(), parity.data()};
  size_t row_len[] = {20, 20};
  int missing[] = {0};
  Bytes out(20, 0xAA);
  uint8_t* outs[] = {out.data()};
  ASSERT_EQ(rs_decode_missing(&ctx, rows, row_len, missing, 1, outs), 0);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
  // Past the short source's end the parity holds only b's share, which cancels and leaves zeros
  // over the 0xAA filling.
  EXPECT_EQ(Bytes(out.begin() + 10, out.end()), Bytes(10, 0));
}

TEST(ReedSolomonTest, DecodeRefusesRepeatedOrOutOfRangeRows) {
  RsCoderContext ctx;
  ASSERT_EQ(rs_codec_get(&ctx, 6, 3), 0);
  int repeated[] = {0, 3, 3};
  EXPECT_EQ(rs_build_decode_matrix(&ctx, repeated), 1);
  int out_of_range[] = {0, 1, 6};
  EXPECT_EQ(rs_build_decode_matrix(&ctx, out_of_range), 1);
  RsCoderContext big;
  // The codec itself allows k up to 256; only the decode matrix is limited to 64.
  ASSERT_EQ(rs_codec_get(&big, 70, 65), 0);
  std::vector<int> all(65);
  for (int i = 0; i < 65; i++) all[i] = i;
  EXPECT_EQ(rs_build_decode_matrix(&big, all.data()), 1);  // beyond the decode matrix
}

// Random groups: any k of n rows rebuild every lost source, whatever the mix.
TEST(ReedSolomonTest, AnyKRowsRebuildTheSources) {
  std::mt19937 rng(26);
  for (int round = 0; round < 200; round++) {
    const int k = 1 + static_cast<int>(rng() % 64);
    // m may be 0; then all sources are present, merely reordered, and nothing is missing.
    const int m = static_cast<int>(rng() % 65);
    const int n = k + m;
    RsCoderContext ctx;
    ASSERT_EQ(rs_codec_get(&ctx, n, k), 0);
    std::vector<Bytes> src(k);
    std::vector<size_t> len(k);
    size_t longest = 0;
    for (int i = 0; i < k; i++) {
      len[i] = 1 + rng() % 300;
      longest = std::max(longest, len[i]);
      src[i].resize(len[i]);
      for (auto& v : src[i]) v = static_cast<uint8_t>(rng());
    }
    std::vector<Bytes> parity(m, Bytes(longest));
    std::vector<const uint8_t*> sp(k);
    std::vector<uint8_t*> pp(m);
    for (int i = 0; i < k; i++) sp[i] = src[i].data();
    for (int j = 0; j < m; j++) pp[j] = parity[j].data();
    ASSERT_EQ(rs_encode(&ctx, sp.data(), pp.data(), len.data()), 0);

    std::vector<int> order(n);
    for (int i = 0; i < n; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // The shuffled order is kept, so sources and parity sit at arbitrary rows of the matrix.
    std::vector<int> present(order.begin(), order.begin() + k);
    std::vector<int> missing;
    for (int i = 0; i < k; i++) {
      if (std::find(present.begin(), present.end(), i) == present.end()) missing.push_back(i);
    }
    ASSERT_EQ(rs_build_decode_matrix(&ctx, present.data()), 0);
    std::vector<const uint8_t*> rows(k);
    std::vector<size_t> row_len(k);
    for (int r = 0; r < k; r++) {
      const int idx = present[r];
      rows[r] = idx < k ? src[idx].data() : parity[idx - k].data();
      // Parity spans the longest source, while a surviving source keeps its own length.
      row_len[r] = idx < k ? len[idx] : longest;
    }
    std::vector<Bytes> out(missing.size(), Bytes(longest));
    std::vector<uint8_t*> op(missing.size());
    for (size_t i = 0; i < missing.size(); i++) op[i] = out[i].data();
    ASSERT_EQ(rs_decode_missing(&ctx, rows.data(), row_len.data(), missing.data(),
                                static_cast<int>(missing.size()), op.data()),
              0);
    for (size_t i = 0; i < missing.size(); i++) {
      const Bytes& want = src[missing[i]];
      // Outputs are as long as the longest source; only the first want.size() bytes are compared,
      // as decoding does not return the original length.
      ASSERT_TRUE(std::equal(want.begin(), want.end(), out[i].begin()))
          << "k " << k << " m " << m << " lost " << missing[i];
    }
  }
}

}  // namespace
}  // namespace Morvia
