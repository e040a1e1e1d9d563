// The decoder's output chain: the per-picture decisions of the configuration, kind 0 with
// setting D equal to the plain decode followed by the chosen filters run directly, the even
// buffer and crop of an odd visible size, the fallback when a step is refused, and every output
// format equal to the processing object's (and, for the repackings, libyuv's) conversion of the
// plain decode.
#include "codec/avc/decoder/dec_postprocess.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_config.h"
#include "codec/avc/qrt_decoder.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/entry/qrt_codec.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"

namespace ns_avc {
namespace {

TEST(DecodeConfigTest, PostFilterDecisions) {
  struct Case {
    int kind, d, w, h, qp;
    int deblock, strength, contrast, sharpen;
  } const cases[] = {
      {0, 1, 320, 240, 20, 1, 20, 1, 0},   // w <= 320
      {0, 1, 640, 180, 10, 1, 10, 1, 0},   // h <= 180
      {0, 1, 480, 270, 26, 0, 0, 1, 0},    // class 320 x 180: QP must pass 26
      {0, 1, 480, 270, 27, 1, 27, 1, 0},
      {0, 1, 640, 360, 28, 0, 0, 1, 0},    // class 640 x 360: QP must pass 28
      {0, 1, 640, 360, 29, 1, 29, 1, 0},
      {0, 1, 642, 360, 51, 0, 0, 1, 0},    // wider than 640
      {0, 1, 320, 362, 51, 0, 0, 1, 0},    // taller than 360
      {0, 1, 640, 480, 30, 0, 0, 1, 1},    // sharpened at exactly 640 x 480
      {0, 1, 1280, 720, 40, 0, 0, 1, 1},   // 921,600 pixels: sharpened, not post-deblocked
      {0, 1, 1279, 720, 40, 0, 0, 1, 0},   // 920,880 pixels: too few
      {0, 0, 320, 240, 40, 0, 0, 0, 0},    // D off
      {2, 1, 320, 240, 40, 0, 0, 0, 0},    // only kind 0 switches the post-filters on
      {4, 1, 1280, 720, 40, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    qrtCDecodeConfig cfg(c.kind);
    cfg.ApplySettingD(c.d);
    cfg.DecidePostDeblock(c.w, c.h, c.qp);
    cfg.DecideSharpen(c.w, c.h);
    cfg.DecideUpsampling(kQrtI420);
    const qrtDecPostBlock& b = *cfg.Post();
    EXPECT_EQ(b.post_deblock_active, c.deblock) << c.w << "x" << c.h << " qp " << c.qp;
    EXPECT_EQ(b.post_deblock_strength, c.strength) << c.w << "x" << c.h << " qp " << c.qp;
    EXPECT_EQ(b.contrast_enabled, c.contrast) << c.kind << " " << c.d;
    EXPECT_EQ(b.sharpen_active, c.sharpen) << c.w << "x" << c.h;
    EXPECT_EQ(b.upsample_selector, 0);
  }
  qrtCDecodeConfig cfg(2);
  cfg.DecideUpsampling(kQrtI444);
  EXPECT_EQ(cfg.Post()->upsample_selector, 1);
  cfg.DecideUpsampling(kQrtNv12);
  EXPECT_EQ(cfg.Post()->upsample_selector, 0);
}

// An output record over its own buffer in any format the pictures module lays out.
struct FormatPicture {
  std::vector<uint8_t> buf;
  qrtPicture pic;
  FormatPicture(int w, int h, uint32_t format) {
    pic.width = w;
    pic.height = h;
    pic.format = format;
    buf.assign(static_cast<size_t>(ns_util::qrtBytesPerPixel(format) * w * h), 0);
    EXPECT_EQ(ns_util::qrtSetPicturePlanes(&pic, buf.data()), 1) << format;
  }
  std::vector<uint8_t> Bytes() const { return buf; }
};

// The bytes of a decoder output record (planes laid one after another over one buffer).
std::vector<uint8_t> OutputBytes(const qrtPicture& p) {
  const auto n = static_cast<size_t>(ns_util::qrtBytesPerPixel(p.format) * p.width * p.height);
  return std::vector<uint8_t>(p.plane[0], p.plane[0] + n);
}

std::vector<uint8_t> Stream(const char* name) {
  std::ifstream f(std::string(QRT_DECODER_TESTDATA) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct DecodedPicture {
  int status = 0;
  std::vector<uint8_t> bytes;
  qrtPicture record;
  int average_qp = 0;
};

// Every picture of the stream through a decoder of the kind, with the output format asked for.
std::vector<DecodedPicture> DecodeAll(const std::vector<uint8_t>& s, int kind, uint32_t format,
                                      int setting_d) {
  qrtIDecoder* d = nullptr;
  EXPECT_EQ(qrtCreateDecoder(&d, kind), 0);
  EXPECT_EQ(d->Init(nullptr, 0), 0);
  int any = 1;
  d->CoreOption(3, &any, nullptr);
  d->SetOption(kQrtDecOptSettingD, &setting_d);
  std::vector<DecodedPicture> out;
  for (const auto& [off, len] : qrtSplitAccessUnits(s.data(), s.size())) {
    qrtDecUnit unit;
    unit.kind = 0;
    unit.data = s.data() + off;
    unit.length = static_cast<int32_t>(len);
    qrtDecInput in;
    in.units = &unit;
    DecodedPicture p;
    p.record.format = format;
    p.status = d->DecodeFrame(&in, &p.record);
    if (p.status == 0 && !p.record.plane[0]) continue;  // no picture in this unit
    if (p.status == 0) p.bytes = OutputBytes(p.record);
    d->GetOption(kQrtDecOptAverageQp, &p.average_qp);
    out.push_back(std::move(p));
  }
  qrtReleaseObject(d);
  return out;
}

struct Vpp {
  std::unique_ptr<ns_vpp::qrtCVppWrapper> vpp = ns_vpp::qrtCVppWrapper::Create();
  Vpp() { EXPECT_EQ(vpp->Init(nullptr, 0), 0); }
};

// The plain decode's I420 record (a copy of the bytes, so later pictures do not overwrite it).
struct PlainPicture {
  std::vector<uint8_t> bytes;
  qrtPicture pic;
  explicit PlainPicture(const DecodedPicture& d) : bytes(d.bytes), pic(d.record) {
    ns_util::qrtSetPicturePlanes(&pic, bytes.data());
    pic.crop_width = d.record.crop_width;
    pic.crop_height = d.record.crop_height;
  }
};

constexpr const char* kStream64x48 = "x264_64x48_baseline.264";

TEST(DecPostprocessTest, KindZeroWithSettingDRunsTheChosenFiltersBeforeTheConversion) {
  const std::vector<uint8_t> s = Stream(kStream64x48);
  ASSERT_FALSE(s.empty());
  const auto plain = DecodeAll(s, 2, kQrtI420, 1);  // kind 2: no post-filters whatever D is
  const auto filtered = DecodeAll(s, 0, kQrtI420, 1);
  ASSERT_EQ(plain.size(), filtered.size());
  ASSERT_GT(plain.size(), 0u);
  Vpp v;
  int differing = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(plain[i].status, 0);
    ASSERT_EQ(filtered[i].status, 0);
    PlainPicture src(plain[i]);
    // 64 x 48: post-deblocking (w <= 320) at the average QP and contrast; no sharpening.
    FormatPicture a(64, 48, kQrtI420), b(64, 48, kQrtI420), want(64, 48, kQrtI420);
    const int32_t strength = filtered[i].average_qp;
    ASSERT_EQ(v.vpp->SetParam(128, reinterpret_cast<intptr_t>(&strength)), 0);
    ASSERT_EQ(v.vpp->Process(128, &src.pic, &a.pic), 0);
    ASSERT_EQ(v.vpp->Process(256, &a.pic, &b.pic), 0);
    ASSERT_EQ(v.vpp->Process(1, &b.pic, &want.pic), 0);
    EXPECT_EQ(filtered[i].bytes, want.Bytes()) << "picture " << i;
    differing += filtered[i].bytes != plain[i].bytes;
  }
  EXPECT_GT(differing, 0);  // the filters did something
}

TEST(DecPostprocessTest, EveryOutputFormatIsTheConversionOfThePlainDecode) {
  const std::vector<uint8_t> s = Stream(kStream64x48);
  const auto plain = DecodeAll(s, 2, kQrtI420, 0);
  ASSERT_FALSE(plain.empty());
  const uint32_t formats[] = {kQrtI420, kQrtYv12,   kQrtNv12,   kQrtNv21,  kQrtYuy2,
                              kQrtUyvy, kQrtYvyu,   kQrtBgrx32, kQrtBgr24, kQrtRgb24,
                              kQrtRgbx32, kQrtXrgb32, kQrtXbgr32, kQrtRgb565, kQrtRgb555,
                              kQrtRgb444, kQrtBgr565, kQrtI444,  kQrtPlanarRgb,
                              kQrtBgrx32 | kQrtFormatBottomUp};
  Vpp v;
  for (uint32_t format : formats) {
    const auto got = DecodeAll(s, 2, format, 0);
    ASSERT_EQ(got.size(), plain.size()) << format;
    for (size_t i = 0; i < plain.size(); ++i) {
      PlainPicture src(plain[i]);
      FormatPicture want(64, 48, format);
      const qrtStatus direct =
          v.vpp->Process(format == kQrtI444 ? 2048 : 1, &src.pic, &want.pic);
      // A format the conversion refuses is refused by the decoder too.
      EXPECT_EQ(direct == 0, got[i].status == 0) << format << " picture " << i;
      if (direct != 0 || got[i].status != 0) continue;
      EXPECT_EQ(got[i].bytes, want.Bytes()) << format << " picture " << i;
      EXPECT_EQ(got[i].record.format, format);
      EXPECT_EQ(got[i].record.crop_width, 64);
      EXPECT_EQ(got[i].record.crop_height, 48);
    }
  }
  // The repackings equal libyuv's.
  for (size_t i = 0; i < plain.size(); ++i) {
    const PlainPicture src(plain[i]);
    const qrtPicture& p = src.pic;
    std::vector<uint8_t> y(64 * 48), uv(64 * 24), packed(64 * 48 * 2);
    const auto nv12 = DecodeAll(s, 2, kQrtNv12, 0);
    libyuv::I420ToNV12(p.plane[0], p.stride[0], p.plane[1], p.stride[1], p.plane[2], p.stride[2],
                       y.data(), 64, uv.data(), 64, 64, 48);
    std::vector<uint8_t> want = y;
    want.insert(want.end(), uv.begin(), uv.end());
    EXPECT_EQ(nv12[i].bytes, want) << "NV12 picture " << i;
    const auto nv21 = DecodeAll(s, 2, kQrtNv21, 0);
    libyuv::I420ToNV21(p.plane[0], p.stride[0], p.plane[1], p.stride[1], p.plane[2], p.stride[2],
                       y.data(), 64, uv.data(), 64, 64, 48);
    want = y;
    want.insert(want.end(), uv.begin(), uv.end());
    EXPECT_EQ(nv21[i].bytes, want) << "NV21 picture " << i;
    const auto yuy2 = DecodeAll(s, 2, kQrtYuy2, 0);
    libyuv::I420ToYUY2(p.plane[0], p.stride[0], p.plane[1], p.stride[1], p.plane[2], p.stride[2],
                       packed.data(), 128, 64, 48);
    EXPECT_EQ(yuy2[i].bytes, packed) << "YUY2 picture " << i;
    const auto uyvy = DecodeAll(s, 2, kQrtUyvy, 0);
    libyuv::I420ToUYVY(p.plane[0], p.stride[0], p.plane[1], p.stride[1], p.plane[2], p.stride[2],
                       packed.data(), 128, 64, 48);
    EXPECT_EQ(uyvy[i].bytes, packed) << "UYVY picture " << i;
  }
}

// A synthetic decoded picture: planes with room around them, as the decoder's padded pictures
// have, filled with a pattern.
struct SyntheticFrame {
  std::vector<uint8_t> mem[3];
  qrtDecodedFrame f;
  SyntheticFrame(int w, int h) {
    const int stride = ((w + 15) & ~15) + 64;
    for (int k = 0; k < 3; ++k) {
      const int rows = (k ? ((h + 15) & ~15) / 2 : (h + 15) & ~15) + 32;
      mem[k].resize(static_cast<size_t>(k ? stride / 2 : stride) * rows);
      for (size_t i = 0; i < mem[k].size(); ++i) mem[k][i] = static_cast<uint8_t>(i * (k + 3));
      f.plane[k] = mem[k].data() + 16 * (k ? stride / 2 : stride) + 16;
      f.stride[k] = k ? stride / 2 : stride;
    }
    f.width = w;
    f.height = h;
  }
};

// An own pool of one buffer, as the decoder object sets it up.
std::unique_ptr<ns_util::qrtCAllocator> OnePictureAllocator() {
  auto alloc = ns_util::qrtCAllocator::Create(nullptr);
  alloc->SetMaxBuffers(1);
  alloc->SetBatchSize(1);
  return alloc;
}

// Processing object that refuses one step and passes everything else to the real one.
class RefusingVpp final : public qrtIVpp {
 public:
  explicit RefusingVpp(uint32_t refused) : refused_(refused) {}
  qrtStatus Init(const qrtInitParam* p, intptr_t v) override { return real_.vpp->Init(p, v); }
  qrtStatus Uninit() override { return 0; }
  qrtStatus Process(uint32_t word, const qrtPicture* s, qrtPicture* d) override {
    ids.push_back(word);
    return word == refused_ ? ns_status::kVppProcessNoFilter : real_.vpp->Process(word, s, d);
  }
  qrtStatus SetParam(uint32_t w, intptr_t v) override { return real_.vpp->SetParam(w, v); }
  qrtStatus GetParam(uint32_t w, void* o) override { return real_.vpp->GetParam(w, o); }
  qrtStatus Option(uint32_t w, void* o, intptr_t v) override { return real_.vpp->Option(w, o, v); }
  std::vector<uint32_t> ids;

 private:
  uint32_t refused_;
  Vpp real_;
};

TEST(DecPostprocessTest, OddVisibleSizeGivesAnEvenBufferAndCrop) {
  SyntheticFrame frame(639, 360);
  auto alloc = OnePictureAllocator();
  Vpp v;
  qrtStatus st = -1;
  auto post = qrtCDecPostprocess::Create(v.vpp.get(), alloc.get(), &st);
  ASSERT_EQ(st, 0);
  qrtCDecodeConfig cfg(2);
  post->SetBlock(cfg.Post());
  qrtPicture out;
  out.format = kQrtI420;
  uint8_t* buffer = nullptr;
  ASSERT_EQ(post->Process(&out, frame.f, &buffer), 0);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(out.plane[0], buffer);
  EXPECT_EQ(out.width, 640);
  EXPECT_EQ(out.height, 360);
  EXPECT_EQ(out.crop_x, 0);
  EXPECT_EQ(out.crop_y, 0);
  EXPECT_EQ(out.crop_width, 640);
  EXPECT_EQ(out.crop_height, 360);
  ASSERT_EQ(post->StageCount(), 1);
  EXPECT_EQ(post->StageId(0), 1u);
  // The 640th column comes from the coded picture next to the visible area.
  for (int y = 0; y < 360; y += 7)
    for (int x : {0, 1, 320, 638, 639})
      ASSERT_EQ(out.plane[0][y * out.stride[0] + x], frame.f.plane[0][y * frame.f.stride[0] + x]);
  for (int y = 0; y < 180; y += 5)
    ASSERT_EQ(0, std::memcmp(out.plane[2] + y * out.stride[2],
                             frame.f.plane[2] + y * frame.f.stride[2], 320));
  alloc->Release(buffer);
  EXPECT_EQ(post->Process(&out, frame.f, &buffer), 0);  // the pool's one buffer came back
  alloc->Release(buffer);
}

TEST(DecPostprocessTest, RefusedStepFallsBackToTheDirectConversionOnlyAtEvenSizes) {
  auto alloc = OnePictureAllocator();
  qrtCDecodeConfig cfg(0);
  cfg.ApplySettingD(1);
  cfg.DecidePostDeblock(64, 48, 30);
  cfg.DecideSharpen(64, 48);
  for (bool odd : {false, true}) {
    SyntheticFrame frame(odd ? 63 : 64, 48);
    RefusingVpp refusing(256);
    qrtStatus st = -1;
    auto post = qrtCDecPostprocess::Create(&refusing, alloc.get(), &st);
    ASSERT_EQ(st, 0);
    post->SetBlock(cfg.Post());
    qrtPicture out;
    out.format = kQrtBgrx32;
    uint8_t* buffer = nullptr;
    st = post->Process(&out, frame.f, &buffer);
    if (odd) {
      // The chain would have widened the picture: the refusal is the answer, the buffer is back.
      EXPECT_EQ(st, ns_status::kVppProcessNoFilter);
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(refusing.ids, (std::vector<uint32_t>{128, 256}));
      continue;
    }
    ASSERT_EQ(st, 0);
    EXPECT_EQ(refusing.ids, (std::vector<uint32_t>{128, 256, 1}));
    // Equal to converting the decoded picture directly.
    qrtPicture src;
    for (int k = 0; k < 3; ++k) src.plane[k] = const_cast<uint8_t*>(frame.f.plane[k]);
    src.stride[0] = frame.f.stride[0];
    src.stride[1] = src.stride[2] = frame.f.stride[1];
    src.width = src.crop_width = 64;
    src.height = src.crop_height = 48;
    src.format = kQrtI420;
    FormatPicture want(64, 48, kQrtBgrx32);
    Vpp v;
    ASSERT_EQ(v.vpp->Process(1, &src, &want.pic), 0);
    EXPECT_EQ(OutputBytes(out), want.Bytes());
    alloc->Release(buffer);
  }
  // Without a block nothing is planned.
  Vpp v;
  qrtStatus st = -1;
  auto post = qrtCDecPostprocess::Create(v.vpp.get(), alloc.get(), &st);
  SyntheticFrame frame(64, 48);
  qrtPicture out;
  out.format = kQrtI420;
  uint8_t* buffer = nullptr;
  EXPECT_EQ(post->Process(&out, frame.f, &buffer), ns_status::kDecPostNoBlock);
  EXPECT_EQ(qrtCDecPostprocess::Create(nullptr, alloc.get(), &st), nullptr);
  EXPECT_EQ(st, ns_status::kDecPostNoVpp);
}

}  // namespace
}  // namespace ns_avc
