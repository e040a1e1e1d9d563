// Every header field of x264 streams equals FFmpeg's trace of the same stream
// (testdata/headers, made by tools/gen_h264_testdata).
#include <gtest/gtest.h>

#include <fstream>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/nal/qrt_header_fields.h"
#include "codec/avc/nal/qrt_nal_hdr_parser.h"
#include "codec/avc/nal/qrt_nal_manager.h"

namespace ns_avc {
namespace {

// One element line of the trace. pos + bits is the position just after the element, which Compare
// uses to find where a header ends.
struct TraceField {
  int64_t pos;
  std::string name;
  int bits;
  int64_t value;
};
struct Section {
  std::string title;
  std::vector<TraceField> fields;
};

std::string Dir() { return std::string(QRT_TESTDATA_DIR) + "/headers/"; }

// A file that cannot be opened gives an empty vector; the test checks for that before it parses.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Sections of the trace after the extradata block, one per NAL unit.
std::vector<Section> ReadTrace(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::vector<Section> out;
  bool started = false;
  while (std::getline(f, line)) {
    // Sections must pair one to one with the NAL units of the stream, so lines before the first
    // packet are dropped.
    if (line.rfind("Packet:", 0) == 0) started = true;
    if (!started) continue;
    // "<bit position> <name> <bits> = <value>"
    std::istringstream in(line);
    TraceField tf;
    std::string bits, eq;
    // The digit check comes first, so titles are never tried as fields. A line whose value is not
    // a number fails the extraction and is dropped as well.
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) &&
        (in >> tf.pos >> tf.name >> bits >> eq >> tf.value) && eq == "=") {
      // The bits were read as text, so leading zeros count: "00101" gives 5.
      tf.bits = static_cast<int>(bits.size());
      if (!out.empty()) out.back().fields.push_back(tf);
    } else if (line == "Sequence Parameter Set" || line == "Picture Parameter Set" ||
               line == "Slice Header" || line == "Supplemental Enhancement Information" ||
               line == "Access Unit Delimiter") {
      // A title not listed above opens no section, and its fields would join the preceding one, so
      // a stream with another kind of unit needs its title added.
      out.push_back({line, {}});
    }
  }
  return out;
}

// Maps the trace's spelling to the one our field lists use; only the trace side is translated.
std::string Canonical(const std::string& name) {
  if (name == "gaps_in_frame_num_allowed_flag") return "gaps_in_frame_num_value_allowed_flag";
  return name;
}

// Trailing and alignment bits are absent from our lists. Skipping them also keeps them out of the
// end position Compare returns.
bool Ignored(const std::string& name) {
  return name == "rbsp_stop_one_bit" || name == "cabac_alignment_one_bit";
}

// Compares our fields with the trace's, in order; returns the bit where the header ended in the
// trace (after the NAL header byte), i.e. the position just past the last compared field.
int64_t Compare(const qrtHeaderFields& ours, const Section& s, const std::string& where) {
  size_t k = 0;
  int64_t end = 0;
  for (const TraceField& f : s.fields) {
    if (Ignored(f.name)) continue;
    if (k >= ours.size()) {
      // Here k equals ours.size(), so the count check after the loop does not report the same
      // mismatch again.
      ADD_FAILURE() << where << ": trace has extra field " << f.name;
      break;
    }
    EXPECT_EQ(ours[k].first, Canonical(f.name)) << where;
    EXPECT_EQ(ours[k].second, f.value) << where << " " << f.name;
    end = f.pos + f.bits;
    ++k;
  }
  // Catches the opposite case, where our list is longer than the trace section.
  EXPECT_EQ(k, ours.size()) << where << ": fields missing from the trace, next "
                            << (k < ours.size() ? ours[k].first : "");
  return end;
}

class HeaderTrace : public ::testing::TestWithParam<const char*> {};

// Walks the stream and the trace in step: each non-empty NAL unit takes the next section, goes
// through the manager, and has its stored record compared field by field.
TEST_P(HeaderTrace, EveryFieldMatchesFfmpeg) {
  const std::string name = GetParam();
  const std::vector<uint8_t> stream = ReadFile(Dir() + name + ".264");
  const std::vector<Section> sections = ReadTrace(Dir() + name + ".trace");
  ASSERT_FALSE(stream.empty());
  ASSERT_FALSE(sections.empty());

  qrtCNalManager manager;
  // Sized for the whole stream, so one buffer serves each unit in turn.
  std::vector<uint8_t> rbsp(stream.size() + kQrtRbspPadding);
  size_t offset = 0, index = 0;
  int slices = 0;
  while (offset < stream.size()) {
    size_t len = 0, next = 0;
    ASSERT_EQ(qrtScanAnnexB(stream.data() + offset, stream.size() - offset, rbsp.data(), true, &len,
                            &next),
              0);
    // Advancing before the length check lets an empty unit be skipped without using up a trace
    // section.
    offset += next;
    if (len == 0) continue;
    ASSERT_LT(index, sections.size());
    const Section& sec = sections[index++];
    const std::string where = name + " NAL " + std::to_string(index) + " (" + sec.title + ")";
    qrtCDecBitstream bs(rbsp.data(), len);
    qrtCNalHdrParser hdr;
    ASSERT_EQ(hdr.Parse(bs), 0) << where;
    // Slices are all dispatched to index 0. Clearing first makes the manager build a new parser,
    // so no value from the previous slice can hide a field that was not set.
    if (hdr.nal_unit_type == 1 || hdr.nal_unit_type == 5) manager.ClearSlices();
    ASSERT_EQ(manager.Dispatch(bs, hdr, 0), 0) << where;
    // The same reader supplied the header byte, so this count includes its 8 bits.
    const int64_t consumed = static_cast<int64_t>(bs.BitsRead());
    switch (hdr.nal_unit_type) {
      case 7: {
        ASSERT_EQ(sec.title, "Sequence Parameter Set");
        qrtCSpsNal sps;
        static_cast<qrtCNalUnitHeader&>(sps) = hdr;
        const auto stored =
            manager.SpsById(static_cast<int>(sec.fields[12].value));  // seq_parameter_set_id
        ASSERT_TRUE(stored);
        // Matching end positions show that the parser stopped at the right bit, which equal field
        // values alone would not prove.
        EXPECT_EQ(Compare(qrtListSpsFields(*stored), sec, where), consumed);
        break;
      }
      case 8: {
        ASSERT_EQ(sec.title, "Picture Parameter Set");
        // Index 3 is the first field after the three of the NAL header, the PPS id.
        const auto pps = manager.PpsById(static_cast<int>(sec.fields[3].value));
        ASSERT_TRUE(pps);
        // Uses the SPS the PPS was parsed against, not a lookup in the manager.
        EXPECT_EQ(Compare(qrtListPpsFields(*pps, *pps->Sps()), sec, where), consumed);
        break;
      }
      case 1:
      case 5: {
        ASSERT_EQ(sec.title, "Slice Header");
        const auto* e = manager.Slice(0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(Compare(qrtListSliceFields(*e->parser, *e->sps, *e->pps), sec, where), consumed);
        ++slices;
        break;
      }
      default:
        break;
    }
  }
  // Leftover sections would mean that units were missed.
  EXPECT_EQ(index, sections.size());
  // Keeps a stream without slices from passing unnoticed.
  EXPECT_GT(slices, 0);
}

INSTANTIATE_TEST_SUITE_P(X264, HeaderTrace,
                         ::testing::Values("baseline", "main_cabac", "main_cavlc",
                                           "high_8x8_cqm_slices", "high_intra", "zerolatency",
                                           "crop_90x58", "hrd_cavlc"));

}  // namespace
}  // namespace ns_avc
