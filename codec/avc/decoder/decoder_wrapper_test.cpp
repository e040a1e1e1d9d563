// The decoder object and the entry points: input checks, both input kinds, failure folding.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <iterator>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/qrt_decoder.h"
#include "codec/vpp/util/qrt_trace.h"
#include "codec/entry/qrt_codec.h"

namespace {

// A file that cannot be opened gives an empty vector, not an error, which is why tests assert that
// the stream is not empty or has enough access units.
std::vector<uint8_t> Stream(const char* name = "cavlc_high.264") {
  std::ifstream f(std::string(QRT_DECODER_TESTDATA) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Creation succeeds even for a kind that does not exist; the range check comes in Init, as the
// test with kind 9 shows.
struct Decoder {
  qrtIDecoder* d = nullptr;
  explicit Decoder(int kind) { EXPECT_EQ(qrtCreateDecoder(&d, kind), 0); }
  ~Decoder() { qrtReleaseObject(d); }
};

// Sends one buffer as a unit of kind 0. unit_count and second_count keep their defaults, which
// have to be 1, since DecodeFrame refuses other counts.
int DecodeAnnexB(qrtIDecoder* d, const uint8_t* data, size_t len, qrtPicture* out) {
  qrtDecUnit unit;
  unit.kind = 0;
  unit.data = data;
  unit.length = static_cast<int32_t>(len);
  qrtDecInput in;
  in.units = &unit;
  return d->DecodeFrame(&in, out);
}

TEST(DecoderObjectTest, EntryPointsAndCallsBeforeInit) {
  EXPECT_EQ(qrtCreateDecoder(nullptr, 2), ns_status::kCreateDecoderNullOut);
  EXPECT_EQ(qrtReleaseObject(nullptr), 0);
  EXPECT_EQ(qrtSetGlobalOption(7, nullptr), 0);
  Decoder dec(2);
  qrtPicture out;
  out.format = kQrtI420;
  qrtDecUnit unit;
  qrtDecInput in;
  in.units = &unit;
  EXPECT_EQ(dec.d->DecodeFrame(&in, &out), ns_status::kDecNotInitialised);
  ASSERT_EQ(dec.d->Init(nullptr, 0), 0);
  in.unit_count = 2;
  EXPECT_EQ(dec.d->DecodeFrame(&in, &out), ns_status::kDecUnitCount);
  Decoder bad(9);
  EXPECT_LT(bad.d->Init(nullptr, 0), 0);
}

TEST(DecoderObjectTest, AnnexBAndNalPiecesGiveTheSamePictures) {
  const std::vector<uint8_t> s = Stream();
  ASSERT_FALSE(s.empty());
  // Each decoder keeps its own references and its own held output buffer, so pa and pb stay
  // readable side by side until the next access unit.
  Decoder a(2), b(2);
  ASSERT_EQ(a.d->Init(nullptr, 0), 0);
  ASSERT_EQ(b.d->Init(nullptr, 0), 0);
  int pictures = 0;
  for (const auto& [off, len] : ns_avc::qrtSplitAccessUnits(s.data(), s.size())) {
    qrtPicture pa, pb;
    pa.format = pb.format = kQrtI420;
    ASSERT_EQ(DecodeAnnexB(a.d, s.data() + off, len, &pa), 0);
    // The same access unit as NAL pieces without start codes.
    std::vector<qrtNalPiece> pieces;
    std::vector<size_t> starts;
    // Looks for the three-byte start code, so in the four-byte form the leading zero counts as the
    // tail of the NAL before it and has to be trimmed.
    for (size_t i = off; i + 3 <= off + len; ++i)
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size(); ++k) {
      // With 00 00 00 01 at offsets 20 to 23, the match is at 21, so end starts at 21 and trimming
      // moves it to 20. H.264 NAL units do not end in a zero byte, so only padding is removed.
      size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : off + len;
      while (end > starts[k] && s[end - 1] == 0) --end;
      qrtNalPiece p;
      p.data = s.data() + starts[k];
      p.length = static_cast<int32_t>(end - starts[k]);
      pieces.push_back(p);
    }
    qrtDecUnit unit;
    unit.kind = 2;
    unit.pieces = pieces.data();
    unit.piece_capacity = unit.piece_count = static_cast<int32_t>(pieces.size());
    qrtDecInput in;
    in.units = &unit;
    ASSERT_EQ(b.d->DecodeFrame(&in, &pb), 0);
    ASSERT_EQ(pa.width, 64);
    ASSERT_EQ(pa.height, 48);
    // Rows are compared one at a time because a stride may exceed the width. The chroma planes of
    // this 64x48 picture are 32x24.
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < (p ? 24 : 48); ++y)
        ASSERT_EQ(
            0, memcmp(pa.plane[p] + y * pa.stride[p], pb.plane[p] + y * pb.stride[p], p ? 32 : 64));
    ++pictures;
  }
  EXPECT_EQ(pictures, 4);
  int stats[3] = {};
  EXPECT_EQ(a.d->GetOption(kQrtDecOptLastPicture, stats), 0);
  EXPECT_GT(stats[0], 0);
}

// Fails a P picture on a fresh decoder, then checks that the same object recovers once the IDR
// picture arrives, without a new Init. The P picture is a reference, so it takes the branch of
// Failed that subtracts kQrtReferenceLoss, which puts the result below -511.
TEST(DecoderObjectTest, LostReferenceIsReportedBelowMinus511AndWaitsForIdr) {
  const std::vector<uint8_t> s = Stream();
  const auto aus = ns_avc::qrtSplitAccessUnits(s.data(), s.size());
  ASSERT_GE(aus.size(), 2u);
  Decoder dec(2);
  ASSERT_EQ(dec.d->Init(nullptr, 0), 0);
  qrtPicture out;
  out.format = kQrtI420;
  // The P picture's IDR never arrived.
  EXPECT_LT(DecodeAnnexB(dec.d, s.data() + aus[1].first, aus[1].second, &out), -511);
  EXPECT_EQ(DecodeAnnexB(dec.d, s.data() + aus[0].first, aus[0].second, &out), 0);
  EXPECT_EQ(DecodeAnnexB(dec.d, s.data() + aus[1].first, aus[1].second, &out), 0);
  // Another format than I420 is refused unless allowed through the core option.
  qrtPicture rgb;
  rgb.format = kQrtBgrx32;
  // The format is refused before the core sees the data, so the decoder can still be used for the
  // call after it.
  EXPECT_LT(DecodeAnnexB(dec.d, s.data() + aus[2].first, aus[2].second, &rgb), 0);
  // An empty buffer decodes nothing and succeeds.
  EXPECT_EQ(DecodeAnnexB(dec.d, s.data(), 0, &out), 0);
}

// The first failure after Init reaches the host's event callback as one line; later ones do not.
TEST(DecoderObjectTest, FirstFailureIsTracedOnce) {
  struct Events : qrtIEventCallBack {
    std::vector<std::string> lines;
    qrtStatus Event(int, void* data) override {
      lines.emplace_back(static_cast<const char*>(data));
      return 0;
    }
  } events;
  const std::vector<uint8_t> s = Stream();
  const auto aus = ns_avc::qrtSplitAccessUnits(s.data(), s.size());
  // Declared after events, so it is destroyed first and the callback outlives the decoder that
  // uses it.
  Decoder dec(2);
  qrtInitParam param;
  param.event_callback = &events;
  ASSERT_EQ(dec.d->Init(&param, 0), 0);
  qrtPicture out;
  out.format = kQrtI420;
  EXPECT_LT(DecodeAnnexB(dec.d, s.data() + aus[1].first, aus[1].second, &out), -511);
  EXPECT_LT(DecodeAnnexB(dec.d, s.data() + aus[2].first, aus[2].second, &out), -511);
  ASSERT_EQ(events.lines.size(), 1u);
  // rfind with position 0 is a prefix test. The prefix is [D] here because Init was given mode 0;
  // mode 2 would give [C].
  EXPECT_EQ(events.lines[0].rfind("[D]=", 0), 0u) << events.lines[0];
}

TEST(DecoderObjectTest, SettingsAreValidated) {
  Decoder dec(2);
  ASSERT_EQ(dec.d->Init(nullptr, 0), 0);
  // bad_a has 3 where 0 to 2 is allowed. bad_c has 2 in the third place, which only kind 0 takes,
  // and this decoder is kind 2.
  const int good[4] = {0, 0, 0, 0}, bad_a[4] = {3, 0, 0, 0}, bad_c[4] = {0, 0, 2, 0};
  EXPECT_EQ(dec.d->SetOption(kQrtDecOptSettings, good), 0);
  EXPECT_EQ(dec.d->SetOption(kQrtDecOptSettings, bad_a),
            qrtFoldStatus(ns_status::kDecSettingsRange));
  EXPECT_EQ(dec.d->SetOption(kQrtDecOptSettings, bad_c),
            qrtFoldStatus(ns_status::kDecSettingsNotForKind));
  EXPECT_EQ(dec.d->SetOption(kQrtDecOptSettings, nullptr), ns_status::kDecSetOptionNull);
  // One-piece mode refuses Annex B buffers.
  const int one_piece[4] = {0, 1, 0, 0};
  EXPECT_EQ(dec.d->SetOption(kQrtDecOptSettings, one_piece), 0);
  qrtPicture out;
  out.format = kQrtI420;
  const uint8_t byte = 0;
  EXPECT_EQ(DecodeAnnexB(dec.d, &byte, 1, &out), qrtFoldStatus(ns_status::kDecNeedPieces));
}

// Slices decoded on worker threads give the pictures of the single-threaded decoder.
TEST(DecodeCoreTest, ThreadCountsGiveTheSamePictures) {
  const std::vector<uint8_t> s = Stream("cabac_slices.264");
  ASSERT_FALSE(s.empty());
  std::vector<std::vector<uint8_t>> reference;
  // One thread must come first, because that pass fills reference for the later ones.
  for (int threads : {1, 2, 8}) {
    std::unique_ptr<ns_avc::qrtCDecodeCore> core(
        ns_avc::qrtCDecodeCore::Create(ns_util::qrtCpuFeatures()));
    ASSERT_TRUE(qrtSucceeded(core->SetThreadCount(threads)));
    size_t n = 0;
    for (const auto& [off, len] : ns_avc::qrtSplitAccessUnits(s.data(), s.size())) {
      ns_avc::qrtDecodedFrame f;
      bool got = false;
      ASSERT_TRUE(qrtSucceeded(core->DecodeAccessUnit(s.data() + off, len, &f, &got)));
      ASSERT_TRUE(got);
      // Rows are packed without stride padding, so pictures compare equal even if the cores lay
      // out their planes differently.
      std::vector<uint8_t> pic;
      for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? f.height / 2 : f.height); ++y)
          pic.insert(pic.end(), f.plane[p] + y * f.stride[p],
                     f.plane[p] + y * f.stride[p] + (p ? f.width / 2 : f.width));
      if (threads == 1)
        reference.push_back(pic);
      else
        ASSERT_EQ(pic, reference[n]) << "threads " << threads << " picture " << n;
      ++n;
    }
    EXPECT_EQ(n, 4u);
  }
}

TEST(DecodeCoreTest, ExportsMacroblockInformationWhenEnabled) {
  const std::vector<uint8_t> s = Stream();
  const auto aus = ns_avc::qrtSplitAccessUnits(s.data(), s.size());
  std::unique_ptr<ns_avc::qrtCDecodeCore> core(ns_avc::qrtCDecodeCore::Create(0));
  // Export is switched on before the first access unit, and picture_id is then expected to be 2
  // after two pictures.
  ASSERT_EQ(core->VidHelper()->SetState(1), 0);
  ns_avc::qrtDecodedFrame f;
  bool got = false;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(
        qrtSucceeded(core->DecodeAccessUnit(s.data() + aus[i].first, aus[i].second, &f, &got)));
  const ns_avc::qrtTrcExport& ex = *core->VidHelper()->Export();
  EXPECT_EQ(ex.picture_id, 2);
  EXPECT_EQ(ex.picture_kind & 3, 0);  // P
  EXPECT_EQ(ex.mb_count, 4 * 3);
  EXPECT_EQ(ex.visible_width, 64);
  for (int a = 0; a < ex.mb_count; ++a) EXPECT_EQ(ex.mbs[a].qp, core->Macroblocks()[a].qp);
}

// A picture whose second slice never arrived is reported incomplete and shows the previous
// picture where that slice would have been.
TEST(DecodeCoreTest, MissingSliceIsConcealedFromTheLastReference) {
  const std::vector<uint8_t> s = Stream("cabac_slices.264");
  const auto aus = ns_avc::qrtSplitAccessUnits(s.data(), s.size());
  ASSERT_GE(aus.size(), 2u);
  std::unique_ptr<ns_avc::qrtCDecodeCore> core(ns_avc::qrtCDecodeCore::Create(0));
  ns_avc::qrtDecodedFrame f;
  bool got = false;
  ASSERT_TRUE(
      qrtSucceeded(core->DecodeAccessUnit(s.data() + aus[0].first, aus[0].second, &f, &got)));
  // Holds the whole luma plane of the first picture, packed to f.width bytes per row. The copy is
  // needed because the next decode overwrites f.
  std::vector<uint8_t> first_rows;
  for (int y = 0; y < f.height; ++y)
    first_rows.insert(first_rows.end(), f.plane[0] + y * f.stride[0],
                      f.plane[0] + y * f.stride[0] + f.width);
  // Cut the access unit before the start code of its last slice.
  const uint8_t* au = s.data() + aus[1].first;
  size_t cut = aus[1].second;
  // Searching backwards meets the last start code first. The cut falls on its first zero byte, so
  // the earlier slices stay complete and the last is gone entirely.
  for (size_t i = aus[1].second - 4; i > 0; --i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      cut = i;
      break;
    }
  // The core reports the error and still delivers the picture, so st and got are checked
  // separately. DecodeFrame returns on the status alone and does not hand such a picture on.
  const qrtStatus st = core->DecodeAccessUnit(au, cut, &f, &got);
  EXPECT_TRUE(qrtFailed(st));
  ASSERT_TRUE(got);
  // The last macroblock row belongs to the missing slice.
  const int y = f.height - 1;
  EXPECT_EQ(0, memcmp(f.plane[0] + y * f.stride[0], first_rows.data() + y * f.width, f.width));
}

}  // namespace
