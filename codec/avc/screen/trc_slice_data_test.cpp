/*
 * Tests the slice worker's address mapping, its refusals and its behaviour when the writer runs
 * out of room. The fixture holds a small decoded picture with margins around it. One test drives
 * whole pictures through test::TrcOutputStream to check how decoded slices must cover the picture;
 * another sets up a worker by hand, in the order parameter sets, geometry, writer, picture, and
 * calls Run directly.
 */
#include "codec/avc/screen/trc_slice_data.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/avc/screen/trc_test_stream.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

namespace st = ns_status;

TEST(TrcSliceData, OutputAddressesTakeTheRowStartsMarginWithThem) {
  // 40 x 30 decoded macroblocks at left 2, top 1 in a 44 x 32 output.
  qrtTrcPlacement p;
  p.W = 44, p.H = 32, p.left = 2, p.top = 1, p.right = 2, p.bottom = 1, p.dec_w = 40, p.dec_h = 30;
  ASSERT_TRUE(p.Valid());
  // Decoded 40 starts row 1 and maps to the row's start, 2 * 44 = 88, while 41 maps to 88 + 1 + 2
  // = 91. The last one, 1199, is row 29, column 39.
  const struct {
    int decoded, output;
  } cases[] = {{0, 44}, {1, 47}, {39, 85}, {40, 88}, {41, 91}, {1199, 30 * 44 + 41}};
  for (const auto& c : cases)
    EXPECT_EQ(qrtCTrcScSliceData::OutputAddress(p, c.decoded), c.output) << c.decoded;
  // 2 + 40 + 3 is 45 and no longer equals W, so the placement must be refused.
  p.right = 3;
  EXPECT_FALSE(p.Valid());
}

// Black picture parts need no decoded input: enough to drive the coder's refusals.
class TrcPictureCoderTest : public ::testing::Test {
 protected:
  // The output is 4 x 3 with 2 x 2 decoded macroblocks and margins left, right and top. The bottom
  // margin stays 0, so no bottom slice is written.
  void SetUp() override {
    p_.W = 4, p_.H = 3, p_.dec_w = 2, p_.dec_h = 2, p_.left = 1, p_.right = 1, p_.top = 1;
    mbs_.assign(4, qrtDecMb{});
    for (auto& m : mbs_) {
      m.kind = kMbI16x16;
      m.qp = 26;
    }
    // 4:2:0 samples of 32 x 32: 1024 luma bytes, then 256 each for U and V, which puts the chroma
    // planes at 1024 and 1280.
    planes_.assign(32 * 32 * 3 / 2, 100);
    dec_.plane[0] = planes_.data();
    dec_.plane[1] = planes_.data() + 32 * 32;
    dec_.plane[2] = planes_.data() + 32 * 32 + 16 * 16;
    dec_.stride[0] = 32;
    dec_.stride[1] = 16;
    dec_.mbs = mbs_.data();
  }
  std::vector<qrtTrcSliceTask> Slices(std::initializer_list<std::pair<int, int>> ranges) {
    std::vector<qrtTrcSliceTask> v;
    for (auto [first, count] : ranges) {
      qrtTrcSliceTask t;
      t.first = first;
      t.count = count;
      t.slice_type = 2;
      v.push_back(t);
    }
    return v;
  }
  qrtTrcPlacement p_;
  std::vector<qrtDecMb> mbs_;
  std::vector<uint8_t> planes_;
  qrtTrcDecoded dec_;
};

// The output codes every macroblock once: decoded slices must cover the decoded picture in
// order, and a picture of more than 16 slices has no room in the output's slice table.
TEST_F(TrcPictureCoderTest, DecodedSlicesMustCoverThePictureInAtMost16Slices) {
  // In "gap", "overlap" and "short" each slice lies within the 4 macroblocks and would pass
  // RunDecoded's own range check, so the refusal has to come from looking at the slices together.
  const struct {
    const char* name;
    std::vector<qrtTrcSliceTask> slices;
    qrtStatus want;
  } cases[] = {
      {"whole", Slices({{0, 4}}), 0},
      {"two", Slices({{0, 1}, {1, 3}}), 0},
      {"gap", Slices({{0, 1}, {2, 2}}), st::kTrcSliceBadRange},
      {"overlap", Slices({{0, 2}, {1, 3}}), st::kTrcSliceBadRange},
      {"short", Slices({{0, 3}}), st::kTrcSliceBadRange},
      {"beyond", Slices({{0, 5}}), st::kTrcSliceBadRange},
      {"empty slice", Slices({{0, 0}, {0, 4}}), st::kTrcSliceBadRange},
  };
  for (const auto& c : cases) {
    // Each case gets a new stream, so a refused picture cannot influence the next case.
    test::TrcOutputStream s(p_, 1);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.Picture(kQrtTrcTaskDecoded, &dec_, c.slices, true), c.want) << c.name;
  }
  // 17 slices of a 17 x 1 picture.
  qrtTrcPlacement wide;
  // Without margins no extra margin slices arise, so the tasks alone make up the slice count.
  wide.W = wide.dec_w = 17, wide.H = wide.dec_h = 1;
  std::vector<qrtDecMb> mbs(17, mbs_[0]);
  std::vector<uint8_t> planes(17 * 16 * 16 * 3 / 2, 100);
  qrtTrcDecoded d;
  d.plane[0] = planes.data();
  d.plane[1] = planes.data() + 17 * 256;
  d.plane[2] = planes.data() + 17 * 256 + 17 * 64;
  d.stride[0] = 17 * 16;
  d.stride[1] = 17 * 8;
  d.mbs = mbs.data();
  std::vector<qrtTrcSliceTask> slices;
  for (int i = 0; i < 17; ++i) slices.push_back(Slices({{i, 1}})[0]);
  test::TrcOutputStream s(wide, 1);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.Picture(kQrtTrcTaskDecoded, &d, slices, true), st::kTrcTooManySlices);
  // Dropping the last slice and giving the one before it 2 macroblocks leaves 16 slices that still
  // cover all 17.
  slices.pop_back();
  slices.back().count = 2;
  EXPECT_EQ(s.Picture(kQrtTrcTaskDecoded, &d, slices, true), 0);
  // One unit after two calls: the refused picture added none.
  EXPECT_EQ(s.units.size(), 1u);
}

// A writer that fills up fails the slice; nothing lands past its end.
TEST_F(TrcPictureCoderTest, AFullWriterFailsTheSliceWithinItsBuffer) {
  qrtCSpsWriter sps;
  qrtCPpsWriter pps;
  sps.profile_idc = 100;
  sps.pic_width_in_mbs_minus1 = p_.W - 1;
  sps.pic_height_in_map_units_minus1 = p_.H - 1;
  pps.entropy_coding_mode_flag = 1;
  test::TrcBuffers cb;
  auto alloc = ns_util::qrtCAllocator::Create(&cb);
  qrtCDpbMgr dpb(alloc.get());
  const int crop[4] = {0, 0, 16 * p_.W, 16 * p_.H};
  ASSERT_EQ(dpb.Init(crop, 16 * p_.W, 16 * p_.H, 1), 0);
  qrtCYuvPicture* rec = dpb.Pictures()[0];
  ASSERT_EQ(rec->AllocBuffer(), 0);
  std::vector<qrtDecMb> out_mbs(static_cast<size_t>(p_.W * p_.H));
  // Value 1 everywhere, margins included, so CodeMargins sends them through CodeMb with the noisy
  // source instead of coding them black.
  std::vector<uint8_t> map(static_cast<size_t>(p_.W * p_.H), 1);
  std::vector<uint8_t> src(16 * p_.W * 16 * p_.H * 3 / 2);
  // The product wraps at 256, giving neighbouring samples that differ strongly and so a lot of
  // residual to code.
  for (size_t k = 0; k < src.size(); ++k) src[k] = static_cast<uint8_t>(k * 37);
  qrtTrcOutputPicture pic;
  pic.rec = rec;
  pic.src[0] = src.data();
  pic.src[1] = src.data() + 256 * p_.W * p_.H;
  pic.src[2] = pic.src[1] + 64 * p_.W * p_.H;
  pic.src_stride[0] = 16 * p_.W;
  pic.src_stride[1] = 8 * p_.W;
  pic.mbs = out_mbs.data();
  pic.region_map = map.data();

  // Three sizes make the writer run full at different depths of the output.
  for (int room : {8, 40, 120}) {
    qrtStatus s = 0;
    std::unique_ptr<qrtCTrcScSliceData> w(qrtCTrcScSliceData::Create(0, &s));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->SetParamSets(&sps, &pps), 0);
    ASSERT_EQ(w->SetGeometry(p_), 0);
    // The writer is told of room bytes only; the 64 bytes behind them keep the pattern 0xa5 and
    // show any write past the end.
    std::vector<uint8_t> buf(static_cast<size_t>(room) + 64, 0xa5);
    qrtCEncBitstream bs;
    bs.Attach(buf.data(), room);
    ASSERT_EQ(w->SetWriter(&bs), 0);
    ASSERT_EQ(w->SetPicture(pic), 0);
    qrtTrcSliceTask t;
    // The picture has no references, so this is refused before StartNal and the writer stays empty
    // for the checks that follow.
    t.kind = kQrtTrcTaskIntraRefresh;  // needs a reference: refused
    t.count = p_.W * p_.H;
    t.slice_type = 2;
    EXPECT_EQ(w->Run(t), st::kTrcSliceBadReference);
    t.kind = kQrtTrcTaskOverlayRefresh;  // the whole picture, decided afresh
    t.slice_type = 0;
    EXPECT_EQ(w->Run(t), st::kTrcSliceBadReference) << "P slices need list 0";
    t.kind = kQrtTrcTaskBlack;
    t.slice_type = 2;
    // One macroblock more than the output's 12.
    t.count = p_.W * p_.H + 1;
    EXPECT_EQ(w->Run(t), st::kTrcSliceBadRange);
    t.count = p_.W * p_.H;
    t.kind = 9;
    EXPECT_EQ(w->Run(t), st::kTrcSliceBadTask);
    t.kind = kQrtTrcTaskDecoded;  // decided afresh over a noisy source at QP 0
    t.slice_qp = 0;
    const qrtTrcDecoded none;
    EXPECT_EQ(w->SetDecoded(none), st::kTrcSliceNoDecoded);
    std::vector<qrtDecMb> dmbs(4);
    // DecodedHint knows this kind and gives it the running QP in place of the record's.
    for (auto& m : dmbs) m.kind = kMbText;
    qrtTrcDecoded d;
    d.plane[0] = d.plane[1] = d.plane[2] = src.data();
    d.stride[0] = d.stride[1] = 16;
    d.mbs = dmbs.data();
    ASSERT_EQ(w->SetDecoded(d), 0);
    // The task starts at decoded macroblock 0 with a top margin above, so a margin slice of 4
    // macroblocks is written first and may already fill the writer.
    t.count = 4;
    // Only the low 16 bits, the kind of the status, are compared.
    EXPECT_EQ(static_cast<uint32_t>(w->Run(t)) & 0xffffu, 0xff80u) << room;
    for (size_t k = static_cast<size_t>(room); k < buf.size(); ++k)
      ASSERT_EQ(buf[k], 0xa5) << "written past the writer's end at " << k;
  }
}

}  // namespace
}  // namespace ns_avc
