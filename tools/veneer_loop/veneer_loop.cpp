// Drives a clip through the engine's handle-based facade: a video send unit of one engine
// encodes it, the host observer carries its packets (and RTCP) to a receive unit of a second
// engine, and the pictures that unit's second tee shows are printed as MD5s, one line each.
// With --recon the sender's reconstruction of every picture sent is printed too, first.
//
// Usage: veneer_loop [--recon] <clip.y4m>
// Output: "recon <n> <md5>" lines (with --recon), then "frame <n> <md5>" lines.

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/video/video_recv_channel.h"
#include "engine/channels/video/video_recv_channel2.h"
#include "engine/core/engine_utils.h"
#include "engine/core/video_frame.h"
#include "engine/send/testing/video_send_rig.h"
#include "engine/send/video_send_channel.h"
#include "engine/send/video_send_channel2.h"
#include "engine/veneer/testing/veneer_test_content.h"
#include "engine/veneer/video_channel_units.h"
#include "engine/veneer/video_engine.h"
#include "tools/h264_encode/y4m_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Veneer::Handle;
using Veneer::Value;
using V = Veneer::Value;

// Both units are created with this same id, one in each engine.
constexpr uint32_t kChannel = 0x7E57;
// Global because the factory hook SendWithRecon has no parameter to carry it. main points it at a
// local object before any unit exists, and Host::SendRtp reads pictures back through it.
Morvia::test::ReconEncoderFactory* g_recon = nullptr;

// Two lower-case digits per digest byte, so an MD5 gives 32 characters; hex has room for two
// digits and the terminator.
std::string Md5(const Bytes& b) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), d, &n, EVP_md5(), nullptr);
  std::string s;
  char hex[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", d[i]);
    s += hex;
  }
  return s;
}

// Stands in for the create_video_send entry of the factory table, passing its arguments on and
// adding g_recon as the encoder factory. *out is written whatever the result, so it is null when
// creation leaves channel untouched.
int32_t SendWithRecon(uint32_t v0, uint32_t v1, uint32_t, Morvia::IVideoSessionObj* session,
                      Morvia::IWdNUnknown** out) {
  Morvia::IVideoSendChannel* channel = nullptr;
  const int32_t r =
      Morvia::CreateVideoSendChannel(v0, int32_t(v1), nullptr, session, &channel, g_recon);
  *out = channel;
  return r;
}

// The host of both engines: packets and RTCP go to the other engine.
class Host final : public Veneer::VideoEngineObserver {
 public:
  int32_t SendRtp(V, V data, V length) override {
    if (to_receiver) {
      const auto* p = Veneer::FromValue<const uint8_t*>(data);
      // An RTP fixed header is 12 bytes, with the timestamp in bytes 4 to 7. Anything shorter is
      // still forwarded, but is not looked at for a new picture.
      if (length >= 12) {
        const uint32_t ts = Morvia::rtp_get_timestamp(p);
        std::lock_guard<std::mutex> l(lock);
        // Packets of one picture share a timestamp, so a change from the last one marks a new
        // picture: 100, 100, 200 leaves two entries in order and two in recon. The reconstruction
        // is fetched at that first packet, which relies on main holding back the next picture
        // until this one has been processed.
        if (order.empty() || order.back() != ts) {
          order.push_back(ts);
          recon.push_back(g_recon->Recon(width, height));
        }
      }
      // The mutex is already released here, so whatever the receive unit does inside this call
      // runs without it held.
      recv_facade->Op4(recv_unit, data, length, 0);
    }
    return 0;
  }
  int32_t SendRtcp(V, V data, V length, V, V) override {
    if (peer) peer->InboundRtcp(Veneer::FromValue<const uint8_t*>(data), uint32_t(length));
    return 0;
  }
  int32_t OnDeviceChange(V, V) override { return 0; }
  int32_t OnCaptureFrame(V, V, V, V, V) override { return 0; }
  int32_t OnCaptureDeviceState(V, V) override { return 0; }
  // A receiver's recovery request goes back to the sender as a loss report.
  int32_t OnRecvEvent0(V, V message, V length) override {
    // Counted even when there is no send unit to pass the message to, so the total printed at the
    // end covers every request.
    ++recovery_requests;
    if (send_facade && send_unit) send_facade->Op12(send_unit, message, length);
    return 0;
  }
  int32_t OnRecvEvent1(V, V, V) override { return 0; }
  int32_t OnRecvEvent2(V, V, V) override { return 0; }
  int32_t OnParseEvent0(V, V, V) override { return 0; }
  int32_t OnSendEvent0(V, V, V) override { return 0; }
  int32_t OnSendEncryptedSize(V, V, V, V, V) override { return 0; }
  int32_t OnSendEncrypt(V, V, V, V, V, V) override { return 0; }
  int32_t OnRecvDecryptedSize(V, V, V, V, V) override { return 0; }
  int32_t OnRecvDecrypt(V, V, V, V, V, V) override { return 0; }
  int32_t OnParseDecryptedSize(V, V, V, V, V) override { return 0; }
  int32_t OnParseDecrypt(V, V, V, V, V, V) override { return 0; }
  int32_t OnSendBitstream(V, V, V, V, V, V, V, V, V) override { return 0; }
  int32_t OnRecvBitstream(V, V, V, V, V, V, V, V, V) override { return 0; }
  int32_t OnParseBitstream(V, V, V, V, V, V, V, V, V) override { return 0; }
  int32_t OnRecvFrame(V, V, V, V, V, V) override { return 0; }

  // Gate for the packet path. main raises it after the pointers below are set, and the atomic
  // store makes them visible to a thread that reads true. It stays false in the receiving host,
  // whose SendRtp therefore drops everything and never needs width or height.
  std::atomic<bool> to_receiver{false};
  // The facades, units and peer are borrowed: main fills them in once they exist and destroys them
  // itself.
  Veneer::VideoRecvChannel* recv_facade = nullptr;
  Handle recv_unit = nullptr;
  Veneer::VideoEngine* peer = nullptr;
  Veneer::VideoSendChannel* send_facade = nullptr;
  Handle send_unit = nullptr;
  std::atomic<int> recovery_requests{0};
  uint32_t width = 0, height = 0;
  // Guards order and recon, which grow together: recon[i] belongs to the picture with timestamp
  // order[i].
  std::mutex lock;
  std::vector<uint32_t> order;
  std::vector<Bytes> recon;
};

// What the receive unit's second tee shows, as tight I420.
class Shown final : public Morvia::CWdNUnknown, public Morvia::IVideoInput {
 public:
  // The cast picks the IVideoInput base explicitly, since with two bases its address can differ
  // from that of the object. Other ids go to the base class.
  int32_t QueryInterface(const Morvia::WdNIID* iid, void** out) override {
    if (out && iid && *iid == Morvia::IID_IVideoInput) {
      return Morvia::WdNGetInterface(static_cast<Morvia::IVideoInput*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(Morvia::IVideoFrame* frame, uint32_t, const Morvia::DeliveryRecord*) override {
    // The pixels are copied out before the lock is taken, so Count() waits only for the push and
    // the frame need not be kept.
    Bytes p = Morvia::test::TightI420(frame);
    std::lock_guard<std::mutex> l(lock);
    pictures.push_back(std::move(p));
    return Morvia::kOk;
  }
  // Locked because main polls this while pictures may still be arriving.
  size_t Count() {
    std::lock_guard<std::mutex> l(lock);
    return pictures.size();
  }
  std::mutex lock;
  std::vector<Bytes> pictures;
};

// Returns 1 so that main can report and leave in one statement.
int Fail(const char* what, int32_t r) {
  std::fprintf(stderr, "veneer_loop: %s failed (0x%08x)\n", what, unsigned(r));
  return 1;
}

}  // namespace

// Exit codes: 0 for a finished run or --help, 1 when the clip or an engine step fails, 2 for wrong
// usage. If several paths are given, the last one counts.
int main(int argc, char** argv) {
  bool print_recon = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--recon") == 0) {
      print_recon = true;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: %s [--recon] <clip.y4m>\n", argv[0]);
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    } else {
      path = argv[i];
    }
  }
  if (!path) {
    std::fprintf(stderr, "usage: %s [--recon] <clip.y4m>\n", argv[0]);
    return 2;
  }
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "veneer_loop: cannot open %s\n", path);
    return 1;
  }
  bd_tools::Y4mReader reader;
  std::string error;
  if (!reader.OpenY4m(f, &error)) {
    std::fprintf(stderr, "veneer_loop: %s\n", error.c_str());
    std::fclose(f);
    return 1;
  }
  const uint32_t w = uint32_t(reader.Width()), h = uint32_t(reader.Height());
  // The OR is odd if either side is: 640x361 is refused. I420 halves the chroma planes both ways,
  // so both sides must be even.
  if (w > uint32_t(Morvia::test::ReconEncoderFactory::kMaxSide) ||
      h > uint32_t(Morvia::test::ReconEncoderFactory::kMaxSide) || (w | h) & 1) {
    std::fprintf(stderr, "veneer_loop: %ux%u: even sides up to %d only\n", w, h,
                 Morvia::test::ReconEncoderFactory::kMaxSide);
    std::fclose(f);
    return 1;
  }

  Morvia::test::ReconEncoderFactory recon;
  g_recon = &recon;
  // The standard table is installed and fetched first so that only the video send entry changes.
  // This comes before the engines are created, so the send unit below is built by SendWithRecon.
  Morvia::InstallVideoChannelFactories();
  Morvia::VideoChannelFactories factories = Morvia::GetVideoChannelFactories();
  factories.create_video_send = &SendWithRecon;
  Morvia::SetVideoChannelFactories(&factories);

  Veneer::test::TestContent content;
  Host send_host, recv_host;
  send_host.width = w;
  send_host.height = h;
  Veneer::VideoEngine* sender = nullptr;
  Veneer::VideoEngine* receiver = nullptr;
  int32_t r = Veneer::CreateVideoEngineOn(&content, &send_host, &sender);
  if (r != 0) return Fail("sending engine", r);
  r = Veneer::CreateVideoEngineOn(&content, &recv_host, &receiver);
  if (r != 0) return Fail("receiving engine", r);

  auto* shown = new Shown();
  // main's own reference keeps the pictures alive after the receive unit is destroyed; they are
  // printed at the very end.
  shown->AddRef();
  Veneer::VideoRecvChannel* rf = receiver->GetVideoRecvChannel();
  Handle recv = nullptr;
  if ((r = rf->Create(kChannel, 0, &recv)) != 0) return Fail("receive unit", r);
  // PtrValue drops the type, so the pointer must already be an IVideoInput pointer when it goes
  // in.
  rf->AddInput(recv, Veneer::PtrValue(static_cast<Morvia::IVideoInput*>(shown)));
  send_host.recv_facade = rf;
  send_host.recv_unit = recv;
  send_host.peer = receiver;
  recv_host.peer = sender;

  Veneer::VideoSendChannel* sf = sender->GetVideoSendChannel();
  Handle send = nullptr;
  if ((r = sf->Create(kChannel, 0, &send)) != 0) return Fail("send unit", r);
  Morvia::EncodeLevel level;
  level.layerCount = 1;
  level.width[0] = w;
  level.height[0] = h;
  level.frameRate[0] = 30;
  // 16 per pixel with a floor: 320x240 gives 1228800, while 160x120 would give 307200 and is
  // raised to 400000.
  level.bitrate[0] = std::max<uint32_t>(400000, w * h * 16);
  level.temporalLayers[0] = 1;
  const Morvia::EncodeLevelOptions options;
  sf->Op19(send, Veneer::PtrValue(&level), 1, Veneer::PtrValue(&options));
  sf->Op20(send, 0);
  sf->Op14(send, level.bitrate[0] * 5, 0);
  const uint64_t ntp = Morvia::NtpNow();
  // Low half first, then the high half.
  sf->Op9(send, uint32_t(ntp), uint32_t(ntp >> 32));
  sf->Op7(send, 1, 110);  // FEC, payload type 110
  recv_host.send_facade = sf;
  recv_host.send_unit = send;
  send_host.to_receiver = true;

  // Pictures at most 30 a second, each once the sender has taken up the previous one.
  Morvia::IVideoFrameAllocator* allocator = nullptr;
  Morvia::CreateVideoFrameAllocator(&allocator);
  Morvia::IVideoInput* input = static_cast<Veneer::CVeneer_VideoSendChannel_Unit*>(send)->input;
  Bytes frame;
  uint32_t n = 0;
  while (reader.ReadFrame(&frame, &error)) {
    // Taken before the work, so encoding time counts towards the interval: 10 ms of work leaves 23
    // ms of sleep, and 40 ms leaves none.
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(33);
    Morvia::IVideoFrame* pic = Morvia::test::MakeEnginePicture(
        allocator, 1, w, h, [&](uint32_t i) { return frame[i]; });
    if (!pic) return Fail("picture", Veneer::kErrOutOfMemory);
    // n is still the old count here, so the times run 1000, 1033, 1066, in step with the 33 ms
    // pacing.
    input->Deliver(pic, 1000 + 33 * n, nullptr);
    pic->Release();
    ++n;
    // Polls until the processed total reaches n, already raised to include this picture. After
    // 2000 tries, at least two seconds, it goes on regardless, so a picture that is never counted
    // cannot hang the run.
    for (int i = 0; i < 2000; ++i) {
      uint32_t processed = 0;
      sf->Op24(send, 0, 0, 0, 0, 0, Veneer::PtrValue(&processed), 0, 0);
      if (processed >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_until(next);
  }
  std::fclose(f);
  // What is still on its way: the receiver plays out behind the sender.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The start value matches no real count, so at least one wait happens. The loop ends once two
  // seconds bring nothing new: 50, then 58, then 58 again stops it. The deadline is tested only
  // between sleeps, so it can be overrun by about one sleep.
  for (size_t seen = size_t(-1); seen != shown->Count() && std::chrono::steady_clock::now() < deadline;) {
    seen = shown->Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  }
  // Lowered before the units are destroyed, so packets sent from here on are not handed to the
  // receive unit.
  send_host.to_receiver = false;
  recv_host.send_unit = nullptr;
  std::fprintf(stderr, "veneer_loop: %zu pictures sent, %zu shown, %d recovery requests\n",
               send_host.recon.size(), shown->Count(), recv_host.recovery_requests.load());

  // Units go before the engines whose facades created them.
  sf->Destroy(send);
  rf->Destroy(recv);
  Veneer::DestroyVideoEngine(sender);
  Veneer::DestroyVideoEngine(receiver);
  allocator->Release();
  Morvia::SetVideoChannelFactories(nullptr);

  // Both engines are gone, so the vectors are read without their locks. The two indexes count
  // separately, sent pictures and shown ones; if a picture is never shown, equal numbers no longer
  // mean the same picture.
  if (print_recon) {
    for (size_t i = 0; i < send_host.recon.size(); ++i) {
      std::printf("recon %zu %s\n", i, Md5(send_host.recon[i]).c_str());
    }
  }
  for (size_t i = 0; i < shown->pictures.size(); ++i) {
    std::printf("frame %zu %s\n", i, Md5(shown->pictures[i]).c_str());
  }
  shown->Release();
  return 0;
}
