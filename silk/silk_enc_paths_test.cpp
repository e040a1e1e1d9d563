// The encoder's packets stay the same across its vector paths and across speed work: hashes of a
// few encodes at every internal rate and complexity (with and without redundancy) at every vector
// level, and the vector kernels against their plain forms.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <memory>
#include <vector>

#include "silk/silk_enc_simd.h"
#include "silk/silk_enc_state.h"
#include "silk/silk_enc_test_signal.h"
#include "silk/silk_encoder.h"

namespace {

struct Encode {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a over every packet's length and bytes
  std::vector<std::vector<uint8_t>> packets;
};

// Runs a fresh encoder over two seconds of a generated signal and hashes the packets. The state is
// new and the generator gets the same arguments for a given rate, so the result does not depend on
// earlier calls and can be compared with a recorded value.
Encode encode(int khz, int complexity, int loss, int fec, int32_t bit_rate = 20000) {
  auto s = std::make_unique<silk_encoder_state>();
  silk_enc_init_state(s.get());
  silk_enc_settings set{khz * 1000, khz * 1000, khz * 20, bit_rate, loss, complexity, fec, 0};
  const std::vector<int16_t> pcm = silk::test::speech_like(khz * 1000, 2.0, 7);
  Encode e;
  // One packet is 20 ms, so 320 samples at 16 kHz; a tail shorter than that is not encoded.
  const int L = 20 * khz;
  for (size_t pos = 0; pos + L <= pcm.size(); pos += static_cast<size_t>(L)) {
    uint8_t out[SILK_ENC_MAX_PACKET];
    // Goes in as the room in out and comes back as the packet's length, so it has to be set again
    // for each packet.
    int32_t bytes = sizeof(out);
    EXPECT_EQ(silk_enc_encode_samples(&set, s.get(), &pcm[pos], L, out, &bytes), 0);
    auto mix = [&](uint8_t b) { e.hash = (e.hash ^ b) * 1099511628211ull; };
    // The length goes in low byte first: a packet of 300 bytes mixes 0x2c, then 0x01, then its
    // data. This makes the hash depend on where one packet ends and the next begins.
    mix(static_cast<uint8_t>(bytes));
    mix(static_cast<uint8_t>(bytes >> 8));
    for (int i = 0; i < bytes; i++) mix(out[i]);
    e.packets.emplace_back(out, out + bytes);
  }
  return e;
}

struct Case {
  int khz, complexity, loss, fec;
  uint64_t hash;
  int32_t bit_rate = 20000;  // the cases with redundancy at a rate whose copies carry pulses
};

// Recorded from the scalar encoder; a change here changes the packets.
const Case kCases[] = {
    {8, 0, 0, 0, 0xac02c853d1669dfcull},          {8, 1, 0, 0, 0x37ede6a830e2aee5ull},
    {8, 2, 0, 0, 0xd1d9c7a46027511bull},          {12, 0, 0, 0, 0x54e4f0a55127d1a2ull},
    {12, 1, 0, 0, 0x9d0299f758059662ull},         {12, 2, 0, 0, 0xf707939b1baa6d0eull},
    {16, 0, 0, 0, 0x29f7aa1ec0c27295ull},         {16, 1, 0, 0, 0x38ecb04297adc475ull},
    {16, 2, 0, 0, 0xf98e1f8ad16d3a98ull},         {24, 0, 0, 0, 0xd1c58f763687ca8cull},
    {24, 1, 0, 0, 0xef58f9524a179472ull},         {24, 2, 0, 0, 0xf02ed24c3b131525ull},
    {16, 2, 10, 1, 0x2daee18a8a1085efull, 24000}, {24, 1, 3, 1, 0xdc7d569bf0840e8bull, 24000},
};

// Every vector level this CPU runs, the plain path first, gives the recorded packets.
TEST(SilkEncoderPaths, PacketHashesAreStableAtEveryLevel) {
  const int saved = silk_simd_level();
  for (int level = kSilkSimdPlain; level <= silk_simd_level_max(); level++) {
    // The level reported back must be the one asked for, or the hashes below would be credited to
    // a path that did not run.
    ASSERT_EQ(silk_set_simd_level(level), level);
    for (const Case& c : kCases) {
      EXPECT_EQ(encode(c.khz, c.complexity, c.loss, c.fec, c.bit_rate).hash, c.hash)
          << "level " << level << ", " << c.khz << " kHz, complexity " << c.complexity << ", loss "
          << c.loss;
    }
  }
  silk_set_simd_level(saved);
}

// The kernels against their plain forms on random data, including sums that wrap.
TEST(SilkEncoderPaths, KernelsMatchThePlainForms) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> coef(-32768, 32767);
  // Lengths below, at and between multiples of eight, so that block loops and their tails both
  // run; the longest, 31, still fits the arrays.
  for (int n : {1, 7, 8, 10, 12, 16, 31}) {
    int32_t x[32], c[32];
    for (int j = 0; j < n; j++) {
      x[j] = any(rng);
      c[j] = coef(rng);
    }
    // Comes straight from the plain function, so the reference does not depend on the level set at
    // this point.
    const int32_t want = silk_dot_q16_plain(x, c, n);
    for (int level = kSilkSimdPlain; level <= silk_simd_level_max(); level++) {
      silk_set_simd_level(level);
      EXPECT_EQ(silk_dot_q16(x, c, n), want) << "n " << n << ", level " << level;
    }
  }
  std::uniform_real_distribution<float> u(0.f, 1.f);
  for (int order : {10, 16}) {
    for (int nv : {8, 16, 32, 128}) {
      // vt holds order rows of nv values, one row per dimension, which is the transposed layout
      // the stage search reads.
      std::vector<float> vt(static_cast<size_t>(order * nv)), rates(static_cast<size_t>(nv));
      float res[16], w[16];
      for (float& v : vt) v = u(rng) * 0.1f;
      for (float& v : rates) v = u(rng) * 8.f;
      for (int d = 0; d < order; d++) {
        res[d] = u(rng) * 0.1f;
        w[d] = 1.f + u(rng) * 1000.f;
      }
      std::vector<float> want(static_cast<size_t>(nv)), got(static_cast<size_t>(nv));
      // The reference goes through the same entry point, so the plain level must be set before it
      // is computed.
      silk_set_simd_level(kSilkSimdPlain);
      silk_nlsf_stage_rd(want.data(), res, vt.data(), w, order, nv, 0.002f, 3.5f, rates.data());
      for (int level = kSilkSimdPlain; level <= silk_simd_level_max(); level++) {
        silk_set_simd_level(level);
        silk_nlsf_stage_rd(got.data(), res, vt.data(), w, order, nv, 0.002f, 3.5f, rates.data());
        // Compares bits, not values within a tolerance: a vector path that adds in another order
        // and rounds differently fails here.
        EXPECT_EQ(std::memcmp(want.data(), got.data(), sizeof(float) * want.size()), 0)
            << "order " << order << ", " << nv << " vectors, level " << level;
      }
    }
  }
  for (int order : {8, 12, 16}) {
    for (int n : {1, 17, 200, 360}) {
      std::vector<float> x(static_cast<size_t>(n));
      for (float& v : x) v = (u(rng) - 0.5f) * 60000.f;
      // An order of 16 gives 17 correlations, lag 0 included, hence the order + 1 values compared
      // below.
      float want[17], got[17];
      silk_set_simd_level(kSilkSimdPlain);
      silk_warped_autocorr_f_simd(want, x.data(), 0.2629f, n, order);
      for (int level = kSilkSimdPlain; level <= silk_simd_level_max(); level++) {
        silk_set_simd_level(level);
        silk_warped_autocorr_f_simd(got, x.data(), 0.2629f, n, order);
        EXPECT_EQ(std::memcmp(want, got, sizeof(float) * static_cast<size_t>(order + 1)), 0)
            << "order " << order << ", " << n << " samples, level " << level;
      }
    }
  }
  // The level is shared by the whole process, so the loops' last setting must not be left to
  // chance for later tests.
  silk_set_simd_level(silk_simd_level_max());
}

}  // namespace
