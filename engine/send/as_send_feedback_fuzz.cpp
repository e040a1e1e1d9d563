// A receiver's feedback as arbitrary bytes: recovery messages of any length (0 to 255) and
// content, loss reports and used-picture reports reach both screen-share send channels, and
// the pictures that apply them come from a scripted codec whose picture ids, key, base-layer and
// IDR marks, layers and unit sizes the input chooses too, so the channels' recovery bookkeeping
// meets any picture history (ids that wrap or jump past 30000, key pictures on any layer)
// rather than the few a real encoder makes in one run.
//
// Input: a list of operations, each a byte whose value mod 4 picks it:
//   0  recovery message: a length byte, then that many bytes (fewer at the input's end)
//   1  loss report to the video channel: four 16-bit values
//   2  used-picture report to the screen channel: two 16-bit values
//   3  a picture: a count byte (1 or 2 units), then per unit a 16-bit size (1 to 4096) and
//      eight bytes of picture information (id, second id, layer, temporal id, flags)
// Every input ends with one more picture of the last units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/send/as_send_channel.h"
#include "engine/send/as_video_send_channel.h"
#include "engine/send/testing/recording_encoder.h"

namespace {

constexpr uint32_t kFuzzW = 32, kFuzzH = 32;

class FuzzNullSession final : public Morvia::IASSessionObj {
 public:
  void SetSendOwner(void*) override {}
  void SetChannelEntry(uint32_t, Morvia::ISessionChannel*) override {}
  void ClearSendOwner() override {}
  void RemoveChannelEntry(uint32_t) override {}
  void SendRtp(uint32_t, const uint8_t*, uint32_t) override {}
  void SendRtcp(uint32_t, const uint8_t*, uint32_t) override {}
  Morvia::CSimpleBufferPool* GetBufferPool() override { return nullptr; }
  Morvia::ITaskWorker** GetTaskWorkerSlot() override { return nullptr; }
};

uint16_t Read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

struct FuzzChannels {
  FuzzNullSession session;
  // One scripted codec per channel; both code what the input describes.
  Morvia::RecordingEncoderFactory as_codec, video_codec;
  Morvia::IASSendChannel* as = nullptr;
  Morvia::IASVideoSendChannel* video = nullptr;
  std::vector<uint8_t> picture = std::vector<uint8_t>(kFuzzW * kFuzzH * 3 / 2, 128);
  std::vector<uint8_t> units[2];

  FuzzChannels() {
    Morvia::CASSendChannel::Create(1, 0, nullptr, &session, &as, &as_codec);
    Morvia::CASVideoSendChannel::Create(2, 0, nullptr, &session, &video, &video_codec);
    // Without both channels the target would test nothing.
    if (!as || !video) std::abort();
    const uint8_t flags[4] = {1, 1, 1, 0};
    as->SetTemporalLayers(flags);
    Morvia::EncodeLevel level;
    level.layerCount = 2;
    level.width[0] = kFuzzW / 2;
    level.height[0] = kFuzzH / 2;
    level.width[1] = kFuzzW;
    level.height[1] = kFuzzH;
    level.frameRate[0] = level.frameRate[1] = 30;
    level.bitrate[0] = level.bitrate[1] = 300000;
    level.temporalLayers[0] = level.temporalLayers[1] = 3;
    Morvia::EncodeLevelOptions options;
    options.frameWidth = kFuzzW;
    options.frameHeight = kFuzzH;
    video->SetParameterTable(&level, 1, &options);
    video->SetMaxLevel(0);
    video->SetNetworkStatus(1000000, 0);
    as->SetNetworkStatus(1000000, 0);
    Script(1, nullptr, 0);
  }

  // The next pictures' units: `count` of them described by `data` (10 bytes each; missing
  // bytes are zero).
  void Script(int count, const uint8_t* data, size_t size) {
    for (Morvia::RecordingEncoderFactory* f : {&as_codec, &video_codec}) {
      f->encoder.calls.clear();  // the record of settings would grow without end
      for (auto& e : f->encoder.entries) e = ns_avc::qrtEncLayerOutput{};
    }
    for (int i = 0; i < count; ++i) {
      uint8_t d[10] = {};
      for (size_t k = 0; k < 10 && size_t(i) * 10 + k < size; ++k) d[k] = data[size_t(i) * 10 + k];
      const uint32_t bytes = 1 + (Read16(d) & 0xFFF);
      units[i].assign(bytes, uint8_t(0x41 + i));
      units[i][0] = 0x65;
      ns_avc::qrtEncPicInfo info{};
      info.nPicId = Read16(d + 2);
      info.nPicId2 = Read16(d + 4);
      info.nDependencyId = uint8_t(d[6] & 7);
      info.nTemporalId = uint8_t(d[7] & 7);
      info.bKeyPicture = uint8_t(d[8] & 1);
      info.bBaseTemporalLayer = uint8_t((d[8] >> 1) & 1);
      info.bIdr = uint8_t((d[8] >> 2) & 3);
      info.nAverageQp = d[9];
      for (Morvia::RecordingEncoderFactory* f : {&as_codec, &video_codec})
        f->encoder.SetEntry(i, units[i].data(), bytes, info);
    }
  }

  void Picture(uint32_t id) {
    Morvia::VideoFormat format{Morvia::kFrameI420, kFuzzW, kFuzzH};
    Morvia::VideoRect visible{0, 0, kFuzzW, kFuzzH};
    as->SetPicture(id, picture.data(), uint32_t(picture.size()), &format, &visible, &visible, 1,
                   nullptr, id * 40);
    video->SetPicture(id, picture.data(), uint32_t(picture.size()), &format, &visible, &visible, 1,
                      nullptr, id * 40);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzChannels channels;
  static uint32_t id = 0;
  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++];
    const size_t left = size - at;
    switch (op % 4) {
      case 0: {
        const size_t n = left ? data[at++] : 0;
        const size_t take = n <= size - at ? n : size - at;
        channels.as->RequestRecovery(data + at, uint8_t(take));
        channels.video->RequestRecovery(data + at, uint8_t(take));
        at += take;
        break;
      }
      case 1:
        if (left >= 8)
          channels.video->ReportLoss(Read16(data + at), Read16(data + at + 2),
                                     Read16(data + at + 4), Read16(data + at + 6));
        at += left >= 8 ? 8 : left;
        break;
      case 2:
        if (left >= 4) channels.as->ReportUsedIPicture(Read16(data + at), Read16(data + at + 2));
        at += left >= 4 ? 4 : left;
        break;
      default: {
        const int count = left && (data[at] & 1) ? 2 : 1;
        if (left) ++at;
        const size_t want = size_t(count) * 10;
        const size_t take = want <= size - at ? want : size - at;
        channels.Script(count, data + at, take);
        at += take;
        channels.Picture(++id);
        break;
      }
    }
  }
  channels.Picture(++id);
  return 0;
}
