// RTCP from the link into a second video session with three channels and a send channel; the
// input also moves the engine clock, so reports are built from whatever sender reports and
// feedback arrived.
#include <cstdint>
#include <cstring>

#include "engine/channels/rtp/video_session_rtcp.h"
#include "engine/core/testing/video_session_fakes.h"

using namespace Morvia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = [] {
    VideoChannelFactories f;
    f.create_video_recv2 = test::CreateFakeRecvChannel2;
    f.create_video_send2[kVideoSend2H264] = test::CreateFakeSendChannel2;
    FillVideoSessionRtcp(&f);
    SetVideoChannelFactories(&f);
    SetEngineClock(&test::FakeEngineNow);
    return true;
  }();
  (void)installed;
  test::RecordingTransport transport;
  IVideoSession2* session = nullptr;
  if (CreateVideoSession2(&transport, &session) != kOk) return 0;
  IVideoRecvChannel2* channels[3] = {};
  for (uint32_t i = 0; i < 3; ++i)
    session->CreateRecvChannel2(i + 1, nullptr, nullptr, &channels[i]);
  IVideoSendChannel2* send = nullptr;
  session->CreateSendChannel2(1, 0, kVideoSend2H264, 0, &send);
  if (send) static_cast<test::FakeSendChannel2*>(send)->has_sent = size & 1;

  // Chunks: a 2-byte length, 4 bytes of clock step, then the RTCP bytes.
  while (size >= 6) {
    const size_t n = size_t(data[0]) << 8 | data[1];
    uint32_t step;
    std::memcpy(&step, data + 2, 4);
    data += 6;
    size -= 6;
    const size_t take = n < size ? n : size;
    session->ProcessRtcp(data, uint32_t(take));
    test::g_fake_now += step;
    if (channels[0]) channels[0]->ReceiveRtpPacket(nullptr, 0, 0);
    data += take;
    size -= take;
  }
  if (send) send->Release();
  for (auto* c : channels)
    if (c) c->Release();
  session->Release();
  return 0;
}
