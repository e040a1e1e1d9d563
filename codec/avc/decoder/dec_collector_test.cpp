// Picture statistics through the decoder's core options: record always there, summary and
// macroblock table only from the sequence start after enabling.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/dec_collector.h"
#include "codec/avc/qrt_decoder.h"
#include "codec/entry/qrt_codec.h"

namespace {

struct Fixture {
  std::vector<uint8_t> s;
  // Offset and length of each access unit within s, which must stay unchanged while they are used.
  std::vector<std::pair<size_t, size_t>> aus;
  qrtIDecoder* d = nullptr;
  // Mode 0 decodes fully and mode 2 only parses. Units are to be decoded in stream order, since
  // later pictures refer to earlier ones.
  explicit Fixture(int mode = 0) {
    std::ifstream f(std::string(QRT_DECODER_TESTDATA) + "/cavlc_high.264", std::ios::binary);
    s.assign(std::istreambuf_iterator<char>(f), {});
    aus = ns_avc::qrtSplitAccessUnits(s.data(), s.size());
    EXPECT_EQ(qrtCreateDecoder(&d, 2), 0);
    EXPECT_EQ(d->Init(nullptr, mode), 0);
  }
  ~Fixture() { qrtReleaseObject(d); }
  void Decode(size_t i) {
    qrtDecUnit unit;
    unit.kind = 0;
    // Points into s without copying, so the bytes outlive the call even though unit and in are
    // locals.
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
  // The counters stay at zero too, not just the buffer pointers.
  EXPECT_EQ(r->macroblocks, 0);
}

TEST(DecCollectorTest, EnabledBeforeTheSequenceDescribesEachPicture) {
  Fixture f;
  // Must precede the first Decode, because the buffers are taken when the sequence starts.
  f.Enable(1);
  f.Decode(0);
  ns_avc::qrtDecCollectRecord* r = f.Record();
  ASSERT_NE(r->summary, nullptr);
  ASSERT_NE(r->mb_records, nullptr);
  EXPECT_EQ(r->kind, 2);  // I
  EXPECT_EQ(r->frame_num, 0);
  // The test stream is 4 macroblocks wide and 3 high, which is where the 12 in the later loops
  // comes from.
  EXPECT_EQ(r->macroblocks, 4 * 3);
  EXPECT_GT(r->bytes, 0);
  EXPECT_EQ(r->summary->is_reference, 1);
  EXPECT_EQ(r->summary->list0_count, 0);
  f.Decode(1);
  // r is not fetched again: the decoder updates one record in place, so the earlier pointer now
  // shows the second picture.
  EXPECT_EQ(r->kind, 0);  // P
  EXPECT_EQ(r->frame_num, 1);
  ASSERT_GE(r->summary->list0_count, 1);
  // The only picture decoded before this one had frame_num 0.
  EXPECT_EQ(r->summary->list0_frame_num[0], 0);
  f.Enable(0);
  // Disabling clears the record in place, so r remains readable while its buffers are gone.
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
  // The sequence started while the collector was off, so no buffers were taken. The counters need
  // none and are filled anyway.
  EXPECT_EQ(r->summary, nullptr);
  EXPECT_EQ(r->mb_records, nullptr);
}

const ns_avc::qrtMbRecord* Table(ns_avc::qrtDecCollectRecord* r) {
  return reinterpret_cast<const ns_avc::qrtMbRecord*>(r->mb_records);
}

TEST(DecCollectorTest, TableDescribesEveryMacroblockOfAPicture) {
  Fixture f;
  f.Enable(1);
  f.Decode(0);
  ns_avc::qrtDecCollectRecord* r = f.Record();
  const ns_avc::qrtMbRecord* t = Table(r);
  ASSERT_NE(t, nullptr);
  int64_t bits = 0;
  for (int a = 0; a < 12; ++a) {
    SCOPED_TRACE(a);
    EXPECT_EQ(t[a].addr, a);
    EXPECT_EQ(t[a].column, a % 4);
    EXPECT_EQ(t[a].row, a / 4);
    EXPECT_GE(t[a].slice_id, 1);
    // Slice ids count from 1 and a slice holds at least one macroblock, so macroblock a is at most
    // in slice a + 1. Macroblock 0 must be in slice 1.
    EXPECT_LE(t[a].slice_id, a + 1);
    EXPECT_TRUE(t[a].kind == 8 || t[a].kind == 9 || t[a].kind == 10 || t[a].kind == 11)
        << int{t[a].kind};
    EXPECT_LE(t[a].qp, 51);
    // The AVC chroma table maps the highest luma QP, 51, to 39.
    EXPECT_LE(t[a].chroma_qp, 39);
    EXPECT_LE(t[a].chroma_cbp, 2);
    // An intra macroblock has no references, marked by -1 in all four quadrants.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(t[a].ref_idx[k], -1);
    // Prediction modes are kept for kind 8 alone; the other kinds must leave them zero.
    for (int b = 0; b < 16 && t[a].kind != 8; ++b) EXPECT_EQ(t[a].intra_modes[b], 0);
    EXPECT_GT(t[a].bits, 0);
    bits += t[a].bits;
  }
  // Slice headers and NAL headers take the rest of the bytes.
  EXPECT_LT(bits, int64_t{r->bytes} * 8);
  // Allows 64 header bits per macroblock, 768 in all, which leaves room even for a slice per
  // macroblock.
  EXPECT_GT(bits, int64_t{r->bytes} * 8 - 12 * 64);
  f.Decode(1);
  bool inter = false;
  // Kinds up to 5 are inter. A P picture may also contain intra macroblocks, so one inter
  // macroblock is enough.
  for (int a = 0; a < 12; ++a) inter |= t[a].kind <= 5;
  EXPECT_TRUE(inter);
}

// Parsing alone spends the same bits per macroblock and finds the same syntax as full decoding.
TEST(DecCollectorTest, ParseOnlyTableEqualsFullDecoding) {
  Fixture full(0), parse(2);
  full.Enable(1);
  parse.Enable(1);
  for (size_t i = 0; i < full.aus.size(); ++i) {
    SCOPED_TRACE(i);
    // Both decoders advance together because each Decode overwrites its own table, so a unit must
    // be compared before the next one.
    full.Decode(i);
    parse.Decode(i);
    const ns_avc::qrtMbRecord* a = Table(full.Record());
    const ns_avc::qrtMbRecord* b = Table(parse.Record());
    ASSERT_TRUE(a && b);
    // Only syntax fields are compared. Predictions and derived DC values are zero when parsing
    // alone and would differ.
    for (int m = 0; m < 12; ++m) {
      EXPECT_EQ(a[m].slice_id, b[m].slice_id);
      EXPECT_EQ(a[m].kind, b[m].kind);
      EXPECT_EQ(0, std::memcmp(a[m].intra_modes, b[m].intra_modes, sizeof(a[m].intra_modes)));
      EXPECT_EQ(a[m].luma_cbp, b[m].luma_cbp);
      EXPECT_EQ(a[m].chroma_cbp, b[m].chroma_cbp);
      EXPECT_EQ(a[m].qp, b[m].qp);
      EXPECT_EQ(a[m].chroma_qp, b[m].chroma_qp);
      EXPECT_EQ(0, std::memcmp(a[m].ref_idx, b[m].ref_idx, sizeof(a[m].ref_idx)));
      EXPECT_EQ(a[m].bits, b[m].bits) << m;
    }
  }
}

}  // namespace
