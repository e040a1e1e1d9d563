// The public encoder object: its status table and the session's life across sequence changes.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codec/base/qrt_status_codes.h"
#include "codec/entry/qrt_codec.h"
#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/encoder/qrt_encoder_wrapper.h"
#include "codec/base/qrt_cpu_info.h"
#include "codec/entry/qrt_encoder_test_util.h"

namespace {

using qrt_test::Input;
using qrt_test::Sequence;

class Events final : public qrtIEventCallBack {
 public:
  qrtStatus Event(int kind, void* data) override {
    if (kind == 1 && data) lines.emplace_back(static_cast<const char*>(data));
    return 0;
  }
  std::vector<std::string> lines;
};

struct Encoder {
  explicit Encoder(int usage) {
    qrtIReleasable* r = nullptr;
    EXPECT_EQ(qrtCreateEncoder(&r, usage), 0);
    e = static_cast<qrtIEncoder*>(r);
  }
  ~Encoder() { qrtReleaseObject(e); }
  int Init() {
    param.event_callback = &events;
    return e->Init(&param, 0);
  }
  qrtIEncoder* e;
  Events events;
  qrtInitParam param;
};

TEST(EncoderObjectTest, StatusTable) {
  namespace st = ns_status;
  Encoder enc(0);
  Input in(64, 48);
  ns_avc::qrtEncOutput out{};
  int32_t on = 1;
  qrtPicture* recon = nullptr;
  // Before Init: detailed codes.
  EXPECT_EQ(enc.e->Encode(&in.pic, &out), st::kEncWrapNotInit);
  EXPECT_EQ(enc.e->SetParameter(1, nullptr), st::kEncWrapNullRecord);
  Sequence seq(0, {{64, 48}});
  EXPECT_EQ(enc.e->SetParameter(1, &seq.seq), st::kEncWrapSetBeforeInit);
  EXPECT_EQ(enc.e->Option(2, &on, nullptr), st::kEncWrapSourceNoConfig);
  EXPECT_EQ(enc.e->Option(3, &on, nullptr), st::kEncWrapClockNoConfig);

  ASSERT_EQ(enc.Init(), 0);
  EXPECT_EQ(enc.e->Option(2, nullptr, nullptr), st::kEncWrapSourceNull);
  EXPECT_EQ(enc.e->Option(3, nullptr, nullptr), st::kEncWrapClockNull);
  EXPECT_EQ(enc.e->Option(0x800002, nullptr, nullptr), st::kEncWrapReconNull);
  EXPECT_EQ(enc.e->Option(0x800002, nullptr, &recon), 0);
  EXPECT_EQ(enc.e->Option(0x800003, nullptr, nullptr), st::kEncWrapOptionNoSession);
  // Before a sequence nothing is derived and no session exists.
  EXPECT_EQ(enc.e->Encode(&in.pic, &out), st::kEncWrapNoSession);
  // Other types and refused records come back folded.
  int32_t word = 0;
  EXPECT_EQ(enc.e->SetParameter(77, &word), -64);
  Sequence bad(0, {{63, 48}});
  EXPECT_LT(enc.e->SetParameter(1, &bad.seq), 0);
  EXPECT_GT(enc.e->SetParameter(1, &bad.seq), -512);
  ns_avc::qrtEncKeyRequest far{9, 0};
  EXPECT_EQ(enc.e->SetParameter(8, &far), qrtFoldStatus(st::kSchedKeyLayer));
  ns_avc::qrtEncReceivedFeedback fb{0, 7, 0};
  EXPECT_EQ(enc.e->SetParameter(2, &fb), qrtFoldStatus(st::kSchedReceivedTemporal));

  ASSERT_EQ(enc.e->SetParameter(1, &seq.seq), 0);
  in.pic.aux = nullptr;  // the change record is required
  EXPECT_EQ(enc.e->Encode(&in.pic, &out), qrtFoldStatus(st::kEncCfgInputNoChanges));
  in.pic.aux = &in.change;
  ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0);
  EXPECT_EQ(out.nCapacity, 4u);
  EXPECT_EQ(out.nFilled, 1u);
  EXPECT_EQ(enc.e->Option(0x800003, nullptr, nullptr), st::kEncCoreNullWork);
  EXPECT_EQ(enc.e->Uninit(), 0);
  EXPECT_EQ(enc.e->Encode(&in.pic, &out), st::kEncWrapNotInit);
}

TEST(EncoderObjectTest, UsageOutOfRangeFailsAtInit) {
  Encoder enc(6);
  EXPECT_EQ(enc.Init(), qrtFoldStatus(ns_status::kEncWrapUsage));
  Encoder negative(-1);
  EXPECT_EQ(negative.Init(), -64);
}

// Screen usages get the screen-content core: the first picture is an IDR with its parameter
// sets, and no trace line is sent.
TEST(EncoderObjectTest, ScreenUsagesEncode) {
  for (int usage : {4, 5}) {
    Encoder enc(usage);
    ASSERT_EQ(enc.Init(), 0);
    Sequence seq(2, {{64, 48}});
    seq.layers[0].stReferenceFrameCtrl = {3, 1, 1};
    ASSERT_EQ(enc.e->SetParameter(1, &seq.seq), 0);
    Input in(64, 48);
    ns_avc::qrtEncRect all{0, 0, 64, 48};
    in.change = {&all, 1, 0};
    ns_avc::qrtEncOutput out{};
    ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0) << usage;
    ASSERT_EQ(out.nFilled, 1u);
    EXPECT_EQ(qrt_test::NalTypes(out.pLayers[0]).front(), 7);
    EXPECT_EQ(out.pLayers[0].pPicInfo->bIdr, 2);
    EXPECT_TRUE(enc.events.lines.empty()) << usage;
  }
}

// A rate-only change keeps the encoder core (no new IDR); a change of connect mode from 2 to 3
// rebuilds the session, and every layer restarts with an IDR picture.
TEST(EncoderObjectTest, RateChangeKeepsTheCoreModeChangeRebuildsIt) {
  Encoder enc(0);
  ASSERT_EQ(enc.Init(), 0);
  int32_t frame_clock = 1;  // pacing by frames, not by this machine's speed
  ASSERT_EQ(enc.e->Option(3, &frame_clock, nullptr), 0);
  // With a source level set, a top layer above 76800 pixels is not denoised.
  Sequence a(2, {{320, 256, 1, 300000}});
  ASSERT_EQ(enc.e->SetParameter(1, &a.seq), 0);
  Input in(320, 256);
  ns_avc::qrtEncOutput out{};
  auto idr = [&](int layer) {
    const ns_avc::qrtEncLayerOutput& e = out.pLayers[layer];
    return e.nBytes > 0 && e.pPicInfo->bIdr == 1;
  };
  ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0);
  EXPECT_TRUE(idr(0));
  ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0);
  EXPECT_FALSE(idr(0));
  const void* session = static_cast<ns_avc::qrtCEncoderWrapper*>(enc.e)->Session();

  Sequence b(2, {{320, 256, 1, 600000}});
  ASSERT_EQ(enc.e->SetParameter(1, &b.seq), 0);
  ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0);
  ASSERT_EQ(out.nFilled, 1u);
  EXPECT_FALSE(idr(0));
  EXPECT_EQ(static_cast<ns_avc::qrtCEncoderWrapper*>(enc.e)->Session(), session);

  Sequence c(3, {{160, 128, 1, 200000}, {320, 256, 1, 600000}});
  ASSERT_EQ(enc.e->SetParameter(1, &c.seq), 0);
  ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0);
  ASSERT_EQ(out.nFilled, 2u);
  EXPECT_TRUE(idr(0));
  EXPECT_TRUE(idr(1));
  EXPECT_EQ(qrt_test::NalTypes(out.pLayers[1]).front(), 7);  // new sequence headers
  ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0);
  EXPECT_FALSE(idr(0));
  EXPECT_FALSE(idr(1));
}

// Camera usage in mode 2 denoises a top layer of 76800 pixels before coding it.
TEST(EncoderObjectTest, DenoisedCameraLayerCodes) {
  Encoder enc(0);
  ASSERT_EQ(enc.Init(), 0);
  int32_t frame_clock = 1;
  ASSERT_EQ(enc.e->Option(3, &frame_clock, nullptr), 0);
  Sequence seq(2, {{320, 240, 1, 300000}});
  ASSERT_EQ(enc.e->SetParameter(1, &seq.seq), 0);
  Input in(320, 240);
  for (size_t i = 0; i < in.mem.size(); ++i) in.mem[i] = static_cast<uint8_t>(90 + i * 7919 % 29);
  ns_avc::qrtEncOutput out{};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0) << i;
    ASSERT_EQ(out.nFilled, 1u);
    EXPECT_GT(out.pLayers[0].nBytes, 0);
    EXPECT_EQ(out.pLayers[0].pPicInfo->bIdr == 1, i == 0);
  }
  EXPECT_TRUE(enc.events.lines.empty());
}

// On the frame clock a 15 fps layer fed at 30 codes every other input while the 30 fps layer
// codes each one; each coded picture takes the next picture id.
TEST(EncoderObjectTest, SlowerLayerCodesEveryOtherInput) {
  Encoder enc(0);
  ASSERT_EQ(enc.Init(), 0);
  int32_t frame_clock = 1;
  ASSERT_EQ(enc.e->Option(3, &frame_clock, nullptr), 0);
  Sequence seq(3, {{160, 128, 1, 0, 30}, {320, 256, 1, 0, 30}});
  seq.layers[0].nFrameRate = 15;
  seq.rates[0][0] = 15;
  ASSERT_EQ(enc.e->SetParameter(1, &seq.seq), 0);
  Input in(320, 256);
  std::string pattern;
  std::vector<int> ids;
  for (int f = 0; f < 8; ++f) {
    ns_avc::qrtEncOutput out{};
    ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0);
    for (int l = 0; l < 2; ++l) {
      const bool coded = out.pLayers[l].nBytes > 0;
      pattern += coded ? '1' : '0';
      if (coded) ids.push_back(out.pLayers[l].pPicInfo->nPicId);
    }
    pattern += ' ';
  }
  EXPECT_EQ(pattern, "11 01 11 01 11 01 11 01 ");
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
}

// The picture report's second id names the newest reference of a predicted picture (an IDR
// picture keeps its own), so that a receiver admits it after the picture it predicts from. With
// two temporal layers the top layer's pictures are no references.
TEST(EncoderObjectTest, PictureReportNamesTheNewestReference) {
  for (int temporal : {1, 2}) {
    SCOPED_TRACE(temporal);
    Encoder enc(0);
    ASSERT_EQ(enc.Init(), 0);
    int32_t frame_clock = 1;
    ASSERT_EQ(enc.e->Option(3, &frame_clock, nullptr), 0);
    Sequence seq(3, {{176, 144, temporal}});
    ASSERT_EQ(enc.e->SetParameter(1, &seq.seq), 0);
    Input in(176, 144);
    int newest_ref = -1, predicted = 0;
    for (int f = 0; f < 8; ++f) {
      ns_avc::qrtEncOutput out{};
      ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0);
      if (out.pLayers[0].nBytes == 0) continue;
      const ns_avc::qrtEncPicInfo& info = *out.pLayers[0].pPicInfo;
      if (info.bIdr) {
        EXPECT_EQ(info.nPicId2, info.nPicId);
      } else {
        EXPECT_EQ(int(info.nPicId2), newest_ref) << "picture " << info.nPicId;
        ++predicted;
      }
      if (info.nTemporalId == 0) newest_ref = info.nPicId;
    }
    EXPECT_GE(predicted, 6);
  }
}

// One slice per thread, and only as many threads as keep the frame rate on the cores the calling
// thread may run on, within the caller's cap (Option 4, read when the core starts).
TEST(EncoderObjectTest, SlicesFollowTheFrameRateTheAffinityAndTheCap) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const int cores = ns_util::qrtGetUsableCoreCount();
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  struct Case {
    const char* name;
    int w, h;
    float rate;
    bool one_cpu;
    int32_t cap;
    int want;
  } cases[] = {
      {"720p30", 1280, 720, 30, false, 0, 1},
      {"720p30 capped at 4", 1280, 720, 30, false, 4, std::min(4, cores)},
      {"1080p60", 1920, 1088, 60, false, 0, std::min(4, cores)},
      {"1080p60 on one processor", 1920, 1088, 60, true, 0, 1},
      {"1080p60 capped at 2", 1920, 1088, 60, false, 2, std::min(2, cores)},
      {"1080p60 capped at 1", 1920, 1088, 60, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder enc(0);
    ASSERT_EQ(enc.Init(), 0);
    if (c.cap) {
      ASSERT_EQ(enc.e->Option(4, const_cast<int32_t*>(&c.cap), nullptr), 0);
    }
    Sequence seq(0, {{c.w, c.h, 1, 0, 30}}, c.rate);
    ASSERT_EQ(enc.e->SetParameter(1, &seq.seq), 0);
    Input in(c.w, c.h);
    if (c.one_cpu) {
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
    ns_avc::qrtEncOutput out{};
    const int st = enc.e->Encode(&in.pic, &out);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(out.nFilled, 1u);
    const std::vector<int> types = qrt_test::NalTypes(out.pLayers[0]);
    EXPECT_EQ(std::count(types.begin(), types.end(), 5), c.want);
  }
  Encoder enc(0);
  ASSERT_EQ(enc.Init(), 0);
  int32_t cap = 9;
  EXPECT_EQ(enc.e->Option(4, &cap, nullptr), ns_status::kEncWrapThreadCapRange);
  cap = -1;
  EXPECT_EQ(enc.e->Option(4, &cap, nullptr), ns_status::kEncWrapThreadCapRange);
  EXPECT_EQ(enc.e->Option(4, nullptr, nullptr), ns_status::kEncWrapThreadCapNull);
}

// A lower layer is scaled down from the top layer's picture on both sides: a lower layer that
// keeps one side of the top layer is refused with the sequence, not picture by picture.
TEST(EncoderObjectTest, LowerLayerKeepingASideOfTheTopIsRefused) {
  struct Case {
    int w, h;
    bool accepted;
  };
  for (const Case& c : {Case{176, 288, false}, Case{352, 144, false}, Case{176, 144, true}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    Encoder enc(0);
    ASSERT_EQ(enc.Init(), 0);
    int32_t frame_clock = 1;
    ASSERT_EQ(enc.e->Option(3, &frame_clock, nullptr), 0);
    Sequence seq(3, {{c.w, c.h, 1, 0, 30}, {352, 288, 1, 0, 30}});
    const int set = enc.e->SetParameter(1, &seq.seq);
    if (!c.accepted) {
      EXPECT_NE(set, 0);
      continue;
    }
    ASSERT_EQ(set, 0);
    Input in(352, 288);
    for (int f = 0; f < 3; ++f) {
      ns_avc::qrtEncOutput out{};
      ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0) << "picture " << f;
      EXPECT_EQ(out.nFilled, 2u);
    }
  }
}

// A transcoding source attached for a picture numbers it and sets how closely mode decision
// follows it by the helper's mode: a copy of the same grid (1), a converted grid (2: the input,
// and so the source's visible area, has another shape than the layer), a picture handed again
// without hints (3). A key request while it is attached tells it the picture the encoder
// restarts at.
TEST(EncoderObjectTest, TranscodingSourceStepsOfAPicture) {
  Encoder enc(0);
  ASSERT_EQ(enc.Init(), 0);
  int32_t frame_clock = 1;
  ASSERT_EQ(enc.e->Option(3, &frame_clock, nullptr), 0);
  Sequence seq(1, {{320, 192, 1, 0, 30}});
  seq.layers[0].nLayerQosLevel = 2;
  seq.seq.nSeqQosLevel = 2;
  ASSERT_EQ(enc.e->SetParameter(1, &seq.seq), 0);
  auto* wrapper = static_cast<ns_avc::qrtCEncoderWrapper*>(enc.e);
  Input in(320, 192);
  struct Case {
    uint16_t id;
    uint8_t kind;  // slice type % 5 of the source picture
    int crop_height;
    bool key_request;
    int level;
  };
  for (Case c : {Case{500, 2, 192, false, 1}, Case{501, 0, 176, false, 2},
                 Case{501, 0, 176, false, 3}, Case{502, 0, 192, true, 1}}) {
    ns_avc::qrtTrcExport src;
    src.mb_width = 20;
    src.mb_height = 12;
    src.picture_id = c.id;
    src.picture_kind = c.kind;
    src.mb_count = 240;
    src.mbs.resize(240);
    ASSERT_EQ(enc.e->Option(2, &src, nullptr), 0);
    if (c.key_request) {
      const ns_avc::qrtEncKeyRequest key{0, 1};
      ASSERT_EQ(enc.e->SetParameter(8, &key), 0);
      EXPECT_EQ(src.reference_id, c.id);
    }
    in.pic.crop_height = c.crop_height;
    ns_avc::qrtEncOutput out{};
    ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0) << c.id;
    ASSERT_EQ(out.nFilled, 1u);
    EXPECT_EQ(out.pLayers[0].pPicInfo->nPicId, c.id);
    EXPECT_EQ(wrapper->Config()->Layer(0)[ns_avc::kQrtModeDecisionLevel], c.level) << c.id;
    EXPECT_EQ(wrapper->Config()->Layer(0)[ns_avc::kQrtModeCostLevel], c.level) << c.id;
    EXPECT_EQ(out.pLayers[0].pPicInfo->bIdr, c.key_request || c.id == 500) << c.id;
  }
}

int64_t g_now = 0;
int64_t FakeNow() { return g_now; }

// A debug assistant attached to the object: nothing while its configuration file is missing;
// once the file appears (read again after a pause) every SetParameter record goes to the ".ucfg"
// dump and the layer's stream, from the SPS on, byte for byte to the ".264" dump.
TEST(EncoderObjectTest, AttachedAssistantDumpsWhatItsFileAsksFor) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/bd_enc_object_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl, cfg_dir = root / "cfg", dumps = root / "dumps";
  fs::create_directories(cfg_dir);
  Encoder enc(0);
  ASSERT_EQ(enc.Init(), 0);
  static_cast<ns_avc::qrtCEncoderWrapper*>(enc.e)->AttachAssistant(
      std::make_unique<ns_avc::qrtCEncAssit>(0, cfg_dir, dumps, ns_avc::qrtCEncAssit::kDefaultCap,
                                             &FakeNow));
  int32_t frame_clock = 1;
  ASSERT_EQ(enc.e->Option(3, &frame_clock, nullptr), 0);
  Sequence seq(0, {{96, 64}});
  Input in(96, 64);
  ns_avc::qrtEncOutput out{};
  ASSERT_EQ(enc.e->SetParameter(1, &seq.seq), 0);
  ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0);
  EXPECT_FALSE(fs::exists(dumps));

  std::ofstream(cfg_dir / "qrtcodec.cfg")
      << "[section_common]\nprofile_filter=-1\n[section_encode]\nenable_dump_cfg=1\n"
         "enable_dump_bs=1\nenable_dump_source=0\n";
  g_now += 4000000;
  std::string coded;  // the stream from the first SPS after the file appeared
  for (int f = 0; f < 6; ++f) {
    if (f == 3) {
      const ns_avc::qrtEncKeyRequest key{0, 1};
      ASSERT_EQ(enc.e->SetParameter(8, &key), 0);
    }
    ASSERT_EQ(enc.e->Encode(&in.pic, &out), 0);
    const ns_avc::qrtEncLayerOutput& e = out.pLayers[0];
    ASSERT_GT(e.nBytes, 0u);
    if (!coded.empty() || qrt_test::NalTypes(e).front() == 7)
      coded.append(reinterpret_cast<const char*>(e.pBytes), e.nBytes);
  }
  std::vector<fs::path> streams, records;
  for (auto& f : fs::recursive_directory_iterator(dumps))
    if (f.path().extension() == ".264")
      streams.push_back(f.path());
    else if (f.path().extension() == ".ucfg")
      records.push_back(f.path());
  ASSERT_FALSE(streams.empty());
  ASSERT_EQ(records.size(), 1u);
  std::sort(streams.begin(), streams.end());
  std::string dumped;
  for (const fs::path& p : streams) {
    std::ifstream f(p, std::ios::binary);
    dumped.append(std::istreambuf_iterator<char>(f), {});
  }
  EXPECT_EQ(dumped.substr(0, 5), std::string("\0\0\0\1\x67", 5));
  EXPECT_EQ(dumped, coded);
  std::ifstream f(records[0]);
  const std::string text{std::istreambuf_iterator<char>(f), {}};
  EXPECT_NE(text.find("type: 8\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" nRequestNumber:1"), std::string::npos) << text;
  fs::remove_all(root);
}

}  // namespace
