// The engine's receive graph behind the link, over loopback pkg. A recording share channel,
// installed through the DS session's channel factory, stands in for the real one; audio plays
// into a WAV file device and is compared with libopus.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/rodozev/rodozev_receive_graph.h"
#include "app/rodozev/rodozev_record.h"
#include "app/rodozev/rodozev_test_link.h"
#include "engine/channels/qos/qos_pdu.h"
#include "engine/core/morvia.h"
#include "engine/core/video_graph.h"

using namespace bd_rodozev;
using namespace bd_rodozev::test;
using namespace Morvia;

namespace {

// What the recording channel saw; the factory is a plain function, so the log is global.
struct channel_log {
  std::mutex lock;
  std::vector<uint16_t> rtp_seqs;
  int cursors = 0;
  int32_t fec_mode = -1;
  uint8_t fec_payload_type = 0;
  std::vector<uint8_t> free_run;
};
channel_log* g_log = nullptr;

// Records what the graph hands it; on its first RTP packet answers from a thread of its own,
// as the real channel does: a recovery request, an RTCP report through the session, a picture.
class recording_channel final : public CWdNUnknown, public IDSRecvChannel, public CASOutput {
 public:
  recording_channel(IDSRecvChannelObserver_RealTime* observer, IDSSessionObj* session)
      : observer_(observer), session_(session) {}

  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && (*iid == IID_IDSRecvChannel || *iid == IID_IASOutput))
      return WdNGetInterface(static_cast<IDSRecvChannel*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Connect(IASInput* input) override { return CASOutput::Connect(input); }
  int32_t Disconnect() override { return CASOutput::Disconnect(); }
  int32_t GetConnected(IASInput** out) override { return CASOutput::GetConnected(out); }

  int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t) override {
    if (length < 12) return kErrInvalidArg;
    {
      std::lock_guard<std::mutex> hold(g_log->lock);
      g_log->rtp_seqs.push_back(uint16_t(data[2] << 8 | data[3]));
    }
    if (!answer_.joinable()) answer_ = std::thread([this] { answer(); });
    return kOk;
  }
  int32_t ReceiveCursorPacket(uint32_t, const uint8_t*, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> hold(g_log->lock);
    ++g_log->cursors;
    return kOk;
  }
  int32_t SetAudioReference(uint32_t, uint32_t) override { return kOk; }
  int32_t SetFreeRunPlayout(uint8_t value) override {
    std::lock_guard<std::mutex> hold(g_log->lock);
    g_log->free_run.push_back(value);
    return kOk;
  }
  int32_t SetDecompressor(void*) override { return kOk; }
  int32_t SetFecParam(int32_t mode, uint8_t payload_type) override {
    std::lock_guard<std::mutex> hold(g_log->lock);
    g_log->fec_mode = mode;
    g_log->fec_payload_type = payload_type;
    return kOk;
  }
  int32_t GetFecParam(int32_t*, uint8_t*) override { return kOk; }
  int32_t PollRecoveryRequest() override { return kOk; }

 private:
  ~recording_channel() override {
    if (answer_.joinable()) answer_.join();
  }
  void answer() {
    observer_->RequestRecovery(1, 0x0203, 0x0405, 1);
    const uint8_t rr[8] = {0x80, 201, 0, 1, 0, 0, 0x12, 0x34};
    session_->SendRtcp(0x1234, rr, sizeof rr);
    std::vector<uint8_t> pixels(8 * 4 * 4, 0x80);
    VideoFormat format{2, 8, 4};
    VideoRect rect{0, 0, 8, 4};
    ASSize screen{8, 4};
    DeliverData(1, pixels.data(), uint32_t(pixels.size()), &format, &rect, nullptr, 0, &screen, 0);
  }

  IDSRecvChannelObserver_RealTime* observer_;
  IDSSessionObj* session_;
  std::thread answer_;
};

int32_t create_recording_channel(uint32_t, uint32_t, void* observer, ITimeSchedule*,
                                 IDSSessionObj* session, IWdNUnknown** out) {
  auto* c = new recording_channel(static_cast<IDSRecvChannelObserver_RealTime*>(observer), session);
  c->AddRef();
  const int32_t rc = c->QueryInterface(&IID_IWdNUnknown, reinterpret_cast<void**>(out));
  c->Release();
  return rc;
}

// A render target that counts its frames.
class counting_render final : public IVideoInput {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (!out) return kErrNullOut;
    *out = nullptr;
    if (iid && (*iid == IID_IVideoInput || *iid == IID_IWdNUnknown)) {
      *out = static_cast<IVideoInput*>(this);
      AddRef();
      return kOk;
    }
    return kErrNoInterface;
  }
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override { return --refs; }
  int32_t Deliver(IVideoFrame* frame, uint32_t, const DeliveryRecord*) override {
    VideoFormat f;
    if (frame && frame->GetFormat(&f) == kOk) width = f.width;
    ++frames;
    return kOk;
  }
  std::atomic<int> refs{0};
  std::atomic<int> frames{0};
  std::atomic<uint32_t> width{0};
};

std::vector<uint8_t> rtp_packet(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc,
                                const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(12 + payload.size());
  p[0] = 0x80;
  p[1] = pt;
  for (int i = 0; i < 2; ++i) p[size_t(2 + i)] = uint8_t(seq >> (8 - 8 * i));
  for (int i = 0; i < 4; ++i) {
    p[size_t(4 + i)] = uint8_t(ts >> (24 - 8 * i));
    p[size_t(8 + i)] = uint8_t(ssrc >> (24 - 8 * i));
  }
  if (!payload.empty()) std::memcpy(p.data() + 12, payload.data(), payload.size());
  return p;
}

// A media record: kind, QoS header, RTP packet.
std::string media_record(uint8_t kind, uint8_t stream, uint16_t qos_seq, uint8_t flags,
                         const std::vector<uint8_t>& rtp) {
  wdn::qos_packet_header_t h;
  h.byte0 = wdn::qos_packet_header_t::make_byte0(0, stream, false, false);
  h.byte1 = 1;
  h.seq = qos_seq;
  h.timestamp = qos_seq * 20u;
  h.flags = flags;
  uint8_t header[wdn::qos_packet_header_t::wire_size];
  h.write(header);
  std::string r(1, char(kind));
  r.append(reinterpret_cast<const char*>(header), sizeof header);
  r.append(reinterpret_cast<const char*>(rtp.data()), rtp.size());
  return r;
}

class RodozevGraph : public link_fixture {
 protected:
  void SetUp() override {
    g_log = &log_;
    ShareChannelFactories f;
    f.create_ds_recv = &create_recording_channel;
    SetShareChannelFactories(&f);
    install_engine_receive_graph();
    link_fixture::SetUp();
  }
  void TearDown() override {
    link_fixture::TearDown();
    SetShareChannelFactories(nullptr);
    g_log = nullptr;
  }
  std::vector<uint16_t> seqs() {
    std::lock_guard<std::mutex> hold(log_.lock);
    return log_.rtp_seqs;
  }
  // Ends the session and waits until the graph is gone.
  void end(link_client& c) {
    c.send_command(env_, R"(<protocol name="asp" ver="1" cmd="bye"/>)");
    EXPECT_TRUE(sink_.wait_for(bd_air::k_srv_close_teardown, 0));
    env_.run([] {});
  }

  channel_log log_;
};

// The loss-controlled screen packets 10, 11, 13, 14, 15 (then 12): the receiver holds 13 on and
// asks for 12 once the gap is three behind; its NACK comes back as a QoS report record.
void send_screen_with_gap(link_client& d, wdn::net_env_t& env) {
  for (uint16_t s : {10, 11, 13, 14, 15})
    d.send(env, media_record(k_rec_asrtp, wdn::qos_stream_screen, s, 2,
                             rtp_packet(99, uint16_t(s + 90), s * 3000u, 0x1234, {1, 2, 3})));
}

std::optional<std::vector<uint16_t>> nack_in(const std::string& record) {
  if (record.empty() || record[0] != char(k_rec_qos_report)) return std::nullopt;
  wdn::result_t err = 0;
  auto pdu =
      wdn::decode_pdu(reinterpret_cast<const uint8_t*>(record.data()) + 1, record.size() - 1, &err);
  if (!pdu || pdu->type() != wdn::qos_pdu_nack) return std::nullopt;
  return static_cast<wdn::nack_t*>(pdu.get())->seqs();
}

}  // namespace

TEST_F(RodozevGraph, ScreenRecordsThroughQosToChannelAndPictureToRenders) {
  counting_render render;
  server_->attach_render(&render);
  start();
  auto c = client();
  const std::string token = attribute(welcome(*c), "bind token");
  auto d = client();
  ASSERT_EQ(bind(*d, token), std::string("\0\1", 2));
  {
    std::lock_guard<std::mutex> hold(log_.lock);
    EXPECT_EQ(log_.fec_mode, 2);
    EXPECT_EQ(log_.fec_payload_type, 110);
  }

  send_screen_with_gap(*d, env_);
  d->send(env_, std::string("\3cursor", 7));
  bool nack = false, request = false, rtcp = false;
  while (!(nack && request && rtcp)) {
    auto r = d->next();
    ASSERT_TRUE(r) << nack << request << rtcp;
    if (auto s = nack_in(*r)) {
      EXPECT_EQ(*s, std::vector<uint16_t>{12});
      nack = true;
    } else if ((*r)[0] == char(k_rec_channel_request)) {
      EXPECT_EQ(*r, std::string("\4\1\2\3\4\5\1", 7));
      request = true;
    } else if ((*r)[0] == char(k_rec_asrtcp)) {
      EXPECT_EQ(r->size(), 9u);
      rtcp = true;
    }
  }
  EXPECT_EQ(seqs(), (std::vector<uint16_t>{100, 101}));
  d->send(env_, media_record(k_rec_asrtp, wdn::qos_stream_screen, 12, 3,
                             rtp_packet(99, 102, 36000, 0x1234, {1, 2, 3})));
  for (int i = 0; i < 500 && seqs().size() < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seqs(), (std::vector<uint16_t>{100, 101, 102, 103, 104, 105}));

  // The channel's picture went converter, deliver adaptor, graph, tee, render: 104 once.
  EXPECT_TRUE(sink_.wait_for(bd_air::k_srv_rodozev_share, 0));
  for (int i = 0; i < 500 && render.frames == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(render.frames.load(), 1);
  EXPECT_EQ(render.width.load(), 8u);
  {
    std::lock_guard<std::mutex> hold(log_.lock);
    EXPECT_EQ(log_.cursors, 1);
  }
  end(*c);
  server_->detach_render(&render);
  env_.run([] {});
  EXPECT_EQ(render.refs.load(), 0) << "the tee let go of the render target";
  for (auto* x : {c.get(), d.get()}) x->close(env_);
}

// Until the real channel exists the session's factory fails: screen packets are dropped, but
// the QoS receiver still answers.
TEST_F(RodozevGraph, WithoutChannelQosStillAnswers) {
  SetShareChannelFactories(nullptr);
  start();
  auto c = client();
  const std::string token = attribute(welcome(*c), "bind token");
  auto d = client();
  ASSERT_EQ(bind(*d, token), std::string("\0\1", 2));
  send_screen_with_gap(*d, env_);
  std::optional<std::vector<uint16_t>> nack;
  for (int i = 0; i < 8 && !nack; ++i) {
    auto r = d->next();
    ASSERT_TRUE(r);
    nack = nack_in(*r);
  }
  ASSERT_TRUE(nack);
  EXPECT_EQ(*nack, std::vector<uint16_t>{12});
  end(*c);
  for (auto* x : {c.get(), d.get()}) x->close(env_);
}

namespace {

std::vector<std::vector<uint8_t>> encode_opus(int count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  std::vector<std::vector<uint8_t>> out;
  if (!enc) return out;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  std::vector<int16_t> pcm(960);
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < 960; ++i)
      pcm[size_t(i)] = int16_t(9000 * std::sin(2 * M_PI * 440 * (p * 960 + i) / 48000.0));
    uint8_t buf[1500];
    const int n = opus_encode(enc, pcm.data(), 960, buf, sizeof buf);
    out.emplace_back(buf, buf + std::max(n, 0));
  }
  opus_encoder_destroy(enc);
  return out;
}

// Left channel of the 16-bit stereo WAV the file device writes.
std::vector<int16_t> wav_left(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> left;
  for (size_t i = 44; i + 4 <= bytes.size(); i += 4) {
    int16_t s;
    std::memcpy(&s, &bytes[i], 2);
    left.push_back(s);
  }
  return left;
}

off_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

// Opus packets of the shared audio (payload type 113), before any sender report: they play
// with time 0 and come out of the device as libopus decodes them, after the prebuffer.
TEST_F(RodozevGraph, SharedOpusAudioPlaysAsLibopusDecodesIt) {
  char dir_template[] = "/tmp/rodozev_audio_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string wav = std::string(dir_template) + "/out.wav";
  ::setenv("BEAMDOCK_AUDIO_DEVICE", ("wav:" + wav).c_str(), 1);

  // 300 ms: no more than the engine's minimum delay, so it plays every packet whole (with more
  // queued it sheds latency by halving quiet Opus packets).
  const auto packets = encode_opus(15);
  std::vector<int16_t> expected;
  {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    for (const auto& p : packets) {
      int16_t pcm[5760];
      const int n = opus_decode(dec, p.data(), int32_t(p.size()), pcm, 5760, 0);
      ASSERT_EQ(n, 960);
      expected.insert(expected.end(), pcm, pcm + n);
    }
    opus_decoder_destroy(dec);
  }

  start();
  auto c = client();
  const std::string token = attribute(welcome(*c, nullptr, "aac;opus;"), "bind token");
  auto d = client();
  ASSERT_EQ(bind(*d, token), std::string("\0\1", 2));
  // The packets in one burst: they reach the engine at its next pull.
  std::vector<std::string> records;
  for (size_t i = 0; i < packets.size(); ++i)
    records.push_back(
        media_record(k_rec_audiortp, wdn::qos_stream_audio, uint16_t(i), 0,
                     rtp_packet(113, uint16_t(65530 + i), uint32_t(960 * i), 17185, packets[i])));
  d->send_all(env_, records);
  // The paced device writes 192 kB a second: wait for the audio and some margin.
  const off_t want = 44 + off_t(48000 * 4);
  for (int i = 0; i < 1000 && file_size(wav) < want; ++i) std::this_thread::sleep_for(10ms);
  end(*c);
  for (auto* x : {c.get(), d.get()}) x->close(env_);
  ::unsetenv("BEAMDOCK_AUDIO_DEVICE");

  const std::vector<int16_t> out = wav_left(wav);
  std::remove(wav.c_str());
  ::rmdir(dir_template);
  // The device plays 10 ms blocks; while the engine waits for packets (the prebuffer, or a
  // pull that came between two arrivals) it plays whole blocks of silence. Without those the
  // output is libopus's decode, sample for sample.
  size_t lead = 0;
  while (lead < expected.size() && expected[lead] == 0) ++lead;
  ASSERT_LT(lead, 480u);
  std::vector<int16_t> got;
  for (size_t at = 0; at + 480 <= out.size(); at += 480) {
    const auto block = out.begin() + long(at);
    const bool silent = std::all_of(block, block + 480, [](int16_t v) { return v == 0; });
    if (!silent) got.insert(got.end(), block, block + 480);
  }
  ASSERT_FALSE(got.empty()) << "no audio came out";
  size_t first = 0;
  while (first < got.size() && got[first] == 0) ++first;
  ASSERT_GE(first, lead);
  const size_t at = first - lead;
  ASSERT_GE(got.size() - at, expected.size());
  const auto diff = std::mismatch(expected.begin(), expected.end(), got.begin() + long(at));
  EXPECT_EQ(diff.first, expected.end())
      << "first difference at sample " << (diff.first - expected.begin()) << " of "
      << expected.size();
}
