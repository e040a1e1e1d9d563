// The stand-in's end of the rodozev link against the link server of this process, each case in
// a private network namespace (its own loopback, ports and packet filter): the password and the
// bind, tshark's reading of the captured data link, and loss recovered by NACK.
//
// The receive graph is either a QoS receiver in front of a recording channel, driven directly,
// or the engine's graph with a recording share channel made by the DS session's factory.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/rodozev/rodozev_graph.h"
#include "app/rodozev/rodozev_receive_graph.h"
#include "app/rodozev/rodozev_server.h"
#include "engine/channels/qos/qos_receiver.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/morvia.h"
#include "engine/core/video_graph.h"
#include "net/net_test_util.h"
#include "platform/ui/testing/xvfb_server.h"
#include "tools/meeting_standin/link_messages.h"

using namespace std::chrono_literals;

namespace {

constexpr uint16_t k_command_port = 8888;
constexpr uint16_t k_data_port = 8889;

// What the channel behind the QoS receiver was given, in order.
struct channel_log {
  std::mutex lock;
  std::vector<uint32_t> screen;  // payload indexes
  std::set<uint32_t> picture_times;  // RTP timestamps of the clip's slices (a shared clip)
  int cursor = 0, pdus_in = 0, nacks_out = 0, reports_out = 0;
  size_t screen_count() {
    std::lock_guard<std::mutex> hold(lock);
    return screen.size();
  }
};

class qos_graph : public bd_rodozev::rodozev_graph, public wdn::qos_receiver_sink_it {
 public:
  qos_graph(channel_log* log, bd_rodozev::rodozev_graph_sink* sink) : log_(log), sink_(sink) {
    wdn::CreateQosReceiver(this, &rx_);
  }
  ~qos_graph() override { wdn::DestroyQosObject(rx_); }

  void screen_rtp(uint32_t tick, const uint8_t* qos_header, const uint8_t* rtp,
                  size_t length) override {
    wdn::qos_packet_header_t h;
    if (!rx_ || !h.parse(qos_header, 9)) return;
    wdn::msg_db_t* m = wdn::msg_db_t::create(uint32_t(length));
    m->write(rtp, uint32_t(length));
    uint8_t drop = 255;
    uint16_t count = 0;
    wdn::msg_db_t* const* list = nullptr;
    if (rx_->on_packet(tick, h, m, drop, count, list, 0) == 0) {
      if (drop == 0) record(m);
      for (uint16_t i = 0; i < count; ++i) record(list[i]);
    }
    m->release();
  }
  void screen_rtcp(const uint8_t*, size_t) override {}
  void cursor(uint32_t, const uint8_t*, size_t) override {
    std::lock_guard<std::mutex> hold(log_->lock);
    ++log_->cursor;
  }
  bool audio_rtp(uint32_t, const uint8_t*, const uint8_t*, size_t) override { return false; }
  bool audio_rtcp(const uint8_t*, size_t) override { return false; }
  void qos_pdu(uint32_t tick, const uint8_t* data, size_t length) override {
    {
      std::lock_guard<std::mutex> hold(log_->lock);
      ++log_->pdus_in;
    }
    if (rx_) rx_->on_pdu(tick, data, length);
  }
  int attach_render(Morvia::IVideoInput*) override { return 0; }
  void detach_render(Morvia::IVideoInput*) override {}

  // qos_receiver_sink_it
  wdn::result_t on_command(uint8_t, const wdn::qos_command_block_t*) override { return 0; }
  wdn::result_t send_pdu(uint8_t, uint8_t, wdn::msg_db_t* buffer) override {
    std::vector<uint8_t> pdu(buffer->length());
    buffer->peek(0, pdu.data(), uint32_t(pdu.size()));
    buffer->release();
    {
      std::lock_guard<std::mutex> hold(log_->lock);
      if (!pdu.empty() && pdu[0] == wdn::qos_pdu_nack) ++log_->nacks_out;
      if (!pdu.empty() && pdu[0] <= wdn::qos_pdu_probe_report) ++log_->reports_out;
    }
    sink_->send_record(8, pdu.data(), pdu.size());
    return 0;
  }
  wdn::result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }

 private:
  void record(wdn::msg_db_t* packet) {
    std::vector<uint8_t> rtp(packet->length());
    packet->peek(0, rtp.data(), uint32_t(rtp.size()));
    uint32_t index = 0;
    if (!bd_standin::screen_payload_index(rtp.data(), rtp.size(), &index)) return;
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->screen.push_back(index);
  }

  channel_log* log_;
  bd_rodozev::rodozev_graph_sink* sink_;
  wdn::qos_receiver_it* rx_ = nullptr;
};

// The engine graph's share channel: records the payload index of every RTP packet it is given.
// The factory is a plain function, so its log is global.
channel_log* g_channel_log = nullptr;

class recording_channel final : public Morvia::CWdNUnknown,
                                public Morvia::IDSRecvChannel,
                                public Morvia::CASOutput {
 public:
  int32_t QueryInterface(const Morvia::WdNIID* iid, void** out) override {
    if (out && iid && (*iid == Morvia::IID_IDSRecvChannel || *iid == Morvia::IID_IASOutput))
      return Morvia::WdNGetInterface(static_cast<Morvia::IDSRecvChannel*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Connect(Morvia::IASInput* input) override { return CASOutput::Connect(input); }
  int32_t Disconnect() override { return CASOutput::Disconnect(); }
  int32_t GetConnected(Morvia::IASInput** out) override { return CASOutput::GetConnected(out); }
  int32_t ReceiveRtpPacket(const uint8_t* data, uint32_t length, uint32_t) override {
    if (const uint8_t* payload = Morvia::rtp_get_payload(length, data)) {
      // A slice, whole or the first fragment's header: the time of its picture.
      const uint8_t type = (payload[0] & 0x1F) == 28 ? payload[1] & 0x1F : payload[0] & 0x1F;
      if (Morvia::rtp_get_payload_type(data) == 99 && type >= 1 && type <= 5) {
        std::lock_guard<std::mutex> hold(g_channel_log->lock);
        g_channel_log->picture_times.insert(Morvia::rtp_get_timestamp(data));
      }
    }
    uint32_t index = 0;
    if (!bd_standin::screen_payload_index(data, length, &index)) return Morvia::kErrInvalidArg;
    std::lock_guard<std::mutex> hold(g_channel_log->lock);
    g_channel_log->screen.push_back(index);
    return Morvia::kOk;
  }
  int32_t ReceiveCursorPacket(uint32_t, const uint8_t*, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> hold(g_channel_log->lock);
    ++g_channel_log->cursor;
    return Morvia::kOk;
  }
  int32_t SetAudioReference(uint32_t, uint32_t) override { return Morvia::kOk; }
  int32_t SetFreeRunPlayout(uint8_t) override { return Morvia::kOk; }
  int32_t SetDecompressor(void*) override { return Morvia::kOk; }
  int32_t SetFecParam(int32_t, uint8_t) override { return Morvia::kOk; }
  int32_t GetFecParam(int32_t*, uint8_t*) override { return Morvia::kOk; }
  int32_t PollRecoveryRequest() override { return Morvia::kOk; }

 private:
  ~recording_channel() override = default;
};

int32_t create_recording_channel(uint32_t, uint32_t, void*, Morvia::ITimeSchedule*,
                                 Morvia::IDSSessionObj*, Morvia::IWdNUnknown** out) {
  auto* c = new recording_channel;
  c->AddRef();
  const int32_t rc = c->QueryInterface(&Morvia::IID_IWdNUnknown, reinterpret_cast<void**>(out));
  c->Release();
  return rc;
}

class null_sink : public bd_air::bd_server_sink {
 public:
  void on_server_message(unsigned, int, void*, int) override {}
};

int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The stand-in, started in the background; its output and exit code when it ends.
class standin_run {
 public:
  explicit standin_run(const std::string& args) {
    char pid_file[] = "/tmp/bd_standin_pidXXXXXX";
    const int fd = ::mkstemp(pid_file);
    if (fd >= 0) ::close(fd);
    pid_file_ = pid_file;
    thread_ = std::thread([this, args] {
      code_ = run("echo $$ >" + pid_file_ + "; exec " + BD_STANDIN + " --link --port " +
                      std::to_string(k_command_port) + " " + args,
                  &out_);
      ended_ = true;
    });
  }
  ~standin_run() {
    if (thread_.joinable()) thread_.join();
    std::remove(pid_file_.c_str());
  }
  bool running() const { return !ended_; }
  // Stops the share as the meeting client's user would (SIGINT: sending stops, and the link
  // says goodbye after its linger).
  void stop() {
    pid_t pid = 0;
    while (running() && !(std::ifstream(pid_file_) >> pid)) std::this_thread::sleep_for(10ms);
    if (pid > 0 && running()) ::kill(pid, SIGINT);
  }
  int finish() {
    thread_.join();
    return code_;
  }
  const std::string& output() const { return out_; }

 private:
  std::string pid_file_;
  std::thread thread_;
  int code_ = -1;
  std::string out_;
  std::atomic<bool> ended_{false};
};

// Datagrams this network namespace dropped because a socket's receive buffer was full.
uint64_t udp_receive_buffer_errors() {
  std::string snmp;
  run("grep '^Udp:' /proc/net/snmp", &snmp);
  std::istringstream lines(snmp);
  std::string names, values;
  std::getline(lines, names);
  std::getline(lines, values);
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value)
    if (name == "RcvbufErrors") return std::strtoull(value.c_str(), nullptr, 10);
  return 0;
}

// The value after "key " in the stand-in's "total:" line.
uint32_t total(const std::string& out, const std::string& key) {
  const size_t line = out.rfind("total: ");
  if (line == std::string::npos) return 0;
  const size_t at = out.find(key + " ", line);
  return at == std::string::npos
             ? 0
             : uint32_t(std::strtoul(out.c_str() + at + key.size() + 1, nullptr, 10));
}

// A receiver host: the stand-in, started with args, starts beamdock and drives it until
// stop(). The stand-in's output and the receiver's standard error go to files in dir. This
// process adopts the receiver when the stand-in ends, so the receiver's own end is seen too: a
// receiver that crashes or hangs while it shuts down fails the case.
class receiver_host {
 public:
  receiver_host(const std::string& dir, const std::vector<std::string>& args,
                const char* display = nullptr)
      : dir_(dir), out_path_(dir + "/host.out"), err_path_(dir + "/receiver.err") {
    // Orphaned grandchildren come back to this process, so their exit status can be read.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<std::string> argv_text = {BD_STANDIN, "--beamdock", BD_BEAMDOCK, "--no-publish"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // the stand-in, ended with what it started at the end
      ::setenv("BEAMDOCK_NO_DNSSD_DAEMON", "1", 1);
      // A runtime folder of its own: another beamdock on this machine holds the usual one's lock.
      ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
      ::setenv("BEAMDOCK_AUDIO_DEVICE", "null", 1);
      if (display)
        ::setenv("DISPLAY", display, 1);
      else
        ::unsetenv("DISPLAY");
      if (!std::freopen(out_path_.c_str(), "w", stdout)) ::_exit(126);
      if (!std::freopen(err_path_.c_str(), "w", stderr)) ::_exit(126);
      std::vector<char*> argv;
      for (auto& a : argv_text) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(BD_STANDIN, argv.data());
      ::_exit(127);
    }
  }
  ~receiver_host() {
    if (pid_ > 0) stop();
  }
  bool started() const { return pid_ > 0; }

  // Ends the stand-in as Ctrl-C does; the receiver then ends with its parent. Each gets 30 s,
  // then the group is killed.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    standin_status_ = wait_for(pid_);
    int receiver = 0;
    run("cat " + out_path_, &out_);
    const size_t at = out_.find("beamdock pid ");
    if (at != std::string::npos) receiver = std::atoi(out_.c_str() + at + 13);
    if (receiver > 0) receiver_status_ = wait_for(receiver);
    // Nothing may outlive the case (a receiver still shutting down would hold the output pipe
    // of the run that started this case); the receiver has a process group of its own.
    ::kill(-pid_, SIGKILL);
    if (receiver > 0 && receiver_status_ == -1) ::kill(receiver, SIGKILL);
    pid_ = -1;
    run("cat " + err_path_, &err_);
  }

  // After stop(): the stand-in's output, the receiver's standard error, wait statuses (-1: not
  // ended in time).
  const std::string& output() const { return out_; }
  const std::string& receiver_errors() const { return err_; }
  // The receiver ended by itself, with status 0, and reported no fault.
  ::testing::AssertionResult receiver_ended_cleanly() const {
    const bool clean = receiver_status_ != -1 && WIFEXITED(receiver_status_) &&
                       WEXITSTATUS(receiver_status_) == 0 &&
                       err_.find("double free") == std::string::npos &&
                       err_.find("[VexoApp-DUMP]") == std::string::npos &&
                       err_.find("Sanitizer") == std::string::npos;
    if (clean) return ::testing::AssertionSuccess();
    // A crash leaves its report in the receiver's state folder.
    std::string reports;
    run("cat " + dir_ + "/vexo/logs/* 2>/dev/null", &reports);
    return ::testing::AssertionFailure()
           << "receiver wait status " << receiver_status_ << ", its standard error:\n"
           << err_ << "crash reports:\n"
           << reports;
  }

 private:
  static int wait_for(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return status;
      if (r < 0) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string dir_, out_path_, err_path_;
  pid_t pid_ = -1;
  int standin_status_ = -1, receiver_status_ = -1;
  std::string out_, err_;
};

class StandinLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("BD_LINK_NETNS") == nullptr) return;  // the outer run only re-executes
    ASSERT_EQ(run("ip link set lo up"), 0);
    ASSERT_TRUE(env_.start());
    bd_rodozev::set_rodozev_graph_factory([this](bool, bd_rodozev::rodozev_graph_sink* sink) {
      return std::make_unique<qos_graph>(&log_, sink);
    });
    bd_rodozev::rodozev_ports ports;
    ports.command = k_command_port;
    ports.data = k_data_port;
    env_.run([&] { server_ = std::make_unique<bd_rodozev::rodozev_server>(env_.worker(), ports); });
    init_.sink = &sink_;
  }
  void TearDown() override {
    if (!server_) return;
    env_.run([&] { server_.reset(); });
    env_.run_then_sync_network([] {});
    env_.run([] {});
    bd_rodozev::set_rodozev_graph_factory(nullptr);
    Morvia::SetShareChannelFactories(nullptr);
    g_channel_log = nullptr;
    env_.stop();
  }
  // The engine's graph, its share channel a recording one.
  void use_engine_graph() {
    g_channel_log = &log_;
    Morvia::ShareChannelFactories f;
    f.create_ds_recv = &create_recording_channel;
    Morvia::SetShareChannelFactories(&f);
    bd_rodozev::install_engine_receive_graph();
  }

  // Outside the namespace: runs this very case again inside a fresh one. True when it did (the
  // case then ends here).
  bool in_fresh_namespace() {
    if (std::getenv("BD_LINK_NETNS") != nullptr) return false;
    if (::geteuid() != 0 || run("unshare -n true") != 0) {
      skipped_ = true;
      return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string out;
    const int rc = run(std::string("BD_LINK_NETNS=1 unshare -n ") + std::string(self, size_t(n)) +
                           " --gtest_filter=" + info->test_suite_name() + "." + info->name(),
                       &out);
    std::printf("%s", out.c_str());
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos);
    return true;
  }

  void start(const char* password) {
    server_->set_password(password);
    ASSERT_TRUE(server_->start("test", init_));
    env_.run([] {});
  }

  wdn::net_env_t env_;
  null_sink sink_;
  bd_air::bd_server_init init_;
  channel_log log_;
  std::unique_ptr<bd_rodozev::rodozev_server> server_;
  bool skipped_ = false;
};

#define IN_FRESH_NAMESPACE()                                                        \
  if (in_fresh_namespace()) {                                                       \
    if (skipped_) GTEST_SKIP() << "needs root and unshare for a network namespace"; \
    return;                                                                         \
  }

}  // namespace

TEST_F(StandinLink, ExactPasswordBindsAndRecordsFlow) {
  IN_FRESH_NAMESPACE();
  start("link-pass-7");
  for (const char* wrong : {"link-p", "link-pass-77"}) {
    standin_run refused(std::string("--password ") + wrong + " --packets 5 --seconds 10");
    EXPECT_EQ(refused.finish(), 3) << refused.output();
    EXPECT_NE(refused.output().find("refused the password"), std::string::npos);
  }
  standin_run none("--packets 5 --seconds 10");
  EXPECT_EQ(none.finish(), 3) << none.output();

  standin_run ok(
      "--password link-pass-7 --packets 300 --rate 500 --audio --audio-frames 20 "
      "--linger 1200 --seconds 20");
  ASSERT_EQ(ok.finish(), 0) << ok.output();
  const std::string& out = ok.output();
  EXPECT_NE(out.find("welcome: data port 8889, screen ssrc 4660, audio ssrc 17185, as profile 2, "
                     "screen 1920,1080,"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("bind: 1"), std::string::npos);
  // The token is never shown.
  EXPECT_EQ(out.find("token."), std::string::npos);
  EXPECT_NE(out.find("qos report: [stream 2"), std::string::npos) << out;
  EXPECT_EQ(total(out, "screen"), 300u);
  EXPECT_EQ(total(out, "audio"), 20u);
  std::lock_guard<std::mutex> hold(log_.lock);
  EXPECT_EQ(log_.screen.size(), 300u);
  EXPECT_GT(log_.cursor, 0);
  EXPECT_GE(log_.pdus_in, 1);
}

// tshark, a dissector nobody here wrote, reads the RTP and RTCP packets out of the captured
// data link with the fields the stand-in put in.
TEST_F(StandinLink, TsharkReadsTheCapturedDataLink) {
  IN_FRESH_NAMESPACE();
  start("");
  char dir[] = "/tmp/bd_link_captureXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string capture = std::string(dir) + "/link.pcap";
  const pid_t dumpcap = ::fork();
  if (dumpcap == 0) {
    ::execlp("dumpcap", "dumpcap", "-q", "-P", "-i", "lo", "-f", "udp port 8889", "-w",
             capture.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(dumpcap, 0);
  // dumpcap writes the file header once it captures.
  for (int i = 0; i < 100 && ::access(capture.c_str(), R_OK) != 0; ++i)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);

  constexpr uint32_t packets = 40, frames = 12, per_frame = 4;
  standin_run s("--packets " + std::to_string(packets) + " --frame-packets " +
                std::to_string(per_frame) + " --rate 400 --audio --audio-frames " +
                std::to_string(frames) + " --linger 300 --seconds 20");
  ASSERT_EQ(s.finish(), 0) << s.output();
  std::this_thread::sleep_for(300ms);
  ::kill(dumpcap, SIGTERM);
  int status = 0;
  ::waitpid(dumpcap, &status, 0);

  std::string out;
  ASSERT_EQ(run(BD_PYTHON " " + std::string(BD_LINK_CAPTURE) + " " + capture + " 8889", &out), 0)
      << out;
  run(std::string("rm -rf ") + dir);

  // What the stand-in sends, packet by packet.
  std::set<std::string> expected;
  for (uint32_t i = 0; i < packets; ++i) {
    const uint32_t frame = i / per_frame;
    const std::vector<uint8_t> rtp =
        bd_standin::screen_rtp(4660, uint16_t(i), frame * 3000, uint16_t(frame), i % per_frame == 0,
                               i % per_frame == per_frame - 1 || i + 1 == packets, i, 1000);
    std::ostringstream line;
    line << "rtp 4660 " << i << " " << frame * 3000 << " 99 3,6 ";
    // The two elements as built: 3 (six data bytes) then 6 (four), after the 4-byte block head.
    static const char* d = "0123456789abcdef";
    std::string e3, e6;
    for (size_t k = 17; k < 23; ++k) e3 += {d[rtp[k] >> 4], d[rtp[k] & 15]};
    for (size_t k = 24; k < 28; ++k) e6 += {d[rtp[k] >> 4], d[rtp[k] & 15]};
    line << e3 << "," << e6;
    expected.insert(line.str());
  }
  for (uint32_t i = 0; i < frames; ++i)
    expected.insert("rtp 17185 " + std::to_string(i) + " " + std::to_string(i * 960) + " 113 - -");

  std::istringstream lines(out);
  std::string line;
  std::set<std::string> seen;
  int sr_screen = 0, sr_audio = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("rtp ", 0) == 0) {
      EXPECT_TRUE(expected.count(line)) << line;
      seen.insert(line);
    } else if (line == "rtcp 200 4660") {
      ++sr_screen;
    } else if (line == "rtcp 200 17185") {
      ++sr_audio;
    } else if (line.rfind("rtcp 201 ", 0) != 0) {
      ADD_FAILURE() << "unexpected: " << line;
    }
  }
  EXPECT_EQ(seen, expected);
  EXPECT_GE(sr_screen, 1);
  EXPECT_GE(sr_audio, 1);
}

// 2 % of the datagrams on the loopback are dropped each way; the loss-controlled screen stream
// still reaches the engine graph's channel exactly once per packet, in order, through NACKs and
// resends.
TEST_F(StandinLink, LossIsRecoveredInOrder) {
  IN_FRESH_NAMESPACE();
  use_engine_graph();
  start("");
  // 400 a second: the receiver's socket buffer holds a quarter of a second of them, so that a
  // loaded machine's scheduling does not overflow it.
  constexpr uint32_t packets = 2500;
  // Ten more after them: a loss among the last ones is noticed only when later packets come.
  standin_run s("--packets " + std::to_string(packets + 10) +
                " --rate 400 --payload 600 --retrans-limit 6 --linger 1500 --seconds 50");
  // The loss starts after the first packet is through: the receiver's window starts there.
  for (int i = 0; i < 500 && log_.screen_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(log_.screen_count(), 0u);
  ASSERT_EQ(run("iptables-legacy -A INPUT -i lo -p udp -m statistic --mode random "
                "--probability 0.02 -j DROP"),
            0);
  const int code = s.finish();
  std::string rule;
  run("iptables-legacy -L INPUT -v -n -x", &rule);
  std::printf("%s\n", rule.c_str());
  ASSERT_EQ(code, 0) << s.output();
  const std::string& out = s.output();
  const uint32_t nacks = total(out, "nacks"), resent = total(out, "resent");
  std::printf("stand-in: %s\n", out.substr(out.rfind("total: ")).c_str());
  // The receiving thread may still be working through what came before the stand-in left.
  for (int i = 0; i < 3000 && log_.screen_count() < packets; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard<std::mutex> hold(log_.lock);
  std::printf("receiver: %zu packets delivered\n", log_.screen.size());
  EXPECT_GT(nacks, 0u);
  EXPECT_GT(resent, 0u);
  // More than 50 datagrams in a row dropped at the receiver's full socket buffer (a receiving
  // thread starved of CPU) are taken for a jump of the stream and not asked for again.
  ASSERT_GE(log_.screen.size(), packets)
      << "datagrams dropped for a full receive buffer: " << udp_receive_buffer_errors();
  for (uint32_t i = 0; i < packets; ++i) ASSERT_EQ(log_.screen[i], i) << "position " << i;
}

// The whole road: a receiver started and driven by the stand-in with a link password, and the
// stand-in's link end against it, with 2 % loss: the bind, the receiver's QoS reports and NACKs;
// a run its --seconds bound ends is a success, a bind that never comes a time-out.
TEST_F(StandinLink, ARunningReceiverBindsAndAnswers) {
  IN_FRESH_NAMESPACE();
  char dir[] = "/tmp/bd_link_hostXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  receiver_host host(dir, {"--link-password", "room-link-42", "--seconds", "40"});
  ASSERT_TRUE(host.started());
  std::string listening;
  for (int i = 0; i < 200 && listening.find(":8888 ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    run("ss -Hltn", &listening);
  }
  EXPECT_NE(listening.find("127.0.0.1:8888 "), std::string::npos) << listening;
  ASSERT_EQ(run("iptables-legacy -A INPUT -i lo -p udp -m statistic --mode random "
                "--probability 0.02 -j DROP"),
            0);
  standin_run s("--password room-link-42 --packets 3000 --rate 1000 --linger 1500 --seconds 30");
  const int code = s.finish();
  // A run cut by its --seconds bound is a completed run: sending stops, the bye goes, 0.
  standin_run cut("--password room-link-42 --packets 100000 --rate 1000 --audio --seconds 3");
  const int cut_code = cut.finish();
  // A bind that never comes is a time-out: the data link's datagrams all dropped.
  ASSERT_EQ(run("iptables-legacy -I INPUT -i lo -p udp --dport 8889 -j DROP"), 0);
  standin_run unbound("--password room-link-42 --seconds 2");
  const int unbound_code = unbound.finish();
  host.stop();
  const std::string host_out = host.output() + host.receiver_errors();
  run(std::string("rm -rf ") + dir);
  EXPECT_TRUE(host.receiver_ended_cleanly());
  const std::string& out = s.output();
  ASSERT_EQ(code, 0) << out << "\nreceiver host:\n" << host_out;
  EXPECT_NE(out.find("bind: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("qos report: [stream 2"), std::string::npos) << out;
  EXPECT_NE(out.find("nack: stream 2"), std::string::npos) << out;
  EXPECT_GT(total(out, "resent"), 0u);
  EXPECT_EQ(host_out.find("room-link-42"), std::string::npos);

  EXPECT_EQ(cut_code, 0) << cut.output();
  EXPECT_NE(cut.output().find("bind: 1"), std::string::npos) << cut.output();
  EXPECT_NE(cut.output().find("run time of 3 s reached"), std::string::npos) << cut.output();
  EXPECT_GT(total(cut.output(), "screen"), 0u);
  EXPECT_LT(total(cut.output(), "screen"), 100000u);
  EXPECT_GT(total(cut.output(), "audio"), 0u);
  EXPECT_EQ(unbound_code, 1) << unbound.output();
  EXPECT_NE(unbound.output().find("time-out after 2 s: not bound"), std::string::npos)
      << unbound.output();
}

// A shared clip plays at its own rate (the rate its parameter set states), or at --fps: the
// pictures' RTP times are that far apart on the 90 kHz clock.
TEST_F(StandinLink, SharedClipPlaysAtItsOwnRate) {
  IN_FRESH_NAMESPACE();
  use_engine_graph();
  start("");
  char dir[] = "/tmp/bd_link_rateXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d(dir);
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=160x120:rate=10 "
                "-frames:v 12 -pix_fmt yuv420p -f rawvideo " + d + "/raw.yuv && x264 --quiet "
                "--no-progress --bframes 0 --input-res 160x120 --fps 10 -o " + d + "/clip.264 " +
                d + "/raw.yuv"),
            0);
  const struct {
    const char* fps;
    uint32_t spacing;
  } cases[] = {{"", 9000}, {"--fps 50", 1800}};
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> hold(log_.lock);
      log_.picture_times.clear();
    }
    standin_run s("--share " + d + "/clip.264 " + c.fps + " --no-cursor --linger 300 --seconds 20");
    ASSERT_EQ(s.finish(), 0) << s.output();
    std::lock_guard<std::mutex> hold(log_.lock);
    ASSERT_EQ(log_.picture_times.size(), 12u) << c.fps;
    uint32_t previous = *log_.picture_times.begin();
    for (uint32_t t : log_.picture_times) {
      if (t != previous) {
        EXPECT_EQ(t - previous, c.spacing) << c.fps;
      }
      previous = t;
    }
  }
  run("rm -rf " + d);
}

namespace {

// Frames reaching a render target, as MD5s of their pictures (a repeated picture once).
class md5_render final : public Morvia::IVideoInput {
 public:
  int32_t QueryInterface(const Morvia::WdNIID* iid, void** out) override {
    if (!out) return Morvia::kErrNullOut;
    *out = nullptr;
    if (iid && (*iid == Morvia::IID_IVideoInput || *iid == Morvia::IID_IWdNUnknown)) {
      *out = static_cast<Morvia::IVideoInput*>(this);
      AddRef();
      return Morvia::kOk;
    }
    return Morvia::kErrNoInterface;
  }
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override { return --refs; }
  int32_t Deliver(Morvia::IVideoFrame* frame, uint32_t, const Morvia::DeliveryRecord*) override {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!frame || frame->GetDataPointer(&data) != Morvia::kOk ||
        frame->GetDataLength(&length) != Morvia::kOk || !data) {
      return Morvia::kOk;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data, length, md, &n, EVP_md5(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1] = {};
    for (unsigned i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    Morvia::VideoFormat format{};
    frame->GetFormat(&format);
    std::lock_guard<std::mutex> hold(lock);
    if (md5s.empty() || md5s.back() != hex) {
      md5s.push_back(hex);
      widths.push_back(format.width);
    }
    return Morvia::kOk;
  }
  std::atomic<int> refs{0};
  std::mutex lock;
  std::vector<std::string> md5s;
  std::vector<uint32_t> widths;  // of each picture in md5s
};

}  // namespace

// The shared screen end to end: the stand-in sends an x264 clip (--share) through the link with
// 5 % of the datagrams dropped and some reordered; every picture reaching a render target through the DS channel,
// converter, deliver adaptor and tee equals FFmpeg's decoding of the clip, in order.
TEST_F(StandinLink, SharedClipReachesTheRenderTargetExactly) {
  IN_FRESH_NAMESPACE();
  char dir[] = "/tmp/bd_link_shareXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d(dir);
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 "
                "-frames:v 75 -pix_fmt yuv420p " +
                d +
                "/raw.yuv && x264 --quiet --no-progress "
                "--bframes 0 --weightp 0 --keyint 30 --input-res 320x240 --fps 25 -o " +
                d + "/clip.264 " + d + "/raw.yuv"),
            0);
  std::string framemd5;
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -threads 1 -i " + d + "/clip.264 -f framemd5 -",
                &framemd5),
            0);
  std::vector<std::string> want;
  std::istringstream lines(framemd5);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') want.push_back(line.substr(line.rfind(' ') + 1));
  }
  ASSERT_EQ(want.size(), 75u);

  Morvia::SetShareChannelFactories(nullptr);
  bd_rodozev::install_engine_receive_graph();  // the engine's own DS channel
  md5_render render;
  server_->attach_render(&render);
  start("");
  // No netem here: the stand-in reorders, the packet filter drops.
  standin_run s("--share " + d + "/clip.264 --no-cursor --reorder --linger 1500 --seconds 30");
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> hold(render.lock);
      if (!render.md5s.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(run("iptables-legacy -A INPUT -i lo -p udp -m statistic --mode random "
                "--probability 0.05 -j DROP"),
            0);
  ASSERT_EQ(s.finish(), 0) << s.output();
  std::printf("stand-in: %s\n", s.output().substr(s.output().rfind("total: ")).c_str());
  run("rm -rf " + d);
  std::lock_guard<std::mutex> hold(render.lock);
  std::printf("render target: %zu distinct pictures of %zu\n", render.md5s.size(), want.size());
  ASSERT_FALSE(render.md5s.empty());
  // The first picture drawn belongs to the clip's first group (a busy renderer may replace a
  // picture with the next one before drawing it, so it need not be the very first).
  const auto first_group_end = want.begin() + 30;
  EXPECT_NE(std::find(want.begin(), first_group_end, render.md5s.front()), first_group_end);
  // In the clip's order, each one of the clip's pictures.
  size_t at = 0;
  for (const std::string& m : render.md5s) {
    while (at < want.size() && want[at] != m) ++at;
    ASSERT_LT(at, want.size()) << "a picture that is not the clip's, or out of order";
  }
  EXPECT_GE(render.md5s.size(), want.size() / 2);
}

// The shared screen through size changes under loss: a clip of 8 parts at 1280x720 (12
// pictures, one key picture) each followed by one at 1920x1080 (24 pictures, a key picture every
// 12), sent with 5 % of the datagrams dropped, so NACKs and resends cross the link while the size
// changes; and of every larger part the first sequence parameter set is lost for good (its media
// packet, FEC packet and resends), so that part's first key picture cannot be decoded. The
// receiver asks the sender for recovery, shows only the clip's own pictures, and every larger part
// from its second key picture on at the latest.
TEST_F(StandinLink, SharedScreenResumesAfterEverySizeChangeUnderLoss) {
  IN_FRESH_NAMESPACE();
  char dir[] = "/tmp/bd_link_resizeXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d(dir);
  constexpr int parts = 8, small_pictures = 12, large_pictures = 24, key_interval = 12;
  auto encode = [&](const std::string& name, const std::string& size, int pictures) {
    return run("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + size +
               ":rate=25 -frames:v " + std::to_string(pictures) + " -pix_fmt yuv420p -f rawvideo " +
               d + "/" + name + ".yuv && x264 --quiet --no-progress --preset veryfast --bframes 0 " +
               "--keyint " + std::to_string(key_interval) + " --min-keyint " +
               std::to_string(key_interval) + " --scenecut 0 --input-res " + size +
               " --fps 25 -o " + d + "/" + name + ".264 " + d + "/" + name + ".yuv && rm " + d +
               "/" + name + ".yuv");
  };
  ASSERT_EQ(encode("small", "1280x720", small_pictures), 0);
  ASSERT_EQ(encode("large", "1920x1080", large_pictures), 0);
  std::string parts_list;
  for (int i = 0; i < parts; ++i) parts_list += " " + d + "/small.264 " + d + "/large.264";
  ASSERT_EQ(run("cat" + parts_list + " > " + d + "/clip.264"), 0);
  // Each part's pictures as FFmpeg decodes them.
  auto md5s_of = [&](const std::string& name) {
    std::string out;
    run("ffmpeg -nostdin -loglevel error -threads 1 -i " + d + "/" + name +
            ".264 -f framemd5 -",
        &out);
    std::vector<std::string> list;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != '#') list.push_back(line.substr(line.rfind(' ') + 1));
    return list;
  };
  const std::vector<std::string> small = md5s_of("small"), large = md5s_of("large");
  ASSERT_EQ(small.size(), size_t(small_pictures));
  ASSERT_EQ(large.size(), size_t(large_pictures));

  Morvia::SetShareChannelFactories(nullptr);
  bd_rodozev::install_engine_receive_graph();
  md5_render render;
  server_->attach_render(&render);
  start("");
  // The stand-in times the pictures 3600 apart from 90000 (25 a second); a parameter set goes
  // 32 - its NAL type before its picture. Every datagram with the RTP timestamp and SSRC of a
  // larger part's sequence parameter set is dropped.
  for (int i = 0; i < parts; ++i) {
    const uint32_t ts = 90000u + uint32_t(i * (small_pictures + large_pictures) + small_pictures) *
                                     3600u - 25u;
    char rule[200];
    std::snprintf(rule, sizeof rule,
                  "iptables-legacy -A INPUT -i lo -p udp -m string --algo bm --hex-string "
                  "'|%08x00001234|' -j DROP",
                  ts);
    ASSERT_EQ(run(rule), 0) << rule;
  }
  standin_run s("--share " + d + "/clip.264 --no-cursor --linger 1500 --seconds 100");
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> hold(render.lock);
      if (!render.md5s.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(run("iptables-legacy -A INPUT -i lo -p udp -m statistic --mode random "
                "--probability 0.05 -j DROP"),
            0);
  ASSERT_EQ(s.finish(), 0) << s.output();
  std::printf("stand-in: %s\n", s.output().substr(s.output().rfind("total: ")).c_str());
  // The decode thread may still be working through the last pictures.
  std::this_thread::sleep_for(1500ms);
  std::lock_guard<std::mutex> hold(render.lock);
  // The pictures shown, cut into runs of one size.
  struct shown_run {
    uint32_t width;
    std::vector<std::string> md5s;
  };
  std::vector<shown_run> runs;
  for (size_t i = 0; i < render.md5s.size(); ++i) {
    if (runs.empty() || runs.back().width != render.widths[i]) runs.push_back({render.widths[i], {}});
    runs.back().md5s.push_back(render.md5s[i]);
  }
  int large_runs = 0, resumed = 0;
  for (const shown_run& r : runs) {
    const std::vector<std::string>& want = r.width == 1920 ? large : small;
    ASSERT_TRUE(r.width == 1920 || r.width == 1280) << r.width;
    for (const std::string& m : r.md5s)
      ASSERT_NE(std::find(want.begin(), want.end(), m), want.end()) << "not the clip's picture";
    if (r.width != 1920) continue;
    ++large_runs;
    // Shown by the part's second key picture at the latest: a picture of its second group.
    const auto second_group = large.begin() + key_interval;
    for (const std::string& m : r.md5s) {
      if (std::find(second_group, large.end(), m) != large.end()) {
        ++resumed;
        break;
      }
    }
  }
  std::printf("render target: %zu pictures, %d of %d larger parts shown, %d by their second key "
              "picture\n",
              render.md5s.size(), large_runs, parts, resumed);
  EXPECT_GT(total(s.output(), "channel requests"), 0u) << "no recovery asked for";
  EXPECT_EQ(large_runs, parts) << "a larger part never showed (kept in " << d << ")";
  EXPECT_EQ(resumed, parts);
  if (large_runs == parts && resumed == parts) run("rm -rf " + d);
}

namespace {

// The PSNR in dB of the best match between the top `rows` rows of `picture` (an image file, cut
// with `crop`) and of the clip's pictures scaled to w x h; 0 when FFmpeg fails.
double best_psnr(const std::string& clip, const std::string& picture, const std::string& crop,
                 int w, int h, int rows) {
  std::string out;
  run("ffmpeg -nostdin -loglevel error -i " + clip + " -loop 1 -i " + picture + " -lavfi \"[1]" +
          crop + ",format=yuv420p[a];[0]scale=" + std::to_string(w) + ":" + std::to_string(h) +
          ",crop=" + std::to_string(w) + ":" + std::to_string(rows) +
          ":0:0[b];[a][b]psnr=shortest=1:stats_file=-\" -f null -",
      &out);
  double best = 0;
  for (size_t at = out.find("psnr_avg:"); at != std::string::npos;
       at = out.find("psnr_avg:", at + 1)) {
    const double v = std::strtod(out.c_str() + at + 9, nullptr);
    if (v > best) best = v;
  }
  return best;
}

// What a user sees: a running beamdock (started by the stand-in with a link password and video
// windows, on a private X server) shows the shared clip in its video windows. The first video
// window is captured while the clip plays and must match one of the clip's pictures, scaled to
// fit the window's height. The clip (320x240, 125 pictures, shared at 5 a second) is made by
// `make` in a fresh folder and sent by the stand-in with `share` ("--share CLIP" and the like);
// the share is stopped once the window has shown the clip (a busy machine may take seconds to
// draw the first picture).
void expect_clip_in_window(const std::function<std::string(const std::string&)>& make,
                           const std::function<std::string(const std::string&)>& share) {
  if (run("command -v xwininfo && command -v xwd") != 0)
    GTEST_SKIP() << "needs xwininfo (x11-utils) and xwd (x11-apps)";
  bd_ui::test::XvfbServer xvfb;
  if (!xvfb.Start("1280x800x24")) GTEST_SKIP() << "needs Xvfb";
  const std::string display = xvfb.display();
  char dir[] = "/tmp/bd_link_windowXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d(dir);
  const std::string clip = make(d);
  ASSERT_FALSE(clip.empty());
  receiver_host host(d,
                     {"--link-password", "room-share-7", "--video-windows", "3", "--seconds", "40"},
                     display.c_str());
  ASSERT_TRUE(host.started());
  // The stand-in's first video window, once the receiver listens on the link.
  const std::string xwininfo = "xwininfo -display " + display;
  std::string listening, tree, window;
  for (int i = 0; i < 200 && (window.empty() || listening.find(":8888 ") == std::string::npos);
       ++i) {
    std::this_thread::sleep_for(50ms);
    run("ss -Hltn", &listening);
    run(xwininfo + " -root -tree", &tree);
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"aux air render\":") != std::string::npos &&
          line.find(" 410x220+105+57 ") != std::string::npos)
        std::istringstream(line) >> window;
    }
  }
  ASSERT_FALSE(window.empty()) << tree;
  standin_run s("--password room-share-7 " + share(clip) + " --fps 5 --linger 1500 --seconds 30");
  // Shown once the share starts (a busy machine may take seconds to start it).
  std::string info;
  while (s.running() && info.find("IsViewable") == std::string::npos) {
    std::this_thread::sleep_for(50ms);
    run(xwininfo + " -id " + window, &info);
  }
  // Captured mid-clip; on a loaded machine the first pictures may come late, so a capture that
  // does not show the clip yet (or fails while the window is being restacked) is taken again
  // for as long as the share lasts.
  // 320x240 fitted into 410x220: 293x220, centred (compared as 292 wide: even for 4:2:0). The
  // other video windows overlap all but the top 50 rows.
  std::string capture_out;
  int captured = -1;
  double psnr = 0;
  for (int attempt = 0; (attempt < 6 || s.running()) && psnr <= 20.0; ++attempt) {
    std::this_thread::sleep_for(attempt == 0 ? 1500ms : 500ms);
    captured = run("xwd -display " + display + " -silent -id " + window + " -out " + d +
                       "/window.xwd && ffmpeg -nostdin -loglevel error -f xwd_pipe -i " + d +
                       "/window.xwd -y " + d + "/window.png",
                   &capture_out);
    if (captured != 0) continue;
    psnr = best_psnr(clip, d + "/window.png", "crop=292:48:59:0", 292, 220, 48);
  }
  s.stop();
  const int code = s.finish();
  host.stop();
  // The receiver shuts down cleanly after showing the clip.
  EXPECT_TRUE(host.receiver_ended_cleanly());
  EXPECT_EQ(code, 0) << s.output() << "\nreceiver host:\n" << host.output();
  EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;
  ASSERT_EQ(captured, 0) << capture_out;
  std::printf("video window: best match %.1f dB\n", psnr);
  EXPECT_GT(psnr, 20.0) << "the window does not show the clip (kept in " << d << ")";
  if (psnr > 20.0 && host.receiver_ended_cleanly()) run("rm -rf " + d);
}

}  // namespace

// An x264 clip, its access units sent as they are.
TEST_F(StandinLink, SharedClipShowsInTheVideoWindowsOfARunningReceiver) {
  IN_FRESH_NAMESPACE();
  expect_clip_in_window(
      [](const std::string& d) {
        const int made = run("ffmpeg -nostdin -loglevel error -f lavfi -i "
                             "testsrc2=size=320x240:rate=25 -frames:v 125 -pix_fmt yuv420p " +
                             d +
                             "/raw.yuv && x264 --quiet --no-progress --bframes 0 --keyint 30 "
                             "--input-res 320x240 --fps 25 -o " +
                             d + "/clip.264 " + d + "/raw.yuv");
        return made == 0 ? d + "/clip.264" : std::string();
      },
      [](const std::string& clip) { return "--share " + clip; });
}

// Raw pictures encoded by the DS send channel and paced by a QoS sender (--send-ds), as the
// meeting client sends its screen.
TEST_F(StandinLink, PicturesSentThroughTheDsSendChannelShowInARunningReceiver) {
  IN_FRESH_NAMESPACE();
  expect_clip_in_window(
      [](const std::string& d) {
        const int made = run("ffmpeg -nostdin -loglevel error -f lavfi -i "
                             "testsrc2=size=320x240:rate=25 -frames:v 125 -pix_fmt yuv420p " +
                             d + "/clip.y4m");
        return made == 0 ? d + "/clip.y4m" : std::string();
      },
      [](const std::string& clip) { return "--send-ds " + clip; });
}
