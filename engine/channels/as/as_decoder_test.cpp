/*
 * Runs the decoders over one short clip split into AS frames and compares the pictures with
 * reference MD5 sums. The main, lossy and video tests hash each decoded picture and look up its
 * sum by picture index, while the upsampling tests put a fake processing object behind the
 * decoder. Frames go in stream order, since each decoder tracks references from one call to the
 * next. Parameter sets are part of the stream but give no picture, so frame positions and picture
 * indexes differ.
 */
#include "engine/channels/as/as_decoder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/channels/as/testing/as_stream.h"

namespace Morvia {
namespace {

// A 96x64 x264 clip of 12 pictures (IDR at 0 and 6) and FFmpeg's framemd5 of it.
std::vector<uint8_t> Clip() {
  std::ifstream f(AS_TESTDATA "/as_small.264", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Lines starting with '#' are headers. In the others the hash is the last space-separated field,
// so the text after the last space is taken.
std::vector<std::string> FfmpegMd5s() {
  std::ifstream f(AS_TESTDATA "/as_small.framemd5");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

std::string Md5(const uint8_t* data, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, md, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first, so byte 0x3a becomes "3a", the lowercase form used in the reference file.
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

struct DecoderRequest {
  uint8_t is_reference, index, layer;
  uint16_t frame_no, last_decoded;
  uint8_t has_last_decoded;
  uint16_t last_key;
  uint8_t has_last_key;
};

// Records each request in order, so tests can check both how many were made and what the last one
// said.
struct Requests : IRequestRecovering {
  void RequestRecovering(uint8_t is_reference, uint8_t index, uint8_t layer, uint16_t frame_no,
                         uint16_t last_decoded, uint8_t has_last_decoded, uint16_t last_key,
                         uint8_t has_last_key) override {
    list.push_back({is_reference, index, layer, frame_no, last_decoded, has_last_decoded, last_key,
                    has_last_key});
  }
  std::vector<DecoderRequest> list;
};

// The picture index of each frame of the stream (-1 for parameter sets).
std::vector<int> PictureIndexes(const std::vector<test::ASTestFrame>& frames) {
  // With frames of parameter set, parameter set, picture, picture the result is -1, -1, 0, 1.
  std::vector<int> out;
  int n = 0;
  for (const auto& f : frames) out.push_back(f.picture ? n++ : -1);
  return out;
}

TEST(ASDecoderTest, DecodesTheClipAsFfmpegDoes) {
  const auto frames = test::ASFramesOfClip(Clip());
  const auto md5s = FfmpegMd5s();
  ASSERT_EQ(md5s.size(), 12u);
  // Both decoder variants must give the same pictures, bit for bit.
  for (int variant : {0, 1}) {
    CASDecoder decoder;
    ASSERT_TRUE(decoder.Init(variant, false, nullptr));
    Requests requests;
    std::vector<std::string> got;
    for (const auto& f : frames) {
      ASDecodedPicture p;
      const bool ok = decoder.Decode(f.AsInfo(), &requests, &p);
      // Decode fails for a parameter set because it yields no picture, so success has to match
      // f.picture exactly.
      EXPECT_EQ(ok, f.picture) << f.info.frame_number;
      if (!ok) continue;
      EXPECT_EQ(p.format.code, uint32_t(kASPictureI420));
      EXPECT_EQ(p.format.width, 96u);
      EXPECT_EQ(p.format.height, 64u);
      // 6144 luma bytes plus two chroma planes of 48 x 32, or 1536 bytes each, make 9216.
      EXPECT_EQ(p.size, 96u * 64 * 3 / 2);
      EXPECT_EQ(p.rect.width, 96u);
      EXPECT_EQ(p.rect.height, 64u);
      // The whole picture counts as changed: 96 / 16 = 6 columns by 64 / 16 = 4 rows gives 24
      // macroblocks.
      EXPECT_EQ(p.macroblocks, 24);
      // The counter starts at 1 and rises by one for each picture; parameter sets do not advance
      // it.
      EXPECT_EQ(p.counter, got.size() + 1);
      got.push_back(Md5(p.data, p.size));
    }
    EXPECT_EQ(got, md5s) << "variant " << variant;
    EXPECT_TRUE(requests.list.empty());
    int32_t statistic = 0;
    EXPECT_TRUE(decoder.GetStatistic(&statistic));
  }
}

// A lost picture fails with one request naming it; the pictures built on it fail (each asking
// once) until the next IDR picture, after which pictures match again.
TEST(ASDecoderTest, LossWaitsForTheNextKeyFrame) {
  const auto frames = test::ASFramesOfClip(Clip());
  const auto index = PictureIndexes(frames);
  const auto md5s = FfmpegMd5s();
  CASDecoder decoder;
  ASSERT_TRUE(decoder.Init(0, false, nullptr));
  Requests requests;
  std::vector<int> shown;
  for (size_t i = 0; i < frames.size(); ++i) {
    // Only picture 2 is passed as lost; the later frames arrive whole but depend on it.
    const bool lost = index[i] == 2;
    ASDecodedPicture p;
    const size_t before = requests.list.size();
    if (!decoder.Decode(frames[i].AsInfo(lost), &requests, &p)) {
      // Pictures 2 to 5 must each add exactly one request. Parameter sets have index -1 and fail
      // as well, but are left out of this check.
      if (index[i] >= 2 && index[i] < 6) {
        ASSERT_EQ(requests.list.size(), before + 1) << index[i];
        const DecoderRequest& r = requests.list.back();
        // Frames that need the current key frame (mode 0) name themselves.
        EXPECT_EQ(r.frame_no, frames[i].info.frame_number);
        // Pictures 0 and 1 were decoded before the loss, so the request can report both a last key
        // frame and a last decoded frame.
        EXPECT_EQ(r.has_last_key, 1);
        EXPECT_EQ(r.has_last_decoded, 1);
      }
      continue;
    }
    EXPECT_EQ(Md5(p.data, p.size), md5s[size_t(index[i])]);
    shown.push_back(index[i]);
  }
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 6, 7, 8, 9, 10, 11}));
  // The 9s are placeholders; only the frame number is compared, and it must be that of the last
  // frame in the stream.
  uint8_t layer = 9, is_reference = 9;
  uint16_t number = 0;
  ASSERT_TRUE(decoder.GetLastTried(&layer, &number, &is_reference));
  EXPECT_EQ(number, frames.back().info.frame_number);
}

// A processing object whose upsampling mode the test chooses; it repeats each chroma sample
// 2 x 2 and records the rectangles it was given.
class UpsampleVpp final : public qrtIVpp {
 public:
  explicit UpsampleVpp(int32_t mode) : mode_(mode) {}
  qrtStatus Init(const qrtInitParam*, intptr_t) override { return 0; }
  qrtStatus Uninit() override { return 0; }
  qrtStatus Process(uint32_t word, const qrtPicture* s, qrtPicture* d) override {
    // The algorithm is compared in the low 24 bits only, so the top byte of the word may hold
    // anything. Formats and sizes must fit as well, or the call fails.
    if ((word & 0xFFFFFF) != kAlgoChromaUpsample || s->format != kVppI420 ||
        d->format != kVppI444 || s->width != d->width || s->height != d->height) {
      return -1;
    }
    sizes.push_back({s->width, s->height});
    for (int y = 0; y < s->height; ++y) {
      for (int x = 0; x < s->width; ++x) {
        d->plane[0][y * d->stride[0] + x] = s->plane[0][y * s->stride[0] + x];
        // Halving both coordinates repeats each chroma sample over a 2 x 2 block: output (5, 3)
        // reads chroma sample (2, 1).
        for (int p = 1; p < 3; ++p)
          d->plane[p][y * d->stride[p] + x] = s->plane[p][(y / 2) * s->stride[p] + x / 2];
      }
    }
    return 0;
  }
  qrtStatus SetParam(uint32_t, intptr_t) override { return 0; }
  qrtStatus GetParam(uint32_t word, void* out) override {
    if ((word & 0xFFFFFF) != kAlgoChromaUpsample) return -1;
    *static_cast<int32_t*>(out) = mode_;
    return 0;
  }
  qrtStatus Option(uint32_t, void*, intptr_t) override { return 0; }
  std::vector<std::pair<int, int>> sizes;

 private:
  int32_t mode_;
};

TEST(ASDecoderTest, ConvertedOutputFollowsTheUpsamplingMode) {
  const auto frames = test::ASFramesOfClip(Clip());
  // Three-plane output needs both the convert flag and an upsampling mode that allows it. The
  // second and third cases each take one of these away and must stay in 4:2:0.
  struct Case {
    int32_t mode;
    bool convert;
    bool want444;
  } cases[] = {{2, true, true}, {0, true, false}, {2, false, false}};
  for (const Case& c : cases) {
    // Declared before the decoder so that it is destroyed after it, as the decoder is handed its
    // address.
    UpsampleVpp vpp(c.mode);
    CASDecoder decoder;
    ASSERT_TRUE(decoder.Init(0, c.convert, nullptr));
    decoder.UseVppForTest(&vpp);
    int pictures = 0;
    for (const auto& f : frames) {
      ASDecodedPicture p;
      if (!decoder.Decode(f.AsInfo(), nullptr, &p)) continue;
      ++pictures;
      if (!c.want444) {
        EXPECT_EQ(p.format.code, uint32_t(kASPictureI420)) << c.mode;
        continue;
      }
      ASSERT_EQ(p.format.code, uint32_t(kASPicture444));
      EXPECT_EQ(p.size, 96u * 64 * 3);
    }
    EXPECT_EQ(pictures, 12);
    // One upsampling call per picture when converting, and none at all when the output stays
    // 4:2:0.
    EXPECT_EQ(vpp.sizes.size(), c.want444 ? 12u : 0u);
    decoder.Uninit();
  }
}

TEST(ASDecoderTest, UpsampledPlanesMatchTheDecodedPicture) {
  const auto frames = test::ASFramesOfClip(Clip());
  UpsampleVpp vpp(2);
  // Two decoders get the same frames, so the plain output serves as the source for the expected
  // upsampled planes. Each picture stays valid until its own decoder's next Decode, so both can be
  // read together.
  CASDecoder converting, plain;
  ASSERT_TRUE(converting.Init(0, true, nullptr));
  ASSERT_TRUE(plain.Init(0, false, nullptr));
  converting.UseVppForTest(&vpp);
  for (const auto& f : frames) {
    ASDecodedPicture a, b;
    const bool ok = converting.Decode(f.AsInfo(), nullptr, &a);
    ASSERT_EQ(ok, plain.Decode(f.AsInfo(), nullptr, &b));
    if (!ok) continue;
    const uint8_t* y = b.data;
    const uint8_t* u = b.data + 96 * 64;
    // The planes are packed without gaps: U starts at byte 6144 and V at 6144 + 1536 = 7680.
    const uint8_t* v = u + 48 * 32;
    std::vector<uint8_t> want(96 * 64 * 3);
    for (int r = 0; r < 64; ++r) {
      for (int x = 0; x < 96; ++x) {
        // The expected picture holds three planes of 6144 bytes in the order Y, U, V, each with
        // rows of 96 bytes.
        want[size_t(r * 96 + x)] = y[r * 96 + x];
        want[size_t(96 * 64 + r * 96 + x)] = u[(r / 2) * 48 + x / 2];
        want[size_t(2 * 96 * 64 + r * 96 + x)] = v[(r / 2) * 48 + x / 2];
      }
    }
    ASSERT_EQ(std::vector<uint8_t>(a.data, a.data + a.size), want) << f.info.frame_number;
  }
}

TEST(ASDecoderTest, ParseHelperReportsSizesAndMissingReferences) {
  const auto frames = test::ASFramesOfClip(Clip());
  CASParseHelper parser;
  ASSERT_TRUE(parser.Init());
  Requests requests;
  // A picture before any key frame is refused and named in the request.
  uint32_t w = 1, h = 1;
  // The asserts below make sure that this frame is a picture in mode 0, one that needs a key
  // frame, should the clip ever change.
  const test::ASTestFrame& first_p = frames[4];
  ASSERT_TRUE(first_p.picture);
  ASSERT_EQ(first_p.info.ref_mode, 0);
  EXPECT_FALSE(parser.Parse(first_p.AsInfo(), &requests, &w, &h));
  ASSERT_EQ(requests.list.size(), 1u);
  EXPECT_EQ(requests.list[0].frame_no, first_p.info.frame_number);
  // Nothing has been decoded yet, so the request must say that there is no last key frame.
  EXPECT_EQ(requests.list[0].has_last_key, 0);
  requests.list.clear();

  int pictures = 0;
  for (const auto& f : frames) {
    // Set to 7 before each call so that the zeros expected for a parameter set must have been
    // written by Parse.
    w = h = 7;
    // The refused picture above must not upset the helper: the same instance now accepts the
    // stream from its start.
    ASSERT_TRUE(parser.Parse(f.AsInfo(), &requests, &w, &h)) << f.info.frame_number;
    if (f.picture) {
      ++pictures;
      EXPECT_EQ(w, 96u);
      EXPECT_EQ(h, 64u);
    } else {
      EXPECT_EQ(w, 0u);
      EXPECT_EQ(h, 0u);
    }
  }
  EXPECT_EQ(pictures, 12);
  EXPECT_TRUE(requests.list.empty());
  uint8_t layer = 9, is_reference = 9;
  uint16_t number = 0;
  ASSERT_TRUE(parser.GetLastTried(&layer, &number, &is_reference));
  EXPECT_EQ(number, frames.back().info.frame_number);
}

// The descriptor points into the frame's own bytes, so the frame must outlive it. Reference mode 2
// is passed on as an independent frame.
VideoFrameDesc Desc(const test::ASTestFrame& f) {
  VideoFrameDesc d;
  d.data = f.nal.data();
  d.length = uint32_t(f.nal.size());
  d.reference = f.info.reference;
  d.independent = f.info.ref_mode == 2;
  d.layer = f.info.layer;
  d.frame_number = f.info.frame_number;
  d.ref_number = f.info.ref_frame_number;
  return d;
}

TEST(ASVideoDecoderTest, DecodesTheClipAndWaitsForAKeyFrameAfterASevereError) {
  const auto frames = test::ASFramesOfClip(Clip());
  const auto index = PictureIndexes(frames);
  const auto md5s = FfmpegMd5s();
  CASVideoDecoder decoder;
  ASSERT_TRUE(decoder.Init(0, nullptr));
  std::vector<int> shown;
  bool saw_need_key = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    VideoFrameDesc d = Desc(frames[i]);
    // Runs before Decode, as the channel does, and with the undamaged descriptor. The tracker
    // therefore admits picture 3, and the failure has to come from decoding.
    ASSERT_TRUE(decoder.CheckAndUpdate(d));
    // Picture 3 is damaged: a reference picture whose slice data is cut short.
    std::vector<uint8_t> damaged;
    if (index[i] == 3) {
      damaged.assign(frames[i].nal.begin(), frames[i].nal.begin() + 3);
      d.data = damaged.data();
      d.length = uint32_t(damaged.size());
    }
    ASDecodedPicture p;
    bool need_key = false;
    if (!decoder.Decode(d, &p, &need_key)) {
      saw_need_key |= need_key;
      // Pictures 4 and 5 are intact but must be refused with need_key set, as the decoder waits
      // for a key frame. For picture 3 itself the flag is not checked.
      if (index[i] > 3 && index[i] < 6) {
        EXPECT_TRUE(need_key) << index[i];
      }
      continue;
    }
    EXPECT_EQ(Md5(p.data, p.size), md5s[size_t(index[i])]) << index[i];
    shown.push_back(index[i]);
  }
  EXPECT_TRUE(saw_need_key);
  // Picture 6 is the next IDR, which ends the wait, so only 3, 4 and 5 are missing.
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 6, 7, 8, 9, 10, 11}));
  uint16_t last = 0;
  EXPECT_TRUE(decoder.GetLastKey(&last));
  EXPECT_EQ(last, frames.back().info.frame_number);
}

}  // namespace
}  // namespace Morvia
