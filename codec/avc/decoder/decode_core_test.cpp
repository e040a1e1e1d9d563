// Decode core: what an access unit is refused with before any macroblock is decoded, one-piece
// pictures over several calls, and parse-only decoding without picture memory.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' own count (their allocator replaces malloc's statistics).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/qrt_decoder.h"
#include "codec/entry/qrt_codec.h"

namespace ns_avc {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A 32 x 32 picture: 2 x 2 macroblocks.
constexpr int kMbs = 4;

using SpsPlan = TestSps;

void WriteSps(Bytes* out, const SpsPlan& p) { WriteTestSps(out, p); }

void WritePps(Bytes* out, int id = 0, int sps_id = 0) {
  WriteTestPps(out, {.id = id, .sps_id = sps_id, .deblocking_control = false});
}

struct SlicePlan {
  bool idr = true;
  int ref_idc = 3;
  bool p = false;  // all P_Skip; else all I_PCM
  int first_mb = 0;
  int mbs = kMbs;
  int frame_num = 0;
  int pps_id = 0;
  int idr_pic_id = 0;
  bool no_output = false, long_term = false, adaptive = false;
  int sample = 100;  // value of every I_PCM sample
  int active = 0;    // P: num_ref_idx_l0_active as an override; 0 keeps the PPS's one entry
  std::vector<uint32_t> mods = {};  // P: abs_diff_pic_num_minus1 of subtracting list modifications
  int ref_idx = -1;  // P: macroblock 0 is a P_L0_16x16 (zero motion) with this index
};

void WriteSlice(Bytes* out, const SlicePlan& s) {
  BitWriter w;
  w.Ue(static_cast<uint32_t>(s.first_mb));
  w.Ue(s.p ? 5 : 7);
  w.Ue(static_cast<uint32_t>(s.pps_id));
  w.U(static_cast<uint32_t>(s.frame_num), 4);
  if (s.idr) w.Ue(static_cast<uint32_t>(s.idr_pic_id));
  if (s.p) {
    w.U(s.active > 0 ? 1 : 0, 1);
    if (s.active > 0) w.Ue(static_cast<uint32_t>(s.active - 1));
    w.U(s.mods.empty() ? 0 : 1, 1);
    for (const uint32_t d : s.mods) {
      w.Ue(0);
      w.Ue(d);
    }
    if (!s.mods.empty()) w.Ue(3);
  }
  if (s.ref_idc) {
    if (s.idr) {
      w.U(s.no_output ? 1 : 0, 1);
      w.U(s.long_term ? 1 : 0, 1);
    } else {
      w.U(s.adaptive ? 1 : 0, 1);
      if (s.adaptive) w.Ue(0);
    }
  }
  w.Se(0);  // slice_qp_delta
  if (s.p && s.ref_idx >= 0) {
    w.Ue(0);  // mb_skip_run
    w.Ue(0);  // P_L0_16x16
    const int active = std::max(s.active, 1);
    if (active == 2) w.U(s.ref_idx == 0 ? 1 : 0, 1);  // te(v) over 0..1
    if (active > 2) w.Ue(static_cast<uint32_t>(s.ref_idx));
    w.Se(0);  // mvd
    w.Se(0);
    w.Ue(0);  // coded_block_pattern 0
    if (s.mbs > 1) w.Ue(static_cast<uint32_t>(s.mbs - 1));
  } else if (s.p) {
    w.Ue(static_cast<uint32_t>(s.mbs));  // mb_skip_run over the whole slice
  } else {
    for (int m = 0; m < s.mbs; ++m) {
      w.Ue(25);  // I_PCM
      w.AlignZero();
      for (int i = 0; i < 384; ++i) w.U(static_cast<uint32_t>(s.sample), 8);
    }
  }
  w.Trailing();
  w.EmitNal(out, s.ref_idc, s.idr ? 5 : 1);
}

Bytes Headers(const SpsPlan& sps = {}) {
  Bytes b;
  WriteSps(&b, sps);
  WritePps(&b);
  return b;
}

Bytes Idr(const SpsPlan& sps = {}) {
  Bytes b = Headers(sps);
  WriteSlice(&b, {});
  return b;
}

Bytes P(int frame_num, const SlicePlan& base = {}) {
  SlicePlan s = base;
  s.idr = false;
  s.p = true;
  s.frame_num = frame_num;
  Bytes b;
  WriteSlice(&b, s);
  return b;
}

// An IDR picture of two slices: the first as given, the second (macroblocks 2 and 3) changed by
// `second`.
Bytes TwoSlices(const std::function<void(SlicePlan*)>& second, const SlicePlan& first = {}) {
  Bytes b = Headers({.max_refs = 2});
  SlicePlan a = first;
  a.mbs = 2;
  WriteSlice(&b, a);
  SlicePlan s = a;
  s.first_mb = 2;
  second(&s);
  WriteSlice(&b, s);
  return b;
}

// An IDR access unit whose first slice is missing.
Bytes SecondSliceOnly() {
  Bytes b = Headers();
  WriteSlice(&b, {.first_mb = 2, .mbs = 2});
  return b;
}

// A P picture (frame_num 1) of two slices, the second changed by `second`.
Bytes TwoPSlices(const std::function<void(SlicePlan*)>& second) {
  Bytes b;
  SlicePlan a{.idr = false, .p = true, .mbs = 2, .frame_num = 1};
  WriteSlice(&b, a);
  a.first_mb = 2;
  second(&a);
  WriteSlice(&b, a);
  return b;
}

struct StatusCase {
  const char* name;
  int variant;  // 1: screen content
  std::function<std::vector<Bytes>()> calls;
  qrtStatus expected;  // of the last call; every earlier call succeeds
  bool flush_before_last = false;
  bool one_piece = false;
};

const StatusCase kStatusCases[] = {
    {"IdrPicture", 0, [] { return std::vector<Bytes>{Idr()}; }, 0},
    {"PpsAfterTheSlices", 0,
     [] {
       Bytes b = Idr();
       WritePps(&b);
       return std::vector<Bytes>{b};
     },
     ns_status::kCoreParamSetAfterSlices},
    {"SpsAfterTheSlices", 1,
     [] {
       Bytes b = Idr();
       WriteSps(&b, {});
       return std::vector<Bytes>{b};
     },
     ns_status::kCoreParamSetAfterSlices},
    {"OnlyTheSecondSlice", 0, [] { return std::vector<Bytes>{SecondSliceOnly()}; },
     ns_status::kCoreNotFromZero},
    {"OnlyTheSecondSliceScreen", 1, [] { return std::vector<Bytes>{SecondSliceOnly()}; },
     ns_status::kScCoreNotFromZero},
    // One piece at a time: the picture waits for its other slices.
    {"OnlyTheSecondSliceOnePiece", 0, [] { return std::vector<Bytes>{SecondSliceOnly()}; }, 0,
     false, true},
    {"OnlyTheSecondSliceOnePieceScreen", 1, [] { return std::vector<Bytes>{SecondSliceOnly()}; },
     ns_status::kScCoreNotFromZero, false, true},
    {"SlicesDifferInReferenceIdc", 0,
     [] {
       return std::vector<Bytes>{Idr(), TwoPSlices([](SlicePlan* s) { s->ref_idc = 0; })};
     },
     ns_status::kCoreRefIdcDiffers},
    {"SlicesDifferInIdr", 0,
     [] { return std::vector<Bytes>{TwoSlices([](SlicePlan* s) { s->idr = false; })}; },
     ns_status::kCoreIdrDiffers},
    {"SlicesDifferInFrameNum", 0,
     [] {
       return std::vector<Bytes>{Idr(), TwoPSlices([](SlicePlan* s) { s->frame_num = 2; })};
     },
     ns_status::kCoreFrameNumDiffers},
    {"SlicesDifferInPps", 0,
     [] {
       Bytes b = Headers({.max_refs = 2});
       WritePps(&b, 1, 0);
       WriteSlice(&b, {.mbs = 2});
       WriteSlice(&b, {.first_mb = 2, .mbs = 2, .pps_id = 1});
       return std::vector<Bytes>{b};
     },
     ns_status::kCorePpsDiffers},
    {"SlicesDifferInIdrPicId", 0,
     [] { return std::vector<Bytes>{TwoSlices([](SlicePlan* s) { s->idr_pic_id = 1; })}; },
     ns_status::kCoreIdrPicIdDiffers},
    {"SlicesDifferInNoOutputOfPriorPics", 0,
     [] { return std::vector<Bytes>{TwoSlices([](SlicePlan* s) { s->no_output = true; })}; },
     ns_status::kCoreNoOutputDiffers},
    {"SlicesDifferInLongTermReference", 0,
     [] { return std::vector<Bytes>{TwoSlices([](SlicePlan* s) { s->long_term = true; })}; },
     ns_status::kCoreLongTermDiffers},
    {"SlicesDifferInAdaptiveMarking", 0,
     [] {
       return std::vector<Bytes>{Idr(), TwoPSlices([](SlicePlan* s) { s->adaptive = true; })};
     },
     ns_status::kCoreAdaptiveDiffers},
    {"PictureSizeChangesWithoutIdr", 0,
     [] {
       Bytes b;
       WriteSps(&b, {.id = 1, .width_mbs = 3});
       WritePps(&b, 1, 1);
       WriteSlice(&b, {.idr = false, .p = true, .mbs = 6, .frame_num = 1, .pps_id = 1});
       return std::vector<Bytes>{Idr(), b};
     },
     ns_status::kCoreChangeWithoutIdr},
    // Screen content starts a new sequence at any I picture.
    {"PictureSizeChangesAtAnIPictureScreen", 1,
     [] {
       Bytes b;
       WriteSps(&b, {.id = 1, .width_mbs = 3});
       WritePps(&b, 1, 1);
       WriteSlice(&b, {.idr = false, .mbs = 6, .frame_num = 5, .pps_id = 1});
       return std::vector<Bytes>{Idr(), b};
     },
     0},
    {"ActiveSpsReplacedWithoutIdr", 0,
     [] {
       Bytes b;
       WriteSps(&b, {.level = 31});
       return std::vector<Bytes>{Idr(), b + P(1)};
     },
     ns_status::kCoreOtherSps},
    {"FrameNumJumpsWithoutGapsAllowed", 0,
     [] {
       return std::vector<Bytes>{Idr(), P(1), P(3)};
     },
     ns_status::kCoreFrameNumGap},
    {"FrameNumJumpsWithGapsAllowed", 0,
     [] {
       return std::vector<Bytes>{Idr({.gaps = true}), P(1), P(3)};
     },
     0},
    {"NonIdrWhileWaitingForIdr", 0,
     [] {
       return std::vector<Bytes>{Idr(), P(1)};
     },
     ns_status::kCoreWaitingForIdr, true},
    {"NonIdrAfterAFlushScreen", 1,
     [] {
       return std::vector<Bytes>{Idr(), P(1)};
     },
     0, true},
    {"IdrEndsTheWait", 0,
     [] {
       return std::vector<Bytes>{Idr(), Idr()};
     },
     0, true},
    // A narrower sequence whose first picture is refused before its slices decode: the loop
    // filter must not keep the wider sequence's row width (it read past the records).
    {"SlicesOutOfOrderAfterTheWidthShrinks", 0,
     [] {
       Bytes wide = Headers({.width_mbs = 4, .height_mbs = 1});
       Bytes tall = Headers({.width_mbs = 1, .height_mbs = 4});
       WriteSlice(&wide, {});
       WriteSlice(&tall, {.mbs = 1});
       WriteSlice(&tall, {.first_mb = 2, .mbs = 1});
       WriteSlice(&tall, {.first_mb = 1, .mbs = 1});
       return std::vector<Bytes>{wide, tall};
     },
     ns_status::kCoreSlicesDisagree},
    {"PFirstHasNoSequence", 0, [] { return std::vector<Bytes>{Headers() + P(1)}; },
     ns_status::kCoreChangeWithoutIdr},
    {"IncompletePicture", 0,
     [] {
       Bytes b = Headers();
       WriteSlice(&b, {.mbs = 2});
       return std::vector<Bytes>{b};
     },
     ns_status::kCoreIncomplete},
};

class DecodeCoreStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(DecodeCoreStatusTest, LastCallGivesItsStatus) {
  const StatusCase& c = GetParam();
  std::unique_ptr<qrtCDecodeCore> core(
      qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), c.variant));
  ASSERT_TRUE(core);
  core->SetOnePiece(c.one_piece);
  const std::vector<Bytes> calls = c.calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i + 1 == calls.size() && c.flush_before_last) core->Flush(true);
    qrtDecodedFrame f;
    bool got = false;
    const qrtStatus st = core->DecodeAccessUnit(calls[i].data(), calls[i].size(), &f, &got);
    if (i + 1 < calls.size())
      ASSERT_EQ(st, 0) << "call " << i;
    else
      EXPECT_EQ(static_cast<uint32_t>(st), static_cast<uint32_t>(c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Collection, DecodeCoreStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The decoder object folds these failures to -128; camera content (kind 2) also lowers them by
// 512 when the last NAL unit was a reference one, and then waits for an IDR picture.
TEST(DecodeCoreTest, DecoderObjectFoldsCollectionStatuses) {
  struct Row {
    const char* name;
    std::vector<Bytes> calls;
    int camera, screen;  // result of the last call for kinds 2 and 4
  };
  Bytes trailing_pps = Idr();
  WritePps(&trailing_pps);
  Bytes second_non_ref;
  WriteSlice(&second_non_ref,
             {.idr = false, .ref_idc = 0, .p = true, .first_mb = 2, .mbs = 2, .frame_num = 1});
  const Row rows[] = {
      {"PpsAfterTheSlices", {trailing_pps}, -640, -128},
      {"OnlyTheSecondSlice", {SecondSliceOnly()}, -640, -128},
      {"NonReferenceWithoutItsFirstSlice", {Idr(), second_non_ref}, -128, -128},
      {"FrameNumGap", {Idr(), P(1), P(3)}, -640, -128},
  };
  for (const Row& row : rows) {
    for (const int kind : {2, 4}) {
      SCOPED_TRACE(std::string(row.name) + (kind == 2 ? ", camera" : ", screen"));
      qrtIDecoder* d = nullptr;
      ASSERT_EQ(qrtCreateDecoder(&d, kind), 0);
      ASSERT_EQ(d->Init(nullptr, 0), 0);
      int r = 0;
      for (const Bytes& au : row.calls) {
        qrtDecUnit unit;
        unit.kind = 0;
        unit.data = au.data();
        unit.length = static_cast<int32_t>(au.size());
        qrtDecInput in;
        in.units = &unit;
        qrtPicture out;
        out.format = kQrtI420;
        r = d->DecodeFrame(&in, &out);
      }
      EXPECT_EQ(r, kind == 2 ? row.camera : row.screen);
      qrtReleaseObject(d);
    }
  }
}

// Four slices handed over one per call make the picture that one call with all four makes.
TEST(DecodeCoreTest, OnePiecePictureSpansCalls) {
  std::vector<Bytes> pieces(2);
  WriteSps(&pieces[0], {});
  WritePps(&pieces[1]);
  Bytes whole = pieces[0] + pieces[1];
  for (int m = 0; m < kMbs; ++m) {
    Bytes b;
    WriteSlice(&b, {.first_mb = m, .mbs = 1, .sample = 40 + 50 * m});
    pieces.push_back(b);
    whole.insert(whole.end(), b.begin(), b.end());
  }
  auto luma = [](const qrtDecodedFrame& f) {
    Bytes y;
    for (int r = 0; r < f.height; ++r)
      y.insert(y.end(), f.plane[0] + r * f.stride[0], f.plane[0] + r * f.stride[0] + f.width);
    return y;
  };
  std::unique_ptr<qrtCDecodeCore> one(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), 0));
  std::unique_ptr<qrtCDecodeCore> all(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), 0));
  one->SetOnePiece(true);
  qrtDecodedFrame f, g;
  bool got = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_EQ(one->DecodeAccessUnit(pieces[i].data(), pieces[i].size(), &f, &got), 0) << i;
    EXPECT_EQ(got, i + 1 == pieces.size()) << i;
  }
  ASSERT_EQ(all->DecodeAccessUnit(whole.data(), whole.size(), &g, &got), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(luma(f), luma(g));
  EXPECT_EQ(luma(f)[0], 40);
  EXPECT_EQ(luma(f).back(), 40 + 50 * (kMbs - 1));
}

// A slice may have more active list entries than the sequence keeps references: modifications
// list a picture twice, and entries nothing filled are missing. A macroblock that uses a missing
// entry is refused; the picture is still given out (concealed) and the next one decodes.
TEST(DecodeCoreTest, ActiveEntriesBeyondTheReferences) {
  struct Row {
    const char* name;
    SlicePlan plan;
    qrtStatus expected;
  };
  const Row rows[] = {
      // abs_diff 16 goes round MaxFrameNum back to the same picture.
      {"ListedTwice", {.active = 2, .mods = {0, 15}, .ref_idx = 1}, 0},
      {"Unfilled", {.active = 3, .ref_idx = 2}, ns_status::kMbMissingReference},
      {"UnfilledAfterModification",
       {.active = 16, .mods = {0}, .ref_idx = 15},
       ns_status::kMbMissingReference},
  };
  for (const Row& row : rows) {
    for (const int variant : {0, 1}) {
      SCOPED_TRACE(std::string(row.name) + (variant ? ", screen content" : ""));
      std::unique_ptr<qrtCDecodeCore> core(
          qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), variant));
      ASSERT_TRUE(core);
      const std::vector<Bytes> calls = {Idr(), P(1, row.plan), P(2)};
      const qrtStatus expected[] = {0, row.expected, 0};
      for (size_t i = 0; i < calls.size(); ++i) {
        qrtDecodedFrame f;
        bool got = false;
        EXPECT_EQ(static_cast<uint32_t>(
                      core->DecodeAccessUnit(calls[i].data(), calls[i].size(), &f, &got)),
                  static_cast<uint32_t>(expected[i]))
            << "call " << i;
        ASSERT_TRUE(got) << "call " << i;
        if (expected[i] == 0) {
          EXPECT_EQ(f.plane[0][0], 100) << "call " << i;
        }
      }
    }
  }
}

// Heap bytes in use now, by whoever counts them independently of the decoder.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

struct DecodeRun {
  std::vector<qrtStatus> statuses;
  std::vector<std::vector<uint32_t>> bits;
  std::vector<std::pair<int, int>> sizes;
  bool planes = false;
  size_t heap_growth = 0;
};

// Per-macroblock bits come with the analysis records (2 KiB a macroblock): off when memory is measured.
DecodeRun DecodeAll(const Bytes& s, int variant, bool with_bits) {
  DecodeRun r;
  const auto aus = qrtSplitAccessUnits(s.data(), s.size());
  r.statuses.reserve(aus.size());
  r.bits.reserve(aus.size());
  r.sizes.reserve(aus.size());
  const size_t before = HeapInUse();
  {
    std::unique_ptr<qrtCDecodeCore> core(
        qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), variant));
    EXPECT_TRUE(core);
    if (!core) return r;
    core->EnableMbBits(with_bits);
    for (const auto& [off, len] : aus) {
      qrtDecodedFrame f;
      bool got = false;
      r.statuses.push_back(core->DecodeAccessUnit(s.data() + off, len, &f, &got));
      r.bits.push_back(core->MbBits());
      r.sizes.emplace_back(got ? f.width : 0, got ? f.height : 0);
      r.planes = r.planes || (got && f.plane[0]);
    }
    // Measured while the core still holds its pictures.
    r.heap_growth = HeapInUse() - before;
  }
  return r;
}

TEST(DecodeCoreTest, ParseOnlyDecodingHoldsNoPictureMemory) {
  const Bytes s = ReadFile(std::string(QRT_HD_STREAM));
  ASSERT_FALSE(s.empty());
  constexpr size_t kFrame = 1920 * 1080 * 3 / 2;
  for (const int variant : {0, 1}) {
    SCOPED_TRACE(variant ? "screen content" : "camera content");
    const DecodeRun full = DecodeAll(s, variant, true);
    const DecodeRun parse = DecodeAll(s, variant | 16, true);
    ASSERT_EQ(full.statuses.size(), 3u);
    EXPECT_EQ(full.statuses, std::vector<qrtStatus>(3, 0));
    EXPECT_EQ(parse.statuses, full.statuses);
    EXPECT_EQ(parse.bits, full.bits);
    const std::vector<std::pair<int, int>> sizes(3, {1920, 1080});
    EXPECT_EQ(parse.sizes, sizes);
    EXPECT_EQ(parse.sizes, full.sizes);
    EXPECT_TRUE(full.planes);
    EXPECT_FALSE(parse.planes);
    // Full decoding holds the reference and the current picture; parse-only less than one.
    EXPECT_GT(DecodeAll(s, variant, false).heap_growth, 2 * kFrame);
    EXPECT_LT(DecodeAll(s, variant | 16, false).heap_growth, kFrame);
  }
}

// References are read through their margins: after each picture every margin sample repeats the
// nearest coded sample (the margins are padded row by row as the loop filter finishes rows).
TEST(DecodeCoreTest, DecodedPictureMarginsRepeatTheEdges) {
  const Bytes s = ReadFile(std::string(QRT_HD_STREAM));
  ASSERT_FALSE(s.empty());
  std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures()));
  ASSERT_TRUE(core);
  int pictures = 0;
  for (const auto& [off, len] : qrtSplitAccessUnits(s.data(), s.size())) {
    qrtDecodedFrame f;
    bool got = false;
    ASSERT_EQ(core->DecodeAccessUnit(s.data() + off, len, &f, &got), 0);
    if (!got) continue;
    ++pictures;
    ASSERT_EQ(f.width, 1920);  // no left or top crop: the planes start at the coded picture
    for (int p = 0; p < 3; ++p) {
      const int pad = p ? qrtDecPicture::kPadC : qrtDecPicture::kPadY;
      const int w = p ? 960 : 1920, h = p ? 544 : 1088;
      const uint8_t* pl = f.plane[p];
      const ptrdiff_t st = f.stride[p];
      for (int y = -pad; y < h + pad; ++y)
        for (int x = -pad; x < w + pad; ++x) {
          if (x >= 0 && x < w && y >= 0 && y < h) continue;
          const uint8_t edge = pl[std::clamp(y, 0, h - 1) * st + std::clamp(x, 0, w - 1)];
          ASSERT_EQ(pl[y * st + x], edge) << "plane " << p << " at " << x << "," << y;
        }
    }
  }
  EXPECT_EQ(pictures, 3);
}

}  // namespace
}  // namespace ns_avc
