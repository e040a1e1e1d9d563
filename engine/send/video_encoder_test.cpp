/*
 * Checks both encoder classes against a recording codec, which keeps the pictures and parameter
 * calls it receives and returns scripted results and output entries. Tests run Init and
 * SetEncodeParams with a SeqRecord, then encode small PlainVideoFrames and compare the outcome
 * with what the codec saw. The key-request tests share one fixture, whose encoder keeps its
 * request state from one EncodeOne to the next.
 */
#include "engine/send/video_encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "engine/send/testing/plain_video_frame.h"
#include "engine/send/testing/recording_encoder.h"

namespace Morvia {
namespace {

// seq.pLayers points into the record's own array, so the record has to outlive the use of seq, and
// a copy would still point at the original. Six slots let a test offer a layer count the encoder
// refuses without reading past the end. Input rate 30 and actual rate 25 differ so that a swap
// shows up.
struct SeqRecord {
  explicit SeqRecord(int layers, int temporal = 3) {
    for (auto& l : layer) {
      l = ns_avc::qrtEncLayerParam{};
      l.nFrameRate = 30;
      l.nTemporalLayerNum = int8_t(temporal);
    }
    seq.nInputFrameRate = 30;
    seq.nActualFrameRate = 25;
    seq.nSpatialLayerNum = layers;
    seq.pLayers = layer;
  }
  ns_avc::qrtEncLayerParam layer[6];
  ns_avc::qrtEncSeqParam seq{};
};

ns_avc::qrtEncPicInfo Pic(uint16_t id, uint8_t layer = 0, uint8_t idr = 0, uint8_t key = 0) {
  ns_avc::qrtEncPicInfo p{};
  p.nPicId = id;
  p.nPicId2 = id;
  p.nDependencyId = layer;
  p.bIdr = idr;
  p.bKeyPicture = key;
  p.bBaseTemporalLayer = 1;
  return p;
}

TEST(VideoEncoder, FormatsReachCodecAsNamedPictures) {
  constexpr uint32_t W = 64, H = 32, N = W * H;
  std::vector<uint8_t> bytes(W * H * 4);
  uint8_t* d = bytes.data();
  // A row is rounded up to whole 32-bit words: 24 * 64 = 1536 bits is already a multiple of 32,
  // which makes 192 bytes.
  const int32_t rgb = ((24 * W + 31) & ~31) / 8;
  // Planar cases split the buffer: with N = 2048, I420 chroma starts at 2048 and 2560 with 512
  // bytes each, and YV12 has the same pointers under another code. Packed cases repeat one pointer
  // three times and expect the buffer's full 8192 bytes as size, even where the picture needs
  // less, as YUY2 does with 4096.
  struct Case {
    uint32_t engine;
    uint32_t code;
    uint8_t* planes[3];
    int32_t strides[3];
    int32_t sizes[3];
  } cases[] = {
      {1, kQrtI420, {d, d + N, d + N * 5 / 4}, {W, W / 2, W / 2}, {N, N / 4, N / 4}},
      {2, kQrtYv12, {d, d + N, d + N * 5 / 4}, {W, W / 2, W / 2}, {N, N / 4, N / 4}},
      {3, kQrtYuy2, {d, d, d}, {2 * W, 2 * W, 2 * W}, {4 * N, 4 * N, 4 * N}},
      {4, kQrtUyvy, {d, d, d}, {2 * W, 2 * W, 2 * W}, {4 * N, 4 * N, 4 * N}},
      {5, kQrtBgr24, {d, d, d}, {rgb, rgb, rgb}, {4 * N, 4 * N, 4 * N}},
      {6, kQrtBgr24 | kQrtFormatBottomUp, {d, d, d}, {rgb, rgb, rgb}, {4 * N, 4 * N, 4 * N}},
      {7, kQrtRgb24, {d, d, d}, {rgb, rgb, rgb}, {4 * N, 4 * N, 4 * N}},
      {8, kQrtRgb24 | kQrtFormatBottomUp, {d, d, d}, {rgb, rgb, rgb}, {4 * N, 4 * N, 4 * N}},
      {10, kQrtBgrx32, {d, d, d}, {4 * W, 4 * W, 4 * W}, {4 * N, 4 * N, 4 * N}},
      {11, kQrtNv12, {d, d + N, d + N}, {W, W, W}, {N, N / 2, N / 2}},
      {12, kQrtNv21, {d, d + N, d + N}, {W, W, W}, {N, N / 2, N / 2}},
  };
  for (const bool second_generation : {false, true}) {
    RecordingEncoderFactory factory;
    CVideoEncoder first(&factory);
    CVideoEncoder2 second(&factory);
    SeqRecord seq(1);
    if (second_generation) {
      ASSERT_TRUE(second.Init(0));
      ASSERT_TRUE(second.SetEncodeParams(&seq.seq));
    } else {
      ASSERT_TRUE(first.Init(1, nullptr));
      ASSERT_TRUE(first.SetEncodeParams(&seq.seq));
    }
    for (const Case& c : cases) {
      PlainVideoFrame frame(c.engine, W, H, d, uint32_t(bytes.size()));
      frame.SetFlags(180);
      uint32_t count = 9;
      const uint8_t* data[4];
      uint32_t sizes[4];
      VideoNalInfo infos[4];
      VideoLayerOutput layers[4];
      ASSERT_TRUE(second_generation ? second.Encode(&frame, &count, layers)
                                    : first.Encode(&frame, &count, data, sizes, infos))
          << c.engine;
      const qrtPicture& p = factory.encoder.picture;
      EXPECT_EQ(p.format, c.code) << c.engine;
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p.plane[i], c.planes[i]) << c.engine << " plane " << i;
        EXPECT_EQ(p.stride[i], c.strides[i]) << c.engine << " plane " << i;
        EXPECT_EQ(p.size[i], c.sizes[i]) << c.engine << " plane " << i;
      }
      EXPECT_EQ(p.crop_width, int32_t(W));
      EXPECT_EQ(p.crop_height, int32_t(H));
      EXPECT_EQ(p.aux_size, int32_t(sizeof(ns_avc::qrtEncChangeInfo)));
      // The frame's 180 degrees arrive as code 2 from CVideoEncoder2; CVideoEncoder reads the
      // flags but passes no rotation on.
      EXPECT_EQ(factory.encoder.rotation, second_generation ? 2 : 0);
      EXPECT_TRUE(factory.encoder.rects.empty());
    }
    // Engine format 9 (and any unknown one) fails without reaching the codec.
    const int before = factory.encoder.encodes;
    PlainVideoFrame frame(9, W, H, d, uint32_t(bytes.size()));
    uint32_t count;
    const uint8_t* data[4];
    uint32_t sizes[4];
    VideoNalInfo infos[4];
    VideoLayerOutput layers[4];
    EXPECT_FALSE(second_generation ? second.Encode(&frame, &count, layers)
                                   : first.Encode(&frame, &count, data, sizes, infos));
    // A buffer shorter than the picture fails too.
    PlainVideoFrame short_frame(1, W, H, d, N);
    // I420 at 64x32 needs 3072 bytes and this frame offers 2048.
    EXPECT_FALSE(second_generation ? second.Encode(&short_frame, &count, layers)
                                   : first.Encode(&short_frame, &count, data, sizes, infos));
    EXPECT_EQ(factory.encoder.encodes, before);
  }
}

TEST(VideoEncoder, ParamsAndFrameRates) {
  RecordingEncoderFactory factory;
  CVideoEncoder enc(&factory);
  ASSERT_TRUE(enc.Init(0, nullptr));
  EXPECT_EQ(factory.usages, std::vector<int>{0});
  SeqRecord two(2, 3);
  two.layer[1].nFrameRate = 60;
  ASSERT_TRUE(enc.SetEncodeParams(&two.seq));
  EXPECT_EQ(enc.LayerCount(), 2);
  EXPECT_EQ(enc.TemporalLayers(1), 3);
  SeqRecord six(6);
  // Too many layers are refused with the running configuration untouched, whereas the codec's own
  // refusal below drops the layer count to 0.
  EXPECT_FALSE(enc.SetEncodeParams(&six.seq));
  EXPECT_EQ(enc.LayerCount(), 2);  // the previous configuration stays
  factory.encoder.results = {-1};
  EXPECT_FALSE(enc.SetEncodeParams(&two.seq));
  EXPECT_EQ(enc.LayerCount(), 0);

  ASSERT_TRUE(enc.SetFrameRates(&two.seq));
  const auto rates = factory.encoder.Record<std::array<float, 8>>(factory.encoder.calls.size() - 1);
  // Input rate, actual rate, then one rate per layer: layer 1 asked for 60 and gets 30, the same
  // as the input rate, while the actual rate of 25 lowers neither layer.
  const std::array<float, 8> want = {30, 25, 30, 30, 0, 0, 0, 0};
  EXPECT_EQ(rates, want);
  enc.Uninit();
  EXPECT_EQ(factory.encoder.uninits, 1);
  EXPECT_EQ(factory.destroyed, 1);
}

class VideoKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enc.Init(0, nullptr));
    ASSERT_TRUE(enc.SetEncodeParams(&seq.seq));
    factory.encoder.calls.clear();
  }
  bool EncodeOne() {
    PlainVideoFrame frame(1, 16, 16, bytes, sizeof bytes);
    const uint8_t* data[4];
    uint32_t sizes[4];
    VideoNalInfo infos[4];
    // The comma expression copies infos[0] into last only when Encode succeeds; a failure leaves
    // the earlier record in place.
    return enc.Encode(&frame, &count, data, sizes, infos) && (last = infos[0], true);
  }
  // Declared before enc and so destroyed after it: the encoder's destructor still closes a codec
  // that came from this factory.
  RecordingEncoderFactory factory;
  CVideoEncoder enc{&factory};
  SeqRecord seq{2};
  uint8_t bytes[16 * 16 * 3 / 2] = {};
  uint8_t nal[4] = {0, 0, 0, 1};
  uint32_t count = 0;
  VideoNalInfo last;
};

TEST_F(VideoKeyTest, LossReportsBecomeRequests) {
  // Flag set with ids 31000 apart: a plain key-picture request.
  enc.ReportLoss(1, 31000, 0, true);
  EXPECT_TRUE(enc.Keys().PendingRequest(1).pending);
  EXPECT_FALSE(enc.Keys().PendingRequest(1).recovery);
  // Layer at or beyond the count: ignored.
  enc.ReportLoss(2, 5, 4, true);
  EXPECT_FALSE(enc.Keys().PendingRequest(2).pending);
  // A recovery request moves forward, a plain report turns it into a key request.
  enc.ReportLoss(0, 10, 100, true);
  EXPECT_TRUE(enc.Keys().PendingRequest(0).recovery);
  // Id 90 lies behind the pending 100 and is dropped; 120 lies ahead and replaces it, so a late
  // report cannot move the request back.
  enc.ReportLoss(0, 11, 90, true);
  EXPECT_EQ(enc.Keys().PendingRequest(0).pic_id, 100);
  enc.ReportLoss(0, 11, 120, true);
  EXPECT_EQ(enc.Keys().PendingRequest(0).pic_id, 120);
  enc.ReportLoss(0, 12, 130, false);
  EXPECT_FALSE(enc.Keys().PendingRequest(0).recovery);
}

TEST_F(VideoKeyTest, RefusedRecoveryIsRetried) {
  factory.encoder.SetEntry(0, nal, sizeof nal, Pic(1));
  enc.ReportLoss(0, 10, 7, true);
  // One refusal is scripted: the first EncodeOne still succeeds with its request refused, the
  // second sends the same request again, and the third has nothing left to send.
  factory.encoder.results = {-1};
  ASSERT_TRUE(EncodeOne());
  ASSERT_TRUE(EncodeOne());
  const auto sent = factory.encoder.CallsOf(kQrtEncParamReceived);
  ASSERT_EQ(sent.size(), 2u);
  const auto fb = factory.encoder.Record<ns_avc::qrtEncReceivedFeedback>(sent[1]);
  EXPECT_EQ(fb.nDependencyId, 0);
  EXPECT_EQ(fb.nLastReceivedPicId, 7);
  ASSERT_TRUE(EncodeOne());
  EXPECT_EQ(factory.encoder.CallsOf(kQrtEncParamReceived).size(), 2u);  // cleared once taken
}

TEST_F(VideoKeyTest, IdrDistanceAndUnitRecords) {
  // The codec's IDR byte 1 is an IDR: the distance counts from it.
  factory.encoder.SetEntry(0, nal, sizeof nal, Pic(40000, 0, 1, 1));
  factory.encoder.SetEntry(1, nal, 3, Pic(40000, 1, 0, 0));
  ASSERT_TRUE(EncodeOne());
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(last.idr, 1);
  EXPECT_EQ(last.idrPicId, 40000);
  EXPECT_EQ(last.temporalLayers, 3);
  EXPECT_EQ(enc.Keys().LastIdr(0), 40000);
  EXPECT_TRUE(enc.Keys().Key(0).valid);
  factory.encoder.SetEntry(1, nal, 0, Pic(0, 1));  // no bytes: skipped
  // 40000 + 30000 wraps to 4464 in 16 bits, but the distance modulo 65536 is still 30000, which
  // asks for nothing; at a distance of 30001 a request becomes pending.
  factory.encoder.SetEntry(0, nal, sizeof nal, Pic(uint16_t(40000 + 30000), 0));
  ASSERT_TRUE(EncodeOne());
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(enc.Keys().PendingRequest(0).pending);
  factory.encoder.SetEntry(0, nal, sizeof nal, Pic(uint16_t(40000 + 30001), 0));
  ASSERT_TRUE(EncodeOne());
  EXPECT_TRUE(enc.Keys().PendingRequest(0).pending);
  // An entry of another kind fails the encode.
  factory.encoder.entries[0].reserved0 = 2;
  EXPECT_FALSE(EncodeOne());
}

TEST(VideoEncoder2, LayersCollectTheirNals) {
  RecordingEncoderFactory factory;
  CVideoEncoder2 enc(&factory);
  ASSERT_TRUE(enc.Init(1));
  EXPECT_EQ(factory.usages, std::vector<int>{1});
  SeqRecord seq(2);
  ASSERT_TRUE(enc.SetEncodeParams(&seq.seq));
  uint8_t bytes[512] = {};
  ns_avc::qrtEncPicInfo infos[2] = {Pic(5, 0, 1), Pic(5, 1, 0)};
  infos[1].nAverageQp = 31;
  ns_avc::qrtEncNalInfo nals[2][3];
  for (int l = 0; l < 2; ++l) {
    // The first length word is 99 throughout and the second differs per unit, so the size check
    // below shows which of them is handed over: unit 2 of layer 0 gives 0 * 10 + 2 + 1 = 3.
    for (int j = 0; j < 3; ++j) nals[l][j] = {bytes + 10 * l + j, 99, uint32_t(l * 10 + j + 1), &infos[l], 16};
    factory.encoder.SetEntry(l, bytes, 50, infos[l]);
    factory.encoder.entries[l].pNals = nals[l];
    factory.encoder.entries[l].nNalCapacity = 3;
    // Layer 1 has three units prepared but reports two, so the count has to decide and not the
    // capacity.
    factory.encoder.entries[l].nNalNum = l == 0 ? 3 : 2;
  }
  PlainVideoFrame frame(1, 16, 16, bytes, sizeof bytes);
  uint32_t count = 0;
  VideoLayerOutput out[4];
  ASSERT_TRUE(enc.Encode(&frame, &count, out));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(out[0].nalCount, 3u);
  EXPECT_EQ(out[1].nalCount, 2u);
  EXPECT_EQ(out[1].nals - out[0].nals, 3);
  EXPECT_EQ(out[0].sizes[2], 3u);  // the second length word
  EXPECT_EQ(out[1].nals[1], bytes + 11);
  EXPECT_EQ(out[0].frameKind, 1);
  EXPECT_EQ(out[1].spatialLayer, 1);
  EXPECT_EQ(out[1].averageQp, 31);
  // An entry without NAL units fails; so does one of status 1.
  factory.encoder.entries[1].nNalNum = 0;
  EXPECT_FALSE(enc.Encode(&frame, &count, out));
  // Restored so that the next failure comes from reserved0 alone.
  factory.encoder.entries[1].nNalNum = 2;
  factory.encoder.entries[1].reserved0 = 1;
  EXPECT_FALSE(enc.Encode(&frame, &count, out));
  // Key requests for every configured layer.
  factory.encoder.calls.clear();
  // Unlike with CVideoEncoder, the requests reach the codec at once, without an Encode in between.
  EXPECT_TRUE(enc.RequestKeyFrameAll());
  EXPECT_EQ(factory.encoder.CallsOf(kQrtEncParamKeyRequest).size(), 2u);
}

}  // namespace
}  // namespace Morvia
