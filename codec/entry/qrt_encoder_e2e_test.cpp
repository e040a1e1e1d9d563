// End to end through qrtCreateEncoder: FFmpeg (one thread, -xerror) decodes every layer's stream
// to exactly the reconstruction the encoder reports through Option 0x800002, frame by frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/encoder/qrt_encoder_wrapper.h"
#include "codec/base/qrt_cpu_info.h"
#include "codec/entry/qrt_codec.h"
#include "codec/entry/qrt_encoder_test_util.h"

namespace {

using qrt_test::LayerSpec;

std::string TempDir() {
  char tmpl[] = "/tmp/qrt_enc_e2eXXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

// A camera-like clip: FFmpeg's mandelbrot zoom with temporal noise, I420.
std::vector<uint8_t> MakeClip(int w, int h, int frames) {
  return qrt_test::LavfiClip("mandelbrot=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                 ":rate=30,noise=alls=5:allf=t",
                             w, h, frames);
}

// The clip of MakeClip cut to FFmpeg's testsrc2 (with the same noise when noisy) after cut_at
// pictures; cut_at < 0: no cut.
std::vector<uint8_t> MakeCutClip(int w, int h, int cut_at, int frames, bool noisy) {
  if (cut_at < 0) return MakeClip(w, h, frames);
  const std::string size = "s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=30";
  return qrt_test::LavfiClip(
      "mandelbrot=" + size + ",noise=alls=5:allf=t,trim=end_frame=" + std::to_string(cut_at) +
          "[a];testsrc2=" + size + (noisy ? ",noise=alls=5:allf=t" : "") +
          ",trim=end_frame=" + std::to_string(frames - cut_at) + "[b];[a][b]concat=n=2",
      w, h, frames);
}

// An encoder from qrtCreateEncoder, initialised, with the frame clock on and the sequence set;
// null (and a test failure) when a step fails.
qrtIEncoder* OpenEncoder(qrt_test::Sequence& seq) {
  qrtIReleasable* r = nullptr;
  EXPECT_EQ(qrtCreateEncoder(&r, 0), 0);
  if (!r) return nullptr;
  qrtIEncoder* enc = static_cast<qrtIEncoder*>(r);
  qrtInitParam param;
  int32_t frame_clock = 1;
  const int init = enc->Init(&param, 0);
  const int clock = init == 0 ? enc->Option(3, &frame_clock, nullptr) : -1;
  const int set = clock == 0 ? enc->SetParameter(1, &seq.seq) : -1;
  if (init != 0 || clock != 0 || set != 0) {
    ADD_FAILURE() << "encoder set-up: init " << init << ", frame clock " << clock << ", sequence "
                  << set;
    qrtReleaseObject(enc);
    return nullptr;
  }
  return enc;
}

std::vector<uint8_t> Decode(const std::string& dir, const std::vector<uint8_t>& stream, int layer) {
  const std::string in = dir + "/l" + std::to_string(layer) + ".264";
  const std::string out = dir + "/l" + std::to_string(layer) + ".yuv";
  FILE* f = fopen(in.c_str(), "wb");
  if (!f) return {};
  fwrite(stream.data(), 1, stream.size(), f);
  fclose(f);
  // Every decoded picture once: a stream with lost pictures leaves gaps in its timestamps.
  const std::string cmd = "ffmpeg -nostdin -v error -threads 1 -xerror -y -i " + in +
                          " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + out;
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<uint8_t> yuv;
  f = fopen(out.c_str(), "rb");
  if (!f) return {};
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) yuv.insert(yuv.end(), buf, buf + n);
  fclose(f);
  return yuv;
}

// The encoder object of a one-layer sequence, reporting each coded picture's reconstruction (the
// layer's size) for inputs of in_w x in_h: keeps the stream, the reconstructions at the visible
// size and per input 'I' (IDR), 'P' or '-' (not coded).
class OneLayerEncoder {
 public:
  OneLayerEncoder(qrt_test::Sequence& seq, int in_w, int in_h)
      : enc_(OpenEncoder(seq)), in_(in_w, in_h) {
    recon_.Ensure(seq.layers[0].stSize.nWidth, seq.layers[0].stSize.nHeight);
    qrtPicture* recon_ptr = &recon_.pic;
    if (enc_ && enc_->Option(0x800002, nullptr, &recon_ptr) != 0) {
      ADD_FAILURE() << "no reconstruction";
      qrtReleaseObject(enc_);
      enc_ = nullptr;
    }
  }
  ~OneLayerEncoder() {
    if (enc_) qrtReleaseObject(enc_);
  }
  OneLayerEncoder(const OneLayerEncoder&) = delete;
  OneLayerEncoder& operator=(const OneLayerEncoder&) = delete;

  bool Ok() const { return enc_ != nullptr; }
  qrtIEncoder* Get() const { return enc_; }
  // The input picture, for callers that fill it themselves before CodeInput.
  qrt_test::Input& In() { return in_; }
  // The output of the last input.
  const ns_avc::qrtEncOutput& Last() const { return out_; }

  // Codes the input picture as it stands; false (and a test failure) when Encode fails.
  bool CodeInput() {
    out_ = ns_avc::qrtEncOutput{};
    if (enc_->Encode(&in_.pic, &out_) != 0) {
      ADD_FAILURE() << "input " << kinds_.size() << " failed";
      return false;
    }
    if (out_.nFilled == 0) {
      kinds_ += '-';
      return true;
    }
    const ns_avc::qrtEncLayerOutput& e = out_.pLayers[0];
    kinds_ += e.pPicInfo->bIdr ? 'I' : 'P';
    stream_.insert(stream_.end(), e.pBytes, e.pBytes + e.nBytes);
    recon_.AppendVisible(&recons_);
    return true;
  }
  bool Code(const uint8_t* frame) {
    in_.Fill(frame);
    return CodeInput();
  }
  // Codes the first `frames` frames of the clip; false (and a test failure) when one fails or
  // is not coded.
  bool CodeEvery(const std::vector<uint8_t>& clip, int frames) {
    const size_t size = in_.mem.size();
    for (int f = 0; f < frames; ++f) {
      if (!Code(clip.data() + static_cast<size_t>(f) * size)) return false;
      if (kinds_.back() == '-') {
        ADD_FAILURE() << "frame " << f << " not coded";
        return false;
      }
    }
    return true;
  }

  const std::vector<uint8_t>& Stream() const { return stream_; }
  const std::vector<uint8_t>& Recons() const { return recons_; }
  const std::string& Kinds() const { return kinds_; }

 private:
  qrtIEncoder* enc_;
  qrt_test::Input in_;
  qrt_test::Recon recon_;
  ns_avc::qrtEncOutput out_{};
  std::vector<uint8_t> stream_, recons_;
  std::string kinds_;
};

// How many of FFmpeg's header trace lines of the stream match the extended regular expression.
int TraceLines(const std::string& dir, const std::vector<uint8_t>& stream,
               const std::string& pattern) {
  const std::string in = dir + "/trace.264";
  FILE* f = fopen(in.c_str(), "wb");
  if (!f) return -1;
  fwrite(stream.data(), 1, stream.size(), f);
  fclose(f);
  const std::string cmd = "ffmpeg -nostdin -v trace -i " + in +
                          " -c copy -bsf:v trace_headers -f null - 2>&1 | grep -Ec '" + pattern +
                          "'";
  int count = -1;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (fscanf(p, "%d", &count) != 1) count = -1;
    pclose(p);
  }
  return count;
}

// Connect mode 2 with Main and QoS 1 asks for the Main-profile tools: on a fade the PPS allows
// weighted prediction, P pictures signal luma weights, and FFmpeg decodes the weighted stream to
// the reconstruction.
TEST(EncoderWeightedTest, FadeIsCodedWithWeights) {
  constexpr int kW = 320, kH = 192, kFrames = 12;
  const std::vector<uint8_t> clip =
      qrt_test::LavfiClip("testsrc2=size=320x192:rate=30,fade=in:0:12", kW, kH, kFrames);
  ASSERT_FALSE(clip.empty());
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  qrt_test::Sequence seq(2, {{kW, kH, 1, 0, 30, 1}});
  OneLayerEncoder enc(seq, kW, kH);
  ASSERT_TRUE(enc.Ok());
  ASSERT_TRUE(enc.CodeEvery(clip, kFrames));
  const std::vector<uint8_t>& stream = enc.Stream();
  EXPECT_EQ(Decode(dir, stream, 0), enc.Recons());
  EXPECT_GE(TraceLines(dir, stream, "weighted_pred_flag .*= 1$"), 1);
  EXPECT_EQ(TraceLines(dir, stream, "weighted_pred_flag .*= 0$"), 0);
  EXPECT_GE(TraceLines(dir, stream, "luma_weight_l0_flag\\[0\\] .*= 1$"), kFrames / 2);
  std::system(("rm -rf " + dir).c_str());
}

// Connect mode 0 codes CABAC wherever the profile has it (Main, High), CAVLC in Baseline; FFmpeg
// decodes each stream to the reconstruction.
TEST(EncoderEntropyTest, Mode0CodesCabacWhereTheProfileHasIt) {
  constexpr int kW = 176, kH = 144, kFrames = 6;
  const std::vector<uint8_t> clip = MakeClip(kW, kH, kFrames);
  ASSERT_FALSE(clip.empty());
  for (const int profile : {0, 1, 2}) {
    SCOPED_TRACE(profile);
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    qrt_test::Sequence seq(0, {{kW, kH, 1, 0, 30, profile}});
    OneLayerEncoder enc(seq, kW, kH);
    ASSERT_TRUE(enc.Ok());
    ASSERT_TRUE(enc.CodeEvery(clip, kFrames));
    const std::vector<uint8_t>& stream = enc.Stream();
    EXPECT_EQ(Decode(dir, stream, 0), enc.Recons());
    const int cabac = TraceLines(dir, stream, "entropy_coding_mode_flag .*= 1$");
    if (profile == 0) {
      EXPECT_EQ(cabac, 0);
    } else {
      EXPECT_GE(cabac, 1);
      EXPECT_EQ(TraceLines(dir, stream, "entropy_coding_mode_flag .*= 0$"), 0);
    }
    std::system(("rm -rf " + dir).c_str());
  }
}

// A camera cut (the zoom, then another scene) makes the first picture after it an IDR picture;
// the pictures before and after it predict.
TEST(EncoderSceneCutTest, CutGivesAnIdrPicture) {
  constexpr int kW = 320, kH = 192, kCutAt = 24, kFrames = 30;
  const std::vector<uint8_t> clip = MakeCutClip(kW, kH, kCutAt, kFrames, false);
  ASSERT_FALSE(clip.empty());

  qrt_test::Sequence seq(0, {{kW, kH, 1, 0, 30}});
  OneLayerEncoder enc(seq, kW, kH);
  ASSERT_TRUE(enc.Ok());
  ASSERT_TRUE(enc.CodeEvery(clip, kFrames));
  EXPECT_EQ(enc.Kinds(),
            "I" + std::string(kCutAt - 1, 'P') + "I" + std::string(kFrames - kCutAt - 1, 'P'));
}

// A camera panning over a detailed scene changes nearly every block at the zero vector, as a cut
// does, but the coarse motion search predicts it: the steady phase's scene-change test takes no
// picture after the first for a cut (none is an IDR picture), and FFmpeg decodes the stream to
// the reconstruction. Across at 48 samples a picture, and down at 240 rows a picture (two thirds
// of the picture, vectors far beyond the search's own range).
TEST(EncoderSceneCutTest, PanIsNoCut) {
  constexpr int kW = 640, kH = 352;
  const struct {
    const char* graph;
    int frames;
  } pans[] = {
      {"cellauto=s=1920x704:rule=30:random_fill_ratio=0.5:random_seed=3,trim=end_frame=1,"
       "loop=loop=-1:size=1,gblur=sigma=2,crop=640:352:x='8+48*n':y=176,noise=alls=4:allf=t",
       26},
      {"mandelbrot=s=640x2784:maxiter=300:start_scale=0.02:start_x=-0.7436438870:start_y="
       "0.1318259042:outer=normalized_iteration_count,trim=end_frame=1,loop=loop=-1:size=1,"
       "crop=640:352:x=0:y='8+240*n',noise=alls=4:allf=t",
       10}};
  for (const auto& pan : pans) {
    SCOPED_TRACE(pan.graph);
    const std::vector<uint8_t> clip = qrt_test::LavfiClip(pan.graph, kW, kH, pan.frames);
    ASSERT_FALSE(clip.empty());
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    qrt_test::Sequence seq(0, {{kW, kH, 1, 0, 30}});
    OneLayerEncoder enc(seq, kW, kH);
    ASSERT_TRUE(enc.Ok());
    ASSERT_TRUE(enc.CodeEvery(clip, pan.frames));
    EXPECT_EQ(enc.Kinds(), "I" + std::string(pan.frames - 1, 'P'));
    EXPECT_EQ(Decode(dir, enc.Stream(), 0), enc.Recons());
    std::system(("rm -rf " + dir).c_str());
  }
}

// Receiver feedback (reference mode 1): pictures 9-11 are lost and the receiver confirms 8. The
// next picture is predicted from a long-term picture the receiver holds, and its report names
// that one (no picture the receiver lacks), as do the pictures after it; FFmpeg decodes what the
// receiver got (0-8, then the recovery and its successors) to the reconstruction.
TEST(EncoderFeedbackTest, RecoveryPictureNamesTheReferenceItIsPredictedFrom) {
  constexpr int kW = 176, kH = 144, kFrames = 18, kConfirmed = 8, kRecovery = 12;
  const std::vector<uint8_t> clip = MakeClip(kW, kH, kFrames);
  ASSERT_FALSE(clip.empty());
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  qrt_test::Sequence seq(2, {{kW, kH, 1, 0, 30}});
  seq.layers[0].stReferenceFrameCtrl = {4, 1, 1};
  OneLayerEncoder enc(seq, kW, kH);
  ASSERT_TRUE(enc.Ok());
  const size_t size = static_cast<size_t>(kW) * kH * 3 / 2;
  std::vector<uint8_t> got, want;
  std::vector<int> ids, refs;
  for (int f = 0; f < kFrames; ++f) {
    if (f == kRecovery) {
      const ns_avc::qrtEncReceivedFeedback fb{0, 0, static_cast<uint16_t>(ids[kConfirmed])};
      ASSERT_EQ(enc.Get()->SetParameter(2, &fb), 0);
    }
    ASSERT_TRUE(enc.Code(clip.data() + static_cast<size_t>(f) * size));
    ASSERT_EQ(enc.Kinds().back(), f == 0 ? 'I' : 'P') << enc.Kinds();
    const ns_avc::qrtEncLayerOutput& e = enc.Last().pLayers[0];
    ids.push_back(e.pPicInfo->nPicId);
    refs.push_back(e.pPicInfo->nPicId2);
    if (f > kConfirmed && f < kRecovery) continue;  // lost on the way
    got.insert(got.end(), e.pBytes, e.pBytes + e.nBytes);
    const auto recon = enc.Recons().end() - static_cast<std::ptrdiff_t>(size);
    want.insert(want.end(), recon, enc.Recons().end());
  }
  // The recovery picture names a picture up to the confirmed one, each later one its
  // predecessor (one temporal layer: every picture is a reference).
  EXPECT_LE(refs[kRecovery], ids[kConfirmed]);
  EXPECT_NE(std::find(ids.begin(), ids.begin() + kConfirmed + 1, refs[kRecovery]),
            ids.begin() + kConfirmed + 1);
  for (int f = kRecovery + 1; f < kFrames; ++f) EXPECT_EQ(refs[f], ids[f - 1]) << f;
  EXPECT_EQ(Decode(dir, got, 0), want);
  std::system(("rm -rf " + dir).c_str());
}

// With a bit rate the cut is coded as it comes: the first picture of the new scene is an IDR
// picture and the rate control drops none of the eight inputs after it to pay for the cut.
TEST(EncoderSceneCutTest, CutUnderRateControlDropsNothing) {
  constexpr int kW = 640, kH = 352, kCutAt = 24, kFrames = 34;
  const std::vector<uint8_t> clip = MakeCutClip(kW, kH, kCutAt, kFrames, true);
  ASSERT_FALSE(clip.empty());
  for (const int32_t rate : {150000, 300000}) {
    SCOPED_TRACE(rate);
    qrt_test::Sequence seq(0, {{kW, kH, 1, rate}});
    OneLayerEncoder enc(seq, kW, kH);
    ASSERT_TRUE(enc.Ok());
    for (int f = 0; f < kFrames; ++f)
      ASSERT_TRUE(enc.Code(clip.data() + static_cast<size_t>(f) * kW * kH * 3 / 2));
    EXPECT_EQ(enc.Kinds().substr(kCutAt, 9), "IPPPPPPPP") << enc.Kinds();
  }
}

// A cut that comes while the rate control has asked to skip inputs is coded all the same: the
// first run finds an input the rate control drops, the second cuts to the new scene there.
TEST(EncoderSceneCutTest, CutIsCodedWhileASkipIsPending) {
  constexpr int kW = 640, kH = 352, kFrames = 64;
  auto run = [&](int cut_at) {
    const std::vector<uint8_t> clip = MakeCutClip(kW, kH, cut_at, kFrames, true);
    EXPECT_FALSE(clip.empty());
    qrt_test::Sequence seq(0, {{kW, kH, 1, 150000}});
    OneLayerEncoder enc(seq, kW, kH);
    EXPECT_TRUE(enc.Ok());
    if (!enc.Ok() || clip.empty()) return std::string();
    for (int f = 0; f < kFrames; ++f)
      if (!enc.Code(clip.data() + static_cast<size_t>(f) * kW * kH * 3 / 2)) break;
    return enc.Kinds();
  };
  const std::string plain = run(-1);
  // Scene cuts are measured once 16 pictures have been coded since the last IDR picture.
  size_t dropped = std::string::npos;
  for (size_t i = 0, coded = 0; i < plain.size() && dropped == std::string::npos; ++i) {
    coded = plain[i] == 'I' ? 1 : coded + (plain[i] == 'P');
    if (plain[i] == '-' && coded > 16) dropped = i;
  }
  ASSERT_NE(dropped, std::string::npos) << plain;
  const std::string cut = run(static_cast<int>(dropped));
  ASSERT_EQ(cut.substr(0, dropped), plain.substr(0, dropped));
  EXPECT_EQ(cut[dropped], 'I') << plain << "\n" << cut;
}

// Transcoding: libx264's stream decoded by the in-house decoder, whose exported decisions are
// attached as the source of each picture, re-encoded with the hinted decision on the same grid
// (the source's records copied whole) or at twice the source's size (the encoder scales the
// decoded picture; each hint is the source's vector of the covered block, doubled). FFmpeg decodes the result to the reconstruction, and
// on every P picture each macroblock with a hint is coded as one of the hinted kinds (a skip
// may become P 16x16 and back, P 8x8 may take the all-reference-0 form); the others take the
// medium decision. Every picture is a reference, as the source's are.
class EncoderTranscodeTest : public ::testing::TestWithParam<int> {};

TEST_P(EncoderTranscodeTest, HintedDecisionFollowsTheSource) {
  constexpr int kW = 320, kH = 192, kFrames = 12;
  const int scale = GetParam(), sw = kW / scale, sh = kH / scale;
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  const std::string x264 = dir + "/source.264";
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i mandelbrot=size=" + std::to_string(sw) + "x" +
      std::to_string(sh) + ":rate=30,noise=alls=4:allf=t -frames:v " + std::to_string(kFrames) +
      " -pix_fmt yuv420p -c:v libx264 -preset fast -bf 0 -g 60 -refs 3 "
      "-x264-params weightp=0 -f h264 " +
      x264;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream file(x264, std::ios::binary);
  const std::vector<uint8_t> source{std::istreambuf_iterator<char>(file), {}};
  ASSERT_FALSE(source.empty());

  std::unique_ptr<ns_avc::qrtCDecodeCore> dec(ns_avc::qrtCDecodeCore::Create(0));
  ASSERT_EQ(dec->VidHelper()->SetState(1), 0);
  qrt_test::Sequence seq(1, {{kW, kH, 1, 0, 26}});
  seq.layers[0].nLayerQosLevel = 2;
  seq.seq.nSeqQosLevel = 2;
  // The input is the decoded picture; the encoder scales it to the layer.
  OneLayerEncoder enc(seq, sw, sh);
  ASSERT_TRUE(enc.Ok());
  const auto* wrapper = static_cast<ns_avc::qrtCEncoderWrapper*>(enc.Get());
  qrt_test::Input& in = enc.In();
  // Per coded picture, when it and its source are P: the kinds hinted per macroblock (bits;
  // 0 where there is no hint).
  std::vector<std::vector<uint32_t>> hinted;
  const auto aus = ns_avc::qrtSplitAccessUnits(source.data(), source.size());
  ASSERT_EQ(aus.size(), static_cast<size_t>(kFrames));
  for (const auto& [off, len] : aus) {
    ns_avc::qrtDecodedFrame f;
    bool got = false;
    ASSERT_EQ(dec->DecodeAccessUnit(source.data() + off, len, &f, &got), 0);
    ASSERT_TRUE(got);
    ASSERT_EQ(f.width, sw);
    for (int p = 0; p < 3; ++p) {
      const int w = p ? sw / 2 : sw, h = p ? sh / 2 : sh;
      uint8_t* dst = in.mem.data() + (p ? sw * sh + (p - 1) * w * h : 0);
      for (int y = 0; y < h; ++y) std::copy_n(f.plane[p] + y * f.stride[p], w, dst + y * w);
    }
    ns_avc::qrtTrcExport* ex = dec->VidHelper()->Export();
    ASSERT_EQ(enc.Get()->Option(2, ex, nullptr), 0);
    ASSERT_TRUE(enc.CodeInput());
    ASSERT_EQ(enc.Last().nFilled, 1u);
    const ns_avc::qrtEncLayerOutput& e = enc.Last().pLayers[0];
    EXPECT_EQ(e.pPicInfo->nPicId, ex->picture_id);
    EXPECT_EQ(wrapper->Config()->Layer(0)[ns_avc::kQrtModeDecisionLevel], 1);
    // libx264's pictures are not long-term: nal_ref_idc 1.
    for (uint32_t k = 0; k < e.nNalNum; ++k) {
      if ((e.pNals[k].pNal[0] & 0x1f) == 1) {
        EXPECT_EQ(e.pNals[k].pNal[0] >> 5, 1);
      }
    }
    std::vector<uint32_t> kinds;
    if ((ex->picture_kind & 3) == 0 && !e.pPicInfo->bIdr) {
      const ns_avc::qrtTrcImport& im = *wrapper->Config()->Helper()->Import();
      for (int a = 0; a < im.mb_count; ++a) {
        const ns_avc::qrtTrcHint& h = im.hints[static_cast<size_t>(a)];
        kinds.push_back(h.flags[0] ? static_cast<uint32_t>(h.mask[0] | h.mask[1]) & 0x33fu : 0);
      }
    }
    hinted.push_back(kinds);
  }
  const std::vector<uint8_t>& stream = enc.Stream();
  const std::vector<uint8_t>& expected = enc.Recons();
  const std::vector<uint8_t> decoded = Decode(dir, stream, 0);
  ASSERT_EQ(decoded.size(), expected.size());
  const size_t fs = static_cast<size_t>(kW * kH * 3 / 2);
  for (int f = 0; f < kFrames; ++f)
    ASSERT_TRUE(std::equal(expected.begin() + f * fs, expected.begin() + (f + 1) * fs,
                           decoded.begin() + f * fs))
        << "frame " << f;

  // What was coded, by the in-house decoder.
  std::unique_ptr<ns_avc::qrtCDecodeCore> check(ns_avc::qrtCDecodeCore::Create(0));
  const auto ours = ns_avc::qrtSplitAccessUnits(stream.data(), stream.size());
  ASSERT_EQ(ours.size(), static_cast<size_t>(kFrames));
  int compared = 0, partitions = 0;
  for (int f = 0; f < kFrames; ++f) {
    ns_avc::qrtDecodedFrame frame;
    bool got = false;
    ASSERT_EQ(check->DecodeAccessUnit(stream.data() + ours[f].first, ours[f].second, &frame, &got),
              0);
    for (size_t a = 0; a < hinted[f].size(); ++a) {
      uint32_t allowed = hinted[f][a];
      if (allowed == 0) continue;  // no hint: the medium decision
      if (allowed & 0x21u) allowed |= 0x21u;
      if (allowed & 0x18u) allowed |= 0x18u;
      const int coded = check->Macroblocks()[a].kind;
      EXPECT_TRUE(coded >= 0 && ((allowed >> coded) & 1))
          << "frame " << f << " mb " << a << " hinted " << hinted[f][a] << " coded " << coded;
      ++compared;
      if (allowed & 0x1eu) ++partitions;
    }
  }
  EXPECT_GT(compared, 100);
  if (scale == 1) {
    EXPECT_GT(partitions, 0);  // the clip gives partitions to follow
  }
  std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Grids, EncoderTranscodeTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return i.param == 1 ? std::string("SameGrid") : std::string("Twice");
                         });

struct Case {
  const char* name;
  int mode;
  std::vector<LayerSpec> layers;
  int rotation = 0;  // quarter turns of the input; the layers have the turned size
  int refs = 0;      // 0: the sequence's default
  float rate = 30;
  int32_t thread_cap = 0;  // Option 4; the top layer's first picture has one slice per thread
};

class EncoderE2eTest : public ::testing::TestWithParam<Case> {};

TEST_P(EncoderE2eTest, EveryLayerDecodesToTheReconstruction) {
  const Case& c = GetParam();
  constexpr int kFrames = 20, kKeyAt = 13;
  const bool turned = c.rotation & 1;
  const int w = turned ? c.layers.back().height : c.layers.back().width;
  const int h = turned ? c.layers.back().width : c.layers.back().height;
  const std::vector<uint8_t> clip = MakeClip(w, h, kFrames);
  ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the clip";
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());

  qrt_test::Sequence seq(c.mode, c.layers, c.rate);
  for (ns_avc::qrtEncLayerParam& l : seq.layers) {
    if (c.refs) l.stReferenceFrameCtrl.nRefFrameNum = static_cast<uint8_t>(c.refs);
    if (c.mode == 1) l.nLayerQosLevel = 2;
  }
  if (c.mode == 1) seq.seq.nSeqQosLevel = 2;
  qrtIEncoder* enc = OpenEncoder(seq);
  ASSERT_NE(enc, nullptr);
  if (c.thread_cap) {
    int32_t cap = c.thread_cap;
    ASSERT_EQ(enc->Option(4, &cap, nullptr), 0);
  }
  const size_t n = c.layers.size();
  std::vector<qrt_test::Recon> recon(4);
  qrtPicture records[4];
  for (size_t i = 0; i < n; ++i) recon[i].Ensure(c.layers[i].width, c.layers[i].height);
  for (size_t i = 0; i < 4; ++i) records[i] = recon[i].pic;
  qrtPicture* recon_ptr = c.mode == 3 ? records : &records[0];
  ASSERT_EQ(enc->Option(0x800002, nullptr, &recon_ptr), 0);

  qrt_test::Input in(w, h);
  in.change.nRotation = c.rotation;
  std::vector<std::vector<uint8_t>> streams(n), expected(n);
  std::vector<int> coded(n, 0);
  // Rate control may drop inputs of a layer (frames to skip); fixed QP codes every one.
  const bool rate_controlled = c.layers.front().bitrate != 0;
  std::vector<bool> key_due(n, false);
  for (int f = 0; f < kFrames; ++f) {
    in.Fill(clip.data() + static_cast<size_t>(f) * w * h * 3 / 2);
    if (f == kKeyAt) {
      for (size_t i = 0; i < n; ++i) {
        ns_avc::qrtEncKeyRequest key{static_cast<int32_t>(i), 1};
        ASSERT_EQ(enc->SetParameter(8, &key), 0);
        key_due[i] = true;
      }
    }
    ns_avc::qrtEncOutput out{};
    ASSERT_EQ(enc->Encode(&in.pic, &out), 0) << "frame " << f;
    if (!rate_controlled) {
      ASSERT_EQ(out.nFilled, n) << "frame " << f;
    }
    // The table is indexed by dependency id (entry 0 for a single layer) and a layer that
    // skipped the input leaves its entry empty, so a lower layer may be empty while a higher
    // one holds a picture: walk the whole table, not the first nFilled entries.
    ASSERT_EQ(out.nCapacity, 4u);
    size_t filled = 0;
    for (size_t k = 0; k < out.nCapacity; ++k) {
      const ns_avc::qrtEncLayerOutput& e = out.pLayers[k];
      if (e.nBytes == 0) continue;  // this layer skipped the input
      ++filled;
      const size_t i = e.pPicInfo->nDependencyId;
      ASSERT_EQ(i, k) << "frame " << f;
      ASSERT_LT(i, n);
      const std::vector<int> types = qrt_test::NalTypes(e);
      const bool idr = e.pPicInfo->bIdr != 0;
      // A key request gives an IDR on the layer's next coded picture.
      EXPECT_EQ(idr, coded[i] == 0 || key_due[i]) << "frame " << f << " layer " << i;
      key_due[i] = false;
      if (idr) {
        EXPECT_EQ(types.front(), 7);
      }
      if (c.thread_cap && coded[i] == 0) {
        EXPECT_EQ(std::count(types.begin(), types.end(), 5),
                  std::min(c.thread_cap, ns_util::qrtGetUsableCoreCount()));
      }
      EXPECT_EQ(idr, types.back() == 5);
      // Each NAL entry points into the layer's bytes, behind its start code.
      for (uint32_t k2 = 0; k2 < e.nNalNum; ++k2) {
        ASSERT_GE(e.pNals[k2].pNal, e.pBytes + 4);
        EXPECT_LE(e.pNals[k2].pNal + e.pNals[k2].nLength, e.pBytes + e.nBytes);
      }
      streams[i].insert(streams[i].end(), e.pBytes, e.pBytes + e.nBytes);
      recon[i].AppendVisible(&expected[i]);
      ++coded[i];
    }
    ASSERT_EQ(filled, out.nFilled) << "frame " << f;
  }
  qrtReleaseObject(enc);
  for (size_t i = 0; i < n; ++i) {
    const std::vector<uint8_t> decoded = Decode(dir, streams[i], static_cast<int>(i));
    ASSERT_EQ(decoded.size(), expected[i].size()) << "layer " << i;
    for (int f = 0; f < coded[i]; ++f) {
      const size_t fs = expected[i].size() / static_cast<size_t>(coded[i]);
      ASSERT_TRUE(std::equal(expected[i].begin() + f * fs, expected[i].begin() + (f + 1) * fs,
                             decoded.begin() + f * fs))
          << "layer " << i << " frame " << f;
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EncoderE2eTest,
    ::testing::Values(
        Case{"Mode0FixedQp", 0, {{352, 288, 1, 0, 26}}},
        Case{"Mode0Bitrate", 0, {{320, 240, 1, 600000}}},
        Case{"Mode2ThreeTemporalFixedQp", 2, {{400, 224, 3, 0, 30}}},
        Case{"Mode2TwoTemporalBitrate", 2, {{352, 288, 2, 500000, 0, 1}}},
        Case{"Mode3TwoSpatial", 3, {{176, 96, 2, 0, 32}, {384, 224, 2, 0, 28}}},
        Case{"Mode3ThreeSpatialBitrate",
             3,
             {{128, 80, 1, 150000}, {256, 160, 1, 300000}, {512, 320, 1, 900000}}},
        // Above 921600 pixels on the top layer the lower layer codes on a pool thread.
        Case{"Mode3ParallelLayers", 3, {{640, 352, 1, 0, 30}, {1280, 736, 1, 0, 30}}},
        Case{"Mode3FourSpatialThreeTemporal",
             3,
             {{160, 96, 3, 0, 30},
              {320, 176, 3, 0, 30},
              {480, 272, 3, 0, 28},
              {960, 544, 3, 0, 28}}},
        // Turned inputs whose sides are not multiples of 16.
        Case{"Mode0QuarterTurn854x480", 0, {{480, 854, 1, 0, 30}}, 1},
        Case{"Mode2HalfTurn1282x722Bitrate", 2, {{1282, 722, 1, 900000, 0, 1}}, 2},
        Case{"Mode3ThreeQuarterTurns", 3, {{240, 424, 1, 0, 32}, {480, 854, 1, 0, 30}}, 3},
        // Slices on three threads (1080p at 60 would take four), CAVLC and CABAC.
        Case{"Mode0ThreeSlicesCabac", 0, {{1920, 1088, 1, 0, 30}}, 0, 0, 60, 3},
        Case{"Mode0ThreeSlicesCavlc", 0, {{1920, 1088, 1, 0, 30, 0}}, 0, 0, 60, 3},
        // As many references as the core codes with (sixteen asked for).
        Case{"Mode1SixteenReferences", 1, {{352, 288, 1, 0, 28}}, 0, 16}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
