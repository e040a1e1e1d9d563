// Decoder interface: payload limits, multi-frame packets, concealment counts and output capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "silk/silk_dec_state.h"
#include "silk/silk_decoder.h"
#include "silk/silk_frame_params.h"
#include "silk/silk_test_writer.h"

namespace {

// Gives each test a fresh decoder at 32 kHz, where a frame is 640 samples, and an output buffer
// filled with the marker 0x5A5A. The buffer is 64 samples longer than the largest packet, so
// writes just past the end show up as missing markers.
class Decoder : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(silk_dec_create(&h_), 0);
    ASSERT_EQ(silk_dec_reset_32k(h_), 0);
    out_.assign(SILK_MAX_PACKET_SAMPLES_32K + 64, 0x5A5A);
  }
  void TearDown() override { silk_dec_destroy(h_); }

  int32_t decode(const std::vector<uint8_t>& p, int32_t capacity = SILK_MAX_PACKET_SAMPLES_32K) {
    int16_t flag = 0;
    return silk_dec_decode(h_, p.data(), static_cast<int16_t>(p.size()), out_.data(), capacity,
                           &flag);
  }
  // Counts the markers left from start onwards. A decoded sample that happened to equal 0x5A5A
  // would count as untouched.
  int untouched_from(size_t start) const {
    int n = 0;
    for (size_t i = start; i < out_.size(); i++) n += out_[i] == 0x5A5A;
    return n;
  }

  silk_dec_handle* h_ = nullptr;
  std::vector<int16_t> out_;
};

TEST_F(Decoder, ResetSetsTheApiRate) {
  EXPECT_EQ(silk_get_api_rate(h_), 32000);
  EXPECT_EQ(silk_get_api_rate(nullptr), -1);
  EXPECT_EQ(silk_dec_reset_32k(nullptr), -1);
  char version[6];
  silk_version(version);
  EXPECT_STREQ(version, "0.1.0");
  EXPECT_STREQ(silk_core_version(), "1.0.8");
}

// Without a reset the API rate is still 0, so silk_dec_frame returns SILK_DEC_INVALID_RATE, which
// both outer calls turn into -1.
TEST(DecoderLifecycle, DecodingBeforeAnyResetFailsCleanly) {
  silk_dec_handle* h = nullptr;
  ASSERT_EQ(silk_dec_create(&h), 0);
  SilkTestWriter w(6);
  const auto packet = w.packet(16, {0});
  int16_t out[640];
  int16_t flag = 0;
  EXPECT_EQ(silk_dec_decode(h, packet.data(), static_cast<int16_t>(packet.size()), out, 640, &flag),
            -1);
  EXPECT_EQ(silk_dec_conceal(h, out, 640, 1), -1);
  EXPECT_EQ(silk_dec_destroy(h), 0);
  EXPECT_EQ(silk_dec_destroy(nullptr), 0);
  EXPECT_EQ(silk_dec_create(nullptr), -1);
}

TEST_F(Decoder, ThreeFramePacketGives1920Samples) {
  SilkTestWriter w(1);
  // The list holds one terminator per frame: 1 announces another frame and 0 ends the packet.
  // Three frames of 640 samples make 1920.
  const auto packet = w.packet(16, {1, 1, 0});
  EXPECT_EQ(decode(packet), 1920);
  EXPECT_EQ(h_->control.frames_per_packet, 3);
  EXPECT_EQ(h_->control.frame_size, 640);
  EXPECT_EQ(h_->control.more_frames, 0);
  EXPECT_EQ(untouched_from(1920), static_cast<int>(out_.size()) - 1920);
}

// Two frames must give 2 * api / 50 samples whatever the internal rate: 320 at 8000 Hz, 1280 at
// 32000 Hz. The pairs 8 kHz to 8000 and 16 kHz to 16000 take the path that copies without
// resampling.
TEST_F(Decoder, EveryRateAndApiRateGivesTwentyMilliseconds) {
  for (int fs : {8, 12, 16, 24}) {
    for (int api : {8000, 16000, 32000}) {
      SilkTestWriter w(static_cast<uint32_t>(fs * api));
      if (api == 8000) silk_dec_reset_8k(h_);
      if (api == 16000) silk_dec_reset_16k(h_);
      if (api == 32000) silk_dec_reset_32k(h_);
      EXPECT_EQ(decode(w.packet(fs, {1, 0})), 2 * api / 50) << fs << " kHz to " << api;
    }
  }
}

struct LengthCase {
  int length;
  int32_t result;
  int written;  // samples overwritten in the output
};

TEST_F(Decoder, PayloadLengthLimits) {
  // Lengths 0 and 1921 are turned away before any frame runs, so the result is 0 and nothing is
  // written. From 1025 to 1920 the payload is replaced by a single concealed frame, which writes
  // 640 samples although the call returns -1. Lengths 1 and 1024 pass the size check, but their
  // 0xFF bytes do not decode, with the same outcome.
  const LengthCase cases[] = {{0, 0, 0},       {1, -1, 640},    {1024, -1, 640},
                              {1025, -1, 640}, {1920, -1, 640}, {1921, 0, 0}};
  for (const LengthCase& c : cases) {
    // A new decoder and freshly filled markers for each case, so that neither state nor samples of
    // the previous one affect the count.
    TearDown();
    SetUp();
    // One byte extra keeps the pointer non-null at length 0, so that case tests the length check
    // and not the null check.
    std::vector<uint8_t> payload(static_cast<size_t>(c.length) + 1, 0xFF);
    int16_t flag = 0;
    EXPECT_EQ(silk_dec_decode(h_, payload.data(), static_cast<int16_t>(c.length), out_.data(),
                              SILK_MAX_PACKET_SAMPLES_32K, &flag),
              c.result)
        << c.length;
    EXPECT_EQ(static_cast<int>(out_.size()) - untouched_from(0), c.written) << c.length;
  }
  EXPECT_EQ(silk_dec_decode(h_, nullptr, 10, out_.data(), 640, nullptr), 0);
  // The handle is checked before the payload, hence -1 here and 0 for the null payload above.
  EXPECT_EQ(
      silk_dec_decode(nullptr, out_.empty() ? nullptr : reinterpret_cast<uint8_t*>(out_.data()), 10,
                      out_.data(), 640, nullptr),
      -1);
}

// Bytes left behind the last frame do not prolong the packet, because terminator 2 does not
// announce another frame. The limit of 1024 bytes is inclusive.
TEST_F(Decoder, AFrameWithRedundancyBehindItFillsAll1024Bytes) {
  SilkTestWriter w(12);
  std::vector<uint8_t> packet = w.packet(16, {2});
  packet.resize(1024, 0x33);  // stands for the redundant copies
  EXPECT_EQ(decode(packet), 640);
  packet.push_back(0x33);
  EXPECT_EQ(decode(packet), -1);  // over the limit: concealed instead
}

// Calls the core directly, since silk_dec_decode folds every error into -1. An oversized payload
// yields both a code and a full concealed frame.
TEST_F(Decoder, CoreReportsWhyAFrameFailed) {
  std::vector<uint8_t> big(1025, 0x11);
  int16_t n = 0;
  EXPECT_EQ(silk_dec_frame(h_->state, &h_->control, 0, big.data(), 1025, out_.data(), 640, &n),
            SILK_DEC_PAYLOAD_TOO_LARGE);
  EXPECT_EQ(n, 640);
  const uint8_t one = 0x80;
  EXPECT_EQ(silk_dec_frame(h_->state, &h_->control, 0, &one, 1, out_.data(), 640, &n),
            SILK_DEC_PAYLOAD_ERROR);
  // A copy of the control block, so the handle keeps its valid rate. 7000 Hz lies below the lowest
  // accepted rate, 8000.
  silk_dec_control bad = h_->control;
  bad.api_rate = 7000;
  EXPECT_EQ(silk_dec_frame(h_->state, &bad, 1, nullptr, 0, out_.data(), 640, &n),
            SILK_DEC_INVALID_RATE);
}

// A count of 0 never enters the loop and returns 0. Two frames give 2 * 640 = 1280 samples.
TEST_F(Decoder, ConcealCountsFrames) {
  EXPECT_EQ(silk_dec_conceal(h_, out_.data(), 3200, 0), 0);
  SilkTestWriter w(7);
  ASSERT_EQ(decode(w.packet(16, {0})), 640);
  EXPECT_EQ(silk_dec_conceal(h_, out_.data(), 3200, 2), 1280);
  EXPECT_EQ(silk_dec_conceal(nullptr, out_.data(), 3200, 2), -1);
}

TEST_F(Decoder, OutputCapacityIsChecked) {
  SilkTestWriter w(3);
  const auto packet = w.packet(24, {1, 1, 0});
  // The first frame leaves 1000 - 640 = 360 samples of room, so the second is refused before it is
  // decoded. The markers from 640 on prove that nothing more was written.
  EXPECT_EQ(decode(packet, 1000), -1);  // room for one frame only
  EXPECT_EQ(untouched_from(640), static_cast<int>(out_.size()) - 640);
  EXPECT_EQ(decode(packet, 1920), 1920);  // the decoder carries on with the next packet
  // One sample short of a frame is already too little.
  EXPECT_EQ(silk_dec_conceal(h_, out_.data(), 639, 1), -1);
}

// The terminator promises another frame, but no bytes are left to hold it, so the packet ends
// normally after one frame instead of failing.
TEST_F(Decoder, TerminatorOneAtThePayloadEndEndsThePacket) {
  SilkTestWriter w(11);
  const auto packet = w.packet(12, {1});
  EXPECT_EQ(decode(packet), 640);
  EXPECT_EQ(h_->control.frames_per_packet, 1);
  EXPECT_EQ(h_->control.more_frames, 0);
}

TEST_F(Decoder, RedundancyOffsetFollowsTheTerminator) {
  SilkTestWriter w(5);
  const auto fec = w.packet(16, {2});
  ASSERT_EQ(decode(fec), 640);
  EXPECT_EQ(h_->control.fec_offset, 1);
  // Ten packets bring the counter to 10, which does not yet exceed the threshold; the eleventh,
  // below, clears the offset.
  for (int i = 0; i < 10; i++) ASSERT_EQ(decode(w.packet(16, {0})), 640);
  EXPECT_EQ(h_->control.fec_offset, 1);  // ten packets without redundancy are tolerated
  ASSERT_EQ(decode(w.packet(16, {0})), 640);
  EXPECT_EQ(h_->control.fec_offset, 0);
}

// Runs the range decoder and the parameter reader without synthesis, and compares the pulses read
// with those the writer recorded. A 16 kHz frame has 320 of them.
TEST(FrameParams, PulsesWithTwoEscapesCarryTwoLsbs) {
  SilkTestWriter w(21);
  w.begin(16);
  SilkTestWriter::FrameOptions opt;
  opt.lsb_escapes = 2;
  w.frame(opt);
  const auto packet = w.finish();
  static silk_dec_state s;
  silk_dec_init(&s);
  silk_range_dec_init(&s.rc, packet.data(), static_cast<int32_t>(packet.size()));
  silk_dec_params p{};
  int32_t pulses[kSilkMaxFrame];
  silk_read_frame_params(&s, &p, pulses, 1);
  ASSERT_EQ(s.rc.error, 0);
  // The reader must have consumed the payload to its end, not merely have got the pulses right.
  EXPECT_EQ(s.bytes_left, 0);
  for (int i = 0; i < 320; i++) ASSERT_EQ(pulses[i], w.last_pulses[static_cast<size_t>(i)]) << i;
}

// A fresh state starts at 24 kHz with order 16. Reading an 8 kHz frame must bring it to order 10
// and 8 * 20 = 160 samples per frame, and must clear the filter and output histories.
TEST(FrameParams, NarrowbandSwitchesOrderAndClearsHistory) {
  static silk_dec_state s;
  silk_dec_init(&s);
  EXPECT_EQ(s.fs_khz, 24);
  EXPECT_EQ(s.order, 16);
  // Nonzero values planted so that the zeros expected below can only come from the rate switch.
  s.lpc_q14[3] = 77;
  s.out_hist[5] = 9;
  SilkTestWriter w(2);
  const auto packet = w.packet(8, {0});
  silk_range_dec_init(&s.rc, packet.data(), static_cast<int32_t>(packet.size()));
  silk_dec_params p{};
  int32_t pulses[kSilkMaxFrame];
  silk_read_frame_params(&s, &p, pulses, 1);
  EXPECT_EQ(s.rc.error, 0);
  EXPECT_EQ(s.fs_khz, 8);
  EXPECT_EQ(s.order, 10);
  EXPECT_EQ(s.frame_length, 160);
  EXPECT_EQ(s.lpc_q14[3], 0);
  EXPECT_EQ(s.out_hist[5], 0);
}

TEST(RangeDecoder, PayloadLimit) {
  static silk_range_dec rc;
  std::memset(&rc, 0, sizeof(rc));
  std::vector<uint8_t> p(1025, 0xAB);
  silk_range_dec_init(&rc, p.data(), 1024);
  EXPECT_EQ(rc.error, 0);
  EXPECT_EQ(rc.length, 1024);
  // Overwrites the 0xAB copied by the first call. If the refused second call copied anything, this
  // byte would change; the length likewise stays at the 1024 of the accepted payload.
  rc.buffer[0] = 0;
  silk_range_dec_init(&rc, p.data(), 1025);
  EXPECT_EQ(rc.error, kSilkRangeTooLong);
  EXPECT_EQ(rc.buffer[0], 0);  // untouched
  EXPECT_EQ(rc.length, 1024);
}

// The closing terminator 2 is reported as redundancy offset 1. For a corrupt packet the call still
// returns 0, so callers must look at the corrupt field, and the frame count is then 0.
TEST(Toc, DescribesAPacket) {
  SilkTestWriter w(9);
  const auto packet = w.packet(12, {1, 1, 2});
  silk_dec_toc_info toc;
  ASSERT_EQ(silk_dec_toc(packet.data(), static_cast<int16_t>(packet.size()), &toc), 0);
  EXPECT_EQ(toc.corrupt, 0);
  EXPECT_EQ(toc.frames, 3);
  EXPECT_EQ(toc.fs_khz, 12);
  EXPECT_EQ(toc.fec_offset, 1);
  const uint8_t junk[3] = {0xFF, 0xFF, 0xFF};
  ASSERT_EQ(silk_dec_toc(junk, 3, &toc), 0);
  EXPECT_EQ(toc.corrupt, 1);
  EXPECT_EQ(toc.frames, 0);
}

}  // namespace

namespace {

// Valid streams with every parameter drawn at random (extreme pitch lags included), mixed with
// losses and rate switches: every call must succeed with the full frame count.
TEST_F(Decoder, RandomValidStreams) {
  // A fixed seed makes each run repeat the same sequence, so a failing index can be reproduced.
  std::mt19937 rng(99);
  const int rates[4] = {8, 12, 16, 24};
  for (int i = 0; i < 300; i++) {
    // About one step in eight is a loss; the decoder is kept across all 300 steps, so concealment
    // and decoding follow each other in many orders.
    if (rng() % 8 == 0) {
      ASSERT_EQ(silk_dec_conceal(h_, out_.data(), SILK_MAX_PACKET_SAMPLES_32K, 1), 640);
      continue;
    }
    SilkTestWriter w(static_cast<uint32_t>(rng()));
    std::vector<int> terms;
    const int frames = 1 + static_cast<int>(rng() % 5);
    // All frames but the last carry terminator 1; the last carries 2 about one time in four and
    // otherwise 0. The largest packet, five frames, gives 5 * 640 = 3200 samples, exactly the
    // default capacity.
    for (int f = 0; f + 1 < frames; f++) terms.push_back(1);
    terms.push_back(static_cast<int>(rng() % 4) == 3 ? 2 : 0);
    const auto packet = w.packet(rates[rng() % 4], terms);
    ASSERT_EQ(decode(packet), 640 * frames) << i;
  }
}

}  // namespace
