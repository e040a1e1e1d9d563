// Screen content (usage 4, whose text blocks FFmpeg does not take) through CDSEncoder and the
// screen-share packetiser: the payloads joined back from the packets decode with our decoder's
// screen path (tools/h264_decode, kind 4) to exactly the encoder's reconstruction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/entry/qrt_codec.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/video_frame.h"
#include "engine/send/as_packetizer.h"
#include "engine/send/screen_encoder.h"

namespace Morvia {
namespace {

// Keeps the raw pointer of the last encoder created, so the test can call Option directly on the
// encoder that CDSEncoder drives. Destroy does not clear it, so it may be used only while that
// encoder lives.
class ReconEncoderFactory final : public IQrtEncoderFactory {
 public:
  qrtIEncoder* Create(int usage) override {
    qrtIReleasable* r = nullptr;
    if (qrtCreateEncoder(&r, usage) != 0) return nullptr;
    encoder = static_cast<qrtIEncoder*>(r);
    return encoder;
  }
  void Destroy(qrtIEncoder* e) override { qrtReleaseObject(e); }
  qrtIEncoder* encoder = nullptr;
};

// The NAL unit rebuilt from one unit's packets.
void JoinPayloads(const RtpPacketList& packets, std::vector<uint8_t>* out) {
  for (const CSimpleBuffer* b : packets) {
    const size_t len = rtp_payload_length(b->UsedLength(), b->Data());
    const uint8_t* p = rtp_get_payload(b->UsedLength(), b->Data());
    // Anything but FU-A is taken as a whole unit and copied as it stands. A fragment begins with
    // two bytes that are not part of the unit's body.
    if ((p[0] & 0x1F) != kFuA) {
      out->insert(out->end(), p, p + len);
      continue;
    }
    // Only the fragment with the start bit yields the unit's header byte: the top three bits come
    // from the first byte, the type from the second. For example 0x7C and 0x85 give 0x60 | 0x05 =
    // 0x65.
    if (p[1] & 0x80) out->push_back(uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
    out->insert(out->end(), p + 2, p + len);
  }
}

TEST(ScreenRtpDecode, JoinedPayloadsDecodeToTheReconstruction) {
  constexpr int W = 128, H = 96, kPictures = 12;
  ReconEncoderFactory factory;
  CDSEncoder enc(&factory);
  ASSERT_TRUE(enc.Init(0, nullptr));
  int32_t frame_clock = 1;
  // factory.encoder is null until Create has run, so this has to follow Init.
  ASSERT_EQ(factory.encoder->Option(kQrtEncOptFrameClock, &frame_clock, nullptr), 0);
  ns_avc::qrtEncLayerParam layer{};
  const float rates[1] = {10};
  layer.stSize = {W, H};
  layer.nFrameRate = 10;
  layer.nProfileIdx = 2;
  layer.nLevelIdx = 12;
  layer.nTemporalLayerNum = 1;
  layer.nTemporalFrameRate = rates;
  layer.nFixQp = 26;
  layer.stRandomAccessCtrl = {0, 0, -1};
  layer.stReferenceFrameCtrl = {2, 1, 0};
  layer.nLayerQosLevel = 1;
  layer.nLayerComplexityLevel = 1;
  ns_avc::qrtEncSeqParam seq{};
  seq.nInputFrameRate = seq.nActualFrameRate = 10;
  seq.nSourceLevel = 1;
  seq.nSeqQosLevel = 1;
  seq.nSpatialLayerNum = 1;
  seq.pLayers = &layer;
  ASSERT_TRUE(enc.SetEncodeParams(&seq));
  // One I420 picture: 12288 luma bytes and two chroma planes of 3072, 18432 in all. rec points
  // into this buffer, so it must not be resized while the encoder uses it.
  std::vector<uint8_t> recon(W * H * 3 / 2);
  qrtPicture rec{};
  rec.width = W;
  rec.height = H;
  rec.format = kQrtI420;
  ns_util::qrtSetPicturePlanes(&rec, recon.data());
  qrtPicture* rec_ptr = &rec;
  ASSERT_EQ(factory.encoder->Option(kQrtEncOptRecon, nullptr, &rec_ptr), 0);

  PoolHolder pool(16);
  AsPacketizer packetizer;
  packetizer.Init(5);
  RtpPacketList packets;
  std::vector<uint8_t> stream, expected;
  std::vector<uint8_t> screen(W * H * 4);
  int coded = 0;
  for (int f = 0; f < kPictures; ++f) {
    // A white page with dark "text" bars that move and a coloured block.
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        uint8_t* px = &screen[size_t(y * W + x) * 4];
        // Bars are four rows high, one every twelve rows, with 15 dark pixels then 5 light ones,
        // and move 3 pixels left per picture. The block moves 2 right; in the last picture it
        // covers columns 92 to 121, still inside the 128.
        const bool bar = (y / 4) % 3 == 0 && ((x + f * 3) / 5) % 4 != 0 && y < 60;
        const bool block = x >= 70 + f * 2 && x < 100 + f * 2 && y >= 64 && y < 90;
        px[0] = bar ? 20 : block ? 200 : 250;
        px[1] = bar ? 20 : block ? 60 : 250;
        px[2] = bar ? 30 : block ? 40 : 250;
        px[3] = 0;
      }
    }
    ScreenPicture pic;
    pic.frameId = uint32_t(f + 1);
    pic.data = screen.data();
    pic.length = uint32_t(screen.size());
    pic.format = {2, W, H};
    pic.visible = {0, 0, W, H};
    uint32_t count = 0;
    const uint8_t* data[4];
    uint32_t sizes[4];
    DsNalInfo infos[4];
    ASSERT_TRUE(enc.Encode(pic, &count, data, sizes, infos)) << f;
    // A picture the encoder leaves out adds to neither stream nor expected, so the two stay in
    // step.
    if (count == 0) continue;
    ++coded;
    for (uint32_t i = 0; i < count; ++i) {
      AsVideoPacketRecord r;
      r.data = data[i];
      r.size = sizes[i];
      r.picId = infos[i].picId;
      r.idr = infos[i].idr;
      r.frameKind = infos[i].frameKind;
      packetizer.PacketizeVideo(r, pool.operator->(), &packets);
      ASSERT_FALSE(packets.empty());
      std::vector<uint8_t> unit;
      JoinPayloads(packets, &unit);
      // Comparing unit by unit makes a packetising error show here, not later as a decoding
      // mismatch.
      ASSERT_EQ(unit, std::vector<uint8_t>(data[i], data[i] + sizes[i]));
      stream.insert(stream.end(), unit.begin(), unit.end());
    }
    // The next coded picture overwrites recon, so it is copied out before Encode runs again.
    expected.insert(expected.end(), recon.begin(), recon.end());
  }
  // The packets are pool buffers and go back while the pool still exists.
  ReleasePacketList(&packets);
  ASSERT_GT(coded, 1);

  char tmpl[] = "/tmp/screen_rtp_decodeXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, in = dir + "/s.264", out = dir + "/d.yuv";
  std::FILE* f = std::fopen(in.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(stream.data(), 1, stream.size(), f);
  std::fclose(f);
  ASSERT_EQ(std::system((std::string(BD_H264_DECODE) + " " + in + " " + out + " 1 4").c_str()), 0);
  std::vector<uint8_t> decoded;
  if (std::FILE* g = std::fopen(out.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, g)) > 0) decoded.insert(decoded.end(), buf, buf + n);
    std::fclose(g);
  }
  std::system(("rm -rf " + dir).c_str());
  ASSERT_EQ(decoded.size(), expected.size());
  // Compared as a bool, so a mismatch does not make gtest print the contents of both vectors.
  EXPECT_TRUE(decoded == expected);
}

}  // namespace
}  // namespace Morvia
