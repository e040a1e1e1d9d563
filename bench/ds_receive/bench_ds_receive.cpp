// Shared-screen packets per second through FEC recovery and frame reassembly, without decoding:
// the work the DS channel's task worker does for each received packet. The stream is a clip's
// worth of FU-A frames of 1,200-byte packets with an FEC group of 2 packets per frame, each
// packet copied into a pooled buffer as the channel's intake does; one run sends it whole, a
// second loses every tenth media packet. Prints packets per second (goal: above 50,000).
//   bench_ds_receive [seconds per measurement, default 2]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engine/channels/ds/ds_frame_list.h"
#include "engine/channels/rtp/fec_packet.h"
#include "engine/channels/rtp/fec_receiver.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/video_frame.h"

using namespace Morvia;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 300;
constexpr int kPacketsPerFrame = 6;
constexpr int kFecPerFrame = 2;
constexpr size_t kPayload = 1200;
constexpr uint32_t kSsrc = 0x1234;

using Packet = std::vector<uint8_t>;

Packet MediaPacket(uint16_t seq, uint32_t ts, uint16_t frame, int index, std::mt19937& rng) {
  RtpFrameInfo info;
  info.fec_protected = true;
  info.fec_block_start = index == 0;
  info.fec_block_end = index == kPacketsPerFrame - 1;
  info.frame_start = index == 0;
  info.frame_end = index == kPacketsPerFrame - 1;
  info.independent = frame % 30 == 0;
  info.reference = true;
  info.frame_number = frame;
  info.ref_frame_number = info.independent ? frame : uint16_t(frame - 1);
  uint8_t e1[16], e3[7];
  size_t n1 = 0, n3 = 0;
  const uint8_t levels[1] = {0};
  rtp_hdrext_write_id1(1, levels, e1, &n1);
  rtp_hdrext_write_id3(info, e3, &n3);
  const uint8_t* elements[2] = {e1, e3};
  uint8_t block[64];
  size_t block_size = 0;
  rtp_hdrext_build(block, sizeof block, elements, 2, &block_size);
  // FU-A: indicator (NRI 3, type 28), header (S/E bits, type 1), fragment.
  Packet payload(kPayload);
  for (auto& b : payload) b = uint8_t(rng());
  payload[0] = 0x7C;
  payload[1] = uint8_t((index == 0 ? 0x80 : 0) | (index == kPacketsPerFrame - 1 ? 0x40 : 0) | 1);
  RtpHeaderRecord h;
  h.timestamp = ts;
  h.ssrc = kSsrc;
  h.sequence = seq;
  h.marker_type = uint8_t(99 << 1 | (index == kPacketsPerFrame - 1 ? 1 : 0));
  Packet out(12 + block_size + payload.size());
  size_t size = 0;
  rtp_build_packet(out.data(), h, out.size(), block, payload.data(), payload.size(), &size);
  out.resize(size);
  return out;
}

std::vector<Packet> BuildStream() {
  std::mt19937 rng(26);
  FecSendContext fec;
  FecSendContext::Init(&fec);
  rs_codec_get(&fec.coder, kPacketsPerFrame + kFecPerFrame, kPacketsPerFrame);
  std::vector<Packet> stream;
  uint16_t seq = 1000;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<Packet> media;
    for (int i = 0; i < kPacketsPerFrame; ++i)
      media.push_back(MediaPacket(seq++, uint32_t(f) * 3000, uint16_t(f), i, rng));
    const uint8_t* ptrs[kPacketsPerFrame];
    size_t lengths[kPacketsPerFrame];
    for (int i = 0; i < kPacketsPerFrame; ++i) {
      ptrs[i] = media[i].data();
      lengths[i] = media[i].size();
    }
    std::vector<Packet> fec_packets(kFecPerFrame, Packet(2 * kFecMaxPacket));
    uint8_t* outs[kFecPerFrame];
    size_t sizes[kFecPerFrame];
    for (int i = 0; i < kFecPerFrame; ++i) outs[i] = fec_packets[i].data();
    if (fec_build_group(&fec, ptrs, lengths, kPacketsPerFrame, kFecPerFrame, nullptr,
                        kFecDefaultPayloadType, outs, 2 * kFecMaxPacket, sizes) != 0) {
      std::fprintf(stderr, "could not build the FEC packets\n");
      std::exit(1);
    }
    for (auto& m : media) stream.push_back(std::move(m));
    for (int i = 0; i < kFecPerFrame; ++i) {
      fec_packets[i].resize(sizes[i]);
      stream.push_back(std::move(fec_packets[i]));
    }
  }
  return stream;
}

struct Result {
  double packets_per_second;
  long frames;
};

// What the task worker does per packet: copy into a pooled buffer, FEC, reassembly, drain.
Result Run(const std::vector<Packet>& stream, int lose_every, double seconds) {
  PoolHolder pool(16);
  long packets = 0, frames = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  std::vector<CSimpleBuffer*> rebuilt;
  std::vector<DSFrameDesc> descs;
  do {
    ClientRtpPacketProcess fec;
    DSFrameList list;
    int media_index = 0;
    for (const Packet& p : stream) {
      const bool media = rtp_get_payload_type(p.data()) == 99;
      if (media && lose_every && ++media_index % lose_every == 0) continue;
      CSimpleBuffer* b = pool->GetBuffer(2048);
      std::memcpy(b->Data(), p.data(), p.size());
      b->SetUsedLength(uint32_t(p.size()));
      fec.ProcessPacket(b, pool.Get(), &rebuilt);
      for (CSimpleBuffer* r : rebuilt) {
        if (ds_packet_has_frame_info(r->Data(), r->UsedLength())) ds_frame_list_add(list, r);
        r->ReleaseBuffer();
      }
      rebuilt.clear();
      if (media) ds_frame_list_add(list, b);
      b->ReleaseBuffer();
      ds_frame_list_drain(list, pool.Get(), &descs);
      for (const DSFrameDesc& d : descs) frames += d.has_data;
      ds_release_frame_descs(&descs);
      ++packets;
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return {packets / elapsed, frames};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::vector<Packet> stream = BuildStream();
  const Result whole = Run(stream, 0, seconds);
  const Result lossy = Run(stream, 10, seconds);
  std::printf("DS receive (FEC + reassembly, %d-packet frames of %zu bytes, %d FEC each)\n",
              kPacketsPerFrame, kPayload, kFecPerFrame);
  std::printf("  whole stream:      %.0f packets/s (%ld frames)\n", whole.packets_per_second,
              whole.frames);
  std::printf("  10 %% media loss:   %.0f packets/s (%ld frames)\n", lossy.packets_per_second,
              lossy.frames);
  std::printf(
      "goal above 50000 packets/s: %s\n",
      whole.packets_per_second > 50000 && lossy.packets_per_second > 50000 ? "met" : "missed");
  return 0;
}
