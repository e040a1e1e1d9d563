// The encoder core's picture decisions: worker ranges, nal_ref_idc, parameter sets, output
// capacity, refused tool combinations and recovery after a failed picture.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/avc/encoder/qrt_encoder_core_test_util.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// Builds a deterministic I420 test frame: a luma ramp that shifts by 5 per step of t plus noise of
// 0 to 7, then chroma from 128 to 164 plus t. The generator is seeded with seed + t, so the same
// arguments give the same bytes in separate drivers, while consecutive t differ in noise as well.
// Sums past 255 wrap in the cast, which puts hard edges into the ramp.
std::vector<uint8_t> Frame(int w, int h, int t, uint32_t seed = 1) {
  std::vector<uint8_t> f(static_cast<size_t>(w * h * 3 / 2));
  std::mt19937 rng(seed + static_cast<uint32_t>(t));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      f[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>((x * 3 + y + 5 * t) + rng() % 8);
  for (size_t i = static_cast<size_t>(w * h); i < f.size(); ++i)
    f[i] = static_cast<uint8_t>(128 + (i % 37) + t);
  return f;
}

TEST(EncoderCore, RangesMoveByOneRowWithFrameNumParity) {
  CoreParams p;
  p.threads = 8;
  CoreDriver d(1280, 720, p);
  ASSERT_EQ(d.InitStatus(), 0);
  EXPECT_EQ(d.Core().ThreadCount(), 8);
  // 1280x720 is 80 by 45 macroblocks, and both lists add up to 45 rows. The second picture gives
  // the first range one more row and the last one fewer, so each boundary between ranges moves
  // down by one row.
  const std::vector<int> even = {6, 6, 6, 6, 6, 6, 6, 3}, odd = {7, 6, 6, 6, 6, 6, 6, 2};
  for (int k = 0; k < 2; ++k) {
    const std::vector<uint8_t> f = Frame(1280, 720, k);
    ASSERT_EQ(d.Encode(f.data()), 0);
    ASSERT_EQ(d.Core().RangeCount(), 8);
    for (int i = 0; i < 8; ++i) {
      // The last row is inclusive, hence the + 1 in the row counts below.
      const auto [first, last] = d.Core().RangeRows(i);
      EXPECT_EQ(last - first + 1, (k ? odd : even)[static_cast<size_t>(i)]) << k << " " << i;
      // Each share is sized by its range (the first also holds the parameter sets).
      EXPECT_EQ(d.Core().ShareSize(i), (last - first + 1) * 80 * qrtCEncoderCore::kBytesPerMb +
                                           (i ? 0 : qrtCEncoderCore::kHeaderRoom));
    }
    EXPECT_EQ(d.LastWriterCount(), 8);
  }

  // 640x360 rounds up to 40 by 23 macroblocks. With the same request for 8 threads, a picture this
  // small stays in a single range.
  CoreDriver small(640, 360, p);
  ASSERT_EQ(small.InitStatus(), 0);
  const std::vector<uint8_t> f = Frame(640, 360, 0);
  ASSERT_EQ(small.Encode(f.data()), 0);
  EXPECT_EQ(small.Core().RangeCount(), 1);
}

TEST(EncoderCore, TranscoderHelperSplitsSmallerPicturesIntoAtMostFourRanges) {
  qrtStatus st = 0;
  std::unique_ptr<qrtCTrcVidHelper> helper(qrtCTrcVidHelper::Create(1, &st));
  ASSERT_TRUE(helper);
  CoreParams p;
  p.threads = 8;
  struct Case {
    int w, h;
    bool helper;
    int threads;
  } cases[] = {{640, 368, false, 1},
               {640, 368, true, 4},
               {480, 256, true, 1},
               {1280, 720, true, 4},
               {1280, 720, false, 8}};
  for (const Case& c : cases) {
    CoreDriver d(c.w, c.h, p);
    // The driver's constructor has already run Init without the helper. The thread count is chosen
    // in Init, so the core is initialised again once the helper is attached; the cases without a
    // helper just repeat the first result.
    if (c.helper) d.Core().Option(kQrtCoreOptionHelper, helper.get(), nullptr);
    ASSERT_EQ(d.Core().Init(&d.Config()), 0);
    EXPECT_EQ(d.Core().ThreadCount(), c.threads) << c.w << "x" << c.h << " " << c.helper;
    const std::vector<uint8_t> f = Frame(c.w, c.h, 0);
    EXPECT_EQ(d.Encode(f.data()), 0);
  }
}

// With a first argument of 3, temporal ids 0, 1 and 2 give 3, 2 and 0, so the top layer is not
// used for reference. A negative id gives 0 as well and is not treated as the base layer.
TEST(EncoderCore, NalRefIdcByTemporalLayer) {
  qrtStatus st = 0;
  auto core = qrtCEncoderCore::Create(0, 0, &st);
  ASSERT_TRUE(core);
  EXPECT_EQ(core->DecideNalRefIdc(3, 0), 3);
  EXPECT_EQ(core->DecideNalRefIdc(3, 1), 2);
  EXPECT_EQ(core->DecideNalRefIdc(3, 2), 0);
  EXPECT_EQ(core->DecideNalRefIdc(1, 0), 3);
  EXPECT_EQ(core->DecideNalRefIdc(3, -1), 0);
  // With a transcoder helper every picture stays a reference; a long-term source ranks higher.
  std::unique_ptr<qrtCTrcVidHelper> helper(qrtCTrcVidHelper::Create(1, &st));
  ASSERT_TRUE(helper);
  ASSERT_EQ(helper->SetState(1), 0);
  qrtTrcExport source;
  // The helper holds the address of this local, so the changes to picture_kind in the loop are
  // seen without attaching the helper again.
  helper->Import()->source = &source;
  ASSERT_EQ(core->Option(kQrtCoreOptionHelper, helper.get(), nullptr), 0);
  // Only bit 8 matters here: 0 and 2 give 1, while 8 and 10 (8 | 2) give 2. Temporal id 2 gave 0
  // above, before the helper was attached.
  for (uint8_t kind : {0, 2, 8, 10}) {
    source.picture_kind = kind;
    EXPECT_EQ(core->DecideNalRefIdc(3, 2), kind & 8 ? 2 : 1) << int(kind);
  }
}

// At a fixed QP, an attached transcoding source's QP is the picture QP; without the source,
// or once it is detached, the configured QP is again.
TEST(EncoderCore, FixedQpFollowsTheTranscodingSource) {
  qrtStatus st = 0;
  std::unique_ptr<qrtCTrcVidHelper> helper(qrtCTrcVidHelper::Create(1, &st));
  ASSERT_TRUE(helper);
  ASSERT_EQ(helper->SetState(1), 0);
  qrtTrcExport source;
  source.first_qp = 37;
  CoreParams p;
  p.qp = 30;
  CoreDriver d(64, 48, p);
  ASSERT_EQ(d.InitStatus(), 0);
  const std::vector<uint8_t> f = Frame(64, 48, 0);
  ASSERT_EQ(d.Encode(f.data()), 0);
  EXPECT_EQ(d.Core().RateCtrl()->GetAverageQp(), 30 + d.Core().AdaptQuant().AverageOffset());
  // A helper without a source gives no QP.
  ASSERT_EQ(d.Core().Option(kQrtCoreOptionHelper, helper.get(), nullptr), 0);
  // Read straight after attaching, with no picture encoded in between.
  EXPECT_EQ(d.Core().RateCtrl()->GetQp(), 30 + d.Core().AdaptQuant().AverageOffset());
  helper->Import()->source = &source;
  ASSERT_EQ(d.Core().Option(kQrtCoreOptionHelper, helper.get(), nullptr), 0);
  ASSERT_EQ(d.Core().Init(&d.Config()), 0);
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(d.Encode(f.data()), 0);
    // The source's QP is expected exactly, without the adaptive-quantisation average added to the
    // configured QP. The first pass sees 37 and the second 38, so the value is read anew for each
    // picture rather than kept from Init.
    EXPECT_EQ(d.Core().RateCtrl()->GetAverageQp(), 37 + t) << t;
    source.first_qp = 38;  // the next source picture's
  }
  // Detaching takes effect on the next picture without another Init.
  ASSERT_EQ(d.Core().Option(kQrtCoreOptionHelper, nullptr, nullptr), 0);
  ASSERT_EQ(d.Encode(f.data()), 0);
  // The configured QP, with the adaptive-quantisation offsets' average the slice QP carries.
  EXPECT_EQ(d.Core().RateCtrl()->GetAverageQp(), 30 + d.Core().AdaptQuant().AverageOffset());
}

// The first picture carries the SPS, the PPSs and one slice, so profile 100 with multiple PPSs
// gives 1 + 5 + 1 = 7 NAL units and the single-PPS cases give 3.
TEST(EncoderCore, ParameterSetsOfTheFirstPicture) {
  const std::vector<uint8_t> f = Frame(64, 48, 0);
  struct Case {
    int profile;
    bool multi;
    int pps_count;
  } cases[] = {{66, true, 1}, {77, true, 3}, {100, true, 5}, {100, false, 1}};
  for (const Case& c : cases) {
    CoreParams p;
    p.profile = c.profile;
    p.multi_pps = c.multi;
    CoreDriver d(64, 48, p);
    ASSERT_EQ(d.InitStatus(), 0);
    ASSERT_EQ(d.Encode(f.data()), 0);
    // SPS, the PPSs, one slice.
    EXPECT_EQ(d.LastNalCount(), 1 + c.pps_count + 1) << c.profile;
    if (c.multi && c.profile == 100) {
      for (int i = 0; i < 5; ++i) EXPECT_EQ(d.Core().Pps(i).pic_parameter_set_id, i);
    }
    ASSERT_EQ(d.Encode(f.data()), 0);
    EXPECT_EQ(d.LastNalCount(), 1);  // a P picture repeats no parameter set
    EXPECT_EQ(d.Core().NalRefIdc(), 3);
    EXPECT_EQ(d.Core().PictureType(), kQrtPicP);
  }
}

TEST(EncoderCore, RefusesWhatNoWrittenPpsCarries) {
  struct Case {
    int profile;
    bool cabac, multi, weighted, matrices;
    int refs;
    qrtStatus status;
  } cases[] = {
      {66, true, true, false, false, 1, ns_status::kEncCoreToolsNotWritable},
      {66, false, false, true, false, 1, ns_status::kEncCoreToolsNotWritable},
      {77, false, true, true, true, 1, ns_status::kEncCoreToolsNotWritable},
      {77, true, true, false, false, 1, ns_status::kEncCoreToolsNotWritable},  // type 5
      {100, true, false, true, true, 1, ns_status::kEncCoreToolsNotWritable},
      // Matrices without weighting: the weighted matrices PPS with default weights.
      {100, false, true, false, true, 1, 0},
      {100, true, true, false, true, 1, 0},
      {100, true, true, true, true, 1, 0},
      {77, true, false, false, false, 1, 0},
      {100, false, false, false, false, 0, ns_status::kEncCoreRefFrames},
      {100, false, false, false, false, 17, ns_status::kEncCoreRefFrames},
  };
  for (const Case& c : cases) {
    CoreParams p;
    p.profile = c.profile;
    p.cabac = c.cabac;
    p.multi_pps = c.multi;
    p.weighted = c.weighted;
    p.matrices = c.matrices;
    // The constructor already runs Init with these tools, and a refusal there is only stored in
    // InitStatus. The derivation itself must still succeed, as the constructor expects it to.
    CoreDriver d(32, 32, p);
    // Written into the derived configuration directly, so that 0 and 17 reach the core's own check
    // instead of the derivation. H.264 allows at most 16 reference frames.
    d.Config()[kQrtRefFrameNum] = c.refs;
    EXPECT_EQ(d.Core().Init(&d.Config()), c.status) << p.Name() << " refs " << c.refs;
  }
}

TEST(EncoderCore, RepeatPictureAboveTheBaseLayerCodesNothing) {
  CoreDriver d(64, 48, CoreParams{});
  ASSERT_EQ(d.InitStatus(), 0);
  const std::vector<uint8_t> f = Frame(64, 48, 0);
  ASSERT_EQ(d.Encode(f.data()), 0);
  const size_t before = d.Stream().size();
  // The call succeeds although nothing is written. The driver's NAL count still held the first
  // picture's value, so the 0 below comes from this call.
  ASSERT_EQ(d.Encode(f.data(), kQrtPicLongTermRefresh, 1), 0);
  EXPECT_EQ(d.LastNalCount(), 0);
  EXPECT_EQ(d.Stream().size(), before);
}

TEST(EncoderCore, CapacityShortByOneByteFailsAndTheNextPictureIsAnIdr) {
  const std::vector<uint8_t> f0 = Frame(96, 64, 0), f1 = Frame(96, 64, 1);
  CoreDriver probe(96, 64, CoreParams{});
  ASSERT_EQ(probe.Encode(f0.data()), 0);
  // Counts the first picture's NAL units, so that the sum below covers the P picture alone. The
  // sizes are RBSP bytes, before start codes and emulation prevention bytes are added.
  const size_t idr_units = probe.NalBytes().size();
  ASSERT_EQ(probe.Encode(f1.data()), 0);
  int p_bytes = 0;
  for (size_t i = idr_units; i < probe.NalBytes().size(); ++i) p_bytes += probe.NalBytes()[i];

  CoreDriver exact(96, 64, CoreParams{});
  ASSERT_EQ(exact.Encode(f0.data()), 0);
  // A capacity equal to the picture's size is enough; the limit is inclusive. The P picture has
  // the measured size because this driver encodes the same two frames with the same parameters.
  EXPECT_EQ(exact.Encode(f1.data(), kQrtPicP, 0, p_bytes), 0);

  CoreDriver d(96, 64, CoreParams{});
  ASSERT_EQ(d.Encode(f0.data()), 0);
  ASSERT_EQ(d.Encode(f1.data(), kQrtPicP, 0, p_bytes - 1), ns_status::kEncCoreOutputTooSmall);
  // Many failures in a row must not use up the reconstruction pool.
  for (int k = 0; k < 20; ++k)
    ASSERT_EQ(d.Encode(f1.data(), kQrtPicP, 0, 1), ns_status::kEncCoreOutputTooSmall);
  // A P picture is requested, yet the core codes an IDR after the failures.
  ASSERT_EQ(d.Encode(f1.data()), 0);
  EXPECT_EQ(d.Core().PictureType(), kQrtPicIdr);
  // An IDR picture has frame_num 0 in H.264, so the 1 read here is the count after this picture.
  EXPECT_EQ(d.Core().FrameNum(), 1);
  ASSERT_EQ(d.Encode(f0.data()), 0);
  // The forced IDR lasts for one picture; prediction resumes with the next.
  EXPECT_EQ(d.Core().PictureType(), kQrtPicP);
}

TEST(EncoderCore, ByteLimitedSlicesKeepOneMacroblockEach) {
  // Noise at the lowest QP: a macroblock alone passes the limit, and the picture still ends.
  std::vector<uint8_t> f(64 * 48 * 3 / 2);
  std::mt19937 rng(7);
  // Independent random bytes in luma and chroma leave nothing for prediction to remove.
  for (auto& v : f) v = static_cast<uint8_t>(rng());
  for (bool cabac : {false, true}) {
    CoreParams p;
    p.qp = 12;
    p.cabac = cabac;
    // A macroblock holds 384 bytes of I420 samples, far more than this limit.
    p.slice_bytes = 100;
    CoreDriver d(64, 48, p);
    ASSERT_EQ(d.InitStatus(), 0);
    ASSERT_EQ(d.Encode(f.data()), 0);
    // 64x48 is 4 by 3 macroblocks, so 12 slices and 14 NAL units in all.
    EXPECT_EQ(d.LastNalCount(), 2 + 12) << cabac;  // SPS, PPS, one slice per macroblock
  }
}

}  // namespace
}  // namespace ns_avc
