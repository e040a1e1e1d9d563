// Packets per second through the shared-screen channel's receive road without decoding: the copy
// into a pooled 2,048-byte buffer, FEC recovery and frame reassembly, as the channel's task runs
// them. The stream: NAL units of 300 to 6,000 bytes (one frame each, FU-A beyond 1,200 bytes),
// one FEC block per frame, 5 % of the packets lost. Prints packets per second and the ratio to
// the goal of 50,000 (above 1: faster), and how many frames came out whole.
//   bench_channels_ds [seconds, default 1]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engine/channels/ds/ds_frame_list.h"
#include "engine/channels/ds/ds_nal_packetizer.h"
#include "engine/channels/rtp/fec_receiver.h"
#include "engine/channels/rtp/rtp_packet.h"

using namespace Morvia;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::mt19937 rng(7);
  DSSendOptions o;
  o.fec = true;
  DSNalPacketizer packetizer(o);
  std::vector<std::vector<uint8_t>> stream;
  for (uint32_t i = 0; i < 2000; ++i) {
    std::vector<uint8_t> nal(300 + rng() % 5700);
    for (auto& b : nal) b = uint8_t(rng());
    nal[0] = i % 60 == 0 ? 0x65 : 0x41;
    std::vector<std::vector<uint8_t>> packets;
    packetizer.Packetize(nal.data(), nal.size(), 90000 + i * 3000, &packets);
    for (auto& p : packets) {
      if (rng() % 20 != 0) stream.push_back(std::move(p));
    }
  }

  PoolHolder session_pool(16), frame_pool(16);
  long packets = 0, frames = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    ClientRtpPacketProcess fec;
    DSFrameList list;
    std::vector<CSimpleBuffer*> rebuilt;
    std::vector<DSFrameDesc> out;
    for (const auto& p : stream) {
      CSimpleBuffer* b = session_pool->GetBuffer(2048);
      std::memcpy(b->Data(), p.data(), p.size());
      b->SetUsedLength(uint32_t(p.size()));
      fec.ProcessPacket(b, session_pool.Get(), &rebuilt);
      for (CSimpleBuffer* r : rebuilt) {
        if (rtp_is_valid_packet(r->UsedLength(), r->Data()) &&
            rtp_get_payload_type(r->Data()) == 99) {
          ds_frame_list_add(list, r);
        }
      }
      ReleaseBufferList(rebuilt);
      if (rtp_get_payload_type(b->Data()) == 99) ds_frame_list_add(list, b);
      b->ReleaseBuffer();
      ds_frame_list_drain(list, frame_pool.Get(), &out);
      for (const DSFrameDesc& d : out) frames += d.buffer != nullptr;
      ds_release_frame_descs(&out);
    }
    packets += long(stream.size());
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  const double rate = packets / elapsed;
  std::printf(
      "channels_ds: %.0f packets/s through copy, FEC and reassembly (goal 50000: ratio %.2f)\n",
      rate, rate / 50000.0);
  std::printf("channels_ds: %.1f %% of frames whole after 5 %% loss\n",
              100.0 * double(frames) / (2000.0 * double(packets) / double(stream.size())));
  return 0;
}
