#include "engine/send/screen_encoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/send/testing/recording_encoder.h"

namespace Morvia {
namespace {

struct ScreenSeq {
  ScreenSeq() {
    layer = ns_avc::qrtEncLayerParam{};
    layer.nFrameRate = 10;
    layer.nTemporalLayerNum = 1;
    seq.nInputFrameRate = seq.nActualFrameRate = 10;
    seq.nSpatialLayerNum = 1;
    seq.pLayers = &layer;
  }
  ns_avc::qrtEncLayerParam layer;
  ns_avc::qrtEncSeqParam seq{};
};

ns_avc::qrtEncPicInfo ScreenPic(uint16_t id, uint8_t idr_byte = 0, uint8_t key = 0,
                                uint8_t tid = 0) {
  ns_avc::qrtEncPicInfo p{};
  p.nPicId = p.nPicId2 = id;
  p.bIdr = idr_byte;
  p.bKeyPicture = key;
  p.nTemporalId = tid;
  p.bBaseTemporalLayer = 1;
  return p;
}

class ScreenPictureSource {
 public:
  ScreenPicture Next(uint32_t frame_id, std::vector<VideoRect> rects = {}) {
    rects_ = std::move(rects);
    ScreenPicture p;
    p.frameId = frame_id;
    p.data = bytes_.data();
    p.length = uint32_t(bytes_.size());
    p.format = {2, 32, 16};
    p.visible = {0, 0, 30, 14};
    p.rects = rects_.data();
    p.rectCount = uint32_t(rects_.size());
    return p;
  }

 private:
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(32 * 16 * 4);
  std::vector<VideoRect> rects_;
};

TEST(ScreenEncoder, FormatsUsagesAndUnconfigured) {
  struct Case {
    uint32_t engine, code;
  } cases[] = {{2, kQrtBgrx32}, {3, kQrtBgrx32 | kQrtFormatBottomUp}, {4, kQrtRgbx32},
               {5, kQrtRgbx32 | kQrtFormatBottomUp}, {7, 0}};
  RecordingEncoderFactory factory;
  CASEncoder as(&factory);
  CASVideoEncoder asv(&factory);
  CDSEncoder ds(&factory);
  CASEncoder2 as2(&factory);
  ASSERT_TRUE(as.Init(1, nullptr));
  ASSERT_TRUE(asv.Init(1, nullptr));
  ASSERT_TRUE(ds.Init(0, nullptr));
  ASSERT_TRUE(as2.Init(0));
  EXPECT_EQ(factory.usages, (std::vector<int>{5, 3, 4, 4}));
  ScreenPictureSource src;
  uint32_t count;
  const uint8_t* data[4];
  uint32_t sizes[4];
  AsNalInfo infos[4];
  // Before SetEncodeParams nothing reaches the codec.
  EXPECT_FALSE(as.Encode(src.Next(1), &count, data, sizes, infos));
  EXPECT_EQ(factory.encoder.encodes, 0);
  EXPECT_TRUE(factory.encoder.calls.empty());
  ScreenSeq seq;
  ASSERT_TRUE(as.SetEncodeParams(&seq.seq));
  for (const Case& c : cases) {
    ScreenPicture pic = src.Next(1);
    pic.format.code = c.engine;
    ASSERT_TRUE(as.Encode(pic, &count, data, sizes, infos));
    // Formats outside 1-5 leave the format word 0 for the codec to refuse.
    EXPECT_EQ(factory.encoder.picture.format, c.code);
    EXPECT_EQ(factory.encoder.picture.stride[0], 4 * 32);
    EXPECT_EQ(factory.encoder.picture.crop_width, 30);
  }
}

TEST(ScreenEncoder, ChangedRectangleRule) {
  RecordingEncoderFactory factory;
  CDSEncoder enc(&factory);
  ASSERT_TRUE(enc.Init(0, nullptr));
  ScreenSeq seq;
  ASSERT_TRUE(enc.SetEncodeParams(&seq.seq));
  ScreenPictureSource src;
  uint32_t count;
  const uint8_t* data[4];
  uint32_t sizes[4];
  DsNalInfo infos[4];
  const VideoRect a{1, 2, 3, 4}, b{5, 6, 7, 8};
  struct Step {
    uint32_t frame_id;
    std::vector<VideoRect> given;
    std::vector<int32_t> want_x;  // x of each rectangle the codec got; -1 for the whole area
  } steps[] = {
      {6, {a}, {-1}},         // first picture: the whole visible area
      {7, {a, b}, {1, 5}},    // the next frame with rectangles
      {9, {a}, {-1}},         // a gap: the whole area
      {9, {}, {}},            // the same frame again without rectangles: none
      {10, {}, {-1}},         // a new frame without rectangles: the whole area
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(enc.Encode(src.Next(s.frame_id, s.given), &count, data, sizes, infos));
    const auto& got = factory.encoder.rects;
    ASSERT_EQ(got.size(), s.want_x.size()) << s.frame_id;
    for (size_t i = 0; i < got.size(); ++i) {
      if (s.want_x[i] < 0) {
        EXPECT_EQ(got[i].x, 0);
        EXPECT_EQ(got[i].width, 30);
        EXPECT_EQ(got[i].height, 14);
      } else {
        EXPECT_EQ(got[i].x, s.want_x[i]);
      }
    }
  }
  // Uninit brings back the whole picture for the next one.
  enc.Uninit();
  ASSERT_TRUE(enc.Init(0, nullptr));
  ASSERT_TRUE(enc.SetEncodeParams(&seq.seq));
  ASSERT_TRUE(enc.Encode(src.Next(1), &count, data, sizes, infos));
  EXPECT_EQ(factory.encoder.rects.size(), 1u);
}

TEST(ScreenEncoder, RequestRecovery) {
  RecordingEncoderFactory factory;
  CASEncoder enc(&factory);
  ASSERT_TRUE(enc.Init(0, nullptr));
  ScreenSeq seq;
  ASSERT_TRUE(enc.SetEncodeParams(&seq.seq));
  ScreenPictureSource src;
  uint32_t count;
  const uint8_t* data[4];
  uint32_t sizes[4];
  AsNalInfo infos[4];
  uint8_t nal[8] = {0, 0, 0, 1, 0x65};
  // An IDR (frame type 2) at 50 (its copy id 10): last key and IDR id 50.
  ns_avc::qrtEncPicInfo idr = ScreenPic(50, 2, 1);
  idr.nPicId2 = 10;
  factory.encoder.SetEntry(0, nal, sizeof nal, idr);
  ASSERT_TRUE(enc.Encode(src.Next(1), &count, data, sizes, infos));
  EXPECT_EQ(infos[0].frameType, 2);
  EXPECT_EQ(infos[0].keyPicId, 50);
  EXPECT_EQ(enc.LastIdrId(), 50);

  enc.RequestRecovery(3, 60, false, 55, true, 0, false);
  EXPECT_FALSE(enc.PendingRequest().pending);
  // A loss at the last key picture without a key flag: an IDR request.
  enc.RequestRecovery(0, 50, false, 49, true, 0, false);
  EXPECT_TRUE(enc.PendingRequest().pending);
  EXPECT_FALSE(enc.PendingRequest().with_reference);
  // ... unless the receiver says it holds that key picture.
  ASSERT_TRUE(enc.Encode(src.Next(2), &count, data, sizes, infos));
  EXPECT_FALSE(enc.PendingRequest().pending);
  enc.RequestRecovery(0, 50, false, 49, true, 50, true);
  EXPECT_FALSE(enc.PendingRequest().pending);
  // A loss after the key picture the receiver holds: the pictures that follow chain from the lost
  // one, so a recovery picture from the receiver's last decoded one is asked for.
  enc.RequestRecovery(0, 53, true, 51, true, 50, true);
  EXPECT_TRUE(enc.PendingRequest().pending);
  EXPECT_TRUE(enc.PendingRequest().with_reference);
  EXPECT_EQ(enc.PendingRequest().ref_id, 51);
  factory.encoder.calls.clear();
  ASSERT_TRUE(enc.Encode(src.Next(3), &count, data, sizes, infos));
  EXPECT_EQ(factory.encoder.CallsOf(kQrtEncParamReceived).size(), 1u);
  EXPECT_FALSE(enc.PendingRequest().pending);

  // A loss before the key picture that the receiver's pictures do not cover (they are older
  // than the key picture's copy id) starts a recovery request; an older received id moves it
  // back, a report without received flag makes it an IDR request.
  enc.RequestRecovery(1, 40, true, 60, true, 0, false);
  EXPECT_FALSE(enc.PendingRequest().pending);  // received 60 is past the copy id: covered
  enc.RequestRecovery(1, 40, true, 5, true, 0, false);
  EXPECT_TRUE(enc.PendingRequest().with_reference);
  EXPECT_EQ(enc.PendingRequest().ref_id, 5);
  EXPECT_EQ(enc.PendingRequest().temporal_layer, 1);
  enc.RequestRecovery(1, 41, true, 6, true, 0, false);
  EXPECT_EQ(enc.PendingRequest().ref_id, 5);
  enc.RequestRecovery(0, 41, true, 3, true, 0, false);
  EXPECT_EQ(enc.PendingRequest().ref_id, 3);
  EXPECT_EQ(enc.PendingRequest().temporal_layer, 0);
  enc.RequestRecovery(0, 42, true, 95, false, 0, false);
  EXPECT_FALSE(enc.PendingRequest().with_reference);
  EXPECT_TRUE(enc.PendingRequest().pending);
  // The IDR request goes out as type 8 with the next picture.
  factory.encoder.calls.clear();
  ASSERT_TRUE(enc.Encode(src.Next(4), &count, data, sizes, infos));
  EXPECT_EQ(factory.encoder.CallsOf(kQrtEncParamKeyRequest).size(), 1u);

  // An IDR byte above 2 fails the call.
  factory.encoder.SetEntry(0, nal, sizeof nal, ScreenPic(51, 3));
  EXPECT_FALSE(enc.Encode(src.Next(5), &count, data, sizes, infos));
}

TEST(ScreenEncoder, DsRequestRepeatsAndIdr) {
  RecordingEncoderFactory factory;
  CDSEncoder enc(&factory);
  ASSERT_TRUE(enc.Init(0, nullptr));
  ScreenSeq seq;
  ASSERT_TRUE(enc.SetEncodeParams(&seq.seq));
  ScreenPictureSource src;
  uint32_t count;
  const uint8_t* data[4];
  uint32_t sizes[4];
  DsNalInfo infos[4];
  uint8_t nal[8] = {0, 0, 0, 1, 0x65};
  // The screen session writes 2 for an IDR: it is the layer's IDR and marks the unit.
  factory.encoder.SetEntry(0, nal, sizeof nal, ScreenPic(7, 2, 1));
  for (uint32_t i = 0; i < 3; ++i) {
    enc.ReportLoss(0, 20, 33, false);
    ASSERT_TRUE(enc.Encode(src.Next(i + 1), &count, data, sizes, infos));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(infos[0].requestRepeat, int32_t(i));
  }
  EXPECT_EQ(infos[0].idr, 1);
  EXPECT_EQ(infos[0].frameKind, 2);
  EXPECT_EQ(infos[0].idrPicId, 7);
  const auto sent = factory.encoder.CallsOf(kQrtEncParamKeyRequest);
  ASSERT_EQ(sent.size(), 3u);
  for (int32_t i = 0; i < 3; ++i)
    EXPECT_EQ(factory.encoder.Record<ns_avc::qrtEncKeyRequest>(sent[size_t(i)]).nRequestNumber, i);
  // An intra picture that is not an IDR (byte 1) is not taken as one.
  factory.encoder.SetEntry(0, nal, sizeof nal, ScreenPic(9, 1, 1));
  ASSERT_TRUE(enc.Encode(src.Next(4), &count, data, sizes, infos));
  EXPECT_EQ(infos[0].idr, 0);
  EXPECT_EQ(infos[0].idrPicId, 7);
}

TEST(ScreenEncoder, Encoder2AsksForKeyOnRepeatAndGroupsNals) {
  RecordingEncoderFactory factory;
  CASEncoder2 enc(&factory);
  ASSERT_TRUE(enc.Init(0));
  ScreenSeq seq;
  ASSERT_TRUE(enc.SetEncodeParams(&seq.seq));
  ScreenPictureSource src;
  uint32_t count;
  VideoLayerOutput out[4];
  ASSERT_TRUE(enc.Encode(src.Next(5), &count, out));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(factory.encoder.CallsOf(kQrtEncParamRefresh).empty());
  ASSERT_TRUE(enc.Encode(src.Next(5), &count, out));
  const auto refresh = factory.encoder.CallsOf(kQrtEncParamRefresh);
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(factory.encoder.Record<int32_t>(refresh[0]), 0);
  // A refused refresh fails the call before encoding.
  const int encodes = factory.encoder.encodes;
  factory.encoder.results = {-1};
  EXPECT_FALSE(enc.Encode(src.Next(5), &count, out));
  EXPECT_EQ(factory.encoder.encodes, encodes);
  // Status 1 fails the call.
  uint8_t nal[8] = {};
  const ns_avc::qrtEncPicInfo info = ScreenPic(3);
  ns_avc::qrtEncNalInfo nals[1] = {{nal, 8, 8, &info, 16}};
  factory.encoder.SetEntry(0, nal, sizeof nal, info);
  factory.encoder.entries[0].pNals = nals;
  factory.encoder.entries[0].nNalCapacity = factory.encoder.entries[0].nNalNum = 1;
  ASSERT_TRUE(enc.Encode(src.Next(6), &count, out));
  EXPECT_EQ(count, 1u);
  factory.encoder.entries[0].reserved0 = 1;
  EXPECT_FALSE(enc.Encode(src.Next(7), &count, out));
}

}  // namespace
}  // namespace Morvia
