// Decodes the reference packets at 32000 Hz and compares every sample.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "silk/silk_decoder.h"
#include "silk/silk_packet_file.h"

namespace {

class SilkVectors : public testing::TestWithParam<const char*> {};

// The reference decode does not take the packets strictly in file order: it decodes packets 0 and 1,
// then 4 to the end, then conceals two frames (its two-packet receive buffer runs dry). Every one of
// the four streams shows that same order, so the test replays it.
std::vector<int> reference_order(size_t packets) {
  std::vector<int> order;
  for (size_t i = 0; i < packets; i++) {
    if (i != 2 && i != 3) order.push_back(static_cast<int>(i));
  }
  order.push_back(-1);
  order.push_back(-1);
  return order;
}

TEST_P(SilkVectors, DecodesEverySampleExactly) {
  const std::string base = std::string(SILK_VECTORS) + "/" + GetParam();
  const auto packets = silk::read_packet_file(base + ".silk");
  const std::vector<uint8_t> pcm = silk::read_file_bytes(base + ".32k.s16le");
  ASSERT_GT(packets.size(), 4u);
  ASSERT_EQ(pcm.size() % 2, 0u);

  silk_dec_handle* h = nullptr;
  ASSERT_EQ(silk_dec_create(&h), 0);
  ASSERT_EQ(silk_dec_reset_32k(h), 0);
  size_t offset = 0;
  std::vector<int16_t> out(SILK_MAX_PACKET_SAMPLES_32K);
  for (int i : reference_order(packets.size())) {
    int16_t flag = 0;
    int32_t n;
    if (i < 0) {
      n = silk_dec_conceal(h, out.data(), static_cast<int32_t>(out.size()), 1);
    } else {
      n = silk_dec_decode(h, packets[static_cast<size_t>(i)].data(),
                          static_cast<int16_t>(packets[static_cast<size_t>(i)].size()), out.data(),
                          static_cast<int32_t>(out.size()), &flag);
    }
    ASSERT_EQ(n, 640) << "packet " << i;
    for (int32_t k = 0; k < n; k++) {
      ASSERT_LT(offset + 1, pcm.size()) << "reference ends at packet " << i;
      const int16_t want = static_cast<int16_t>(pcm[offset] | (pcm[offset + 1] << 8));
      ASSERT_EQ(out[static_cast<size_t>(k)], want) << "packet " << i << " sample " << k;
      offset += 2;
    }
  }
  EXPECT_EQ(offset, pcm.size());
  silk_dec_destroy(h);
}

INSTANTIATE_TEST_SUITE_P(Reference, SilkVectors,
                         testing::Values("v1_8k", "v2_12k", "v3_16k", "v4_24k"));

}  // namespace
