/*
 * Runs the VISCA control against a scripted camera over a pty pair made by socat, and checks the
 * numbering of serial ports on a made-up device folder. The camera's thread gathers bytes up to
 * 0xFF, records them as one command and plays back the script entry of the same index, so a test
 * states both sides of the exchange by position. The fixture has the pty pair running before a
 * test opens either end. Creating the control uses up the first script entries, and each later Set
 * takes the next one.
 */
#include "engine/capture/visca_control.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/capture/capture_test_support.h"
#include "engine/core/engine_iids.h"
#include "engine/core/engine_test_support.h"
#include "platform/serial/serial_port.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

// A pty pair from socat: the camera's end and the host's end. socat names each pty before it
// makes it raw, so a line is set up only once socat says it is moving data: a port opened
// before that may have its settings overwritten by socat's.
class PtyPair {
 public:
  explicit PtyPair(const std::string& dir) : cam_(dir + "/cam"), host_(dir + "/host") {
    int notices[2];
    // Close-on-exec keeps the pipe's own descriptors out of socat; only the copy that dup2 puts on
    // its stderr survives the exec.
    if (pipe2(notices, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(notices[1], STDERR_FILENO);
      execlp("socat", "socat", "-d", "-d", ("pty,raw,echo=0,link=" + cam_).c_str(),
             ("pty,raw,echo=0,link=" + host_).c_str(), static_cast<char*>(nullptr));
      // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers copied
      // from the parent, and the pipe closes, so the parent reads end of file and ready_ stays
      // false.
      _exit(127);
    }
    // With the parent's write end still open, the read below would never see end of file if socat
    // died early, and the constructor would hang.
    close(notices[1]);
    notices_ = notices[0];  // kept open while socat runs: it writes a notice as it ends
    std::string said;
    char buf[256];
    ssize_t n;
    // A notice may be split over several reads, so the search covers all the text so far and not
    // just the last piece.
    while (said.find("starting data transfer loop") == std::string::npos &&
           (n = read(notices_, buf, sizeof buf)) > 0) {
      said.append(buf, static_cast<size_t>(n));
    }
    ready_ = said.find("starting data transfer loop") != std::string::npos;
  }
  ~PtyPair() {
    // pid_ is -1 when the pipe or the fork failed, and kill(-1) would signal every process this
    // user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (notices_ >= 0) close(notices_);
  }
  bool ready() const { return ready_; }
  const std::string& cam() const { return cam_; }
  const std::string& host() const { return host_; }

 private:
  std::string cam_, host_;
  pid_t pid_ = -1;
  int notices_ = -1;
  bool ready_ = false;
};

// Answers each command by a script: the replies for the n-th command, or silence.
class ScriptedCamera {
 public:
  ScriptedCamera(const std::string& path, std::vector<std::vector<Bytes>> script)
      : script_(std::move(script)) {
    opened_ = port_.Open(path);
    // Started in the constructor's body, when the members the thread uses exist and the port has
    // been opened.
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedCamera() {
    // The thread uses port_ and commands_, so it has to be joined before the members are
    // destroyed.
    stop_ = true;
    thread_.join();
  }
  bool opened() const { return opened_; }
  std::vector<Bytes> Commands() {
    // Hands out a copy under the lock, since the camera's thread may be appending at the same
    // time.
    std::lock_guard<std::mutex> l(m_);
    return commands_;
  }

 private:
  void Run() {
    Bytes command;
    while (!stop_) {
      uint8_t b;
      // A time-out or an error only leads back to the stop_ check; the bytes of a half-received
      // command are kept.
      if (port_.ReadByte(&b, 20) != 1) continue;
      command.push_back(b);
      if (b != 0xFF) continue;
      size_t n;
      {
        std::lock_guard<std::mutex> l(m_);
        // Recorded before any reply is written: once the control has its reply, the command is
        // sure to be in Commands().
        commands_.push_back(command);
        n = commands_.size() - 1;
      }
      command.clear();
      // Commands past the end of the script are recorded but get no answer, which is how a test
      // plays a silent camera.
      if (n < script_.size()) {
        for (const Bytes& reply : script_[n]) port_.Write(reply.data(), reply.size(), 1000);
      }
    }
  }

  bd::SerialPort port_;
  bool opened_ = false;
  std::vector<std::vector<Bytes>> script_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Bytes> commands_;
  std::thread thread_;
};

// Replies from camera 1 (0x90): 0x41 acknowledges a command and 0x51 reports its completion, both
// for socket 1.
const Bytes kAck = {0x90, 0x41, 0xFF};
const Bytes kDone = {0x90, 0x51, 0xFF};
// Answers to the three set-up commands. The first carries the next free address, so 0x02 means
// that one camera is on the line.
const std::vector<Bytes> kSetupOk[] = {{{0x88, 0x30, 0x02, 0xFF}}, {{0x90, 0x50, 0xFF}},
                                       {{0x90, 0x50, 0x00, 0x20, 0x00, 0x00, 0xFF}}};

class ViscaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!capture_test::HaveTool("socat")) GTEST_SKIP() << "needs socat";
    pty_ = std::make_unique<PtyPair>(dir_.path);
    ASSERT_TRUE(pty_->ready()) << "socat did not start";
  }
  // Puts the set-up answers in front, so the first entry of `after` answers command 3, counted
  // from 0.
  std::vector<std::vector<Bytes>> Script(std::vector<std::vector<Bytes>> after) {
    std::vector<std::vector<Bytes>> s(std::begin(kSetupOk), std::end(kSetupOk));
    s.insert(s.end(), after.begin(), after.end());
    return s;
  }
  capture_test::TempFolder dir_;
  // Declared after dir_ and so destroyed before it: socat ends while the folder with its links
  // still exists.
  std::unique_ptr<PtyPair> pty_;
};

TEST_F(ViscaTest, DrivesSendTheTableBytesAndNeedBothReplies) {
  // Four drives follow the set-up; the third is acknowledged and then refused with an error reply
  // (0x60).
  ScriptedCamera camera(pty_->cam(), Script({{kAck, kDone},
                                             {kAck, kDone},
                                             {kAck, {0x90, 0x60, 0x02, 0xFF}},
                                             {kAck, kDone}}));
  ASSERT_TRUE(camera.opened());
  ComPtr<IWdNUnknown> object;
  ASSERT_EQ(CreateVISCAControlOnPath(pty_->host().c_str(), object.Receive()), kOk);
  EXPECT_EQ(dynamic_cast<CVISCAControl*>(object.Get())->cameras(), 1);
  // The line as a camera expects it.
  std::string stty;
  if (FILE* p = popen(("stty -F " + pty_->host() + " -a").c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) stty += buf;
    pclose(p);
  }
  // stty prints a minus before a setting that is off: no parity, one stop bit, no XON/XOFF on
  // output.
  for (const char* flag : {"9600", "cs8", "-parenb", "-cstopb", "-ixon"}) {
    EXPECT_NE(stty.find(flag), std::string::npos) << flag << " in " << stty;
  }
  // Held exclusively: another process's open is refused (root's goes through, but sees it).
  const int other = open(pty_->host().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (other >= 0) {
    int exclusive = 0;
    EXPECT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    close(other);
  } else {
    EXPECT_EQ(errno, EBUSY);
  }
  ComPtr<IVideoCameraPTZF> ptzf;
  ASSERT_EQ(QueryAs(object.Get(), IID_IVideoCameraPTZF, ptzf), kOk);
  EXPECT_EQ(ptzf->Set(kPtzfTiltRelative, 0), kOk);
  EXPECT_EQ(ptzf->Set(kPtzfZoomRelative, 5), kOk);
  EXPECT_EQ(ptzf->Set(kPtzfPanRelative, -3), kErrFail);  // an error reply instead of completion
  EXPECT_EQ(ptzf->Set(kPtzfPanRelative, 1), kOk);
  const auto commands = camera.Commands();
  // Three set-up commands and four drives; the refused drive was sent as well, and just once.
  ASSERT_EQ(commands.size(), 7u);
  EXPECT_EQ(commands[0], (Bytes{0x88, 0x30, 0x01, 0xFF}));
  EXPECT_EQ(commands[1], (Bytes{0x88, 0x01, 0x00, 0x01, 0xFF}));
  EXPECT_EQ(commands[2], (Bytes{0x81, 0x09, 0x00, 0x02, 0xFF}));
  // The last two bytes before 0xFF are the pan and tilt directions, where 03 is stop. A value's
  // sign picks the direction and its size is not sent: -3 gives 01 (left), 1 gives 02 (right), 0
  // stops.
  EXPECT_EQ(commands[3], (Bytes{0x81, 0x01, 0x06, 0x01, 0x0C, 0x0A, 0x03, 0x03, 0xFF}));
  EXPECT_EQ(commands[4], (Bytes{0x81, 0x01, 0x04, 0x07, 0x02, 0xFF}));
  EXPECT_EQ(commands[5], (Bytes{0x81, 0x01, 0x06, 0x01, 0x0C, 0x0A, 0x01, 0x03, 0xFF}));
  EXPECT_EQ(commands[6], (Bytes{0x81, 0x01, 0x06, 0x01, 0x0C, 0x0A, 0x02, 0x03, 0xFF}));

  int value = 0, min = 0;
  EXPECT_EQ(ptzf->Get(kPtzfPanRelative, &value), kOk);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(ptzf->GetRange(kPtzfZoomRelative, &min, nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(min, 1);
  // Absolute pan and relative focus are expected to fail as unsupported, while property 0 is an
  // invalid argument.
  EXPECT_EQ(ptzf->GetRange(kPtzfPan, &min, nullptr, nullptr, nullptr), kErrFail);
  EXPECT_EQ(ptzf->Set(kPtzfFocusRelative, 1), kErrFail);
  EXPECT_EQ(ptzf->Set(0, 1), kErrInvalidArg);
}

TEST_F(ViscaTest, SetUpAcceptsAnEchoedClearAndClampsTheCameraCount) {
  // The address answer holds 0, and 0 - 1 in a byte would be 255 cameras. The script ends after
  // two answers, so creation has to succeed without a reply to any further command.
  ScriptedCamera camera(pty_->cam(), {{{0x88, 0x30, 0x00, 0xFF}}, {{0x88, 0x01, 0x00, 0x01, 0xFF}}});
  ComPtr<IWdNUnknown> object;
  ASSERT_EQ(CreateVISCAControlOnPath(pty_->host().c_str(), object.Receive()), kOk);
  EXPECT_EQ(dynamic_cast<CVISCAControl*>(object.Get())->cameras(), 0);  // not 255
}

TEST_F(ViscaTest, SilenceAndBadRepliesFailTheSetUp) {
  {
    // Each camera has its own block, so its thread is joined before the next one reads the same
    // pty; two readers would split the bytes between them.
    ScriptedCamera silent(pty_->cam(), {});
    ComPtr<IWdNUnknown> object;
    EXPECT_EQ(CreateVISCAControlOnPath(pty_->host().c_str(), object.Receive()), kErrFail);
    // Set-up gives up after the first unanswered command instead of sending the rest.
    EXPECT_EQ(silent.Commands().size(), 1u);
  }
  {
    // Five bytes where the address answer has four: the terminator alone does not make a reply
    // valid.
    ScriptedCamera wrong(pty_->cam(), {{{0x88, 0x30, 0x02, 0x00, 0xFF}}});
    ComPtr<IWdNUnknown> object;
    EXPECT_EQ(CreateVISCAControlOnPath(pty_->host().c_str(), object.Receive()), kErrFail);
  }
  ComPtr<IWdNUnknown> object;
  EXPECT_EQ(CreateVISCAControlOnPath((dir_.path + "/none").c_str(), object.Receive()), kErrFail);
  EXPECT_EQ(CreateVISCAControlOnPath(pty_->host().c_str(), nullptr), kErrInvalidArg);
}

// Port numbers count the machine's serial lines: built-in ports with a UART (by number, not by
// name), then USB adapters, then ACM devices; nodes that are no serial line are left out.
TEST(SerialPorts, NumberedInAStableOrder) {
  capture_test::TempFolder dir;
  const std::string dev = dir.path + "/dev", sys = dir.path + "/sys";
  mkdir(dev.c_str(), 0700);
  mkdir(sys.c_str(), 0700);
  // A `uart` of 0 or more also writes a type file under `sys`; with -1 the node has no entry
  // there.
  auto node = [&](const std::string& name, int uart = -1) {
    std::ofstream(dev + "/" + name).put('x');
    if (uart >= 0) {
      mkdir((sys + "/" + name).c_str(), 0700);
      std::ofstream(sys + "/" + name + "/type") << uart << "\n";
    }
  };
  // Created out of order and mixed with names that must be dropped, such as ttyUSBx and ttyS,
  // which have no number.
  for (const char* name : {"ttyUSB1", "ttyACM0", "ttyUSB0", "ttyUSBx", "tty0", "ttyS", "video0"}) {
    node(name);
  }
  node("ttyS10", 4);
  node("ttyS2", 4);
  node("ttyS0", 4);
  node("ttyS1", 0);  // a node without a UART behind it
  // Sorted as text, ttyS10 would come before ttyS2. ttyS1 is absent because its type is 0.
  const std::vector<std::string> want = {dev + "/ttyS0",   dev + "/ttyS2",   dev + "/ttyS10",
                                         dev + "/ttyUSB0", dev + "/ttyUSB1", dev + "/ttyACM0"};
  EXPECT_EQ(bd::SerialPort::ListPorts(dev, sys), want);
  EXPECT_TRUE(bd::SerialPort::ListPorts(dir.path + "/none", sys).empty());
}

}  // namespace
}  // namespace Morvia
