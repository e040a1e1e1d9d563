// Receiver feedback as arbitrary bytes into the first-generation video channel: loss reports,
// receiver requests, size-keyed key requests and network states, each input ending with a
// picture that applies them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/core/video_frame.h"
#include "engine/send/video_send_channel.h"

namespace {

// Runs the send channel against a session whose methods discard every packet and offer no buffer
// pool or task worker. The fuzz entry point reads its input as a run of short commands, each one
// byte followed by its arguments, and turns each into one call on the channel. It then delivers a
// picture and waits for the channel's processed counter to move before it returns. The session and
// channel are built once and kept, so state left by one input is still there for the next.
class FuzzVideoSession final : public Morvia::IVideoSessionObj {
 public:
  void SetSendOwner(void*) override {}
  void ClearSendOwner() override {}
  void SetRecvChannelEntry(uint32_t, Morvia::IVideoSessionChannel*) override {}
  void RemoveRecvChannelEntry(uint32_t) override {}
  void SetParseChannelEntry(uint32_t, Morvia::IVideoSessionChannel*) override {}
  void RemoveParseChannelEntry(uint32_t) override {}
  void SendRtp(uint32_t, const uint8_t*, uint32_t) override {}
  void SendRtcp(uint32_t, const uint8_t*, uint32_t) override {}
  Morvia::CSimpleBufferPool* GetBufferPool() override { return nullptr; }
  Morvia::ITaskWorker** GetTaskWorkerSlot() override { return nullptr; }
};

// Reads at most four bytes in the machine's byte order; bytes beyond n stay zero, so a short or
// empty argument still gives a defined value.
uint32_t FuzzWord(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  std::memcpy(&v, p, n < 4 ? n : 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Morvia;
  static FuzzVideoSession session;
  static IVideoFrameAllocator* allocator = [] {
    IVideoFrameAllocator* a = nullptr;
    CreateVideoFrameAllocator(&a);
    return a;
  }();
  static IVideoSendChannel* channel = [] {
    IVideoSendChannel* c = nullptr;
    if (CreateVideoSendChannel(1, 0, nullptr, &session, &c) != kOk) return c;
    EncodeLevel level;
    level.layerCount = 2;
    level.width[0] = 32;
    level.height[0] = 32;
    // The upper layer has the size of the 64x64 picture delivered at the end of each input.
    level.width[1] = 64;
    level.height[1] = 64;
    level.frameRate[0] = level.frameRate[1] = 30;
    level.bitrate[0] = level.bitrate[1] = 200000;
    level.temporalLayers[0] = level.temporalLayers[1] = 3;
    const EncodeLevelOptions options;
    c->SetEncodeLevels(&level, 1, &options);
    c->SetMaxLevel(0);
    c->SetFec(1, 110);
    return c;
  }();
  if (!channel || !allocator) return 0;
  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++];
    // The low two bits pick the call and the top five give the argument length, 0 to 31, cut to
    // what is left. For example, 0x41 is a receiver request (1) with 8 argument bytes.
    const size_t n = std::min<size_t>(size - at, op >> 3);
    const uint8_t* p = data + at;
    switch (op & 3) {
      case 0:
        channel->ReportLoss(p, uint32_t(n));
        break;
      case 1: {
        // One spare element keeps data() non-null when n is below 8 and the count passed is 0.
        // With n at most 31, the count never exceeds 3.
        std::vector<ReceiverRequest> requests(n / 8 + 1);
        for (size_t i = 0; i + 8 <= n; i += 8) {
          requests[i / 8].width = FuzzWord(p + i, 2) & 0x7FF;
          requests[i / 8].height = FuzzWord(p + i + 2, 2) & 0x7FF;
          requests[i / 8].frameRate = float(p[i + 4] & 63);
        }
        channel->SetReceiverRequests(requests.data(), uint32_t(n / 8));
        break;
      }
      case 2:
        channel->RequestKeyFrameForSize(FuzzWord(p, n) & 0xFFFF, FuzzWord(p, n) >> 16);
        break;
      default:
        // The fifth byte is read only when the argument has one.
        channel->SetNetworkStatus(FuzzWord(p, n), n > 4 ? p[4] : 0);
        break;
    }
    at += n;
  }
  // A picture applies what was queued.
  IVideoFrame* pic = nullptr;
  if (allocator->AllocFrame(64 * 64 * 3 / 2, &pic) != kOk) return 0;
  uint8_t* bytes = nullptr;
  pic->GetDataPointer(&bytes);
  std::memset(bytes, int(size & 0xFF), 64 * 64 * 3 / 2);
  // Format 1 takes 64 * 64 * 3 / 2 = 6144 bytes, and the all-zero rectangle selects the whole
  // picture.
  const VideoFormat format{1, 64, 64};
  const VideoRect rect{};
  pic->SetFormat(&format);
  pic->SetRect(&rect);
  pic->SetDataLength(64 * 64 * 3 / 2);
  uint32_t before = 0, processed = 0;
  // Read before Deliver: the send thread could otherwise count the picture first, and the loop
  // below would wait for a change that had already happened.
  channel->GetFrameCounters(nullptr, nullptr, nullptr, nullptr, nullptr, &before, nullptr, nullptr);
  channel->Deliver(pic, uint32_t(size), nullptr);
  pic->Release();
  // Bounded at 2000 sleeps of at least 200 microseconds, about 0.4 seconds, so a picture that is
  // never counted ends the input instead of hanging it.
  for (int i = 0; i < 2000 && processed <= before; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    channel->GetFrameCounters(nullptr, nullptr, nullptr, nullptr, nullptr, &processed, nullptr,
                              nullptr);
  }
  return 0;
}
