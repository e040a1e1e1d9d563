// Header writers: the byte and bit cases of the syntax, refusals, and round trips through the
// decoder's parsers (written record and parsed record list the same syntax fields).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/encoder/qrt_param_set_writers.h"
#include "codec/avc/encoder/qrt_slice_hdr_writer.h"
#include "codec/avc/nal/qrt_header_fields.h"
#include "codec/avc/nal/qrt_nal_hdr_parser.h"
#include "codec/avc/nal/qrt_nal_manager.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// Pairs a zero-filled 4096-byte buffer with a bit writer attached to its storage. buf is declared
// before bs and must not be resized afterwards, because the writer was given the raw data pointer.
struct Written {
  std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
  qrtCEncBitstream bs;
  Written() { bs.Attach(buf.data(), static_cast<int>(buf.size())); }
  // The bits written so far (stores the pending ones).
  std::string Bits() {
    // The count is taken before Flush and handed back to Rewind, so the writer stands at the same
    // bit position after the call as before it.
    const uint32_t n = bs.BitCount();
    bs.Flush();
    bs.Rewind(n);
    std::string s;
    // Bits are read from the most significant end of each byte. For i = 9 this is bit 6 of buf[1].
    for (uint32_t i = 0; i < n; ++i) s += ((buf[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return s;
  }
};

// Expected Exp-Golomb code of v: len zeros, then v + 1 in len + 1 bits, where len is the position
// of its top set bit. For v = 3, x is 4 and len is 2, which gives 00100.
std::string Ue(uint32_t v) {
  std::string s;
  // Widened to 64 bits so that adding 1 to the largest uint32_t does not wrap to 0.
  const uint64_t x = static_cast<uint64_t>(v) + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  s.append(static_cast<size_t>(len), '0');
  for (int i = len; i >= 0; --i) s += ((x >> i) & 1) ? '1' : '0';
  return s;
}
// Signed values map to unsigned codes: positive v to 2v - 1, zero and negative v to -2v. So 2
// becomes 3, -1 becomes 2 and -3 becomes 6.
std::string Se(int v) { return Ue(v > 0 ? 2 * v - 1 : -2 * v); }
std::string Bits(uint32_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += ((v >> i) & 1) ? '1' : '0';
  return s;
}

// Smallest record the tests share, 6 by 4 macroblocks. Fields not set here keep the record's
// defaults, and SpsBits spells those out (profile 66, 16-bit frame_num), so a changed default
// shows up there.
qrtCSpsWriter BaseSps() {
  qrtCSpsWriter sps;
  sps.nal_ref_idc = 3;
  sps.nal_unit_type = 7;
  sps.level_idc = 31;
  sps.seq_parameter_set_id = 0;
  sps.max_num_ref_frames = 4;
  sps.pic_width_in_mbs_minus1 = 5;
  sps.pic_height_in_map_units_minus1 = 3;
  return sps;
}

// Counterpart of BaseSps: it refers to SPS 0, and a test that uses another SPS must change both
// ids itself.
qrtCPpsWriter BasePps() {
  qrtCPpsWriter pps;
  pps.nal_ref_idc = 3;
  pps.nal_unit_type = 8;
  pps.pic_parameter_set_id = 0;
  pps.seq_parameter_set_id = 0;
  return pps;
}

TEST(HeaderWriters, NalHeaderBytes) {
  // Starts at a nonzero value so that the check for 0 below proves Create stored a status.
  qrtStatus s = -1;
  std::unique_ptr<qrtCNalHdrWriter> h(qrtCNalHdrWriter::Create(&s));
  ASSERT_TRUE(h);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(h->nal_unit_type, -1);
  EXPECT_EQ(h->Write(nullptr), ns_status::kEncNalHeaderNoBits);
  // The byte is nal_ref_idc in bits 5 and 6 above the 5-bit type: 3 and 7 give 0x60 + 7 = 0x67, 2
  // and 5 give 0x40 + 5 = 0x45.
  for (auto [ref, type, byte] : {std::tuple{3, 7, 0x67}, {0, 1, 0x01}, {2, 5, 0x45}}) {
    Written w;
    h->nal_ref_idc = ref;
    h->nal_unit_type = type;
    ASSERT_EQ(h->Write(&w.bs), 0);
    w.bs.Flush();
    EXPECT_EQ(w.buf[0], byte);
  }
  // Set before the two Create calls, which take the header values over into the new records; the
  // checks below look for 1 and 8 there.
  h->nal_ref_idc = 1;
  h->nal_unit_type = 8;
  std::unique_ptr<qrtCSpsWriter> sps(qrtCSpsWriter::Create(h.get(), &s));
  std::unique_ptr<qrtCPpsWriter> pps(qrtCPpsWriter::Create(h.get(), &s));
  ASSERT_TRUE(sps && pps);
  EXPECT_EQ(sps->nal_ref_idc, 1);
  EXPECT_EQ(pps->nal_unit_type, 8);
  EXPECT_EQ(sps->log2_max_frame_num_minus4, 12);  // the record's defaults: 16-bit frame_num
}

TEST(HeaderWriters, SpsBits) {
  {  // Profile 66: no chroma_format_idc; cropping with zero offsets still writes four ue(0).
    qrtCSpsWriter sps = BaseSps();
    sps.frame_cropping_flag = 1;
    Written w;
    ASSERT_EQ(sps.Write(&w.bs), 0);
    // In order: profile, eight constraint and reserved bits, level, SPS id, frame_num size, POC
    // type 0 with its lsb size, reference count, gaps flag, width, height, frame-only flag, direct
    // 8x8 flag, cropping flag, four offsets, and the VUI flag.
    const std::string want = Bits(66, 8) + "00000" + "000" + Bits(31, 8) + Ue(0) + Ue(12) + Ue(0) +
                             Ue(12) + Ue(4) + "1" + Ue(5) + Ue(3) + "1" + "0" + "1" + "1111" + "0";
    EXPECT_EQ(w.Bits(), want);
  }
  {  // Profile 100 with a sequence scaling matrix is refused.
    qrtCSpsWriter sps = BaseSps();
    sps.profile_idc = 100;
    sps.seq_scaling_matrix_present_flag = 1;
    Written w;
    EXPECT_EQ(sps.Write(&w.bs), ns_status::kEncSpsScalingMatrix);
  }
  {  // VUI timing is refused after the aspect-ratio part is written.
    qrtCSpsWriter sps = BaseSps();
    sps.vui_parameters_present_flag = 1;
    sps.vui.aspect_ratio_info_present_flag = 1;
    sps.vui.aspect_ratio_idc = 255;
    sps.vui.sar_width = 4;
    sps.vui.sar_height = 3;
    sps.vui.timing_info_present_flag = 1;
    Written w;
    EXPECT_EQ(sps.Write(&w.bs), ns_status::kEncVuiSwitch);
    const std::string bits = w.Bits();
    // The last 42 bits are two flags (VUI present, aspect ratio present), the 8-bit idc and two
    // 16-bit sizes: 2 + 8 + 16 + 16. Matching them at the very end also shows that no later VUI
    // field was written before the refusal.
    EXPECT_EQ(bits.substr(bits.size() - 42), "11" + Bits(255, 8) + Bits(4, 16) + Bits(3, 16));
  }
  EXPECT_EQ(BaseSps().Write(nullptr), ns_status::kEncSpsNoBits);
}

TEST(HeaderWriters, RefusesRecordsOutsideTheWrittenSubset) {
  // One refusal: write builds a record, tries to write it and returns the status, which must equal
  // want. The label is printed on failure.
  struct Case {
    const char* what;
    std::function<qrtStatus(qrtCEncBitstream*)> write;
    qrtStatus want;
  };
  const Case cases[] = {
      {"4:4:4",
       [](qrtCEncBitstream* bs) {
         auto s = BaseSps();
         // chroma_format_idc is part of the syntax for profile 100 but not for the default 66, so
         // the profile has to change for the value to matter.
         s.profile_idc = 100;
         s.chroma_format_idc = 3;
         return s.Write(bs);
       },
       ns_status::kEncSpsChromaFormat},
      {"field coding",
       [](qrtCEncBitstream* bs) {
         auto s = BaseSps();
         s.frame_mbs_only_flag = 0;
         return s.Write(bs);
       },
       ns_status::kEncSpsFieldCoding},
      {"slice groups",
       [](qrtCEncBitstream* bs) {
         auto p = BasePps();
         p.num_slice_groups_minus1 = 1;
         return p.Write(bs);
       },
       ns_status::kEncPpsSliceGroups},
      {"8x8 transform",
       [](qrtCEncBitstream* bs) {
         auto p = BasePps();
         // transform_8x8_mode_flag belongs to the optional tail of the PPS, which
         // extension_present switches on.
         p.extension_present = 1;
         p.transform_8x8_mode_flag = 1;
         return p.Write(bs);
       },
       ns_status::kEncPpsTransform8x8},
      {"scaling delta",
       [](qrtCEncBitstream* bs) {
         auto p = BasePps();
         p.extension_present = 1;
         p.pic_scaling_matrix_present_flag = 1;
         p.pic_scaling_list_present_flag[0] = 1;
         // Scaling lists are coded as differences from the previous entry, starting from 8. The
         // first one is 200 - 8 = 192, outside the -128 to 127 that the syntax allows.
         p.scaling_lists.Fill(200);  // first delta 192
         return p.Write(bs);
       },
       ns_status::kEncPpsScalingDelta},
      {"B slice",
       [](qrtCEncBitstream* bs) {
         auto sps = BaseSps();
         auto pps = BasePps();
         qrtCSliceHdrWriter sh;
         sh.SetParamSets(&sps, &pps);
         sh.slice_type = 1;
         return sh.Write(bs);
       },
       ns_status::kEncSliceType},
      {"17 references",
       [](qrtCEncBitstream* bs) {
         auto sps = BaseSps();
         auto pps = BasePps();
         qrtCSliceHdrWriter sh;
         sh.SetParamSets(&sps, &pps);
         sh.slice_type = 0;
         // The field holds the count minus one, so 16 means 17 references, one above the frame
         // limit of 16.
         sh.num_ref_idx_l0_active_minus1 = 16;
         return sh.Write(bs);
       },
       ns_status::kEncSliceRefCount},
      {"no parameter sets",
       [](qrtCEncBitstream* bs) {
         qrtCSliceHdrWriter sh;
         return sh.Write(bs);
       },
       ns_status::kEncSliceMissingParamSet},
      {"null writer",
       [](qrtCEncBitstream*) {
         qrtCSliceHdrWriter sh;
         // No parameter sets are attached here either, so this result also fixes the order of the
         // checks: the missing bit writer is reported first.
         return sh.Write(nullptr);
       },
       ns_status::kEncSliceNoBits},
      {"null writer pps", [](qrtCEncBitstream*) { return BasePps().Write(nullptr); },
       ns_status::kEncPpsNoBits},
  };
  for (const Case& c : cases) {
    // A fresh writer for each case, since a refused record can leave bits behind, as the VUI case
    // in SpsBits shows.
    Written w;
    EXPECT_EQ(c.write(&w.bs), c.want) << c.what;
  }
}

TEST(HeaderWriters, SliceHeaderBits) {
  qrtCSpsWriter sps = BaseSps();
  // Shortens frame_num to 4 bits and, with the next line, pic_order_cnt_lsb to 2 + 4 = 6 bits, so
  // that 6 is written as 000110.
  sps.log2_max_frame_num_minus4 = 0;
  sps.log2_max_pic_order_cnt_lsb_minus4 = 2;
  qrtCPpsWriter pps = BasePps();
  {  // IDR I slice, CAVLC, deblocking control.
    qrtCSliceHdrWriter sh;
    sh.SetParamSets(&sps, &pps);
    sh.slice_type = 7;
    sh.pic_parameter_set_id = 0;
    sh.frame_num = 0;
    sh.idr_pic_id = 65535;
    sh.pic_order_cnt_lsb = 6;
    sh.dec_ref_pic_marking.long_term_reference_flag = 1;
    sh.slice_qp_delta = -3;
    sh.disable_deblocking_filter_idc = 0;
    sh.slice_alpha_c0_offset_div2 = 2;
    sh.slice_beta_offset_div2 = -1;
    Written w;
    ASSERT_EQ(sh.Write(&w.bs), 0);
    // The pair 01 is the IDR form of reference marking: no_output_of_prior_pics_flag 0, then
    // long_term_reference_flag 1. The two offsets follow because deblocking idc is 0.
    EXPECT_EQ(w.Bits(), Ue(0) + Ue(7) + Ue(0) + "0000" + Ue(65535) + "000110" + "01" + Se(-3) +
                            Ue(0) + Se(2) + Se(-1));
  }
  {  // P slice without override; weight flags 0 are two bits per reference; idc 1 has no offsets.
    // Works on a copy, so weighted prediction stays off in the shared pps.
    qrtCPpsWriter wp = pps;
    wp.weighted_pred_flag = 1;
    qrtCSliceHdrWriter sh;
    sh.SetParamSets(&sps, &wp);
    sh.nal_unit_type = 1;
    // A non-reference picture carries no reference marking, so the expected string goes from the
    // weights straight to the QP delta.
    sh.nal_ref_idc = 0;
    sh.slice_type = 0;
    sh.pic_parameter_set_id = 0;
    sh.frame_num = 3;
    sh.pic_order_cnt_lsb = 6;
    sh.num_ref_idx_active_override_flag = 0;
    sh.num_ref_idx_l0_active_minus1 = 2;
    sh.disable_deblocking_filter_idc = 1;
    Written w;
    ASSERT_EQ(sh.Write(&w.bs), 0);
    // The two single zeros are the override and list modification flags. After the two weight
    // denominators come six zeros, a luma and a chroma flag for each of the 2 + 1 = 3 references
    // counted in the slice record.
    EXPECT_EQ(w.Bits(), Ue(0) + Ue(0) + Ue(0) + "0011" + "000110" + "0" + "0" + Ue(0) + Ue(0) +
                            "000000" + Se(0) + Ue(1));
  }
}

// Writes the units, parses them with the decoder's NAL manager and compares field lists.
class RoundTrip {
 public:
  // Writes header byte, payload and NAL end into one stream, since the record's own Write emits
  // the payload alone. The parsed SPS stays in manager_ for later PPS and slice calls. The helpers
  // return void because ASSERT macros need that.
  void Sps(const qrtCSpsWriter& sps) {
    Written w;
    qrtCNalHdrWriter h;
    h.nal_ref_idc = sps.nal_ref_idc;
    h.nal_unit_type = 7;
    ASSERT_EQ(h.Write(&w.bs), 0);
    ASSERT_EQ(sps.Write(&w.bs), 0);
    qrtCloseNal(&w.bs);
    Parse(w);
    auto parsed = manager_.SpsById(sps.seq_parameter_set_id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(qrtListSpsFields(*parsed), qrtListSpsFields(sps));
  }
  // Needs the SPS that pps refers to: it must have gone through Sps first, and both field lists
  // are built against the same one so that they are comparable.
  void Pps(const qrtCPpsWriter& pps, const qrtCSpsNal& sps) {
    Written w;
    qrtCNalHdrWriter h;
    h.nal_ref_idc = 3;
    h.nal_unit_type = 8;
    ASSERT_EQ(h.Write(&w.bs), 0);
    ASSERT_EQ(pps.Write(&w.bs), 0);
    qrtCloseNal(&w.bs);
    Parse(w);
    auto parsed = manager_.PpsById(pps.pic_parameter_set_id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(qrtListPpsFields(*parsed, sps), qrtListPpsFields(pps, sps));
    // Compares the six 4x4 lists entry by entry; without a scaling matrix the loop does not run.
    for (int i = 0; i < 6 && pps.pic_scaling_matrix_present_flag; ++i) {
      EXPECT_EQ(
          std::vector<uint8_t>(parsed->scaling_lists.List(i), parsed->scaling_lists.List(i) + 16),
          std::vector<uint8_t>(pps.scaling_lists.List(i), pps.scaling_lists.List(i) + 16))
          << "list " << i;
    }
  }
  // The SPS and PPS of sh must already have been parsed by this object, because the manager
  // resolves them by id.
  void Slice(const qrtCSliceHdrWriter& sh) {
    Written w;
    qrtCNalHdrWriter h;
    h.nal_ref_idc = sh.nal_ref_idc;
    h.nal_unit_type = sh.nal_unit_type;
    ASSERT_EQ(h.Write(&w.bs), 0);
    ASSERT_EQ(sh.Write(&w.bs), 0);
    qrtCloseNal(&w.bs);
    // Drops slices of earlier calls so that Slice(0) below is the one just parsed; the parameter
    // sets are still needed.
    manager_.ClearSlices();
    Parse(w);
    const auto* e = manager_.Slice(0);
    ASSERT_NE(e, nullptr);
    // Each side is listed with its own parameter sets: the parsed slice with those the manager
    // attached, the written one with those given to SetParamSets.
    EXPECT_EQ(qrtListSliceFields(*e->parser, *e->sps, *e->pps),
              qrtListSliceFields(sh, *sh.GetSps(), *sh.GetPps()));
  }

 private:
  // Feeds the finished unit to the decoder's side. The bit count is divided by 8, so the unit must
  // be closed to a whole byte first.
  void Parse(const Written& w) {
    std::vector<uint8_t> rbsp(w.buf.begin(), w.buf.begin() + w.bs.BitCount() / 8);
    // The added zero bytes are padding behind the data; the length passed to the reader leaves
    // them out.
    rbsp.resize(rbsp.size() + kQrtRbspPadding);
    qrtCDecBitstream bs(rbsp.data(), w.bs.BitCount() / 8);
    qrtCNalHdrParser hdr;
    // The header is parsed from the same reader first, which leaves it at the payload for
    // Dispatch.
    ASSERT_EQ(hdr.Parse(bs), 0);
    ASSERT_EQ(manager_.Dispatch(bs, hdr, 0), 0);
  }
  qrtCNalManager manager_;
};

TEST(HeaderWriters, ParameterSetsParseBackEqual) {
  std::vector<qrtCSpsWriter> spss;
  spss.push_back(BaseSps());
  {
    auto s = BaseSps();
    s.profile_idc = 100;
    s.seq_parameter_set_id = 1;
    s.constraint_set1_flag = 1;
    // POC type 2 has no further POC fields; with types 0 and 1 in the other two records, the three
    // together cover every type.
    s.pic_order_cnt_type = 2;
    s.frame_cropping_flag = 1;
    s.frame_crop_right_offset = 3;
    s.frame_crop_bottom_offset = 5;
    s.vui_parameters_present_flag = 1;
    s.vui.aspect_ratio_info_present_flag = 1;
    s.vui.aspect_ratio_idc = 255;
    s.vui.sar_width = 16;
    s.vui.sar_height = 11;
    spss.push_back(s);
  }
  {
    auto s = BaseSps();
    s.profile_idc = 77;
    s.seq_parameter_set_id = 2;
    s.pic_order_cnt_type = 1;
    s.offset_for_non_ref_pic = -2;
    s.offset_for_top_to_bottom_field = 1;
    // Must match the number of offsets filled in below, as the cycle length tells the parser how
    // many to read.
    s.num_ref_frames_in_pic_order_cnt_cycle = 3;
    s.offset_for_ref_frame[0] = 2;
    s.offset_for_ref_frame[1] = -4;
    s.offset_for_ref_frame[2] = 6;
    s.log2_max_frame_num_minus4 = 0;
    s.gaps_in_frame_num_value_allowed_flag = 0;
    s.direct_8x8_inference_flag = 1;
    spss.push_back(s);
  }
  RoundTrip rt;
  // All SPS go in before any PPS, because the second PPS refers to SPS 1.
  for (const auto& s : spss) rt.Sps(s);

  std::vector<qrtCPpsWriter> ppss;
  ppss.push_back(BasePps());
  {
    auto p = BasePps();
    p.pic_parameter_set_id = 1;
    p.seq_parameter_set_id = 1;
    p.entropy_coding_mode_flag = 1;
    p.num_ref_idx_l0_default_active_minus1 = 3;
    p.weighted_pred_flag = 1;
    // Stored relative to 26, so the initial QP is 20.
    p.pic_init_qp_minus26 = -6;
    p.chroma_qp_index_offset = -2;
    p.constrained_intra_pred_flag = 1;
    p.extension_present = 1;
    p.pic_scaling_matrix_present_flag = 1;
    qrtInitDefaultScalingLists(&p);
    p.second_chroma_qp_index_offset = -2;  // the decoder takes only the same offset
    ppss.push_back(p);
  }
  rt.Pps(ppss[0], spss[0]);
  rt.Pps(ppss[1], spss[1]);
}

TEST(HeaderWriters, SliceHeadersParseBackEqual) {
  qrtCSpsWriter sps = BaseSps();
  qrtCSpsWriter sps1 = BaseSps();
  sps1.seq_parameter_set_id = 1;
  sps1.pic_order_cnt_type = 1;
  // Profile 77 permits CABAC and weighted prediction, which pps1 turns on and the default profile
  // 66 does not have.
  sps1.profile_idc = 77;
  qrtCPpsWriter pps = BasePps();
  qrtCPpsWriter pps1 = BasePps();
  pps1.pic_parameter_set_id = 1;
  pps1.seq_parameter_set_id = 1;
  pps1.entropy_coding_mode_flag = 1;
  pps1.weighted_pred_flag = 1;
  pps1.bottom_field_pic_order_in_frame_present_flag = 1;
  qrtCPpsWriter pps2 = BasePps();
  pps2.pic_parameter_set_id = 2;
  pps2.redundant_pic_cnt_present_flag = 1;  // baseline only
  pps2.bottom_field_pic_order_in_frame_present_flag = 1;
  pps2.deblocking_filter_control_present_flag = 0;
  RoundTrip rt;
  // Order matters: each PPS follows its SPS, and the slices come after both.
  rt.Sps(sps);
  rt.Sps(sps1);
  rt.Pps(pps, sps);
  rt.Pps(pps1, sps1);
  rt.Pps(pps2, sps);

  std::vector<qrtCSliceHdrWriter> slices;
  {
    qrtCSliceHdrWriter sh;
    sh.SetParamSets(&sps, &pps);
    sh.slice_type = 7;
    sh.pic_parameter_set_id = 0;
    sh.frame_num = 0;
    sh.idr_pic_id = 65535;
    // Above 32767, so the top bit of the 16-bit field is exercised.
    sh.pic_order_cnt_lsb = 40000;
    sh.dec_ref_pic_marking.no_output_of_prior_pics_flag = 1;
    // Together with the -26 of the next slice this spans the whole QP range: from 26, the deltas
    // reach 51 and 0.
    sh.slice_qp_delta = 25;
    slices.push_back(sh);
  }
  {  // P slice: modifications, every marking operation, deblocking offsets.
    qrtCSliceHdrWriter sh;
    sh.SetParamSets(&sps, &pps);
    sh.nal_unit_type = 1;
    sh.slice_type = 5;
    sh.pic_parameter_set_id = 0;
    sh.first_mb_in_slice = 7;
    sh.frame_num = 65535;
    sh.pic_order_cnt_lsb = 65534;
    sh.num_ref_idx_active_override_flag = 1;
    sh.num_ref_idx_l0_active_minus1 = 3;
    auto& m = sh.ref_list_modification;
    m.ref_pic_list_modification_flag_l0 = 1;
    // Entries are operation, picture number difference minus one, and long-term picture number.
    // Operations 0 and 1 use the second value, 2 uses the third, and 3 ends the list and is
    // included in count.
    m.l0[0] = {0, 65535, 0};
    m.l0[1] = {1, 2, 0};
    m.l0[2] = {2, 0, 1};
    m.l0[3] = {3, 0, 0};
    m.count = 4;
    auto& mk = sh.dec_ref_pic_marking;
    mk.adaptive_ref_pic_marking_mode_flag = 1;
    // Entries are operation, difference minus one, long-term picture number, long-term frame
    // index, and maximum index plus one. This first command allows indices 0 to 2, which the
    // indices 2 and 1 assigned below respect. Operation 0 ends the list and counts towards
    // mk.count.
    mk.commands[0] = {4, 0, 0, 0, 3};
    mk.commands[1] = {1, 65535, 0, 0, 0};
    mk.commands[2] = {2, 0, 1, 0, 0};
    mk.commands[3] = {3, 0, 0, 2, 0};
    mk.commands[4] = {6, 0, 0, 1, 0};
    mk.commands[5] = {0, 0, 0, 0, 0};
    mk.count = 6;
    sh.slice_qp_delta = -26;
    sh.disable_deblocking_filter_idc = 2;
    sh.slice_alpha_c0_offset_div2 = -6;
    sh.slice_beta_offset_div2 = 6;
    slices.push_back(sh);
  }
  {  // Redundant count, bottom-field POC delta, no deblocking fields.
    qrtCSliceHdrWriter sh;
    sh.SetParamSets(&sps, &pps2);
    sh.nal_unit_type = 1;
    sh.nal_ref_idc = 0;
    sh.slice_type = 2;
    sh.pic_parameter_set_id = 2;
    sh.frame_num = 1;
    sh.pic_order_cnt_lsb = 2;
    // Present in the header because pps2 sets the bottom-field flag and SPS 0 uses POC type 0.
    sh.delta_pic_order_cnt_bottom = -2;
    sh.redundant_pic_cnt = 3;
    slices.push_back(sh);
  }
  {  // CABAC P slice with weights, POC type 1, operation 5.
    qrtCSliceHdrWriter sh;
    sh.SetParamSets(&sps1, &pps1);
    sh.nal_unit_type = 1;
    sh.slice_type = 0;
    sh.pic_parameter_set_id = 1;
    sh.frame_num = 9;
    // The second delta is coded because pps1 sets the bottom-field flag; with POC type 1 these
    // replace pic_order_cnt_lsb.
    sh.delta_pic_order_cnt = {-3, 5};
    sh.num_ref_idx_l0_active_minus1 = 1;
    auto& t = sh.pred_weight_table;
    t.luma_log2_weight_denom = 5;
    t.chroma_log2_weight_denom = 3;
    t.luma_weight_l0_flag[1] = 1;
    t.luma_weight_l0[1] = -20;
    t.luma_offset_l0[1] = 7;
    t.chroma_weight_l0_flag[0] = 1;
    // Chroma arrays are indexed by plane, then reference, while the flag covers both planes of one
    // reference.
    t.chroma_weight_l0[0][0] = 9;
    t.chroma_offset_l0[0][0] = -1;
    t.chroma_weight_l0[1][0] = 8;
    t.chroma_offset_l0[1][0] = 2;
    // Flags 0 leave the inferred weights, which the parser fills in: keep them in the record.
    t.luma_weight_l0[0] = 32;
    // The inferred weight is 1 shifted by the denominator: 1 << 3 = 8 for both chroma planes of
    // reference 1, and 1 << 5 = 32 for luma of reference 0 above.
    t.chroma_weight_l0[0][1] = 8;
    t.chroma_weight_l0[1][1] = 8;
    sh.dec_ref_pic_marking.adaptive_ref_pic_marking_mode_flag = 1;
    // Operation 5 resets all references and may not share a header with operations 1 or 3, so it
    // gets a slice of its own.
    sh.dec_ref_pic_marking.commands[0] = {5, 0, 0, 0, 0};
    sh.dec_ref_pic_marking.commands[1] = {0, 0, 0, 0, 0};
    sh.dec_ref_pic_marking.count = 2;
    // Coded because this is a P slice under CABAC; 2 is the highest value allowed.
    sh.cabac_init_idc = 2;
    slices.push_back(sh);
  }
  for (const auto& sh : slices) rt.Slice(sh);
}

}  // namespace
}  // namespace ns_avc
