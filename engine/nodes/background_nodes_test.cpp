/*
 * Runs both nodes from input to output: frames built by a test allocator go in through Deliver,
 * and a recording sink connected downstream keeps what comes out. Extractor results are compared
 * as BGRA, so helpers convert to and from the camera formats and MaskIoU scores the keyed picture
 * against a known mask. A key can be sampled only after a frame has been delivered, so the clip
 * test spends its first frame on that and scores the rest. The converter's output is compared byte
 * for byte with the same filter called directly.
 */
#include "engine/nodes/background_nodes.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "codec/base/qrt_cpu_facts.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_dcc.h"
#include "codec/vpp/testing/green_screen_clip.h"
#include "engine/capture/capture_test_support.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/morvia.h"
#include "engine/nodes/node_frames.h"
#include "engine/nodes/testing/node_test_support.h"

namespace Morvia {
namespace {

using test::MakeFrame;
using test::RecordingInput;

constexpr int kW = 320, kH = 240;

// A green backdrop with a little noise and a grey ramp box; BGRA as libyuv's "ARGB".
std::vector<uint8_t> GreenScene(int bx, int by, int bw, int bh, uint32_t seed) {
  // The generator is seeded by the caller, so the same arguments give the same noise on each run.
  std::mt19937 rng(seed);
  std::vector<uint8_t> argb(size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &argb[(size_t(y) * kW + x) * 4];
      if (x >= bx && x < bx + bw && y >= by && y < by + bh) {
        // The remainder keeps the grey within 40 to 219, so it never overflows a byte. At offset
        // (1, 1) it is 40 + 10 = 50; at (26, 0) it wraps, 182 % 180 = 2, giving 42.
        p[0] = p[1] = p[2] = uint8_t(40 + ((x - bx) * 7 + (y - by) * 3) % 180);
      } else {
        // Blue stays within 61 to 67, green within 174 to 180 and red within 0 to 3, so the noise
        // cannot wrap a byte.
        p[0] = uint8_t(64 + int(rng() % 7) - 3);
        p[1] = uint8_t(177 + int(rng() % 7) - 3);
        p[2] = uint8_t(rng() % 4);
      }
      p[3] = 255;
    }
  return argb;
}

struct Packed {
  VideoFormat format;
  std::vector<uint8_t> bytes;
};

// Rows are packed without padding, and w and h must be even for the halved chroma. At 320 x 240
// code 11 takes 115200 bytes, with the interleaved chroma starting at 76800; any other code is
// written as YUY2, 153600 bytes.
Packed Pack(const std::vector<uint8_t>& argb, uint32_t code, int w = kW, int h = kH) {
  Packed p;
  p.format = {code, uint32_t(w), uint32_t(h)};
  if (code == 11) {
    p.bytes.resize(size_t(w) * h * 3 / 2);
    libyuv::ARGBToNV12(argb.data(), w * 4, p.bytes.data(), w, p.bytes.data() + w * h, w, w, h);
  } else {
    p.bytes.resize(size_t(w) * h * 2);
    libyuv::ARGBToYUY2(argb.data(), w * 4, p.bytes.data(), w * 2, w, h);
  }
  return p;
}

// Going back from the packed bytes gives the source with the chroma loss the node also saw, which
// makes it a fairer reference than the picture before packing.
std::vector<uint8_t> Unpack(const Packed& p) {
  const int w = int(p.format.width), h = int(p.format.height);
  std::vector<uint8_t> argb(size_t(w) * h * 4);
  if (p.format.code == 11) {
    libyuv::NV12ToARGB(p.bytes.data(), w, p.bytes.data() + w * h, w, argb.data(), w * 4, w, h);
  } else {
    libyuv::YUY2ToARGB(p.bytes.data(), w * 2, argb.data(), w * 4, w, h);
  }
  return argb;
}

// The hook holds this rig's address, so a rig must stay where it was built and not be copied or
// moved.
struct ExtractorRig {
  ExtractorRig() {
    alloc = test::MakeAllocator();
    EXPECT_EQ(CreateVideoBackgroundExtractor(alloc.Get(), node.Receive()), kOk);
    QueryAs(node.Get(), IID_IVideoInput, input);
    QueryAs(node.Get(), IID_IVideoOutput, output);
    sink = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    // Runs inside Deliver and copies the bytes, so the checks afterwards do not depend on the
    // frame still being alive or unchanged.
    sink->hook = [this](IVideoFrame* f) {
      last_format = {};
      f->GetFormat(&last_format);
      f->GetRect(&last_rect);
      last_bytes = test::FrameBytesOf(f);
    };
    output->Connect(sink.Get());
  }
  // Disconnecting first keeps the node from calling a hook whose target members are being
  // destroyed.
  ~ExtractorRig() { output->Disconnect(); }
  // The last output (I420 of the aligned size) as BGRA of w x h.
  std::vector<uint8_t> OutputArgb(int w, int h) {
    // Strides and plane offsets come from the output's own size, not from w and h, which may be
    // smaller. For an output of 1280 x 720 the second plane starts at 921600 and the third at
    // 1152000.
    const int aw = int(last_format.width), ah = int(last_format.height);
    std::vector<uint8_t> argb(size_t(w) * h * 4);
    const uint8_t* y = last_bytes.data();
    libyuv::I420ToARGB(y, aw, y + aw * ah, aw / 2, y + aw * ah * 5 / 4, aw / 2, argb.data(), w * 4,
                       w, h);
    return argb;
  }
  ComPtr<IVideoFrameAllocator> alloc;
  ComPtr<IVideoBackgroundExtractor> node;
  ComPtr<IVideoInput> input;
  ComPtr<IVideoOutput> output;
  ComPtr<RecordingInput> sink;
  VideoFormat last_format;
  VideoRect last_rect;
  std::vector<uint8_t> last_bytes;
};

// The overlap of the foreground (output nearer the source than the replacement) with the truth
// (bright where the box is), over their union, off the box's edge.
double MaskIoU(const std::vector<uint8_t>& src, const std::vector<uint8_t>& out,
               const uint8_t repl[3], const std::vector<uint8_t>& truth, int w, int h) {
  int64_t inter = 0, uni = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    if (ns_vpp::test::OnTruthEdge(truth.data(), w, h, int(i % size_t(w)), int(i / size_t(w)))) {
      continue;
    }
    const uint8_t* s = &src[i * 4];
    const uint8_t* o = &out[i * 4];
    int ds = 0, dr = 0;
    for (int c = 0; c < 3; ++c) {
      ds += std::abs(o[c] - s[c]);
      dr += std::abs(o[c] - repl[c]);
    }
    // The nearer colour wins and a tie counts as background. With source (64, 177, 2) and
    // replacement (200, 30, 190), an output equal to the replacement gives ds = 136 + 147 + 188 =
    // 471 and dr = 0, so it is background.
    const bool fg = ds < dr;
    const bool in = truth[i] >= 128;
    inter += fg && in;
    uni += fg || in;
  }
  // With no foreground in either mask the union is empty; that counts as full agreement and avoids
  // dividing by zero.
  return uni ? double(inter) / double(uni) : 1.0;
}

// The pictures of a raw file, one after another.
class ClipReader {
 public:
  ClipReader(const std::string& path, size_t frame_bytes)
      : in_(path, std::ios::binary), frame_bytes_(frame_bytes) {}
  // Returns false at the end of the file, for a file that did not open and for a cut-off last
  // picture, since a short read sets the stream's fail bit.
  bool Next(std::vector<uint8_t>* frame) {
    frame->resize(frame_bytes_);
    return bool(in_.read(reinterpret_cast<char*>(frame->data()), std::streamsize(frame_bytes_)));
  }

 private:
  std::ifstream in_;
  size_t frame_bytes_;
};

// The background filters' green-screen clip as a camera gives it, NV12 and YUY2, keyed by the
// node with a key picked on the backdrop: the foreground stays where the clip's truth has the
// box. A same-size replacement (used as it is) for NV12, a wider one (cropped and resampled) for
// YUY2; halfway the replacement changes colour while frames keep coming.
TEST(BackgroundExtractor, GreenScreenClipAsNv12AndYuy2) {
  if (!capture_test::HaveTool("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
  constexpr int kClipW = 1280, kClipH = 720, kFrames = 12;
  // One FFmpeg run: the clip as NV12 and as YUY2, its truth as grey.
  capture_test::TempFolder dir;
  const std::string& d = dir.path;
  ASSERT_TRUE(capture_test::RunQuiet(
      "ffmpeg -nostdin -v error -f lavfi -i \"" + ns_vpp::test::GreenScreenGraph(kFrames) +
      "\" -f lavfi -i \"" + ns_vpp::test::GreenScreenTruthGraph(kFrames) +
      "\" -map 0 -pix_fmt nv12 -f rawvideo -y " + d + "/11.raw -map 0 -pix_fmt yuyv422 " +
      "-f rawvideo -y " + d + "/3.raw -map 1 -pix_fmt gray -f rawvideo -y " + d + "/truth.raw"));
  // The code also names the raw file read below, so this list and the output names in the ffmpeg
  // command must change together.
  for (uint32_t code : {11u, 3u}) {
    SCOPED_TRACE(code);
    ExtractorRig rig;
    const int bw = code == 11 ? kClipW : 1600;
    uint8_t colour[3] = {200, 30, 190};  // blue, green, red
    std::vector<uint8_t> bitmap(size_t(bw) * kClipH * 4);
    // Refills the same vector without resizing it, so the pointer in bmp stays valid for the
    // second SetBackground.
    auto paint = [&] {
      for (size_t i = 0; i < bitmap.size(); i += 4) {
        std::copy_n(colour, 3, &bitmap[i]);
        bitmap[i + 3] = 255;
      }
    };
    paint();
    EngineBitmap bmp{bw, kClipH, bw * 4, bitmap.data()};
    ASSERT_EQ(rig.node->SetBackground(&bmp), kOk);
    // 3 / 2 bytes per pixel for NV12, 1382400 in all, and 4 / 2 for YUY2, 1843200. A wrong size
    // here would shift each later picture against its truth.
    const size_t bytes = size_t(kClipW) * kClipH * (code == 11 ? 3 : 4) / 2;
    ClipReader clip(dir.path + "/" + std::to_string(code) + ".raw", bytes);
    ClipReader truth(dir.path + "/truth.raw", size_t(kClipW) * kClipH);
    Packed packed;
    packed.format = {code, uint32_t(kClipW), uint32_t(kClipH)};
    std::vector<uint8_t> mask;
    double sum = 0, low = 1;
    int n = 0;
    // Picture and truth are read in step, one of each per turn. If either file is short the loop
    // ends early, and the check of n after it fails instead of averaging too few frames.
    for (; n < kFrames && clip.Next(&packed.bytes) && truth.Next(&mask); ++n) {
      auto frame = MakeFrame(rig.alloc.Get(), packed.bytes, packed.format);
      ASSERT_EQ(rig.input->Deliver(frame.Get(), 0, nullptr), kOk);
      // Sampling works on a delivered frame, so it has to follow the first Deliver. The point is
      // 0.95 of the way across and down, where the test expects backdrop.
      if (n == 0) {
        KeyColour key;
        ASSERT_EQ(rig.node->SampleKeyColour(0.95f, 0.95f, &key), kOk);
        EXPECT_EQ(key.alpha, 255);
        EXPECT_GT(key.colour[1], 150);  // green picked at the point
        ASSERT_EQ(rig.node->SetKey(&key), kOk);
        continue;  // that picture went out unkeyed
      }
      if (n == kFrames / 2) {
        colour[0] = 20;
        colour[1] = 40;
        colour[2] = 230;
        paint();
        ASSERT_EQ(rig.node->SetBackground(&bmp), kOk);
      }
      // Both input formats must come out as I420; OutputArgb reads the bytes as such without
      // checking.
      ASSERT_EQ(rig.last_format.code, uint32_t(kFrameI420));
      EXPECT_EQ(rig.last_rect.width, uint32_t(kClipW));
      const double iou =
          MaskIoU(Unpack(packed), rig.OutputArgb(kClipW, kClipH), colour, mask, kClipW, kClipH);
      sum += iou;
      low = std::min(low, iou);
    }
    ASSERT_EQ(n, kFrames) << "ffmpeg lavfi";
    std::printf("code %u: mean IoU %.4f, lowest %.4f\n", code, sum / (kFrames - 1), low);
    // Eleven of the twelve frames are scored, so the mean divides by kFrames - 1. The lower bound
    // for a single frame lets one dip to 0.98 while the mean must still reach 0.995.
    EXPECT_GE(sum / (kFrames - 1), 0.995);
    EXPECT_GE(low, 0.98);
  }
}

TEST(BackgroundExtractor, PassesFramesItDoesNotKey) {
  ExtractorRig rig;
  KeyColour key;
  EXPECT_EQ(rig.node->SampleKeyColour(0.5f, 0.5f, &key), kErrFail);  // no frame yet
  auto scene = Pack(GreenScene(20, 20, 80, 60, 1), 11);
  auto frame = MakeFrame(rig.alloc.Get(), scene.bytes, scene.format);
  ASSERT_EQ(rig.input->Deliver(frame.Get(), 0, nullptr), kOk);  // not active: unchanged
  // Comparing pointers shows that the very same frame went on, not a copy with equal content.
  ASSERT_EQ(rig.sink->Deliveries().back().frame, frame.Get());
  // 1.5 lies outside the picture, so no pixel can be picked there; the call still succeeds and
  // fills a key that SetKey accepts.
  ASSERT_EQ(rig.node->SampleKeyColour(1.5f, 0.5f, &key), kOk);  // detected, no point
  ASSERT_EQ(rig.node->SetKey(&key), kOk);
  auto quad = MakeFrame(rig.alloc.Get(), std::vector<uint8_t>(kW * kH * 4, 9), {9, kW, kH});
  ASSERT_EQ(rig.input->Deliver(quad.Get(), 0, nullptr), kOk);  // format 9 is never keyed
  EXPECT_EQ(rig.sink->Deliveries().back().frame, quad.Get());
  // The visible part starts at column 200 and is 200 wide, so it would end at 400 in a picture of
  // 320 columns.
  auto bad = MakeFrame(rig.alloc.Get(), scene.bytes, scene.format, {200, 0, 200, 16});
  EXPECT_EQ(rig.input->Deliver(bad.Get(), 0, nullptr), kErrInvalidArg);
  // One broken property each: no width, a stride of 8 where 4 pixels need 16, no data, and a width
  // of 20000. The last has a fitting stride, but its 320000 bytes exceed the 115200 behind the
  // pointer, so it must be refused before any pixel is read.
  const EngineBitmap bitmaps[] = {{0, 4, 16, scene.bytes.data()},
                                  {4, 4, 8, scene.bytes.data()},
                                  {4, 4, 16, nullptr},
                                  {20000, 4, 80000, scene.bytes.data()}};
  for (const auto& b : bitmaps) EXPECT_EQ(rig.node->SetBackground(&b), kErrInvalidArg);
  EXPECT_EQ(rig.node->SetBackground(nullptr), kErrInvalidArg);
}

// A processing object with only the DCC filter, made for a processor the test describes.
class DccOnlyVpp final : public qrtIVpp {
 public:
  explicit DccOnlyVpp(const ns_util::qrtCpuFacts& facts)
      : dcc_(ns_vpp::qrtCDCC::Create(ns_util::qrtCpuFeatures(), facts)) {}
  qrtStatus Init(const qrtInitParam*, intptr_t) override { return 0; }
  qrtStatus Uninit() override { return 0; }
  qrtStatus Process(uint32_t word, const qrtPicture* s, qrtPicture* d) override {
    // The low 24 bits of the word choose the filter and the top 8 carry a parameter index, which
    // GetParam extracts: 0x01008000 means index 1 of filter 0x8000.
    return (word & 0xffffff) == 0x8000 ? dcc_->Process(*s, *d) : -1;
  }
  qrtStatus SetParam(uint32_t, intptr_t) override { return -1; }
  qrtStatus GetParam(uint32_t word, void* out) override {
    return (word & 0xffffff) == 0x8000 ? dcc_->GetParam(int(word >> 24), out) : -1;
  }
  qrtStatus Option(uint32_t, void*, intptr_t) override { return -1; }
  ns_vpp::qrtCDCC& Filter() { return *dcc_; }

 private:
  std::unique_ptr<ns_vpp::qrtCDCC> dcc_;
};

TEST(DirectionalCubicConverter, DoublesSmallFramesThatAskForIt) {
  // Cores, clock and brand are made up so that they do not vary with the machine. The features are
  // the real ones, because the filter's code has to run on this processor.
  ns_util::qrtCpuFacts facts;
  facts.cores = 8;
  facts.ghz = 3.0f;
  facts.has_brand = true;
  std::snprintf(facts.brand, sizeof facts.brand, "Intel(R) Core(TM) i7");
  facts.features = ns_util::qrtCpuFeatures();
  // Two separate objects, so the reference run shares no filter instance with the node. Both are
  // declared before the node and therefore outlive it.
  DccOnlyVpp vpp(facts);
  DccOnlyVpp direct(facts);

  auto alloc = test::MakeAllocator();
  ComPtr<IWdNUnknown> node;
  ASSERT_EQ(CreateVideoDirectionalCubicConverter(alloc.Get(), node.Receive()), kOk);
  ComPtr<IVideoInput> input;
  ComPtr<IVideoOutput> output;
  QueryAs(node.Get(), IID_IVideoInput, input);
  QueryAs(node.Get(), IID_IVideoOutput, output);
  // The cast to the concrete class is valid because the factory above creates exactly that class.
  static_cast<CVideoDirectionalCubicConverter*>(input.Get())->UseVppForTest(&vpp);
  auto sink = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
  VideoFormat seen_format;
  std::vector<uint8_t> seen;
  sink->hook = [&](IVideoFrame* f) {
    f->GetFormat(&seen_format);
    seen = test::FrameBytesOf(f);
  };
  output->Connect(sink.Get());

  // 960 x 540 is exactly 518400 pixels, so the limit itself is still doubled, while 1280 x 720 is
  // 921600. 952 x 540 is only 514080 and differs from the first case in width alone; 952 is 8 x
  // 119, no multiple of 16.
  struct Case {
    uint32_t w, h, flags;
    bool doubled;
  } cases[] = {
      {960, 540, kDeliverUpscale2x, true},
      {1280, 720, kDeliverUpscale2x, false},  // more than 518400 pixels
      {952, 540, kDeliverUpscale2x, false},   // width not a multiple of 8
      {960, 540, 0, false},                   // not asked for
  };
  for (const Case& c : cases) {
    auto picture = test::GradientI420(int(c.w), int(c.h), 3);
    auto frame = MakeFrame(alloc.Get(), picture, {kFrameI420, c.w, c.h}, {}, 90);
    const DeliveryRecord extra{30.0f, c.flags | kDeliverResamplerOnly};
    ASSERT_EQ(input->Deliver(frame.Get(), 5, &extra), kOk);
    auto d = sink->Deliveries().back();
    // A frame that is not doubled passes as the same object with its flags untouched, the upscale
    // request included.
    if (!c.doubled) {
      EXPECT_EQ(d.frame, frame.Get()) << c.w;
      EXPECT_EQ(d.record.flags, extra.flags) << c.w;
      continue;
    }
    // Doubling clears the upscale flag, so a later converter would not double again, and keeps the
    // other flag.
    EXPECT_EQ(d.record.flags, uint32_t(kDeliverResamplerOnly));
    ASSERT_EQ(seen_format.width, 2 * c.w);
    // Twice the width and height is four times the pixels, at 3 / 2 bytes each: 3110400 bytes for
    // 960 x 540.
    std::vector<uint8_t> ref(size_t(4) * c.w * c.h * 3 / 2);
    PlaneSet s = I420Planes(picture.data(), int32_t(c.w), int32_t(c.h));
    PlaneSet t = I420Planes(ref.data(), int32_t(2 * c.w), int32_t(2 * c.h));
    qrtPicture sp = MakePicture(kVppI420, s, int32_t(c.w), int32_t(c.h));
    qrtPicture tp = MakePicture(kVppI420, t, int32_t(2 * c.w), int32_t(2 * c.h));
    ASSERT_EQ(direct.Filter().Process(sp, tp), 0);
    EXPECT_TRUE(seen == ref);
  }
  output->Disconnect();
}

}  // namespace
}  // namespace Morvia
