// Redundancy search over packets laid out as the encoder writes them: frames, then the copy of the
// previous packet, then possibly the copy of the one before.
#include <gtest/gtest.h>

#include <vector>

#include "silk/silk_decoder.h"
#include "silk/silk_test_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes search(const Bytes& packet, int offset, int32_t capacity = SILK_MAX_PAYLOAD) {
  Bytes out(SILK_MAX_PAYLOAD);
  int16_t n = -1;
  silk_lbrr_search(packet.data(), static_cast<int32_t>(packet.size()), offset, out.data(), capacity,
                   &n);
  EXPECT_GE(n, 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

class Lbrr : public testing::Test {
 protected:
  SilkTestWriter w_{42};
  Bytes copy1_ = w_.packet(16, {0});
  Bytes copy2_ = w_.packet(16, {0});
};

TEST_F(Lbrr, OffsetOneReturnsTheCopyWithAnythingBehindIt) {
  EXPECT_EQ(search(cat(w_.packet(16, {2}), copy1_), 1), copy1_);
  const Bytes both = cat(copy1_, copy2_);
  EXPECT_EQ(search(cat(w_.packet(16, {1, 2}), both), 1), both);
}

TEST_F(Lbrr, OffsetTwoReturnsTheSecondCopy) {
  const Bytes packet = cat(cat(w_.packet(16, {2}), copy1_), copy2_);
  EXPECT_EQ(search(packet, 2), copy2_);
  EXPECT_TRUE(search(cat(w_.packet(16, {2}), copy1_), 2).empty());
}

// Copies of 40-100 ms packets hold several frames: the copy of the packet two back sits behind
// all of them, never behind the first one, and is never mistaken for the previous packet's copy.
TEST_F(Lbrr, OffsetTwoLooksBehindEveryFrameOfTheFirstCopy) {
  const Bytes multi1 = w_.packet(16, {1, 1, 0});
  const Bytes multi2 = w_.packet(16, {1, 1, 0});
  for (const std::vector<int>& own : {std::vector<int>{2}, {1, 2}, {1, 1, 1, 1, 2}}) {
    const Bytes one = cat(w_.packet(16, own), multi1);
    EXPECT_EQ(search(one, 1), multi1);
    EXPECT_TRUE(search(one, 2).empty()) << "only the previous packet's copy is carried";
    const Bytes two = cat(one, multi2);
    EXPECT_EQ(search(two, 2), multi2);
    EXPECT_EQ(search(two, 2, static_cast<int32_t>(multi2.size()) - 1).size(), 0u);
  }
  // A first copy that does not end with a last frame hides where the second one starts.
  EXPECT_TRUE(search(cat(cat(w_.packet(16, {2}), w_.packet(16, {1, 2})), copy2_), 2).empty());
}

// Terminator 3 announces a lone copy of the packet two back.
TEST_F(Lbrr, TerminatorThreeCarriesOnlyTheCopyTwoBack) {
  for (const std::vector<int>& own : {std::vector<int>{3}, {1, 3}}) {
    const Bytes packet = cat(w_.packet(16, own), copy2_);
    EXPECT_EQ(search(packet, 2), copy2_);
    EXPECT_TRUE(search(packet, 1).empty());
  }
}

TEST_F(Lbrr, NothingWithoutRedundancy) {
  const Bytes plain = w_.packet(16, {0});
  const Bytes junk(40, 0xFF);
  for (int offset : {1, 2}) {
    EXPECT_TRUE(search(plain, offset).empty());
    EXPECT_TRUE(search(junk, offset).empty());
  }
  const Bytes packet = cat(w_.packet(16, {2}), copy1_);
  EXPECT_TRUE(search(packet, 0).empty());
  EXPECT_TRUE(search(packet, 3).empty());
  EXPECT_TRUE(search(packet, 1, static_cast<int32_t>(copy1_.size()) - 1).empty());
  EXPECT_EQ(search(packet, 1, static_cast<int32_t>(copy1_.size())), copy1_);
}

TEST_F(Lbrr, TheCopyDecodes) {
  silk_dec_handle* h = nullptr;
  ASSERT_EQ(silk_dec_create(&h), 0);
  ASSERT_EQ(silk_dec_reset_32k(h), 0);
  const Bytes copy = search(cat(w_.packet(24, {2}), copy1_), 1);
  std::vector<int16_t> out(SILK_MAX_PACKET_SAMPLES_32K);
  int16_t flag = 0;
  EXPECT_EQ(
      silk_dec_decode(h, copy.data(), static_cast<int16_t>(copy.size()), out.data(), 3200, &flag),
      640);
  silk_dec_destroy(h);
}

}  // namespace

#include "silk/silk_span.h"

namespace {

TEST_F(Lbrr, SpanFaceFindsAndDecodesTheCopy) {
  const Bytes packet = cat(w_.packet(12, {2}), copy1_);
  uint8_t buffer[SILK_MAX_PAYLOAD];
  const std::span<uint8_t> copy = silk::lbrr_search(packet, 1, buffer);
  ASSERT_EQ(Bytes(copy.begin(), copy.end()), copy1_);
  auto decoder = silk::make_decoder_32k();
  ASSERT_TRUE(decoder);
  int16_t out[SILK_MAX_PACKET_SAMPLES_32K];
  EXPECT_EQ(silk::decode(decoder.get(), copy, out), 640);
  EXPECT_EQ(silk::conceal(decoder.get(), out, 2), 1280);
  EXPECT_EQ(silk::decode(decoder.get(), std::span<const uint8_t>(), out), 0);
  EXPECT_EQ(silk::decode(decoder.get(), copy, std::span<int16_t>(out, 100)), -1);
}

}  // namespace
