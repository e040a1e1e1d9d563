// Real peers against the servers on their real ports: Avahi publication inside a private
// network namespace, the project's mirroring test sender, and the npm airplay-protocol client.
#include "tools/air_harness/peer_process.h"
#include "tools/air_servers/server_harness.h"

#include "tools/air_sender/air_test_sender.h"
#include "airplay/testing/uncompressed_alac.h"
#include "airplay/log/air_log.h"
#include "player/testing/pulse_daemon.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

using namespace bd_air;

using namespace bd_air::test;
namespace fs = std::filesystem;

namespace {

// A null sink as the default lets the daemon run without sound hardware; playback to the receiver
// names its own sink explicitly.
const char* const k_null_sink =
    "load-module module-null-sink sink_name=nullsink\nset-default-sink nullsink\n";

// Gives each test a fresh directory for configuration, logs and media. It is removed after a pass
// and kept after a failure, because the peers' logs in it are often the only trace of what went
// wrong.
class ServersPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/bd-servers-peer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // mkdtemp creates the directory with mode 0700; the chmod below lets peers running under
    // another user read the files in it.
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);
    // Moves the configuration directory into the test's own, away from the user's settings. Child
    // processes inherit the variable.
    setenv("XDG_CONFIG_HOME", (dir_ + "/cfg").c_str(), 1);
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    if (getenv("BD_DEBUG"))
      bd_air::set_air_log_sink(
          [](bd_air::log_level, const char* l, void*) { fprintf(stderr, "LOG %s\n", l); }, nullptr);
  }
  void TearDown() override {
    if (!HasFailure())
      fs::remove_all(dir_);
    else
      std::fprintf(stderr, "peer files kept in %s\n", dir_.c_str());
  }
  std::string dir_;
};

// A D-Bus system bus of its own, Avahi and the servers in a network namespace of their own.
class avahi_namespace {
 public:
  // The process id keeps test programs running side by side apart: process 4321 gets the namespace
  // "bdsrv4321".
  explicit avahi_namespace(const std::string& dir)
      : dir_(dir), name_("bdsrv" + std::to_string(::getpid())) {}
  // Clients stop before what they talk to: the servers, then Avahi, then the bus. The namespace
  // goes last, once the processes in it have been stopped, and only if this object created it.
  ~avahi_namespace() {
    servers_.stop();
    avahi_.stop();
    bus_.stop();
    if (made_) run_command({"ip", "netns", "del", name_}, 10000);
  }
  // Brings up the bus, the namespace and Avahi in that order, because each step needs the one
  // before. It returns false at the first failure and leaves the cleanup to the destructor.
  // Creating namespaces and mounting need root rights. The tmpfs mount stays private because "ip
  // netns exec" runs its command in a mount namespace of its own.
  bool start() {
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the daemon reads it.
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/"
           "busconfig.dtd\">\n<busconfig><type>system</type>"
           "<listen>unix:path="
        << dir_
        << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"method_call\"/>"
           "<allow send_type=\"signal\"/><allow send_type=\"method_return\"/><allow "
           "send_type=\"error\"/>"
           "<allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
           "<allow receive_type=\"method_return\"/><allow "
           "receive_type=\"error\"/></policy></busconfig>\n";
    std::ofstream(dir_ + "/avahi.conf")
        << "[server]\nhost-name=bdhost\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
           "ratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
           "publish-workstation=no\n";
    // Kept in NAME=value form so that it can be passed as one argument to env for Avahi, the
    // servers and the browser alike.
    bus_address_ = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/bus";
    // The bus runs outside the network namespace and is still reachable from inside: a Unix socket
    // with a path is found through the file system. --nofork keeps the daemon the direct child, so
    // bus_.stop() reaches it.
    if (!bus_.start({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork"},
                    dir_ + "/bus.log"))
      return false;
    // Waits up to 50 times 50 ms, 2.5 seconds, for the socket to appear. Running out of time is
    // not treated as a failure here.
    for (int i = 0; i < 50 && !fs::exists(dir_ + "/bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (run_command({"ip", "netns", "add", name_}, 10000) != 0) return false;
    // Set at once, so that the destructor deletes the namespace even if a later step fails.
    made_ = true;
    // In a new namespace the loopback device is down and has no multicast flag; mDNS needs both.
    if (run_command({"ip", "-n", name_, "link", "set", "lo", "up"}, 10000) != 0 ||
        run_command({"ip", "-n", name_, "link", "set", "lo", "multicast", "on"}, 10000) != 0)
      return false;
    ::mkdir("/run/avahi-daemon", 0755);
    // A private /run/avahi-daemon: another Avahi elsewhere keeps its own pid file.
    return avahi_.start({"ip", "netns", "exec", name_, "sh", "-c",
                         "mount -t tmpfs tmpfs /run/avahi-daemon && exec env " + bus_address_ +
                             " avahi-daemon -f " + dir_ + "/avahi.conf --no-chroot --no-drop-root"},
                        dir_ + "/avahi.log");
  }
  bool start_servers(const std::string& program, const std::string& name) {
    return servers_.start(
        {"ip", "netns", "exec", name_, "env", bus_address_, "AVAHI_COMPAT_NOWARN=1",
         "XDG_CONFIG_HOME=" + dir_ + "/cfg", program, "--name", name, "--seconds", "60"},
        dir_ + "/servers.log");
  }
  // avahi-browse's parsable, resolved lines for a service type (bounded).
  std::string browse(const std::string& type) {
    std::string out;
    // The exit code is ignored: a failed run yields whatever was printed, and the caller simply
    // polls again.
    run_command({"ip", "netns", "exec", name_, "env", bus_address_, "avahi-browse", "-rptk", type},
                10000, &out);
    return out;
  }

 private:
  std::string dir_, name_, bus_address_;
  bool made_ = false;
  peer_process bus_, avahi_, servers_;
};

TEST_F(ServersPeer, AvahiShowsBothServicesWithTheirTxtRecords) {
  avahi_namespace ns(dir_);
  ASSERT_TRUE(ns.start()) << "see " << dir_;
  ASSERT_TRUE(ns.start_servers(BD_SERVERS_PROGRAM, "BDTest"));
  std::string raop, airplay;
  // Registration takes time after the servers start, so both types are browsed up to 40 times with
  // 250 ms between rounds.
  for (int i = 0; i < 40; ++i) {
    raop = ns.browse("_raop._tcp");
    airplay = ns.browse("_airplay._tcp");
    // A resolved entry is a line starting with "=". Here it follows other lines, so a newline
    // precedes it; the next check covers output whose very first character is "=".
    if (raop.find("\n=") != std::string::npos && airplay.find("\n=") != std::string::npos) break;
    if (raop.rfind("=", 0) == 0 && airplay.rfind("=", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // '@' is printed as \064; the namespace has only a loopback adaptor, whose address is zero.
  EXPECT_NE(
      raop.find("=;lo;IPv4;000000000000\\064BDTest;_raop._tcp;local;bdhost.local;127.0.0.1;50000;"),
      std::string::npos)
      << raop;
  // "pk=" has no closing quote because its value differs from key to key; only its presence is
  // checked here.
  for (const char* txt : {"\"tp=UDP\"", "\"ft=0x4A7FFFF7\"", "\"am=AppleTV2,1\"", "\"et=0,3,5\"",
                          "\"md=0,1,2\"", "\"vn=65537\"", "\"pk="})
    EXPECT_NE(raop.find(txt), std::string::npos) << txt << "\n" << raop;
  EXPECT_NE(airplay.find("=;lo;IPv4;BDTest;_airplay._tcp;local;bdhost.local;127.0.0.1;7000;"),
            std::string::npos)
      << airplay;
  for (const char* txt :
       {"\"deviceid=00:00:00:00:00:00\"", "\"features=0x4A7FFFF7\"", "\"model=AppleTV2,1\"",
        "\"srcvers=200.54\"", "\"vv=2\"", "\"flags=0x44\"", "\"pk="})
    EXPECT_NE(airplay.find(txt), std::string::npos) << txt << "\n" << airplay;
  // The same key in both records.
  const size_t a = raop.find("\"pk="), b = airplay.find("\"pk=");
  // Fatal, because substr() below throws if given npos as its start.
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  // Compares 69 characters from the opening quote: the four of "pk= with that quote, and the 65
  // after them.
  EXPECT_EQ(raop.substr(a, 69), airplay.substr(b, 69));
}

// Encodes a short clip, sends it with the project's own sender and checks that the recording
// player got every NAL unit of it, unchanged and in order.
TEST_F(ServersPeer, MirroringTestSenderReachesThePlayer) {
  const std::string clip = dir_ + "/clip.h264";
  // Fifteen frames without B-frames, so coded order equals display order, and with a key frame at
  // least every fifth frame.
  ASSERT_EQ(run_command({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc=size=160x120:rate=10", "-frames:v", "15", "-c:v", "libx264",
                         "-bf", "0", "-g", "5", "-f", "h264", clip},
                        60000),
            0);
  std::ifstream f(clip, std::ios::binary);
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(f), {});
  setenv("BEAMDOCK_KEY_MODULE", BD_KEY_MODULE, 1);
  unsetenv("BEAMDOCK_TEST_WRAP_KEY");

  server_harness harness;
  server_harness::options o;
  // Without publication the test needs no Avahi; the sender is given the address and ports
  // directly.
  o.publish = false;
  ASSERT_TRUE(harness.start(o));
  std::string out;
  const int rc =
      run_command({BD_SENDER, "127.0.0.1", "50000", clip, "--mirror-port", "7100"}, 30000, &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(harness.wait_for(k_srv_video_data));
  // Both closing reports are awaited before the pushes are copied; a copy taken while the
  // connections are still open could miss the last frames.
  EXPECT_TRUE(harness.wait_for(k_srv_mirror_closed));
  EXPECT_TRUE(harness.wait_for(k_srv_airtune_closed));
  const auto pushes = harness.pushes();
  harness.stop();
  std::vector<bd_sender::bytes> got;
  // Compares NAL units rather than raw bytes, since Annex B allows start codes of three or four
  // bytes and the cut into packets should not matter.
  for (const auto& p : pushes) {
    EXPECT_EQ(p.packet.payload_type, ns_liveplay::k_payload_h264);
    auto nals = bd_sender::split_annex_b(p.data.data(), p.data.size());
    got.insert(got.end(), nals.begin(), nals.end());
  }
  // One push for each of the 15 frames: together with the next check this means that parameter
  // sets arrive along with a frame, not in a push of their own.
  EXPECT_EQ(pushes.size(), 15u);
  EXPECT_EQ(got, bd_sender::split_annex_b(bytes.data(), bytes.size()));
}

// Groups the client's JSON lines by the value of "what" and skips other output. Lines of the same
// step are joined, so a search in "event" covers all events.
std::map<std::string, std::string> lines_by_step(const std::string& output) {
  std::map<std::string, std::string> steps;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("{\"what\":\"");
    if (at == std::string::npos) continue;
    // The marker is nine characters long. For {"what":"play","status":200} at is 0 and end is 13,
    // so the key is the four characters from 9: "play".
    const size_t end = line.find('"', at + 9);
    steps[line.substr(at + 9, end - at - 9)] += line;
  }
  return steps;
}

// The npm client end to end, its reverse channel naming no session: without a passcode, and with
// one it answers on its requests' connection (its reverse channel proves nothing).
TEST_F(ServersPeer, AirplayProtocolClientWithReverseChannel) {
  const std::string prefix = BD_NPM_PREFIX;
  // The package is installed on first use, which needs the network, and found again by later runs.
  if (!fs::exists(prefix + "/node_modules/airplay-protocol/index.js")) {
    fs::create_directories(prefix);
    ASSERT_EQ(run_command({"npm", "install", "--no-audit", "--no-fund", "--loglevel=error",
                           "--prefix", prefix, "airplay-protocol@2.0.2"},
                          180000),
              0);
  }
  // Lets node resolve the package although the client script lies outside the install prefix.
  setenv("NODE_PATH", (prefix + "/node_modules").c_str(), 1);
  // Each round starts its own harness on the same ports, so the first must be stopped before the
  // second starts.
  for (const std::string passcode : {"", "4821"}) {
    SCOPED_TRACE("passcode \"" + passcode + "\"");
    server_harness harness;
    server_harness::options o;
    o.publish = false;
    o.password = passcode;
    ASSERT_TRUE(harness.start(o));
    // Set before the client connects. The position is a fraction of the duration: 0.25 of 120
    // seconds is the 30 that "scrub-get" must report below.
    harness.player().duration = 120;
    harness.player().position = 0.25;
    std::string output;
    std::vector<std::string> command = {"node", BD_CLIENT_SCRIPT, "7000"};
    if (!passcode.empty()) command.push_back(passcode);
    const int rc = run_command(command, 30000, &output);
    EXPECT_EQ(rc, 0) << output;
    // Not const, because the lookups use operator[]: a step that never came yields an empty
    // string, and its check fails with the whole output shown.
    auto steps = lines_by_step(output);
    EXPECT_NE(steps["server-info"].find("\"status\":200"), std::string::npos) << output;
    EXPECT_NE(steps["play"].find("\"status\":200"), std::string::npos) << output;
    EXPECT_NE(steps["event"].find("\"state\":\"loading\""), std::string::npos) << output;
    EXPECT_NE(steps["scrub-get"].find("\"duration\":120,\"position\":30"), std::string::npos)
        << output;
    EXPECT_NE(steps["stop"].find("\"status\":200"), std::string::npos) << output;
    EXPECT_EQ(steps.count("done"), 1u) << output;
    // The client has already exited, but the servers report from their own thread, so these
    // messages may still be on their way.
    EXPECT_TRUE(harness.wait_for(k_srv_airplay_started));
    EXPECT_TRUE(harness.wait_for(k_srv_airplay_stopped));
    EXPECT_TRUE(harness.wait_for(k_srv_airplay_closed));
    harness.stop();
  }
}

// Plays a file through PulseAudio's RAOP sink and requires the sound to arrive sample for sample.
TEST_F(ServersPeer, PulseAudioRaopSinkPlaysAWavThroughTheMediaPorts) {
  // Three seconds of silence come before two seconds of tone. Only the part from the first sound
  // on is compared, so a different amount of leading silence does no harm.
  const std::string wav = dir_ + "/test.wav";
  ASSERT_EQ(run_command({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir_ + "/silence.wav",
                         "trim", "0", "3"},
                        10000),
            0);
  // The left and right channels get different pitches, so swapped or merged channels would break
  // the comparison.
  ASSERT_EQ(run_command({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir_ + "/tone.wav",
                         "synth", "2", "sine", "440", "sine", "660", "gain", "-6"},
                        10000),
            0);
  ASSERT_EQ(run_command({"sox", dir_ + "/silence.wav", dir_ + "/tone.wav", wav}, 10000), 0);

  // PulseAudio 16's RAOP sink now and then aborts on a race of its own right after RECORD (or
  // while it is set up); such a run is repeated with a fresh daemon.
  std::unique_ptr<server_harness> harness;
  // Ends at the first successful playback. After a failure the harness is stopped and replaced, so
  // the checks below the loop see only the messages and pushes of the last attempt.
  for (int attempt = 0; attempt < bd_test::kRaopSinkAttempts; ++attempt) {
    bd_test::PauseBeforeRaopAttempt(attempt);
    harness = std::make_unique<server_harness>();
    server_harness::options o;
    o.publish = false;
    ASSERT_TRUE(harness->start(o));
    // A connection that never says a word holds nothing: the sender still plays.
    const int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(50000);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    bd_test::PulseDaemon pulse(dir_, k_null_sink);
    ASSERT_TRUE(pulse.Start()) << "PulseAudio never answered; see " << pulse.log_path();
    // A failed load does not end the test by itself. The assertion below passes if the daemon has
    // exited, which leads to another attempt; it fails if the daemon is still running and refused
    // the module.
    const bool loaded =
        run_command({"pactl", "load-module", "module-raop-sink", "server=127.0.0.1:50000",
                     "sink_name=raop", "protocol=UDP", "encryption=none", "codec=ALAC"},
                    10000) == 0;
    // A daemon that ended while it set the sink up (the race above) is not the receiver's fault.
    ASSERT_TRUE(loaded || pulse.Wait(3000) != -1) << "the RAOP sink did not load";
    // Its OPTIONS exchange (one connection of its own, which reports nothing) must be over
    // before playing: the idle connection is left.
    if (loaded) {
      // Polls for up to about ten seconds until one connection is left, the idle one opened above.
      for (int i = 0; i < 100 && harness->airtunes_connections() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(harness->airtunes_connections(), 1u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // -1 stands for "not played" when the sink did not load or the daemon no longer answers; like
    // a failing paplay, it leads to another attempt.
    const int played =
        loaded && pulse.Answers() ? run_command({"paplay", "-d", "raop", wav}, 25000) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Must be asked before Stop(), after which the daemon is gone in either case. It only chooses
    // the wording of the message below.
    const bool pulse_died = played != 0 && pulse.Wait(3000) != -1;
    pulse.Stop();
    ::close(idle);
    // The result is ignored here because the count after the loop checks the same message.
    harness->wait_for(k_srv_airtune_closed, 1, 5000);
    if (played == 0) break;
    harness->stop();
    std::fprintf(stderr, "paplay failed during attempt %d (pulseaudio %s); starting again\n",
                 attempt + 1, pulse_died ? "aborted" : "refused it");
  }
  EXPECT_GE(harness->count(k_srv_audio_data), 1);
  EXPECT_GE(harness->count(k_srv_airtune_closed), 1);
  const auto opens = harness->opens();
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens.back().alac, 1u);
  const auto pushes = harness->pushes();
  harness->stop();
  // Fatal lower bound, so that the loop below cannot pass on an empty or nearly empty recording.
  ASSERT_GT(pushes.size(), 100u);
  std::vector<int16_t> received;
  for (const auto& p : pushes) {
    ASSERT_EQ(p.packet.payload_type, ns_liveplay::k_payload_alac);
    // Uncompressed ALAC frames carry the plain samples, so decoding loses nothing and exact
    // equality can be asked for. Each packet's samples are appended in order of arrival.
    ASSERT_TRUE(bd_air::test::decode_uncompressed_alac(p.data, received));
  }
  const std::vector<int16_t> sent = bd_air::test::wav_samples(wav);
  // Index of the first sound in the sample list: about 264600 for the sent file, from 3 seconds
  // times 44100 frames times 2 channels.
  const size_t sent_start = bd_air::test::first_sound(sent);
  const size_t received_start = bd_air::test::first_sound(received);
  ASSERT_LT(received_start, received.size()) << "no sound arrived";
  // Also guards std::equal below, which would read past the end of received if it held less sound
  // than was sent. Extra samples after the tone are allowed.
  ASSERT_GE(received.size() - received_start, sent.size() - sent_start);
  EXPECT_TRUE(std::equal(sent.begin() + static_cast<long>(sent_start), sent.end(),
                         received.begin() + static_cast<long>(received_start)));
}

}  // namespace
