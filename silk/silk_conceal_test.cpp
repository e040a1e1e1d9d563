// Concealment, glue and comfort noise on decoder states driven by real and generated packets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "silk/silk_conceal.h"
#include "silk/silk_dec_state.h"
#include "silk/silk_decoder.h"
#include "silk/silk_frame_params.h"
#include "silk/silk_test_writer.h"

namespace {

// Runs each test on a fresh decoder set to 32 kHz output. An ASSERT that fails inside a helper
// ends that helper, not the test body calling it.
class Conceal : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(silk_dec_create(&h_), 0);
    ASSERT_EQ(silk_dec_reset_32k(h_), 0);
  }
  void TearDown() override { silk_dec_destroy(h_); }
  void decode(const std::vector<uint8_t>& p) {
    int16_t flag;
    ASSERT_GT(silk_dec_decode(h_, p.data(), static_cast<int16_t>(p.size()), out_, 3200, &flag), 0);
  }
  // 640 samples are one 20 ms frame at 32 kHz.
  void conceal() { ASSERT_EQ(silk_dec_conceal(h_, out_, 3200, 1), 640); }
  void decode_one(uint32_t seed, int signal_type, int vad = 1) {
    SilkTestWriter w(seed);
    w.begin(16);
    SilkTestWriter::FrameOptions opt;
    opt.signal_type = signal_type;
    opt.vad = vad;
    w.frame(opt);
    decode(w.finish());
  }
  int64_t energy() const {
    int64_t e = 0;
    for (int i = 0; i < 640; i++) e += out_[i] * out_[i];
    return e;
  }

  silk_dec_handle* h_ = nullptr;
  int16_t out_[3200];
};

// Truncates after each multiplication, as silk_conceal_frame does, so results can be compared
// exactly; a single multiplication by gain^times would round differently.
int16_t attenuate(int16_t v, int32_t gain_q15, int times) {
  for (int i = 0; i < times; i++) v = static_cast<int16_t>((v * gain_q15) >> 15);
  return v;
}

TEST_F(Conceal, VoicedLossAttenuatesByTheTable) {
  decode_one(3, kSilkVoiced);
  const silk_conceal_state& plc = h_->state->plc;
  // Copied by value, because plc refers to the live state and changes with each conceal().
  const int16_t tap = plc.ltp_taps_q14[2];
  EXPECT_GE(tap, 11469);
  EXPECT_LE(tap, 15565);

  conceal();
  // The taps fade once per subframe, four times a frame: by 32440 in the first loss and by 31130
  // in later ones.
  EXPECT_EQ(plc.ltp_taps_q14[2], attenuate(tap, 32440, 4));
  const int16_t scale1 = plc.rand_scale_q14;
  const int64_t e1 = energy();
  conceal();
  EXPECT_EQ(plc.ltp_taps_q14[2], attenuate(attenuate(tap, 32440, 4), 31130, 4));
  EXPECT_EQ(plc.rand_scale_q14, attenuate(scale1, 26214, 4));
  for (int i = 0; i < 6; i++) conceal();
  EXPECT_LT(energy(), e1);
  EXPECT_EQ(h_->state->loss_count, 8);
}

TEST_F(Conceal, UnvoicedLossUsesTheUnvoicedAttenuation) {
  decode_one(4, kSilkUnvoiced);
  conceal();
  // Sampled after the first loss, whose noise fade also depends on the predictor; from the second
  // on it is the plain table value.
  const int16_t scale1 = h_->state->plc.rand_scale_q14;
  conceal();
  EXPECT_EQ(h_->state->plc.rand_scale_q14, attenuate(scale1, 29491, 4));
  EXPECT_EQ(h_->state->plc.ltp_taps_q14[2], 0);
}

TEST(ConcealGlue, FadesInOnlyALouderFrame) {
  static silk_dec_state s;
  silk_dec_init(&s);
  int16_t quiet[320], loud[320];
  for (int i = 0; i < 320; i++) {
    quiet[i] = static_cast<int16_t>(i % 2 ? 100 : -100);
    loud[i] = static_cast<int16_t>(i % 2 ? 8000 : -8000);
  }
  s.loss_count = 1;
  silk_conceal_glue(&s, quiet, 320);
  EXPECT_EQ(s.plc.last_frame_lost, 1);

  s.loss_count = 0;
  int16_t frame[320];
  std::memcpy(frame, loud, sizeof(frame));
  silk_conceal_glue(&s, frame, 320);
  EXPECT_EQ(s.plc.last_frame_lost, 0);
  // The amplitude ratio is 100 / 8000, so the gain starts near 51 / 4096 and the first sample
  // comes out near 100.
  EXPECT_LT(std::abs(frame[0]), 8000 / 10);        // starts near the concealed level
  EXPECT_GT(std::abs(frame[319]), 8000 * 9 / 10);  // and ends near full level

  // The reverse case: a good frame quieter than the concealed one must pass unchanged and still
  // clear the flag.
  s.loss_count = 1;
  silk_conceal_glue(&s, loud, 320);
  s.loss_count = 0;
  std::memcpy(frame, quiet, sizeof(frame));
  silk_conceal_glue(&s, frame, 320);
  EXPECT_EQ(std::memcmp(frame, quiet, sizeof(frame)), 0);
  EXPECT_EQ(s.plc.last_frame_lost, 0);
}

TEST_F(Conceal, ComfortNoiseLearnsFromSilenceAndOnlyFillsLostFrames) {
  for (uint32_t i = 0; i < 4; i++) decode_one(8 + i, -1, 0);
  silk_dec_state* s = h_->state;
  EXPECT_GT(s->cng.smooth_gain_q16, 0);

  int16_t frame[320] = {};
  silk_dec_params p{};
  for (int i = 0; i < 4; i++) p.gains_q16[i] = 65536;
  // Voice activity with no loss skips both learning and filling, so the zero frame has to stay
  // zero.
  s->vad_flag = 1;
  silk_comfort_noise(s, &p, frame, 320);
  for (int16_t v : frame) ASSERT_EQ(v, 0);

  // The frame is still zero, so a nonzero sample can only be added noise.
  s->loss_count = 1;
  silk_comfort_noise(s, &p, frame, 320);
  int nonzero = 0;
  for (int16_t v : frame) nonzero += v != 0;
  EXPECT_GT(nonzero, 0);
}

}  // namespace
