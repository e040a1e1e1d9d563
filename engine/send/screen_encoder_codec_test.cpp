// The screen encoders over the real codec.
#include <gtest/gtest.h>

#include <vector>

#include "engine/send/screen_encoder.h"
#include "engine/send/testing/video_send_rig.h"

namespace Morvia {
namespace {

// The screen here never changes, and each picture goes in under a new frame id with no rectangles,
// so the test sees only the key-picture requests that the encoder raises by itself.
TEST(ScreenEncoderCodec, StaticScreenAsksForOneKeyPictureAt30001) {
  // Counts pictures instead of reading the clock: every picture is due whatever the speed.
  test::ReconEncoderFactory factory{false};
  CDSEncoder enc(&factory);
  ASSERT_TRUE(enc.Init(0, nullptr));
  ns_avc::qrtEncLayerParam layer{};
  const float rates[1] = {30};
  layer.stSize = {64, 64};
  layer.nFrameRate = 30;
  layer.nProfileIdx = 2;
  layer.nLevelIdx = 12;
  layer.nTemporalLayerNum = 1;
  layer.nTemporalFrameRate = rates;
  layer.nFixQp = 30;
  layer.stRandomAccessCtrl = {0, 0, -1};
  layer.stReferenceFrameCtrl = {2, 1, 0};
  layer.nLayerQosLevel = 1;
  layer.nLayerComplexityLevel = 1;
  ns_avc::qrtEncSeqParam seq{};
  seq.nInputFrameRate = seq.nActualFrameRate = 30;
  seq.nConnectMode = 0;
  seq.nSourceLevel = 1;
  seq.nSeqQosLevel = 1;
  seq.nSpatialLayerNum = 1;
  seq.pLayers = &layer;
  ASSERT_TRUE(enc.SetEncodeParams(&seq));
  std::vector<uint8_t> screen(64 * 64 * 4, 0x80);
  ScreenPicture pic;
  pic.data = screen.data();
  pic.length = uint32_t(screen.size());
  pic.format = {2, 64, 64};
  pic.visible = {0, 0, 64, 64};
  int coded = 0, idrs = 0;
  std::vector<int> requests_at;
  uint16_t first_id = 0;
  // With ids rising by one, distance 30001 is the 30002nd picture. The 998 pictures left give the
  // requested IDR time to appear and would reveal a second request.
  for (uint32_t f = 1; f <= 31000; ++f) {
    pic.frameId = f;
    uint32_t count = 0;
    const uint8_t* data[4];
    uint32_t sizes[4];
    DsNalInfo infos[4];
    // Sampled before Encode, because a request can be raised inside the call. Only the change from
    // not pending to pending is recorded, so one that stays pending counts once.
    const bool was_pending = enc.Keys().PendingRequest(0).pending;
    ASSERT_TRUE(enc.Encode(pic, &count, data, sizes, infos)) << f;
    if (count == 0) continue;
    if (coded == 0) first_id = infos[0].picId;
    ++coded;
    if (infos[0].idr) ++idrs;
    // The cast keeps the distance right when the 16-bit id wraps: from 65000 to 29465 is still
    // 30001.
    if (!was_pending && enc.Keys().PendingRequest(0).pending)
      requests_at.push_back(uint16_t(infos[0].picId - first_id));
  }
  EXPECT_EQ(coded, 31000);
  ASSERT_EQ(requests_at.size(), 1u);
  EXPECT_EQ(requests_at[0], 30001);
  EXPECT_EQ(idrs, 2);  // the first picture and the one asked for
}

}  // namespace
}  // namespace Morvia
