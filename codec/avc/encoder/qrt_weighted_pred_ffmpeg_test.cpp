// Weighted prediction against FFmpeg: pictures of a fade coded as an I_PCM picture followed by an
// all-P_Skip picture that carries the weight the encoder chose for the next picture of the fade;
// FFmpeg must decode the skip picture exactly to the weighted reference the encoder makes
// (chroma unweighted).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/encoder/qrt_enc_weighted_pred.h"
#include "codec/avc/encoder/qrt_param_set_writers.h"
#include "codec/avc/encoder/qrt_slice_hdr_writer.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_yuv_pic_base.h"

namespace ns_avc {
namespace {

// Both sizes are multiples of 16, so a picture is exactly 6 by 4 macroblocks and the stream needs
// no cropping; the macroblock loops below depend on this.
constexpr int kWpW = 96, kWpH = 64, kFrames = 9;
// 96 * 64 * 3 / 2 = 9216 bytes: 6144 of luma, then 1536 for each chroma plane.
constexpr size_t kWpFrame = kWpW * kWpH * 3 / 2;

// Describes one packed I420 frame as a picture by pointing at its planes: U starts at byte 6144
// and V at 7680. The const_cast is there because qrtPicture holds writable pointers; the test uses
// these pictures as analysis input.
std::unique_ptr<ns_util::qrtCYuvPicBase> Wrap(const uint8_t* yuv) {
  qrtPicture rec;
  rec.width = rec.crop_width = kWpW;
  rec.height = rec.crop_height = kWpH;
  rec.format = kQrtI420;
  rec.plane[0] = const_cast<uint8_t*>(yuv);
  rec.plane[1] = const_cast<uint8_t*>(yuv) + kWpW * kWpH;
  rec.plane[2] = const_cast<uint8_t*>(yuv) + kWpW * kWpH * 5 / 4;
  rec.stride[0] = kWpW;
  rec.stride[1] = rec.stride[2] = kWpW / 2;
  // The status starts at -1, so the check below also fails if the constructor never writes it.
  qrtStatus s = -1;
  auto pic = std::make_unique<ns_util::qrtCYuvPicBase>(rec, &s);
  EXPECT_EQ(s, 0);
  return pic;
}

TEST(WeightedPredFfmpeg, WeightedSkipPictureDecodesToTheWeightedReference) {
  char tmpl[] = "/tmp/qrt_enc_wp_XXXXXX";
  const char* d = mkdtemp(tmpl);
  ASSERT_NE(d, nullptr);
  const std::string dir = d;
  // The fade-in lasts 12 frames and only 9 are taken, so every captured frame lies inside the fade
  // and neighbouring frames differ in brightness.
  std::string out =
      RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc2=size=" + std::to_string(kWpW) +
                 "x" + std::to_string(kWpH) + ":rate=25,fade=in:0:12\" -frames:v " +
                 std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo " + dir + "/fade.yuv");
  ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
  const std::vector<uint8_t> fade = ReadFile(dir + "/fade.yuv");
  ASSERT_EQ(fade.size(), kWpFrame * kFrames);

  std::vector<uint8_t> buf(1 << 20);
  qrtCEncBitstream bs;
  bs.Attach(buf.data(), static_cast<int>(buf.size()));
  // Writes only the NAL header. The caller adds the payload and then calls qrtCloseNal. It returns
  // nothing because ASSERT_EQ needs a void function.
  auto nal = [&](int ref_idc, int type) {
    qrtCNalHdrWriter h;
    h.nal_ref_idc = ref_idc;
    h.nal_unit_type = type;
    ASSERT_EQ(h.Write(&bs), 0);
  };
  qrtCSpsWriter sps;
  sps.nal_ref_idc = 3;
  sps.nal_unit_type = 7;
  // 77 is Main profile; Baseline does not allow weighted prediction.
  sps.profile_idc = 77;
  sps.level_idc = 30;
  sps.seq_parameter_set_id = 0;
  sps.max_num_ref_frames = 1;
  sps.pic_width_in_mbs_minus1 = kWpW / 16 - 1;
  sps.pic_height_in_map_units_minus1 = kWpH / 16 - 1;
  qrtCPpsWriter pps;
  pps.nal_ref_idc = 3;
  pps.nal_unit_type = 8;
  pps.pic_parameter_set_id = 0;
  pps.seq_parameter_set_id = 0;
  // With this flag set, each P slice header carries a weight table, which is the only way the
  // chosen weight reaches FFmpeg.
  pps.weighted_pred_flag = 1;
  nal(3, 7);
  ASSERT_EQ(sps.Write(&bs), 0);
  qrtCloseNal(&bs);
  nal(3, 8);
  ASSERT_EQ(pps.Write(&bs), 0);
  qrtCloseNal(&bs);

  std::unique_ptr<qrtCEncWeightedPred> wp(qrtCEncWeightedPred::Create(ns_util::qrtCpuFeatures()));
  qrtEncLayerConfig cfg{};
  cfg[kQrtMainProfileTools] = 1;
  cfg[kQrtMainProfileToolsPic] = 1;
  ASSERT_EQ(wp->Init(cfg, kWpW, kWpH), 0);
  std::vector<uint8_t> want;  // the pictures FFmpeg must give back
  int signalled = 0, idr = 0;
  // k takes 1, 3, 5 and 7, giving four pairs (1,2) to (7,8); the condition keeps k + 1 inside the
  // nine frames.
  for (int k = 1; k + 1 < kFrames; k += 2) {
    const uint8_t* ref = fade.data() + kWpFrame * k;
    const uint8_t* cur = fade.data() + kWpFrame * (k + 1);
    // IDR of frame k in I_PCM.
    qrtCSliceHdrWriter ih;
    ih.SetParamSets(&sps, &pps);
    ih.pic_parameter_set_id = 0;
    // Consecutive IDR pictures must differ in idr_pic_id, or a decoder may take them for one
    // picture.
    ih.idr_pic_id = idr++;
    ih.slice_type = 7;
    nal(3, 5);
    ASSERT_EQ(ih.Write(&bs), 0);
    for (int mb = 0; mb < (kWpW / 16) * (kWpH / 16); ++mb) {
      const int x = mb % (kWpW / 16), y = mb / (kWpW / 16);
      bs.PutUe(25);
      bs.AlignWithZeros();
      for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) bs.PutBits(8, ref[(y * 16 + r) * kWpW + x * 16 + c]);
      // All of Cb precedes Cr within a macroblock; p = 1 moves 6144 / 4 = 1536 bytes on to the
      // second chroma plane.
      for (int p = 0; p < 2; ++p)
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < 8; ++c)
            bs.PutBits(8, ref[kWpW * kWpH + p * kWpW * kWpH / 4 + (y * 8 + r) * (kWpW / 2) + x * 8 + c]);
    }
    qrtCloseNal(&bs);
    // I_PCM carries the samples themselves, so the source frame is also the expected output and
    // the exact reference of the next picture.
    want.insert(want.end(), ref, ref + kWpFrame);

    // The weight for frame k + 1 against frame k, and the all-skip picture that carries it.
    auto cur_pic = Wrap(cur), ref_pic = Wrap(ref);
    qrtEncWeightTable t{};
    uint32_t sum = 0, ref_sum = 0;
    // The luma sum of the reference is an input to Analyze; at most 6144 * 255 = 1566720, it fits
    // 32 bits.
    for (int i = 0; i < kWpW * kWpH; ++i) ref_sum += ref[i];
    ASSERT_EQ(wp->Analyze(*cur_pic, cfg, &t, &sum, ref_sum, ref_pic.get(), 0), 0);
    qrtCSliceHdrWriter ph;
    ph.SetParamSets(&sps, &pps);
    ph.pic_parameter_set_id = 0;
    ph.nal_unit_type = 1;
    ph.slice_type = 5;
    // The IDR is a reference picture, so the next picture has frame_num 1. Order counts advance by
    // 2 per frame.
    ph.frame_num = 1;
    ph.pic_order_cnt_lsb = 2;
    auto& pw = ph.pred_weight_table;
    pw.luma_log2_weight_denom = t.luma_log2_weight_denom;
    pw.chroma_log2_weight_denom = t.chroma_log2_weight_denom;
    pw.luma_weight_l0_flag[0] = t.luma_weight_l0_flag[0];
    pw.luma_weight_l0[0] = t.luma_weight_l0[0];
    pw.luma_offset_l0[0] = t.luma_offset_l0[0];
    pw.chroma_weight_l0_flag[0] = t.chroma_weight_l0_flag[0];
    nal(3, 1);
    ASSERT_EQ(ph.Write(&bs), 0);
    // One skip run of 24 covers the picture. With no coded neighbour motion every skip vector is
    // zero, so each macroblock is the co-located block of the reference with the weight applied.
    bs.PutUe(static_cast<uint32_t>((kWpW / 16) * (kWpH / 16)));  // every macroblock skipped
    qrtCloseNal(&bs);
    // Starts from a plain copy, which is what the skip picture decodes to without a weight. With a
    // weight only luma is replaced, row by row because the weighted picture has its own stride.
    std::vector<uint8_t> p(ref, ref + kWpFrame);
    if (t.luma_weight_l0_flag[0]) {
      ++signalled;
      ASSERT_TRUE(wp->HasWeightedPicture());
      for (int y = 0; y < kWpH; ++y)
        for (int x = 0; x < kWpW; ++x)
          p[y * kWpW + x] = wp->WeightedLuma()[y * wp->WeightedStride() + x];
    }
    want.insert(want.end(), p.begin(), p.end());
  }
  // Without at least one signalled weight, the comparison would only prove that plain skip copies
  // work.
  EXPECT_GT(signalled, 0);

  // Annex B output is larger than the raw payload, since start codes and emulation prevention
  // bytes are added; the bound therefore takes both the byte and the NAL count.
  std::vector<uint8_t> stream(
      static_cast<size_t>(qrtAnnexBBound(bs.BitCount() / 8, bs.NalCount())));
  int len = 0;
  ASSERT_EQ(qrtWriteAnnexBNals(nullptr, bs.NalEnds(), bs.NalCount(), stream.data(),
                               static_cast<int>(stream.size()), buf.data(), &len),
            0);
  {
    std::ofstream f(dir + "/wp.264", std::ios::binary);
    f.write(reinterpret_cast<const char*>(stream.data()), len);
  }
  out = RunCommand("ffmpeg -nostdin -v error -threads 1 -xerror -y -i " + dir +
                   "/wp.264 -f rawvideo -pix_fmt yuv420p " + dir + "/ff.yuv");
  ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
  const std::vector<uint8_t> ff = ReadFile(dir + "/ff.yuv");
  // Equal sizes show that all eight pictures came out, so the comparison below cannot read past
  // the end of ff.
  ASSERT_EQ(ff.size(), want.size());
  // Even indices are the I_PCM pictures and odd ones the skip pictures, so a reported index tells
  // which kind went wrong.
  for (size_t k = 0; k < want.size() / kWpFrame; ++k) {
    int bad = 0;
    for (size_t i = k * kWpFrame; i < (k + 1) * kWpFrame; ++i) bad += ff[i] != want[i];
    EXPECT_EQ(bad, 0) << "picture " << k;
  }
  if (!getenv("QRT_KEEP")) RunCommand("rm -rf " + dir);
}

}  // namespace
}  // namespace ns_avc
