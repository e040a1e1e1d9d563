// Refusal tables and derived values of the NAL header, SPS, PPS and slice-header parsers, on
// headers written bit by bit here.
#include <gtest/gtest.h>

#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/avc/nal/qrt_nal_hdr_parser.h"
#include "codec/avc/nal/qrt_nal_manager.h"
#include "codec/avc/tables/h264_tables.h"

namespace ns_avc {
namespace {

// Builds a header bit by bit, highest bit first. Calls chain, so a builder reads in stream order.
// No emulation prevention bytes are added, because the parsers take data that is already
// unescaped.
class BitWriter {
 public:
  // Writes the low n bits of v, so higher bits are lost: U(4, 0x13) writes 0011. With n = 0 it
  // writes nothing, which Ue needs for the value 0.
  BitWriter& U(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
    return *this;
  }
  // Exp-Golomb code: len zeros, then v + 1 in len + 1 bits. For v = 3, x is 4 and len is 2, giving
  // 00100; v = 0 gives the single bit 1.
  BitWriter& Ue(uint64_t v) {
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    U(len, 0);
    return U(len + 1, x);
  }
  // Maps signed values to code numbers 0, 1, -1, 2, -2 and so on: 26 becomes 51 and -26 becomes
  // 52.
  BitWriter& Se(int64_t v) {
    return Ue(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : static_cast<uint64_t>(-2 * v));
  }
  // Works on a copy, so the writer itself can go on. If the data already ends on a byte edge, the
  // stop bit adds a whole byte 0x80.
  std::vector<uint8_t> Rbsp() {  // with stop bit
    BitWriter w = *this;
    w.Bit(1);
    while (w.n_ % 8) w.Bit(0);
    return w.bytes_;
  }

 private:
  // A zero byte is appended at each multiple of 8, so only 1 bits need storing. Bit 10 lands in
  // the second byte with mask 0x20.
  void Bit(uint64_t b) {
    if (n_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  std::vector<uint8_t> bytes_;
  size_t n_ = 0;
};

// The defaults describe an SPS that parses: High profile, 96 x 64 luma samples, one reference
// frame. A case changes only what it tests. Crop values are in units of 2 luma samples.
struct SpsKnobs {
  int profile = 100, level = 40, id = 0, refs = 1, w_mbs = 6, h_mbs = 4;
  int poc_type = 2;
  bool crop = false;
  int crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
  int aspect_idc = -1, sar_w = 0, sar_h = 0;  // -1: no VUI
  bool matrix = false;
};

// Writes the elements in syntax order; a moved or missing one would shift each element after it.
// Values are not checked, so refused ones can be written too.
std::vector<uint8_t> Sps(const SpsKnobs& k) {
  BitWriter w;
  w.U(8, static_cast<uint64_t>(k.profile))
      .U(8, 0)
      .U(8, static_cast<uint64_t>(k.level))
      .Ue(static_cast<uint64_t>(k.id));
  if (k.profile == 100) {
    // 4:2:0, both bit depths 8, transform bypass off, then the matrix flag. Of the profiles the
    // tests expect to pass, only High carries this block.
    w.Ue(1).Ue(0).Ue(0).U(1, 0).U(1, k.matrix);
    if (k.matrix) {
      // List 0 explicit (deltas 1, then end with a 0 next scale), list 1 absent, list 2 "use
      // default", the rest absent.
      w.U(1, 1).Se(1).Se(-9);  // 8 -> 9 -> 0: the remaining entries repeat 9
      w.U(1, 0);
      w.U(1, 1).Se(-8);  // next scale 0 at j = 0: default matrix
      // Flags of lists 3 to 7. With 4:2:0 eight lists are signalled, so nothing is written for
      // lists 8 to 11.
      for (int i = 3; i < 8; ++i) w.U(1, 0);
    }
  }
  // The first 0 makes frame_num 4 bits wide, which Slice relies on when it writes the field.
  w.Ue(0).Ue(static_cast<uint64_t>(k.poc_type));
  // POC type 0 alone adds the lsb length. Type 2 needs no further element, and type 3 is expected
  // to be refused.
  if (k.poc_type == 0) w.Ue(2);
  w.Ue(static_cast<uint64_t>(k.refs))
      .U(1, 0)
      .Ue(static_cast<uint64_t>(k.w_mbs - 1))
      .Ue(static_cast<uint64_t>(k.h_mbs - 1));
  // Frame macroblocks only, direct 8x8 inference on, then the cropping flag.
  w.U(1, 1).U(1, 1).U(1, k.crop);
  if (k.crop)
    w.Ue(static_cast<uint64_t>(k.crop_l))
        .Ue(static_cast<uint64_t>(k.crop_r))
        .Ue(static_cast<uint64_t>(k.crop_t))
        .Ue(static_cast<uint64_t>(k.crop_b));
  w.U(1, k.aspect_idc >= 0);
  if (k.aspect_idc >= 0) {
    w.U(1, 1).U(8, static_cast<uint64_t>(k.aspect_idc));
    // 255 is the extended value, where width and height follow explicitly.
    if (k.aspect_idc == 255)
      w.U(16, static_cast<uint64_t>(k.sar_w)).U(16, static_cast<uint64_t>(k.sar_h));
    // Eight flags of 0, none of which brings further elements. low_delay_hrd_flag is not written
    // because it is sent only along with an HRD.
    for (int i = 0; i < 8; ++i) w.U(1, 0);  // overscan .. bitstream_restriction
  }
  return w.Rbsp();
}

// qp is the offset from 26, so 26 asks for QP 52. deblock_ctrl stays 1 for the slice tests, since
// Slice writes the deblocking element that this flag announces.
struct PpsKnobs {
  int id = 0, sps_id = 0, cabac = 0, refs_minus1 = 0, weighted = 0, qp = 0, deblock_ctrl = 1;
  bool ext = false;
  int t8x8 = 0, second_qp = 0;
};

std::vector<uint8_t> Pps(const PpsKnobs& k) {
  BitWriter w;
  w.Ue(static_cast<uint64_t>(k.id))
      .Ue(static_cast<uint64_t>(k.sps_id))
      .U(1, static_cast<uint64_t>(k.cabac))
      .U(1, 0)
      .Ue(0);
  w.Ue(static_cast<uint64_t>(k.refs_minus1)).Ue(0).U(1, static_cast<uint64_t>(k.weighted)).U(2, 0);
  w.Se(k.qp).Se(0).Se(0).U(1, static_cast<uint64_t>(k.deblock_ctrl)).U(1, 0).U(1, 0);
  // No flag announces these elements; a parser knows them only by the data left before the stop
  // bit. Leaving them out therefore gives the short form of the PPS.
  if (k.ext) w.U(1, static_cast<uint64_t>(k.t8x8)).U(1, 0).Se(k.second_qp);
  return w.Rbsp();
}

// Builds the header record directly, so the checks in qrtCNalHdrParser do not run on it.
qrtCNalUnitHeader Hdr(int type, int ref_idc = 3) {
  qrtCNalUnitHeader h;
  h.nal_unit_type = type;
  h.nal_ref_idc = ref_idc;
  return h;
}

// Slices go to index 0, so a second one would be parsed again into the same entry.
qrtStatus Feed(qrtCNalManager& m, const qrtCNalUnitHeader& h, const std::vector<uint8_t>& rbsp,
               int lenient = 0) {
  qrtCDecBitstream bs(rbsp.data(), rbsp.size());
  return m.Dispatch(bs, h, 0, lenient);
}

// The byte holds 1, 2 and 5 bits: 0x67 is ref_idc 3 with type 7, and 0xe7 adds the forbidden bit.
// 0x07 and 0x05 have ref_idc 0 where it must not be 0. 0x26 is type 6 with ref_idc 1, accepted
// only when lenient. 0x0c and 0x0d mark the upper end of the accepted types.
TEST(NalHeader, Refusals) {
  struct Case {
    uint8_t byte;
    int lenient;
    uint32_t status;
  } cases[] = {
      {0x67, 0, 0},          {0x65, 0, 0},          {0x41, 0, 0},          {0x06, 0, 0},
      {0xe7, 0, 0xffbcff7e}, {0x07, 0, 0xffb4ff7d}, {0x05, 0, 0xffb4ff7d}, {0x26, 0, 0xffb2ff7d},
      {0x26, 1, 0},          {0x29, 0, 0xffb2ff7d}, {0x00, 0, 0xffafffff}, {0x02, 0, 0xffafffff},
      {0x0d, 0, 0xffafffff}, {0x0c, 0, 0},
  };
  for (const Case& c : cases) {
    qrtCNalHdrParser p;
    p.lenient = c.lenient;
    qrtCDecBitstream bs(&c.byte, 1);
    EXPECT_EQ(p.Parse(bs), qrtStatusOf(c.status)) << std::hex << int{c.byte};
  }
}

// Expects the exact status, so a header refused for some other reason fails the test. Limits are
// tested from both sides where possible.
TEST(Sps, RefusalTable) {
  struct Case {
    const char* what;
    SpsKnobs k;
    uint32_t status;
  };
  auto with = [](auto f) {
    SpsKnobs k;
    f(k);
    return k;
  };
  // With 240 x 135 = 32400 macroblocks, 5 references need 162000 and fit into 184320, while 6 need
  // 194400. The crop cases work on 96 x 64: 23 + 24 units remove 94 columns, 24 + 24 remove all
  // 96, and 32 units remove the full height. The huge offsets overflow a 32-bit int when added, so
  // the check needs a wider sum.
  const Case cases[] = {
      {"plain", SpsKnobs{}, 0},
      {"profile 88", with([](SpsKnobs& k) { k.profile = 88; }), 0xff74ffff},
      {"profile 110", with([](SpsKnobs& k) { k.profile = 110; }), 0xff74ffff},
      {"baseline", with([](SpsKnobs& k) { k.profile = 66; }), 0},
      {"level 52", with([](SpsKnobs& k) { k.level = 52; }), 0},
      {"level 53", with([](SpsKnobs& k) { k.level = 53; }), 0xff66ff7b},
      {"id 32", with([](SpsKnobs& k) { k.id = 32; }), 0xff62ff7a},
      {"poc type 3", with([](SpsKnobs& k) { k.poc_type = 3; }), 0xfef4ff73},
      {"17 refs", with([](SpsKnobs& k) { k.refs = 17; }), 0xfef0ff72},
      {"4K x 6 refs", with([](SpsKnobs& k) { k.w_mbs = 240, k.h_mbs = 135, k.refs = 6; }),
       0xfeeaff72},
      {"4K x 5 refs", with([](SpsKnobs& k) { k.w_mbs = 240, k.h_mbs = 135, k.refs = 5; }), 0},
      {"1080p x 16 refs", with([](SpsKnobs& k) { k.w_mbs = 120, k.h_mbs = 68, k.refs = 16; }), 0},
      {"wide, no refs", with([](SpsKnobs& k) { k.w_mbs = 544, k.h_mbs = 1, k.refs = 0; }),
       0xfeecff72},
      {"tall, no refs", with([](SpsKnobs& k) { k.w_mbs = 1, k.h_mbs = 544, k.refs = 0; }),
       0xfeecff72},
      {"huge area, no refs", with([](SpsKnobs& k) { k.w_mbs = 200, k.h_mbs = 200, k.refs = 0; }),
       0xfeecff72},
      {"max side", with([](SpsKnobs& k) { k.w_mbs = 543, k.h_mbs = 67, k.refs = 0; }), 0},
      {"crop keeps 2 columns",
       with([](SpsKnobs& k) { k.crop = true, k.crop_l = 23, k.crop_r = 24; }), 0},
      {"crop eats width", with([](SpsKnobs& k) { k.crop = true, k.crop_l = 24, k.crop_r = 24; }),
       0xfee4ff72},
      {"crop eats height", with([](SpsKnobs& k) { k.crop = true, k.crop_b = 32; }), 0xfee4ff72},
      {"crop huge",
       with([](SpsKnobs& k) { k.crop = true, k.crop_t = 0x7fffffff, k.crop_b = 0x7fffffff; }),
       0xfee4ff72},
      {"sar 4:2", with([](SpsKnobs& k) { k.aspect_idc = 255, k.sar_w = 4, k.sar_h = 2; }),
       0xfe6bff5c},
      {"sar 2:1", with([](SpsKnobs& k) { k.aspect_idc = 255, k.sar_w = 2, k.sar_h = 1; }), 0},
      {"sar 0:0", with([](SpsKnobs& k) { k.aspect_idc = 255; }), 0},
  };
  for (const Case& c : cases) {
    // A new manager per case, so no set from an earlier case is left behind.
    qrtCNalManager m;
    EXPECT_EQ(Feed(m, Hdr(7), Sps(c.k)), qrtStatusOf(c.status)) << c.what;
  }
  // Checks the short form of the status as well: an unsupported profile folds to -1.
  qrtCNalManager m;
  EXPECT_EQ(qrtFoldStatus(Feed(m, Hdr(7), Sps(with([](SpsKnobs& k) { k.profile = 88; })))), -1);
}

// The first pair is the expected display aspect, the second the sample aspect. The case of 40 x 30
// macroblocks at 4:3 is exact: 640 * 4 to 480 * 3 is 16:9. 1920 x 1088 is really 30:17 yet must
// give 16:9, so the match has a tolerance. With no VUI, idc 0, the reserved idc 17 or a zero in
// the ratio, the coded size and 1:1 are expected.
TEST(Sps, AspectAndCropDerivation) {
  struct Case {
    SpsKnobs k;
    int aw, ah, sw, sh;
  };
  auto sps = [](int w, int h, int idc, int sw = 0, int sh = 0) {
    SpsKnobs k;
    k.w_mbs = w, k.h_mbs = h, k.aspect_idc = idc, k.sar_w = sw, k.sar_h = sh;
    return k;
  };
  const Case cases[] = {
      {sps(6, 4, -1), 96, 64, 1, 1},         {sps(120, 68, 1), 16, 9, 1, 1},
      {sps(40, 30, 1), 4, 3, 1, 1},          {sps(45, 30, 2), 16, 9, 12, 11},
      {sps(40, 30, 0), 640, 480, 1, 1},      {sps(40, 30, 255, 0, 7), 640, 480, 1, 1},
      {sps(40, 30, 255, 4, 3), 16, 9, 4, 3}, {sps(40, 30, 17), 640, 480, 1, 1},
  };
  for (const Case& c : cases) {
    qrtCNalManager m;
    ASSERT_EQ(Feed(m, Hdr(7), Sps(c.k)), 0);
    const auto s = m.SpsById(0);
    EXPECT_EQ(s->aspect_width, c.aw);
    EXPECT_EQ(s->aspect_height, c.ah);
    EXPECT_EQ(s->sar_width, c.sw);
    EXPECT_EQ(s->sar_height, c.sh);
  }
  SpsKnobs k;
  // Four different offsets, so a mix-up of sides would show: x is 2 * 1, y is 2 * 3, and the size
  // shrinks by 2 * 3 and 2 * 7.
  k.crop = true, k.crop_l = 1, k.crop_r = 2, k.crop_t = 3, k.crop_b = 4;
  qrtCNalManager m;
  ASSERT_EQ(Feed(m, Hdr(7), Sps(k)), 0);
  const auto s = m.SpsById(0);
  EXPECT_EQ(s->CropX(), 2);
  EXPECT_EQ(s->CropY(), 6);
  EXPECT_EQ(s->CropWidth(), 96 - 6);
  EXPECT_EQ(s->CropHeight(), 64 - 14);
}

// Uses the matrix written by Sps to cover an explicit list, a list that copies its predecessor, a
// signalled default and absent lists.
TEST(Sps, ScalingListsFollowFallbackRuleA) {
  SpsKnobs k;
  k.matrix = true;
  qrtCNalManager m;
  ASSERT_EQ(Feed(m, Hdr(7), Sps(k)), 0);
  const auto s = m.SpsById(0);
  const uint8_t* l0 = s->scaling_lists.List(0);
  // Scan position 0 holds 9; every later one repeats it.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(l0[i], 9) << i;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s->scaling_lists.List(1)[i], 9);  // copies list 0
  // List 2 signalled "default", list 3 absent: the intra and inter defaults, stored column-major.
  for (int j = 0; j < 16; ++j) {
    // The default tables are in scan order and the stored lists are not, so each scan position is
    // mapped to its place in the list before comparing.
    const int at = tab::kZigzag4x4Frame[j][4];
    EXPECT_EQ(s->scaling_lists.List(2)[at], tab::kDefaultScalingLists[0][j]);
    EXPECT_EQ(s->scaling_lists.List(3)[at], tab::kDefaultScalingLists[1][j]);
    // Lists 4 and 5 are absent too, so the default taken by list 3 is passed on from list to list.
    EXPECT_EQ(s->scaling_lists.List(5)[at], tab::kDefaultScalingLists[1][j]);
  }
  for (int j = 0; j < 64; ++j) {
    // The first two 8x8 lists have nothing before them to copy and take their own defaults, intra
    // for 6 and inter for 7.
    EXPECT_EQ(s->scaling_lists.List(6)[tab::kZigzag8x8Frame[j][4]],
              tab::kDefaultScalingLists[2][j]);
    EXPECT_EQ(s->scaling_lists.List(7)[tab::kZigzag8x8Frame[j][4]],
              tab::kDefaultScalingLists[3][j]);
  }
}

// Sends the SPS with id 0 three times: new, unchanged, then wider. The PPS is parsed after the
// first one and must keep referring to it.
TEST(Sps, ReplacementIsTrackedAndNeverDangles) {
  qrtCNalManager m;
  ASSERT_EQ(Feed(m, Hdr(7), Sps({})), 0);
  ASSERT_EQ(Feed(m, Hdr(8), Pps({})), 0);
  EXPECT_EQ(m.ReplacedSpsId(), qrtCNalManager::kNoReplacedSps);
  const auto pps = m.PpsById(0);
  // Kept only to compare identity; pps owns the set, so the pointer stays valid through the
  // replacements.
  const qrtCSpsParser* first = pps->Sps().get();
  ASSERT_EQ(Feed(m, Hdr(7), Sps({})), 0);
  // Sending the same content again still counts as a replacement, but not as a change.
  EXPECT_EQ(m.ReplacedSpsId(), 0);
  EXPECT_FALSE(m.ReplacedSpsChanged());
  SpsKnobs bigger;
  bigger.w_mbs = 8;
  ASSERT_EQ(Feed(m, Hdr(7), Sps(bigger)), 0);
  EXPECT_EQ(m.ReplacedSpsId(), 0);
  EXPECT_TRUE(m.ReplacedSpsChanged());
  // The PPS still holds the set it was parsed against.
  EXPECT_EQ(pps->Sps().get(), first);
  // Stored as width minus 1: 6 macroblocks in the old set, 8 in the new one.
  EXPECT_EQ(pps->Sps()->pic_width_in_mbs_minus1, 5);
  EXPECT_EQ(m.SpsById(0)->pic_width_in_mbs_minus1, 7);
}

// The profile column sets the SPS each PPS refers to, because the same PPS can be valid under one
// profile and refused under another. The Main cases show that lenient admits the extension itself
// but not 8x8 transforms. A second chroma offset of 1 is refused although it is within -12 to 12,
// with a different status per profile.
TEST(Pps, RefusalTable) {
  struct Case {
    const char* what;
    int profile;
    PpsKnobs k;
    int lenient;
    uint32_t status;
  };
  auto with = [](auto f) {
    PpsKnobs k;
    f(k);
    return k;
  };
  const Case cases[] = {
      {"plain", 100, PpsKnobs{}, 0, 0},
      {"unknown sps", 100, with([](PpsKnobs& k) { k.sps_id = 3; }), 0, 0xfd3eff7f},
      {"sps id 32", 100, with([](PpsKnobs& k) { k.sps_id = 32; }), 0, 0xfd41ff7a},
      {"pps id 256", 100, with([](PpsKnobs& k) { k.id = 256; }), 0, 0xfd45ff71},
      {"baseline cabac", 66, with([](PpsKnobs& k) { k.cabac = 1; }), 0, 0xfd38ff70},
      {"32 refs", 100, with([](PpsKnobs& k) { k.refs_minus1 = 32; }), 0, 0xfcecff6e},
      {"baseline weighted", 66, with([](PpsKnobs& k) { k.weighted = 1; }), 0, 0xfce4ff6d},
      {"qp 52", 100, with([](PpsKnobs& k) { k.qp = 26; }), 0, 0xfcdaff6c},
      {"qp 0", 100, with([](PpsKnobs& k) { k.qp = -26; }), 0, 0},
      {"main ext strict", 77, with([](PpsKnobs& k) { k.ext = true; }), 0, 0xfcc3ff80},
      {"main ext lenient", 77, with([](PpsKnobs& k) { k.ext = true; }), 1, 0},
      {"main 8x8", 77, with([](PpsKnobs& k) { k.ext = true, k.t8x8 = 1; }), 1, 0xfcbfff6a},
      {"high 8x8", 100, with([](PpsKnobs& k) { k.ext = true, k.t8x8 = 1; }), 0, 0},
      {"high second qp", 100, with([](PpsKnobs& k) { k.ext = true, k.second_qp = 1; }), 0,
       0xfc63ffff},
      {"main second qp", 77, with([](PpsKnobs& k) { k.ext = true, k.second_qp = 1; }), 1,
       0xfc65ff6c},
      {"second qp 13", 100, with([](PpsKnobs& k) { k.ext = true, k.second_qp = 13; }), 0,
       0xfc67ff6c},
  };
  for (const Case& c : cases) {
    qrtCNalManager m;
    SpsKnobs s;
    s.profile = c.profile;
    // Has to come first: the PPS is parsed against this SPS.
    ASSERT_EQ(Feed(m, Hdr(7), Sps(s)), 0);
    EXPECT_EQ(Feed(m, Hdr(8), Pps(c.k), c.lenient), qrtStatusOf(c.status)) << c.what;
  }
}

// Slice header knobs over SPS (High, 3 refs, 4 bits of frame_num, POC type 2) and a PPS with
// weighted prediction off unless asked.
struct SliceKnobs {
  // The defaults give a P slice of a non-IDR reference picture; type 5 also states that the whole
  // picture is P.
  int type = 5, nal_type = 1, ref_idc = 2, frame_num = 1, first_mb = 0;
  int override_refs = -1;         // num_ref_idx_l0_active_minus1 when overriding
  std::vector<int> modification;  // idc values, each 0 followed by diff 0
  std::vector<int> mmco;          // operations, each with field 0
  int qp_delta = 0;
};

// Writes only what the SPS and PPS of these tests call for. POC type 2 sends no order count, CAVLC
// sends no cabac_init_idc, and without weighted prediction there is no weight table.
std::vector<uint8_t> Slice(const SliceKnobs& k) {
  BitWriter w;
  w.Ue(static_cast<uint64_t>(k.first_mb))
      .Ue(static_cast<uint64_t>(k.type))
      .Ue(0)
      .U(4, static_cast<uint64_t>(k.frame_num));
  if (k.nal_type == 5) w.Ue(0);
  if (k.type % 5 == 0) {
    w.U(1, k.override_refs >= 0);
    if (k.override_refs >= 0) w.Ue(static_cast<uint64_t>(k.override_refs));
    w.U(1, !k.modification.empty());
    for (int idc : k.modification) {
      w.Ue(static_cast<uint64_t>(idc));
      // Idc 3 closes the list and has no operand.
      if (idc != 3) w.Ue(0);
    }
  }
  // Marking is sent only for reference pictures; IDR pictures have two flags instead of the
  // command list.
  if (k.ref_idc) {
    if (k.nal_type == 5) {
      w.U(1, 0).U(1, 0);
    } else {
      w.U(1, !k.mmco.empty());
      for (int op : k.mmco) {
        w.Ue(static_cast<uint64_t>(op));
        // Operations 0 and 5 have no operand and 3 has two, so a wrong count here would shift all
        // later elements.
        if (op == 1 || op == 2 || op == 4 || op == 6) w.Ue(0);
        if (op == 3) w.Ue(0).Ue(0);
      }
    }
  }
  // Value 1 switches the filter off, so the two filter offsets are not sent.
  w.Se(k.qp_delta).Ue(1);  // deblocking off
  return w.Rbsp();
}

// The picture has 6 x 4 = 24 macroblocks, so 23 is the last valid first_mb. One reference is
// active by default, hence one modification passes and two do not. Operation 5 is refused next to
// 1 or 6 in the tested orders, and 4 may not appear twice. The initial QP is 26, so a delta of 26
// gives 52 and -26 gives 0.
TEST(SliceHeader, RefusalTable) {
  struct Case {
    const char* what;
    SliceKnobs k;
    uint32_t status;
  };
  auto with = [](auto f) {
    SliceKnobs k;
    f(k);
    return k;
  };
  const Case cases[] = {
      {"P", SliceKnobs{}, 0},
      {"B", with([](SliceKnobs& k) { k.type = 1; }), 0xfc15ffff},
      {"B all", with([](SliceKnobs& k) { k.type = 6; }), 0xfc15ffff},
      {"type 10", with([](SliceKnobs& k) { k.type = 10; }), 0xfc18ff67},
      {"I all", with([](SliceKnobs& k) { k.type = 7; }), 0},
      {"IDR frame_num 1", with([](SliceKnobs& k) { k.type = 7, k.nal_type = 5, k.ref_idc = 3; }),
       0xfbffff66},
      {"IDR",
       with([](SliceKnobs& k) { k.type = 7, k.nal_type = 5, k.ref_idc = 3, k.frame_num = 0; }), 0},
      {"first mb outside", with([](SliceKnobs& k) { k.first_mb = 24; }), 0xfc08ff68},
      // More active entries than the sequence keeps references: the list repeats pictures.
      {"4 refs of 3", with([](SliceKnobs& k) { k.override_refs = 3; }), 0},
      {"3 refs of 3", with([](SliceKnobs& k) { k.override_refs = 2; }), 0},
      {"16 refs of 3, 16 modifications", with([](SliceKnobs& k) {
         k.override_refs = 15;
         k.modification.assign(16, 0);
         // Sixteen active entries allow sixteen changes, and the closing command comes on top of
         // them.
         k.modification.push_back(3);
       }),
       0},
      {"17 refs", with([](SliceKnobs& k) { k.override_refs = 16; }), 0xfbc2ff6e},
      {"modification ends at once", with([](SliceKnobs& k) { k.modification = {3}; }), 0xfb48ff62},
      {"one modification", with([](SliceKnobs& k) {
         k.modification = {0, 3};
       }),
       0},
      {"too many modifications", with([](SliceKnobs& k) {
         k.modification = {0, 1, 3};
       }),
       0xfb48ff62},
      {"modification idc 4", with([](SliceKnobs& k) { k.modification = {4}; }), 0xfb48ff62},
      {"mmco 5 then 1", with([](SliceKnobs& k) {
         k.mmco = {5, 1, 0};
       }),
       0xfabfff60},
      {"mmco 1 then 5", with([](SliceKnobs& k) {
         k.mmco = {1, 5, 0};
       }),
       0xfabfff60},
      {"mmco 6 then 5", with([](SliceKnobs& k) {
         k.mmco = {6, 5, 0};
       }),
       0xfabfff60},
      {"mmco 4 twice", with([](SliceKnobs& k) {
         k.mmco = {4, 4, 0};
       }),
       0xfabfff60},
      {"mmco 1, 3", with([](SliceKnobs& k) {
         k.mmco = {1, 3, 0};
       }),
       0},
      {"mmco 7", with([](SliceKnobs& k) { k.mmco = {7}; }), 0xfadbff60},
      {"qp 52", with([](SliceKnobs& k) { k.qp_delta = 26; }), 0xfb9dff5e},
      {"qp 0", with([](SliceKnobs& k) { k.qp_delta = -26; }), 0},
  };
  for (const Case& c : cases) {
    qrtCNalManager m;
    SpsKnobs s;
    s.refs = 3;
    ASSERT_EQ(Feed(m, Hdr(7), Sps(s)), 0);
    PpsKnobs p;
    p.refs_minus1 = 0;
    ASSERT_EQ(Feed(m, Hdr(8), Pps(p)), 0);
    const qrtStatus st = Feed(m, Hdr(c.k.nal_type, c.k.ref_idc), Slice(c.k));
    EXPECT_EQ(st, qrtStatusOf(c.status)) << c.what;
    EXPECT_EQ(m.SliceCount(), st == 0 ? 1 : 0) << c.what;  // a failure clears the slice list
  }
  qrtCNalManager m;
  ASSERT_EQ(Feed(m, Hdr(7), Sps({})), 0);
  ASSERT_EQ(Feed(m, Hdr(8), Pps({})), 0);
  EXPECT_EQ(qrtFoldStatus(Feed(m, Hdr(1, 2), Slice(with([](SliceKnobs& k) { k.type = 1; })))), -1);
  // The default frame_num is 1, which an IDR slice may not have. This status folds to -128, unlike
  // the unsupported B slice above.
  EXPECT_EQ(qrtFoldStatus(
                Feed(m, Hdr(5, 3), Slice(with([](SliceKnobs& k) { k.type = 7, k.nal_type = 5; })))),
            -128);
}

TEST(SliceHeader, MissingParameterSetsAndSliceIndex) {
  qrtCNalManager m;
  EXPECT_EQ(Feed(m, Hdr(1, 2), Slice({})), ns_status::kSliceNoParameterSets);
  ASSERT_EQ(Feed(m, Hdr(7), Sps({})), 0);
  ASSERT_EQ(Feed(m, Hdr(8), Pps({})), 0);
  const auto rbsp = Slice({});
  qrtCDecBitstream bs(rbsp.data(), rbsp.size());
  // The list is empty, so index 0 is the only one that may be added.
  EXPECT_EQ(m.Dispatch(bs, Hdr(1, 2), 1), ns_status::kNalManagerSliceIndexRange);
  qrtCDecBitstream bs0(rbsp.data(), rbsp.size());
  EXPECT_EQ(m.Dispatch(bs0, Hdr(1, 2), 0), 0);
  // The slice entry and the table share one object, so the pointers are equal until the SPS is
  // replaced.
  EXPECT_EQ(m.ActiveSps(), m.SpsById(0).get());
  EXPECT_NE(m.SliceParser(0), nullptr);
  EXPECT_EQ(m.SliceParser(1), nullptr);
  // A truncated slice header reads zeros past its end, which no field accepts.
  const std::vector<uint8_t> cut(rbsp.begin(), rbsp.begin() + 1);
  qrtCDecBitstream bs1(cut.data(), cut.size());
  EXPECT_TRUE(qrtFailed(m.Dispatch(bs1, Hdr(1, 2), 0)));
  // Confirms that the parser did read past the single byte, not merely that it failed.
  EXPECT_TRUE(bs1.Overrun());
}

}  // namespace
}  // namespace ns_avc
