// A receiver's feedback as arbitrary bytes: recovery messages of any length and content, loss
// reports and used-picture reports reach both screen-share send channels, whose next picture
// applies them to the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/send/as_send_channel.h"
#include "engine/send/as_video_send_channel.h"
#include "engine/send/testing/as_send_doubles.h"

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

struct FuzzChannels {
  FuzzNullSession session;
  Morvia::test::AsSendCodecFactory codec;  // on the frame clock: every picture is coded
  Morvia::IASSendChannel* as = nullptr;
  Morvia::IASVideoSendChannel* video = nullptr;
  std::vector<uint8_t> picture = std::vector<uint8_t>(kFuzzW * kFuzzH * 3 / 2, 128);
  FuzzChannels() {
    Morvia::CASSendChannel::Create(1, 0, nullptr, &session, &as, &codec);
    Morvia::CASVideoSendChannel::Create(2, 0, nullptr, &session, &video, &codec);
    const uint8_t flags[4] = {1, 1, 1, 0};
    if (as) as->SetTemporalLayers(flags);
    Morvia::EncodeLevel level;
    level.layerCount = 1;
    level.width[0] = kFuzzW;
    level.height[0] = kFuzzH;
    level.frameRate[0] = 30;
    level.bitrate[0] = 300000;
    level.temporalLayers[0] = 3;
    Morvia::EncodeLevelOptions options;
    options.frameWidth = kFuzzW;
    options.frameHeight = kFuzzH;
    if (video) {
      video->SetParameterTable(&level, 1, &options);
      video->SetMaxLevel(0);
      video->SetNetworkStatus(1000000, 0);
    }
    // Without both channels the target would test nothing.
    if (!as || !video) std::abort();
  }
  void Picture(uint32_t id) {
    Morvia::VideoFormat format{Morvia::kFrameI420, kFuzzW, kFuzzH};
    Morvia::VideoRect visible{0, 0, kFuzzW, kFuzzH};
    picture[id % picture.size()] = uint8_t(id);
    if (as)
      as->SetPicture(id, picture.data(), uint32_t(picture.size()), &format, &visible, &visible, 1,
                     nullptr, id * 40);
    if (video)
      video->SetPicture(id, picture.data(), uint32_t(picture.size()), &format, &visible, &visible,
                        1, nullptr, id * 40);
  }
};

uint16_t Read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzChannels channels;
  static uint32_t id = 0;
  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++];
    const size_t left = size - at;
    switch (op % 4) {
      case 0: {  // a recovery message of the length the next byte names
        const size_t n = left ? data[at++] % 16 : 0;
        const size_t take = n <= size - at ? n : size - at;
        if (channels.as) channels.as->RequestRecovery(data + at, uint8_t(take));
        if (channels.video) channels.video->RequestRecovery(data + at, uint8_t(take));
        at += take;
        break;
      }
      case 1:
        if (left >= 8 && channels.video)
          channels.video->ReportLoss(Read16(data + at), Read16(data + at + 2),
                                     Read16(data + at + 4), Read16(data + at + 6));
        at += left >= 8 ? 8 : left;
        break;
      case 2:
        if (left >= 4 && channels.as)
          channels.as->ReportUsedIPicture(Read16(data + at), Read16(data + at + 2));
        at += left >= 4 ? 4 : left;
        break;
      default:
        channels.Picture(++id);
        break;
    }
  }
  channels.Picture(++id);
  return 0;
}
