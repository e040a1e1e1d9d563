// The decoder object of kinds 4 and 5 and parse mode: what the host reads after a picture,
// recovery after a flush and failure folding.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <list>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/avc/qrt_decoder.h"
#include "codec/base/qrt_buffer_callback.h"
#include "codec/entry/qrt_codec.h"

namespace {

// A file that cannot be opened yields an empty vector rather than an error, so a test has to check
// for that itself.
std::vector<uint8_t> Stream() {
  std::ifstream f(std::string(QRT_DECODER_TESTDATA) + "/cavlc_high.264", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Owns one decoder for the length of a scope, so it is released even when an ASSERT leaves the
// test early.
struct Decoder {
  qrtIDecoder* d = nullptr;
  explicit Decoder(int kind) { EXPECT_EQ(qrtCreateDecoder(&d, kind), 0); }
  ~Decoder() { qrtReleaseObject(d); }
  // Passes one access unit as a single Annex B buffer; the input record's default unit_count of 1
  // matches the one unit set here. The status comes back unchecked so that tests can also expect
  // failures.
  int Decode(const uint8_t* data, size_t len, qrtPicture* out) {
    qrtDecUnit unit;
    unit.kind = 0;
    unit.data = data;
    unit.length = static_cast<int32_t>(len);
    qrtDecInput in;
    in.units = &unit;
    return d->DecodeFrame(&in, out);
  }
};

TEST(ScreenDecoderTest, KindsFourAndFiveDecodeAndReportThePicture) {
  const std::vector<uint8_t> s = Stream();
  ASSERT_FALSE(s.empty());
  for (int kind : {4, 5}) {
    Decoder dec(kind);
    ASSERT_EQ(dec.d->Init(nullptr, 0), 0);
    int pictures = 0;
    for (const auto& [off, len] : ns_avc::qrtSplitAccessUnits(s.data(), s.size())) {
      qrtPicture out;
      out.format = kQrtI420;
      ASSERT_EQ(dec.Decode(s.data() + off, len, &out), 0);
      ASSERT_NE(out.plane[0], nullptr);
      // The -1 start values fail the checks below, so an option that returns 0 without writing its
      // result is noticed for the QP and the colour entry.
      int stats[3] = {-1, -1, -1}, qp = -1;
      ASSERT_EQ(dec.d->GetOption(kQrtDecOptLastPicture, stats), 0);
      ASSERT_EQ(dec.d->GetOption(kQrtDecOptAverageQp, &qp), 0);
      // The average QP is reachable through two options, and both have to report the same number.
      EXPECT_EQ(qp, stats[0]);
      EXPECT_GT(qp, 0);
      EXPECT_EQ(stats[2], 0);  // camera content has no colour text blocks
      // The map takes one byte per macroblock, with partial macroblocks rounded up: a width of 180
      // gives 195 / 16 = 12 columns.
      std::vector<uint8_t> map(((out.width + 15) / 16) * ((out.height + 15) / 16), 0);
      ASSERT_EQ(dec.d->GetOption(kQrtDecOptQpMap, map.data()), 0);
      EXPECT_GT(map[0], 0);
      ++pictures;
    }
    // Guards against a split that yields too few access units, which would let the loop pass with
    // little or nothing checked.
    EXPECT_GT(pictures, 2);
    // Kinds 4 and 5 take the transcoder (mode 1); camera kinds refuse it.
    EXPECT_EQ(dec.d->Init(nullptr, 1), 0);
  }
  Decoder camera(2);
  // Init returns the folded form of a status to the host, so the expected code is folded before
  // comparing.
  EXPECT_EQ(camera.d->Init(nullptr, 1), qrtFoldStatus(ns_status::kDecInitParseModeKind));
}

// Feeds the first access unit, flushes, then continues with the second. Kind 2 runs through the
// same steps as a contrast, which shows that the second unit alone is no valid restart for a
// camera decoder.
TEST(ScreenDecoderTest, AfterAFlushKindFourGoesOnWithTheNextPicture) {
  const std::vector<uint8_t> s = Stream();
  const auto aus = ns_avc::qrtSplitAccessUnits(s.data(), s.size());
  ASSERT_GE(aus.size(), 3u);
  for (int kind : {2, 4}) {
    Decoder dec(kind);
    ASSERT_EQ(dec.d->Init(nullptr, 0), 0);
    qrtPicture out;
    out.format = kQrtI420;
    ASSERT_EQ(dec.Decode(s.data() + aus[0].first, aus[0].second, &out), 0);
    const int flush = 1;
    ASSERT_EQ(dec.d->SetOption(kQrtDecOptFlush, &flush), 0);
    const int r = dec.Decode(s.data() + aus[1].first, aus[1].second, &out);
    if (kind == 4)
      EXPECT_EQ(r, 0);
    else
      EXPECT_LT(r, 0);  // waits for an IDR picture
  }
}

// The host's buffer source, counting what the decoder takes from it.
class CountingCallback final : public qrtIBufferCallBack {
 public:
  // Each buffer stays in the list until the callback object is destroyed, so pointers already
  // handed out remain valid. That is why AddRef and Release have nothing to do.
  qrtStatus Acquire(uint8_t** out, int size, int) override {
    ++acquired;
    buffers.emplace_back(static_cast<size_t>(size));
    *out = buffers.back().data();
    return 0;
  }
  qrtStatus AddRef(uint8_t*) override { return 0; }
  qrtStatus Release(uint8_t*) override { return 0; }
  int acquired = 0;
  std::list<std::vector<uint8_t>> buffers;
};

// Mode 2 must deliver the picture's size but no planes, and must take no buffer from the host.
TEST(ScreenDecoderTest, ParseModeReportsTheCroppedSizeWithoutSamples) {
  const std::vector<uint8_t> s = Stream();
  for (int kind : {2, 4}) {
    CountingCallback host;  // outlives both decoders
    Decoder dec(kind);
    qrtInitParam param;
    param.buffer_callback = &host;
    ASSERT_EQ(dec.d->Init(&param, 2), 0);
    for (const auto& [off, len] : ns_avc::qrtSplitAccessUnits(s.data(), s.size())) {
      qrtPicture out;
      out.format = kQrtI420;
      ASSERT_EQ(dec.Decode(s.data() + off, len, &out), 0);
      EXPECT_EQ(out.plane[0], nullptr);
      EXPECT_GT(out.width, 0);
      // The reported width and height are already the cropped ones, so both pairs have to agree.
      EXPECT_EQ(out.crop_width, out.width);
      EXPECT_EQ(out.crop_height, out.height);
    }
    EXPECT_EQ(host.acquired, 0);
    // Full decoding takes its output buffers from the same callback.
    Decoder full(kind);
    ASSERT_EQ(full.d->Init(&param, 0), 0);
    const auto aus = ns_avc::qrtSplitAccessUnits(s.data(), s.size());
    qrtPicture out;
    out.format = kQrtI420;
    ASSERT_EQ(full.Decode(s.data() + aus[0].first, aus[0].second, &out), 0);
    // The count was 0 just before, so this one acquisition belongs to the full decoder. It also
    // proves that the callback is really in use, which gives the zero above its meaning.
    EXPECT_EQ(host.acquired, 1);
  }
}

// Both kinds must fail on the same cut data, but in different ranges: kind 4 returns a value from
// -511 to -1, kind 2 one below -511. A result of -511 would thus pass for kind 4 only, and -512
// for kind 2 only.
TEST(ScreenDecoderTest, FailuresOfKindFourKeepTheirGroupCode) {
  const std::vector<uint8_t> s = Stream();
  const auto aus = ns_avc::qrtSplitAccessUnits(s.data(), s.size());
  // An IDR access unit cut short: incomplete picture on a reference picture.
  std::vector<uint8_t> cut(
      s.begin() + static_cast<ptrdiff_t>(aus[0].first),
      s.begin() + static_cast<ptrdiff_t>(aus[0].first + aus[0].second * 2 / 3));
  for (int kind : {2, 4}) {
    Decoder dec(kind);
    ASSERT_EQ(dec.d->Init(nullptr, 0), 0);
    qrtPicture out;
    out.format = kQrtI420;
    const int r = dec.Decode(cut.data(), cut.size(), &out);
    if (kind == 4) {
      EXPECT_LT(r, 0);
      EXPECT_GE(r, -511);
    } else {
      EXPECT_LT(r, -511);
    }
  }
}

}  // namespace
