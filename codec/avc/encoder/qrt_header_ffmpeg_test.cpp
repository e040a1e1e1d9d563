// The header writers against FFmpeg: a stream of I_PCM pictures and all-P_Skip pictures whose
// headers come from the writers (IDRs, four references, every marking operation, list
// modifications, weight tables, deblocking fields, odd crops). FFmpeg must decode it without
// an error into the PCM pictures, and into copies of the reference each skip picture's list
// modification names, so FFmpeg also checks the reference marking. Every field FFmpeg's
// trace_headers prints must equal the field lists of the written records.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/encoder/qrt_param_set_writers.h"
#include "codec/avc/encoder/qrt_slice_hdr_writer.h"
#include "codec/avc/nal/qrt_header_fields.h"

namespace ns_avc {
namespace {

constexpr int kHeaderWidthMbs = 5, kHeaderHeightMbs = 3;
constexpr int kHeaderW = kHeaderWidthMbs * 16, kHeaderH = kHeaderHeightMbs * 16;
constexpr int kCropLeft = 1, kCropRight = 2, kCropTop = 1;  // in chroma samples (2 luma)
// 80 - 6 = 74 by 48 - 2 = 46 luma samples. The bottom is not cropped.
constexpr int kOutW = kHeaderW - 2 * (kCropLeft + kCropRight), kOutH = kHeaderH - 2 * kCropTop;

// A whole 4:2:0 picture before cropping: 80 x 48 luma samples and 40 x 24 for each chroma plane.
struct HeaderPicture {
  std::vector<uint8_t> y = std::vector<uint8_t>(kHeaderW * kHeaderH);
  std::vector<uint8_t> u = std::vector<uint8_t>(kHeaderW * kHeaderH / 4);
  std::vector<uint8_t> v = std::vector<uint8_t>(kHeaderW * kHeaderH / 4);
};

// The same seed gives the same picture, which lets the test regenerate the PCM samples of a mixed
// picture.
HeaderPicture RandomPicture(uint32_t seed) {
  std::mt19937 rng(seed);
  HeaderPicture p;
  for (auto* plane : {&p.y, &p.u, &p.v})
    for (auto& s : *plane) s = static_cast<uint8_t>(rng());
  return p;
}

// What one picture of the stream holds.
struct Plan {
  int pcm_picture = -1;      // -1: all P_Skip; else the seed of its PCM samples
  int copy_of = -1;          // index of the picture its skip macroblocks copy
  std::vector<int> pcm_mbs;  // PCM macroblocks of a P picture (mb_type 30)
  qrtCSliceHdrWriter sh;
};

// Writes all NAL units into one bit buffer and converts them to a byte stream at the end. Call
// WriteParamSets first, then WritePicture in decoding order, then AnnexB. Slice headers made by
// Slice point at the parameter sets inside this object, so it must stay in place and outlive them.
class StreamBuilder {
 public:
  StreamBuilder() {
    bs_.Attach(buf_.data(), static_cast<int>(buf_.size()));
    sps_.nal_ref_idc = 3;
    sps_.nal_unit_type = 7;
    // Main profile: the second picture parameter set turns on weighted prediction, which Baseline
    // does not allow.
    sps_.profile_idc = 77;
    sps_.level_idc = 30;
    sps_.seq_parameter_set_id = 0;
    // The reference sets noted in MakePlans depend on this limit: a fifth reference pushes out the
    // oldest short-term one unless marking commands say otherwise.
    sps_.max_num_ref_frames = 4;
    sps_.pic_width_in_mbs_minus1 = kHeaderWidthMbs - 1;
    sps_.pic_height_in_map_units_minus1 = kHeaderHeightMbs - 1;
    sps_.frame_cropping_flag = 1;
    sps_.frame_crop_left_offset = kCropLeft;
    sps_.frame_crop_right_offset = kCropRight;
    sps_.frame_crop_top_offset = kCropTop;
    sps_.vui_parameters_present_flag = 1;
    sps_.vui.aspect_ratio_info_present_flag = 1;
    // 255 means an extended aspect ratio, the one value for which the width and height below are
    // written to the stream.
    sps_.vui.aspect_ratio_idc = 255;
    sps_.vui.sar_width = 4;
    sps_.vui.sar_height = 3;
    pps_[0].nal_ref_idc = 3;
    pps_[0].nal_unit_type = 8;
    pps_[0].pic_parameter_set_id = 0;
    pps_[0].seq_parameter_set_id = 0;
    // A starting QP of 28, so the first picture's slice_qp_delta of -7 gives 21.
    pps_[0].pic_init_qp_minus26 = 2;
    // Copied after the shared fields are set; only the fields that differ follow.
    pps_[1] = pps_[0];
    pps_[1].pic_parameter_set_id = 1;
    pps_[1].weighted_pred_flag = 1;
    pps_[1].num_ref_idx_l0_default_active_minus1 = 3;
    pps_[1].chroma_qp_index_offset = -3;
  }

  const qrtCSpsNal& Sps() const { return sps_; }
  const qrtCPpsNal& Pps(int i) const { return pps_[i]; }
  qrtCSliceHdrWriter Slice(int pps_id) const {
    qrtCSliceHdrWriter sh;
    sh.SetParamSets(&sps_, &pps_[pps_id]);
    sh.pic_parameter_set_id = pps_id;
    return sh;
  }

  // The sequence set comes before the picture sets that refer to it. The test relies on this order
  // when it takes trace sections 0, 1 and 2.
  void WriteParamSets() {
    Header(sps_.nal_ref_idc, sps_.nal_unit_type);
    ASSERT_EQ(sps_.Write(&bs_), 0);
    qrtCloseNal(&bs_);
    for (const auto& p : pps_) {
      Header(p.nal_ref_idc, p.nal_unit_type);
      ASSERT_EQ(p.Write(&bs_), 0);
      qrtCloseNal(&bs_);
    }
  }

  // Writes one slice covering the whole picture. PCM samples come from the last element of pics,
  // so the caller must append the current picture before the call.
  void WritePicture(const Plan& plan, const std::vector<HeaderPicture>& pics) {
    const qrtCSliceHdrWriter& sh = plan.sh;
    Header(sh.nal_ref_idc, sh.nal_unit_type);
    ASSERT_EQ(sh.Write(&bs_), 0);
    const bool intra = sh.IsIntraSlice();
    int run = 0;
    for (int mb = 0; mb < kHeaderWidthMbs * kHeaderHeightMbs; ++mb) {
      const bool pcm =
          intra || std::find(plan.pcm_mbs.begin(), plan.pcm_mbs.end(), mb) != plan.pcm_mbs.end();
      if (!pcm) {
        ++run;
        continue;
      }
      if (!intra) bs_.PutUe(static_cast<uint32_t>(run));
      run = 0;
      bs_.PutUe(intra ? 25 : 30);
      // PCM samples start on a byte boundary.
      bs_.AlignWithZeros();
      const HeaderPicture& src = pics.back();
      const int x = mb % kHeaderWidthMbs, y = mb / kHeaderWidthMbs;
      for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) bs_.PutBits(8, src.y[(y * 16 + r) * kHeaderW + x * 16 + c]);
      for (const auto* plane : {&src.u, &src.v})
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < 8; ++c) bs_.PutBits(8, (*plane)[(y * 8 + r) * (kHeaderW / 2) + x * 8 + c]);
    }
    // Skips at the end of the picture have no coded macroblock to carry their count. An all-skip
    // picture consists of this single run of 15.
    if (run) bs_.PutUe(static_cast<uint32_t>(run));
    qrtCloseNal(&bs_);
  }

  // Call it once the last NAL unit is closed. The output is first sized to an upper bound for
  // start codes and escape bytes, then cut to the length really written.
  std::vector<uint8_t> AnnexB() {
    EXPECT_FALSE(bs_.Overflowed());
    std::vector<uint8_t> out(
        static_cast<size_t>(qrtAnnexBBound(bs_.BitCount() / 8, bs_.NalCount())));
    int len = 0;
    EXPECT_EQ(qrtWriteAnnexBNals(nullptr, bs_.NalEnds(), bs_.NalCount(), out.data(),
                                 static_cast<int>(out.size()), buf_.data(), &len),
              0);
    out.resize(static_cast<size_t>(len));
    return out;
  }

 private:
  void Header(int ref_idc, int type) {
    qrtCNalHdrWriter h;
    h.nal_ref_idc = ref_idc;
    h.nal_unit_type = type;
    ASSERT_EQ(h.Write(&bs_), 0);
  }

  std::vector<uint8_t> buf_ = std::vector<uint8_t>(1 << 18);
  qrtCEncBitstream bs_;
  qrtCSpsWriter sps_;
  qrtCPpsWriter pps_[2];
};

// Appends command 3, which ends the list, and counts it, so callers pass only the real
// modifications. Commands 0 and 1 subtract or add a picture number difference stored minus 1;
// command 2 names a long-term picture.
void SetMods(qrtCSliceHdrWriter* sh, std::vector<qrtRefListModification::Command> cmds) {
  auto& m = sh->ref_list_modification;
  m.ref_pic_list_modification_flag_l0 = 1;
  cmds.push_back({3, 0, 0});
  for (size_t i = 0; i < cmds.size(); ++i) m.l0[i] = cmds[i];
  m.count = static_cast<int>(cmds.size());
}

// The default command appended here ends the list and is included in the count.
void SetMarking(qrtCSliceHdrWriter* sh, std::vector<qrtRefPicMarking::Command> cmds) {
  auto& m = sh->dec_ref_pic_marking;
  m.adaptive_ref_pic_marking_mode_flag = 1;
  cmds.push_back({});
  for (size_t i = 0; i < cmds.size(); ++i) m.commands[i] = cmds[i];
  m.count = static_cast<int>(cmds.size());
}

// The pictures in decoding order; the comments give the reference sets after each.
std::vector<Plan> MakePlans(const StreamBuilder& b) {
  std::vector<Plan> plans;
  auto intra = [&](int seed, int frame_num, int poc, int type) {
    Plan p;
    p.pcm_picture = seed;
    p.sh = b.Slice(0);
    p.sh.nal_unit_type = type;
    p.sh.slice_type = 7;
    p.sh.frame_num = frame_num;
    p.sh.pic_order_cnt_lsb = poc;
    return p;
  };
  // A skipped macroblock copies list entry 0 here, as all motion stays zero, so copy_of must name
  // the picture that ends up first in the list. A negative active count writes no override, and
  // the record then carries the count of the picture parameter set.
  auto skip = [&](int copy_of, int frame_num, int poc, int pps, int active) {
    Plan p;
    p.copy_of = copy_of;
    p.sh = b.Slice(pps);
    p.sh.nal_unit_type = 1;
    p.sh.slice_type = 5;
    p.sh.frame_num = frame_num;
    p.sh.pic_order_cnt_lsb = poc;
    p.sh.num_ref_idx_active_override_flag = active >= 0;
    p.sh.num_ref_idx_l0_active_minus1 =
        active >= 0 ? active - 1 : b.Pps(pps).num_ref_idx_l0_default_active_minus1;
    return p;
  };
  plans.push_back(intra(100, 0, 0, 5));  // 0: IDR; S{0}
  // The largest value the field may hold.
  plans.back().sh.idr_pic_id = 65535;
  plans.back().sh.slice_qp_delta = -7;
  plans.push_back(intra(101, 1, 2, 1));  // 1: S{0,1}
  plans.push_back(intra(102, 2, 4, 1));  // 2: S{0,1,2}
  plans.push_back(intra(103, 3, 6, 1));  // 3: S{0,1,2,3}
  // Filtering inside slices only, with offsets at both ends of their range. I_PCM counts as QP 0
  // in the loop filter, so the thresholds stay zero and the samples come out unchanged.
  plans.back().sh.disable_deblocking_filter_idc = 2;
  plans.back().sh.slice_alpha_c0_offset_div2 = -6;
  plans.back().sh.slice_beta_offset_div2 = 6;
  {  // 4: picture 0 by pic num 0, weighted (default weights for index 0); sliding window: S{1,2,3,4}
    Plan p = skip(0, 4, 8, 1, 4);
    // The current picture number is 4, and 4 - (3 + 1) = 0 selects picture 0. Without the command
    // picture 3, the most recent one, would come first.
    SetMods(&p.sh, {{0, 3, 0}});
    auto& t = p.sh.pred_weight_table;
    // With denominators 6 and 4 the default weights are 64 and 16. Skips use index 0, which has no
    // flags set, so the copy stays exact; the odd weights and extreme offsets at indices 1 to 3
    // are only parsed.
    t.luma_log2_weight_denom = 6;
    t.chroma_log2_weight_denom = 4;
    t.luma_weight_l0_flag[1] = 1;
    t.luma_weight_l0[1] = 70;
    t.luma_offset_l0[1] = -3;
    t.chroma_weight_l0_flag[1] = 1;
    t.chroma_weight_l0[0][1] = 15;
    t.chroma_offset_l0[0][1] = 4;
    t.chroma_weight_l0[1][1] = -2;
    t.chroma_offset_l0[1][1] = -128;
    t.chroma_weight_l0_flag[2] = 1;
    t.chroma_weight_l0[0][2] = 16;
    t.chroma_weight_l0[1][2] = 17;
    t.luma_weight_l0_flag[3] = 1;
    t.luma_weight_l0[3] = -128;
    t.luma_offset_l0[3] = 127;
    plans.push_back(p);
  }
  {  // 5: non-reference, picture 2 by pic num 2
    Plan p = skip(2, 5, 10, 0, -1);
    // As a non-reference picture it leaves the reference sets alone, and the next picture uses
    // frame_num 5 again.
    p.sh.nal_ref_idc = 0;
    // 5 - (2 + 1) = 2.
    SetMods(&p.sh, {{0, 2, 0}});
    plans.push_back(p);
  }
  {  // 6: marking 4, 3, 1, 6: S{2,3}, L{0: 4, 1: 6}
    Plan p = intra(106, 5, 12, 1);
    // Command 4 comes first because it allows long-term indices 0 and 1, which the others use.
    // Command 3 turns picture 5 - 1 = 4 into long-term 0, command 1 drops picture 5 - 4 = 1, and
    // command 6 keeps the current picture as long-term 1. That makes four references, the limit.
    SetMarking(&p.sh, {{4, 0, 0, 0, 2}, {3, 0, 0, 0, 0}, {1, 3, 0, 0, 0}, {6, 0, 0, 1, 0}});
    plans.push_back(p);
  }
  {  // 7: long-term 1 (picture 6); marking 2 drops long-term 0: S{2,3,7}, L{1: 6}
    Plan p = skip(6, 6, 14, 1, 2);
    SetMods(&p.sh, {{2, 0, 1}});
    // Denominator 0 makes the default luma weight 1, so the weight written for index 1 equals the
    // default.
    p.sh.pred_weight_table.luma_log2_weight_denom = 0;
    p.sh.pred_weight_table.chroma_log2_weight_denom = 7;
    p.sh.pred_weight_table.luma_weight_l0_flag[1] = 1;
    p.sh.pred_weight_table.luma_weight_l0[1] = 1;
    // Long-term 0 is picture 4. Dropping it makes room for this picture within the limit of four.
    SetMarking(&p.sh, {{2, 0, 0, 0, 0}});
    plans.push_back(p);
  }
  {  // 8: picture 2 then 3 by subtracting and adding; marking 5 leaves S{8} as frame 0
    Plan p = skip(2, 7, 16, 0, 2);
    // 7 - (4 + 1) = 2, then 2 + (0 + 1) = 3: the second command counts from the picture number the
    // first one reached.
    SetMods(&p.sh, {{0, 4, 0}, {1, 0, 0}});
    // Command 5 drops all references and makes this picture count as frame 0, which is why the
    // next one has frame_num 1 and order count 2.
    SetMarking(&p.sh, {{5, 0, 0, 0, 0}});
    plans.push_back(p);
  }
  {  // 9: skips with one I_PCM macroblock in a P slice, no loop filter: S{8,9}
    Plan p = skip(8, 1, 2, 0, -1);
    // Both copy_of and pcm_picture are set, so the expected picture is a copy with PCM samples
    // laid over the listed macroblocks.
    p.pcm_picture = 109;
    p.pcm_mbs = {2, 9};
    p.sh.disable_deblocking_filter_idc = 1;
    plans.push_back(p);
  }
  {  // 10: IDR kept as long-term 0
    // An IDR picture empties the reference set, so frame_num and order count start at 0 again.
    Plan p = intra(110, 0, 0, 5);
    p.sh.idr_pic_id = 7;
    p.sh.dec_ref_pic_marking.long_term_reference_flag = 1;
    plans.push_back(p);
  }
  {  // 11: the only reference is long-term; deblocking offsets on skips change nothing
    Plan p = skip(10, 1, 2, 0, -1);
    // Neighbouring skips share reference and motion, so the loop filter has strength 0 between
    // them whatever the offsets.
    p.sh.slice_alpha_c0_offset_div2 = 3;
    p.sh.slice_beta_offset_div2 = -2;
    p.sh.first_mb_in_slice = 0;
    plans.push_back(p);
  }
  return plans;
}

struct TraceField {
  std::string name;
  int64_t value;
};
struct Section {
  std::string title;
  std::vector<TraceField> fields;
};

// Sections of a trace_headers log from the first packet on, one per parameter set or slice.
std::vector<Section> ParseTrace(const std::string& log) {
  // Anything logged before the first packet is ignored, so headers printed earlier do not add
  // extra sections.
  std::istringstream in(log);
  std::string line;
  std::vector<Section> out;
  bool started = false;
  while (std::getline(in, line)) {
    // Removes the logger's prefix, leaving the bare field line or title.
    const size_t tag = line.find("] ");
    if (line.find("[trace_headers") != std::string::npos && tag != std::string::npos)
      line = line.substr(tag + 2);
    if (line.rfind("Packet:", 0) == 0) started = true;
    if (!started) continue;
    std::istringstream f(line);
    int64_t pos;
    TraceField tf;
    std::string bits, eq;
    // A field line has the form 8 profile_idc 01001101 = 77: position, name, bits, equals sign and
    // value. Lines that do not parse this way are dropped unless they are one of the three titles.
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) &&
        (f >> pos >> tf.name >> bits >> eq >> tf.value) && eq == "=") {
      if (!out.empty()) out.back().fields.push_back(tf);
    } else if (line == "Sequence Parameter Set" || line == "Picture Parameter Set" ||
               line == "Slice Header") {
      out.push_back({line, {}});
    }
  }
  return out;
}

// A field name without its subscripts: the trace subscripts only some elements; the fields'
// order carries the indices.
std::string BaseName(const std::string& name) {
  // A name without a bracket is kept whole, since find then returns npos.
  const std::string base = name.substr(0, name.find('['));
  // Two spellings of one field; CompareFields passes the names of both sides through here, so
  // either matches.
  return base == "gaps_in_frame_num_allowed_flag" ? "gaps_in_frame_num_value_allowed_flag" : base;
}

void CompareFields(const qrtHeaderFields& ours, const Section& s, const std::string& where) {
  std::vector<TraceField> theirs;
  for (const TraceField& f : s.fields) {
    // Trailing bits of the NAL unit, which our field lists do not contain.
    if (f.name == "rbsp_stop_one_bit" || f.name == "rbsp_alignment_zero_bit") continue;
    theirs.push_back(f);
  }
  // Fields are compared by position, so the counts must agree before the loop indexes both lists.
  ASSERT_EQ(theirs.size(), ours.size()) << where;
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(BaseName(ours[i].first), BaseName(theirs[i].name)) << where << " field " << i;
    EXPECT_EQ(ours[i].second, theirs[i].value) << where << " " << ours[i].first;
  }
}

class HeaderWritersFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal. dir_ takes
    // a copy before the array goes out of scope.
    char tmpl[] = "/tmp/qrt_enc_headers_XXXXXX";
    const char* d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    dir_ = d;
  }
  void TearDown() override {
    // dir_ is empty when SetUp failed, and then nothing is removed. Setting QRT_KEEP leaves the
    // stream and decoded pictures for inspection.
    if (!dir_.empty() && !getenv("QRT_KEEP")) RunCommand("rm -rf " + dir_);
  }
  std::string dir_;
};

// Builds the expected pictures alongside the stream, then has FFmpeg decode it and print its
// headers.
TEST_F(HeaderWritersFfmpeg, PcmAndSkipPicturesDecodeAndTraceEqual) {
  StreamBuilder b;
  b.WriteParamSets();
  const std::vector<Plan> plans = MakePlans(b);
  std::vector<HeaderPicture> pics;
  for (const Plan& p : plans) {
    // copy_of names an earlier picture, so it is already in pics.
    HeaderPicture pic = p.copy_of >= 0 ? pics[static_cast<size_t>(p.copy_of)]
                                 : RandomPicture(static_cast<uint32_t>(p.pcm_picture));
    if (p.copy_of >= 0 && p.pcm_picture >= 0) {  // PCM macroblocks over the copy
      const HeaderPicture pcm = RandomPicture(static_cast<uint32_t>(p.pcm_picture));
      for (int mb : p.pcm_mbs) {
        const int x = mb % kHeaderWidthMbs, y = mb / kHeaderWidthMbs;
        for (int r = 0; r < 16; ++r)
          for (int c = 0; c < 16; ++c)
            pic.y[(y * 16 + r) * kHeaderW + x * 16 + c] = pcm.y[(y * 16 + r) * kHeaderW + x * 16 + c];
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < 8; ++c) {
            const int i = (y * 8 + r) * (kHeaderW / 2) + x * 8 + c;
            pic.u[i] = pcm.u[i];
            pic.v[i] = pcm.v[i];
          }
      }
    }
    // Appended before writing because WritePicture reads its PCM samples from the last picture.
    pics.push_back(pic);
    b.WritePicture(p, pics);
  }
  const std::vector<uint8_t> stream = b.AnnexB();
  {
    std::ofstream f(dir_ + "/s.264", std::ios::binary);
    f.write(reinterpret_cast<const char*>(stream.data()),
            static_cast<std::streamsize>(stream.size()));
  }

  // Decoding: no -f h264, so FFmpeg's probe must accept the stream as it stands; unaligned
  // keeps the odd left crop exact.
  const std::string out =
      RunCommand("ffmpeg -nostdin -v error -threads 1 -xerror -flags unaligned -y -i " + dir_ +
                 "/s.264 -f rawvideo -pix_fmt yuv420p " + dir_ + "/ff.yuv");
  ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
  const std::vector<uint8_t> ff = ReadFile(dir_ + "/ff.yuv");
  // Chroma is 37 x 23, so a frame takes 74 * 46 + 2 * 37 * 23 = 5106 bytes.
  const size_t cw = (kOutW + 1) / 2, ch = (kOutH + 1) / 2;
  const size_t frame = static_cast<size_t>(kOutW * kOutH) + 2 * cw * ch;
  // A dropped or repeated picture shows up here. Comparing by index below also needs output order
  // to equal decoding order, which holds because the order count rises except where it restarts.
  ASSERT_EQ(ff.size(), frame * pics.size());
  for (size_t k = 0; k < pics.size(); ++k) {
    const uint8_t* f = ff.data() + k * frame;
    // Mismatches are counted, so a bad picture gives one failure instead of thousands.
    int bad = 0;
    for (int y = 0; y < kOutH; ++y)
      for (int x = 0; x < kOutW; ++x)
        bad += f[y * kOutW + x] != pics[k].y[(y + 2 * kCropTop) * kHeaderW + x + 2 * kCropLeft];
    for (int c = 0; c < 2; ++c) {
      // The planes follow each other without padding: luma, then the two chroma planes. Crop
      // offsets are in chroma samples, so they apply directly here and doubled for luma.
      const uint8_t* plane = f + kOutW * kOutH + c * cw * ch;
      const auto& want = c == 0 ? pics[k].u : pics[k].v;
      for (size_t y = 0; y < ch; ++y)
        for (size_t x = 0; x < cw; ++x)
          bad += plane[y * cw + x] != want[(y + kCropTop) * (kHeaderW / 2) + x + kCropLeft];
    }
    EXPECT_EQ(bad, 0) << "picture " << k;
  }

  // Every traced field equals the written records' field lists.
  const std::string trace = RunCommand("ffmpeg -nostdin -hide_banner -loglevel debug -i " + dir_ +
                                       "/s.264 -c copy -bsf:v trace_headers -f null -");
  ASSERT_EQ(trace.find("FAILED"), std::string::npos) << trace;
  const std::vector<Section> sections = ParseTrace(trace);
  // One sequence set, two picture sets and one slice for each of the 12 pictures make 15.
  ASSERT_EQ(sections.size(), 3 + plans.size());
  CompareFields(qrtListSpsFields(b.Sps()), sections[0], "SPS");
  CompareFields(qrtListPpsFields(b.Pps(0), b.Sps()), sections[1], "PPS 0");
  CompareFields(qrtListPpsFields(b.Pps(1), b.Sps()), sections[2], "PPS 1");
  for (size_t k = 0; k < plans.size(); ++k) {
    const auto& sh = plans[k].sh;
    ASSERT_EQ(sections[3 + k].title, "Slice Header");
    // The slice's own parameter sets are needed because they decide which header fields are
    // present.
    CompareFields(qrtListSliceFields(sh, *sh.GetSps(), *sh.GetPps()), sections[3 + k],
                  "slice " + std::to_string(k));
  }
}

}  // namespace
}  // namespace ns_avc
