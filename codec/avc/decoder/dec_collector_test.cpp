// Picture statistics through the decoder's core options: record always there, summary and
// macroblock table only from the sequence start after enabling.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder/au_splitter.h"
#include "decoder/dec_collector.h"
#include "decoder/qrt_decoder.h"

namespace {

struct Fixture {
  std::vector<uint8_t> s;
  std::vector<std::pair<size_t, size_t>> aus;
  qrtIDecoder* d = nullptr;
  Fixture() {
    std::ifstream f(std::string(QRT_DECODER_TESTDATA) + "/cavlc_high.264", std::ios::binary);
    s.assign(std::istreambuf_iterator<char>(f), {});
    aus = ns_avc::qrtSplitAccessUnits(s.data(), s.size());
    EXPECT_EQ(qrtCreateDecoder(&d, 2), 0);
    EXPECT_EQ(d->Init(nullptr, 0), 0);
  }
  ~Fixture() { qrtReleaseObject(d); }
  void Decode(size_t i) {
    qrtDecUnit unit;
    unit.kind = 0;
    unit.data = s.data() + aus[i].first;
    unit.length = static_cast<int32_t>(aus[i].second);
    qrtDecInput in;
    in.units = &unit;
    qrtPicture out;
    out.format = kQrtI420;
    ASSERT_EQ(d->DecodeFrame(&in, &out), 0);
  }
  ns_avc::qrtDecCollectRecord* Record() {
    ns_avc::qrtDecCollectRecord* r = nullptr;
    EXPECT_EQ(d->CoreOption(0x80000c, nullptr, &r), 0);
    return r;
  }
  void Enable(int on) { EXPECT_EQ(d->CoreOption(0x800002, &on, nullptr), 0); }
};

TEST(DecCollectorTest, DisabledRecordHasNoBuffers) {
  Fixture f;
  ASSERT_GE(f.aus.size(), 2u);
  f.Decode(0);
  ns_avc::qrtDecCollectRecord* r = f.Record();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->summary, nullptr);
  EXPECT_EQ(r->mb_records, nullptr);
  EXPECT_EQ(r->macroblocks, 0);
}

TEST(DecCollectorTest, EnabledBeforeTheSequenceDescribesEachPicture) {
  Fixture f;
  f.Enable(1);
  f.Decode(0);
  ns_avc::qrtDecCollectRecord* r = f.Record();
  ASSERT_NE(r->summary, nullptr);
  ASSERT_NE(r->mb_records, nullptr);
  EXPECT_EQ(r->kind, 2);  // I
  EXPECT_EQ(r->frame_num, 0);
  EXPECT_EQ(r->macroblocks, 4 * 3);
  EXPECT_GT(r->bytes, 0);
  EXPECT_EQ(r->summary->is_reference, 1);
  EXPECT_EQ(r->summary->list0_count, 0);
  f.Decode(1);
  EXPECT_EQ(r->kind, 0);  // P
  EXPECT_EQ(r->frame_num, 1);
  ASSERT_GE(r->summary->list0_count, 1);
  EXPECT_EQ(r->summary->list0_frame_num[0], 0);
  f.Enable(0);
  EXPECT_EQ(r->summary, nullptr);
}

TEST(DecCollectorTest, EnablingMidSequenceUpdatesCountersOnly) {
  Fixture f;
  f.Decode(0);
  f.Enable(1);
  f.Decode(1);
  ns_avc::qrtDecCollectRecord* r = f.Record();
  EXPECT_EQ(r->frame_num, 1);
  EXPECT_EQ(r->macroblocks, 4 * 3);
  EXPECT_EQ(r->summary, nullptr);
  EXPECT_EQ(r->mb_records, nullptr);
}

}  // namespace
