// send_rtp: encodes a YUV4MPEG2 clip with the engine's video encoder and sends it as H.264 RTP
// to a UDP address, writing an SDP that FFmpeg opens and the encoder's reconstruction.
//
//   send_rtp [options] in.y4m
//     --sdp FILE       the session description (default send_rtp.sdp)
//     --recon FILE     the reconstruction of every coded picture, visible size, I420
//     --addr A         destination IPv4 address (default 127.0.0.1)
//     --port N         destination port (default 5004)
//     --form 1|2       1: whole pictures with the header extension (default); 2: NAL units, no
//                      extension
//     --qp N           fixed QP (default 28)
//     --fec            adds FEC packets (payload type 110) for the packets' groups
//     --interval MS    pause between pictures (default 5)
//     --trailing N     pictures sent after the clip and left out of the reconstruction, so a
//                      receiver that holds back the last pictures lets them go (default 8)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/entry/qrt_codec.h"
#include "engine/core/video_frame.h"
#include "engine/send/fec_hooks.h"
#include "engine/send/testing/plain_video_frame.h"
#include "engine/send/video_encoder.h"
#include "engine/send/video_packetizer.h"
#include "tools/h264_encode/y4m_reader.h"

namespace {

// `in` and `recon` point into argv. A null `recon` means no reconstruction is asked for or
// written.
struct SendOptions {
  const char* in = nullptr;
  std::string sdp = "send_rtp.sdp";
  const char* recon = nullptr;
  std::string addr = "127.0.0.1";
  int port = 5004;
  int form = 1;
  int qp = 28;
  bool fec = false;
  int interval_ms = 5;
  int trailing = 8;
};

void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--sdp FILE] [--recon FILE] [--addr A] [--port N] [--form 1|2] "
               "[--qp N] [--fec] [--interval MS] [--trailing N] in.y4m\n",
               argv0);
}

// Returns false for an unknown option, a missing or out-of-range value, a second input name or no
// input at all; the caller then prints the usage.
bool ParseSendOptions(int argc, char** argv, SendOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    // Parses the value after the option and steps over it only when it is valid. The range is
    // checked on the long, before the cast to int could cut it.
    auto number = [&](int* out, int lo, int hi) {
      if (!v) return false;
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      if (*end || n < lo || n > hi) return false;
      *out = int(n);
      ++i;
      return true;
    };
    // Without a following value this doesn't match, and a final "--sdp" falls through to the
    // refusal at the end.
    if (a == "--sdp" && v) {
      o->sdp = v;
      ++i;
    } else if (a == "--recon" && v) {
      o->recon = v;
      ++i;
    } else if (a == "--addr" && v) {
      o->addr = v;
      ++i;
    } else if (a == "--port") {
      if (!number(&o->port, 1, 65535)) return false;
    } else if (a == "--form") {
      if (!number(&o->form, 1, 2)) return false;
    } else if (a == "--qp") {
      if (!number(&o->qp, 0, 51)) return false;
    } else if (a == "--interval") {
      if (!number(&o->interval_ms, 0, 1000)) return false;
    } else if (a == "--trailing") {
      if (!number(&o->trailing, 0, 1000)) return false;
    } else if (a == "--fec") {
      o->fec = true;
    } else if (!a.empty() && a[0] != '-' && !o->in) {
      o->in = argv[i];
    } else {
      return false;
    }
  }
  return o->in != nullptr;
}

// The real codec, kept at hand for its options.
class ToolEncoderFactory final : public Morvia::IQrtEncoderFactory {
 public:
  // Keeps only the most recent encoder, so a factory shared by two users would lose sight of the
  // first one's.
  qrtIEncoder* Create(int usage) override {
    qrtIReleasable* r = nullptr;
    if (qrtCreateEncoder(&r, usage) != 0) return nullptr;
    encoder = static_cast<qrtIEncoder*>(r);
    return encoder;
  }
  void Destroy(qrtIEncoder* e) override {
    qrtReleaseObject(e);
    encoder = nullptr;
  }
  // Set by Create and cleared by Destroy; null until an encoder has been made.
  qrtIEncoder* encoder = nullptr;
};

// Payload type 98 here must agree with the type given to packetizer2 in main, or a receiver would
// drop the packets.
bool WriteSdp(const SendOptions& o) {
  std::FILE* f = std::fopen(o.sdp.c_str(), "w");
  if (!f) return false;
  std::fprintf(f,
               "v=0\r\no=- 0 0 IN IP4 %s\r\ns=send_rtp\r\nc=IN IP4 %s\r\nt=0 0\r\n"
               "m=video %d RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\n"
               "a=fmtp:98 packetization-mode=1\r\n",
               o.addr.c_str(), o.addr.c_str(), o.port);
  // Buffered text may reach the disk only at fclose, so its result decides whether the file was
  // written.
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Morvia;
  SendOptions o;
  if (!ParseSendOptions(argc, argv, &o)) {
    Usage(argv[0]);
    return argc > 1 && std::string(argv[1]) == "--help" ? 0 : 2;
  }
  std::FILE* in = std::fopen(o.in, "rb");
  bd_tools::Y4mReader reader;
  std::string error;
  // A null `in` means fopen failed and errno tells why; otherwise the reader's own message is
  // printed.
  if (!in || !reader.OpenY4m(in, &error)) {
    std::fprintf(stderr, "%s: %s\n", o.in, in ? error.c_str() : std::strerror(errno));
    return 1;
  }
  const int w = reader.Width(), h = reader.Height();
  const float rate = float(reader.RateNum()) / float(reader.RateDen());
  // The level is chosen for the size rounded up to whole 16x16 macroblocks: 320x180 counts as
  // 320x192. A negative row means that none fits.
  const int level = ns_avc::qrtChooseLevelRow(100, rate, (w + 15) & ~15, (h + 15) & ~15, 1, 0);
  if (level < 0) {
    std::fprintf(stderr, "no level takes %dx%d\n", w, h);
    return 1;
  }
  ns_avc::qrtEncLayerParam layer{};
  layer.stSize = {w, h};
  layer.nFrameRate = rate;
  layer.nProfileIdx = 2;
  layer.nLevelIdx = int8_t(level);
  layer.nTemporalLayerNum = 1;
  // This and seq.pLayers point at locals of main, which outlive the encoders' use of them.
  layer.nTemporalFrameRate = &rate;
  layer.nFixQp = o.qp;
  layer.stRandomAccessCtrl = {0, 0, -1};
  layer.stReferenceFrameCtrl = {1, 1, 0};
  layer.nLayerQosLevel = 1;
  layer.nLayerComplexityLevel = 1;
  ns_avc::qrtEncSeqParam seq{};
  seq.nInputFrameRate = seq.nActualFrameRate = rate;
  seq.nSourceLevel = 1;
  seq.nSeqQosLevel = 1;
  seq.nSpatialLayerNum = 1;
  seq.pLayers = &layer;

  ToolEncoderFactory factory;
  CVideoEncoder first(&factory);
  CVideoEncoder2 second(&factory);
  // Only the wrapper for the chosen form is initialised, because the shared factory remembers a
  // single encoder.
  const bool ok = o.form == 1 ? first.Init(0, nullptr) && first.SetEncodeParams(&seq)
                              : second.Init(0) && second.SetEncodeParams(&seq);
  int32_t frame_clock = 1;
  // The order matters: factory.encoder may be null unless `ok` is true, and the short circuit
  // keeps it from being used then.
  if (!ok || factory.encoder->Option(kQrtEncOptFrameClock, &frame_clock, nullptr) != 0) {
    std::fprintf(stderr, "the encoder refused the configuration\n");
    return 1;
  }
  const int aw = (w + 15) & ~15, ah = (h + 15) & ~15;
  // An I420 picture at the rounded-up size: 320x180 needs 320 * 192 * 3 / 2 = 92160 bytes. `rec`
  // describes this buffer, so it must not be resized from here on.
  std::vector<uint8_t> recon(size_t(aw) * ah * 3 / 2);
  qrtPicture rec{};
  rec.width = aw;
  rec.height = ah;
  rec.format = kQrtI420;
  ns_util::qrtSetPicturePlanes(&rec, recon.data());
  qrtPicture* rec_ptr = &rec;
  // Set before the first picture is encoded, so that the reconstruction of every one is there to
  // write.
  if (o.recon) factory.encoder->Option(kQrtEncOptRecon, nullptr, &rec_ptr);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(o.port));
  if (inet_pton(AF_INET, o.addr.c_str(), &to.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", o.addr.c_str());
    return 1;
  }
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The SDP is written before any packet leaves, so a receiver that waits for the file can open it
  // ahead of the stream.
  if (sock < 0 || !WriteSdp(o)) {
    std::perror(sock < 0 ? "socket" : o.sdp.c_str());
    return 1;
  }
  std::FILE* rout = o.recon ? std::fopen(o.recon, "wb") : nullptr;
  if (o.recon && !rout) {
    std::perror(o.recon);
    return 1;
  }

  // Declared before the packetizers, hence destroyed after them.
  PoolHolder pool(16);
  VideoPacketizer packetizer;
  VideoPacketizer2 packetizer2;
  // Both packetizers get the same SSRC, though only the one for the chosen form sends.
  const uint32_t ssrc = RandomRtpTimestamp();
  packetizer.Init(ssrc);
  packetizer2.Init(98, ssrc);
  FecSendContext fec;
  FecSendContext::Init(&fec);
  FecSendHooks::InitDefaults(&fec);
  const uint32_t ts_base = RandomRtpTimestamp();
  RtpPacketList packets, fec_packets;
  // Sends each buffer as one UDP datagram and leaves the list intact, since the FEC step reads the
  // same packets afterwards.
  auto send_list = [&](const RtpPacketList& list) {
    for (CSimpleBuffer* b : list)
      sendto(sock, b->Data(), b->UsedLength(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };

  std::vector<uint8_t> frame, last;
  int n = 0, coded = 0, failed = 0, trailing_left = o.trailing;
  bool clip_done = false;
  while (true) {
    if (!clip_done) {
      // A false result with an empty error is the normal end of the clip. With a message it is a
      // read error, which is printed and ends the clip too.
      if (reader.ReadFrame(&frame, &error)) {
        last = frame;
      } else {
        if (!error.empty()) std::fprintf(stderr, "%s: frame %d: %s\n", o.in, n, error.c_str());
        clip_done = true;
      }
    }
    if (clip_done) {
      // The last picture is repeated `trailing` times. `last` is empty when the clip held no
      // picture, and then there is nothing to repeat.
      if (trailing_left-- <= 0 || last.empty()) break;
      frame = last;
    }
    PlainVideoFrame picture(1, uint32_t(w), uint32_t(h), frame.data(), uint32_t(frame.size()));
    // Computed from the picture number rather than by adding a rounded step, so rounding errors
    // don't pile up. On the 90 kHz clock at 25 pictures per second, picture 3 is at ts_base +
    // 10800; the sum may wrap, as RTP timestamps do.
    const uint32_t ts = ts_base + uint32_t(double(n) * 90000.0 / double(rate));
    // Counted before encoding, so a failed picture still uses up its time and the later ones keep
    // their places.
    ++n;
    bool encoded;
    uint32_t count = 0;
    if (o.form == 1) {
      const uint8_t* data[kMaxEncoderUnits];
      uint32_t sizes[kMaxEncoderUnits];
      VideoNalInfo infos[kMaxEncoderUnits];
      encoded = first.Encode(&picture, &count, data, sizes, infos);
      // Testing `encoded` in the loop keeps the output arrays from being read after a failed call.
      // All units of one picture share its timestamp.
      for (uint32_t i = 0; encoded && i < count; ++i) {
        VideoPacketRecord r;
        r.data = data[i];
        r.size = sizes[i];
        r.timestamp = ts;
        r.picId = infos[i].picId;
        r.picId2 = infos[i].picId2;
        r.spatialLayer = infos[i].spatialLayer;
        r.classCount = 1;
        r.hasClass = o.fec;
        r.baseLayer = infos[i].baseLayer;
        r.idr = infos[i].idr;
        r.keyPicture = infos[i].keyPicture;
        packetizer.Packetize(r, pool.operator->(), &packets, false);
        send_list(packets);
        // Runs after the media packets have gone out, so FEC packets follow the group they
        // protect.
        if (o.fec && FecSendHooks::Protect(&fec, packets, pool.operator->(), &fec_packets))
          send_list(fec_packets);
        ReleasePacketList(&fec_packets);
      }
    } else {
      VideoLayerOutput layers[kMaxEncoderUnits];
      encoded = second.Encode(&picture, &count, layers);
      // Each layer is packetized and sent on its own, under the picture's one timestamp.
      for (uint32_t i = 0; encoded && i < count; ++i) {
        packetizer2.PacketizeLayer({layers[i].nalCount, layers[i].nals, layers[i].sizes, ts},
                                   pool.operator->(), &packets);
        send_list(packets);
      }
    }
    // Comes before the failure check, whose `continue` would otherwise skip the release.
    ReleasePacketList(&packets);
    if (!encoded) {
      ++failed;
      continue;
    }
    // An encode can succeed with no output; such a picture is neither counted as coded nor written
    // to the reconstruction.
    if (count > 0) {
      ++coded;
      // clip_done is already true for the first trailing picture, so the file holds pictures of
      // the clip only.
      if (rout && !clip_done) {
        for (int p = 0; p < 3; ++p) {
          // Writes the visible part of each plane row by row, leaving out the padding: for
          // 320x180, 180 luma rows of 320 bytes, then 90 rows of 160 for each chroma plane.
          const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
          for (int y = 0; y < ph; ++y)
            std::fwrite(rec.plane[p] + size_t(y) * size_t(rec.stride[p]), 1, size_t(pw), rout);
        }
      }
    }
    if (o.interval_ms) std::this_thread::sleep_for(std::chrono::milliseconds(o.interval_ms));
  }
  if (rout) std::fclose(rout);
  close(sock);
  std::fprintf(stderr, "%d pictures, %d coded, %d failed\n", n, coded, failed);
  // One failed picture is enough for a failing exit status, though the rest are still sent.
  return failed ? 1 : 0;
}
