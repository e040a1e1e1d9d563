// Sender sessions against beamdock started by hand on a private 1920x1080 Xvfb, each case in a
// network namespace of its own, looked at as a user sees them: the main window's place and
// picture as the X server holds them. Mirroring comes from the project's test sender with the
// test key module; photo and play sessions from a socket that speaks as a photo sender does.
#include "app/testing/standalone_beamdock.h"
#include "platform/ui/testing/xvfb_server.h"

#include <future>
#include <mutex>

namespace {

using namespace bd_app::test;

// One AirPlay connection to the receiver's port 7000.
class air_connection {
 public:
  air_connection() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  ~air_connection() { close(); }
  air_connection(const air_connection&) = delete;
  air_connection& operator=(const air_connection&) = delete;
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends one request and returns the reply's status line ("" when none came).
  std::string request(const std::string& head, const std::string& body = {}) {
    const std::string text =
        head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (fd_ < 0 || ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
      return {};
    std::string reply;
    char c;
    while (reply.find("\r\n\r\n") == std::string::npos && reply.size() < 65536) {
      if (::recv(fd_, &c, 1, 0) != 1) return {};
      reply += c;
    }
    const size_t at = reply.find("Content-Length: ");
    size_t left = at == std::string::npos ? 0 : std::strtoul(reply.c_str() + at + 16, nullptr, 10);
    std::vector<char> skip(4096);
    while (left > 0) {
      const ssize_t k = ::recv(fd_, skip.data(), std::min(left, skip.size()), 0);
      if (k <= 0) break;
      left -= size_t(k);
    }
    return reply.substr(0, reply.find("\r\n"));
  }

 private:
  int fd_ = -1;
};

// A photo or play sender's session: information and the reverse channel, as senders open them.
struct air_session {
  explicit air_session(const std::string& id) : id(id) {
    info = main.request("GET /server-info HTTP/1.1\r\nX-Apple-Session-ID: " + id + "\r\n");
    reverse = events.request(
        "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n"
        "X-Apple-Purpose: event\r\nX-Apple-Session-ID: " +
        id + "\r\n");
  }
  std::string photo(const std::string& jpeg, const std::string& key) {
    return main.request("PUT /photo HTTP/1.1\r\nX-Apple-AssetKey: " + key +
                            "\r\nX-Apple-Session-ID: " + id + "\r\n",
                        jpeg);
  }
  std::string play() {
    return main.request("POST /play HTTP/1.1\r\nX-Apple-Session-ID: " + id + "\r\n",
                        "Content-Location: http://127.0.0.1:9/movie.mp4\nStart-Position: 0\n");
  }
  std::string id;
  air_connection main, events;
  std::string info, reverse;
};

bool near(const uint8_t* px, uint32_t rgb, int tolerance = 48) {
  return std::abs(px[0] - int(rgb >> 16 & 0xFF)) <= tolerance &&
         std::abs(px[1] - int(rgb >> 8 & 0xFF)) <= tolerance &&
         std::abs(px[2] - int(rgb & 0xFF)) <= tolerance;
}

// How many of the picture's pixels are near the colour.
size_t pixels_near(const window_picture& p, uint32_t rgb, int tolerance = 48) {
  size_t n = 0;
  for (size_t i = 0; i + 2 < p.rgb.size(); i += 3) n += near(&p.rgb[i], rgb, tolerance);
  return n;
}

std::string describe(const window_picture& p) {
  if (p.empty()) return "no picture (window not viewable)";
  const uint8_t* c = p.at(p.width / 2, p.height / 2);
  char text[128];
  std::snprintf(text, sizeof text, "%dx%d+%d+%d, centre %02x%02x%02x", p.width, p.height, p.x, p.y,
                c[0], c[1], c[2]);
  return text;
}

class StandaloneSessions : public ::testing::Test {
 protected:
  // Inside the case's namespace: Xvfb, beamdock and its instruction window. False to skip.
  bool start_receiver(bare_setup setup = {}) { return start_display() && launch(std::move(setup)); }
  // Inside the case's namespace: Xvfb and a working folder. False to skip.
  bool start_display() {
    if (run("for p in xwininfo ffmpeg; do command -v $p; done | wc -l") != "2\n") {
      skip_ = "needs xwininfo (x11-utils) and ffmpeg";
      return false;
    }
    if (!xvfb_.Start("1920x1080x24")) {
      skip_ = "needs Xvfb";
      return false;
    }
    char dir_name[] = "/tmp/bd_sessions_XXXXXX";
    dir_ = ::mkdtemp(dir_name);
    x_ = std::make_unique<x_display>(xvfb_.display());
    EXPECT_TRUE(x_->ok());
    return true;
  }
  // Starts beamdock on the case's display and waits for its instruction window.
  bool launch(bare_setup setup) {
    setup.env.push_back("BEAMDOCK_KEY_MODULE=" BD_KEY_MODULE);
    setup.env.push_back("BEAMDOCK_AUDIO_DEVICE=null");
    beamdock_ = std::make_unique<bare_beamdock>(xvfb_.display(), setup);
    bool up = beamdock_->started() &&
              wait_for([] { return port_answers(7000) && port_answers(50000); }, 15000);
    up = up && wait_for(
                   [&] {
                     instruction_ = window_named(xvfb_.display(), "instruction");
                     return !instruction_.empty() && viewable(xvfb_.display(), instruction_);
                   },
                   10000);
    main_ = window_named(xvfb_.display(), "air render");
    EXPECT_TRUE(up && !main_.empty()) << "the receiver did not come up";
    return up && !main_.empty();
  }
  void TearDown() override {
    if (!dir_.empty()) run("rm -rf " + dir_);
  }
  // Ends beamdock (or the stand-in that drives it) as a terminal would, waits until its ports
  // are free and returns its log.
  std::string stop_receiver() {
    ::kill(beamdock_->pid(), SIGTERM);
    int status = 0;
    EXPECT_TRUE(beamdock_->wait_end(15000, &status));
    EXPECT_TRUE(wait_for([] { return !port_answers(7000); }, 15000));
    return beamdock_->log();
  }

  std::string make(const std::string& name, const std::string& ffmpeg_args) {
    const std::string path = dir_ + "/" + name;
    EXPECT_EQ(run("ffmpeg -loglevel error " + ffmpeg_args + " " + path + " 2>&1; echo $?"), "0\n");
    return path;
  }
  // A JPEG photo of one colour.
  std::string photo(const std::string& colour, const std::string& size) {
    return read_file(make(colour + "_" + size + ".jpg",
                          "-f lavfi -i color=c=" + colour + ":s=" + size + " -frames:v 1"));
  }

  // A clip of one colour, 30 pictures (or as many as given) at 30 a second.
  std::string colour_clip(const std::string& colour, const std::string& size, int pictures = 30) {
    return make(colour + "_" + size + "_" + std::to_string(pictures) + ".h264",
                "-f lavfi -i color=c=" + colour + ":s=" + size + ":r=30 -frames:v " +
                    std::to_string(pictures) + " -c:v libx264 -preset ultrafast -bf 0 -g 30 -f h264");
  }
  // Mirrors a clip with the project's test sender; what it printed.
  std::string mirror(const std::string& path) {
    return run(std::string(BD_SENDER) + " 127.0.0.1 50000 " + path +
               " --mirror-port 7100 --fps 30 --hold-ms 1500 2>&1");
  }

  // A sender in the background whose session lasts until end() sends it the signal (or its own
  // end, a minute or so on): a busy machine may take seconds to draw a session's first picture,
  // so the window is looked at while the session lasts, and the session ends once the looks are
  // done.
  class held_sender {
   public:
    held_sender(const std::string& dir, const std::string& command, int signal = SIGTERM)
        : pid_file_(dir + "/held.pid"), signal_(signal) {
      std::remove(pid_file_.c_str());
      reader_ = std::thread([this, command] {
        FILE* p = ::popen(("echo $$ >" + pid_file_ + "; exec " + command + " 2>&1").c_str(), "r");
        char buf[4096];
        ssize_t n;
        while (p && (n = ::read(::fileno(p), buf, sizeof buf)) > 0) {
          std::lock_guard<std::mutex> hold(lock_);
          output_.append(buf, size_t(n));
        }
        if (p) ::pclose(p);
        std::lock_guard<std::mutex> hold(lock_);
        ended_ = true;
      });
    }
    ~held_sender() {
      end();
      if (reader_.joinable()) reader_.join();
    }
    bool ended() {
      std::lock_guard<std::mutex> hold(lock_);
      return ended_;
    }
    // Ends the session once the sender has said `after` (so much is sent).
    void end(const std::string& after = {}) {
      auto said = [&] {
        std::lock_guard<std::mutex> hold(lock_);
        return ended_ || contains(output_, after);
      };
      pid_t pid = 0;
      while (!said() || !(ended() || std::ifstream(pid_file_) >> pid))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (pid > 0 && !ended()) ::kill(pid, signal_);
    }
    // What the sender printed, once it has ended.
    std::string output() {
      if (reader_.joinable()) reader_.join();
      return output_;
    }

   private:
    std::string pid_file_;
    int signal_;
    std::mutex lock_;
    std::string output_;
    bool ended_ = false;
    std::thread reader_;
  };
  // Mirrors a clip with the project's test sender, its session held after the last picture
  // (until SIGTERM ends the sender, as its user would).
  std::unique_ptr<held_sender> mirror_held(const std::string& path) {
    return std::make_unique<held_sender>(dir_, std::string(BD_SENDER) + " 127.0.0.1 50000 " +
                                                   path + " --mirror-port 7100 --fps 30 " +
                                                   "--hold-ms 60000");
  }

  window_picture main_picture() { return x_->picture(main_); }
  // Waits until the main window shows mostly the colour (or gives up after ms); the last look.
  window_picture wait_picture(uint32_t rgb, int ms = 10000) {
    window_picture p;
    wait_for(
        [&] {
          p = main_picture();
          return !p.empty() && pixels_near(p, rgb) * 2 > size_t(p.width) * p.height;
        },
        ms);
    return p;
  }
  bool wait_main_hidden(int ms = 10000) {
    return wait_for([&] { return !viewable(xvfb_.display(), main_); }, ms);
  }

  bd_ui::test::XvfbServer xvfb_;
  std::string dir_, main_, instruction_, skip_;
  std::unique_ptr<bare_beamdock> beamdock_;
  std::unique_ptr<x_display> x_;
};

#define START_RECEIVER(...)                    \
  BD_IN_FRESH_NETWORK_NAMESPACE();             \
  if (!start_receiver(__VA_ARGS__)) {          \
    if (!skip_.empty()) GTEST_SKIP() << skip_; \
    FAIL() << "the receiver did not come up";  \
  }

constexpr uint32_t k_red = 0xFF0000, k_green = 0x00FF00, k_blue = 0x0000FF;

TEST_F(StandaloneSessions, PhotoAndPlaySessionsInARowAreEachDrawn) {
  START_RECEIVER();
  const struct {
    const char* colour;
    uint32_t rgb;
  } photos[] = {{"red", k_red}, {"lime", k_green}, {"blue", k_blue}};
  int n = 0;
  for (const auto& p : photos) {
    SCOPED_TRACE(p.colour);
    {
      air_session s("11111111-2222-3333-4444-55555555555" + std::to_string(n));
      EXPECT_TRUE(contains(s.info, " 200 ")) << s.info;
      EXPECT_TRUE(contains(s.reverse, " 101 ")) << s.reverse;
      EXPECT_TRUE(
          contains(s.photo(photo(p.colour, "320x240"), "k" + std::to_string(n++)), " 200 "));
      const window_picture shown = wait_picture(p.rgb);
      EXPECT_GT(pixels_near(shown, p.rgb) * 2, size_t(shown.width) * shown.height)
          << describe(shown);
    }
    // The sender went: the main window goes, the instructions come back.
    EXPECT_TRUE(wait_main_hidden());
  }
  {
    air_session s("11111111-2222-3333-4444-555555555559");
    EXPECT_TRUE(contains(s.play(), " 200 "));
    // Our own picture, in place of the film that is not fetched: not the last photo.
    window_picture shown;
    EXPECT_TRUE(wait_for(
        [&] {
          shown = main_picture();
          return !shown.empty() && pixels_near(shown, k_blue) == 0 &&
                 pixels_near(shown, 0x000000, 16) < size_t(shown.width) * shown.height;
        },
        10000))
        << describe(shown);
  }
  EXPECT_TRUE(wait_main_hidden());
  stop_receiver();
}

// A session's window shows nothing of the session before: from black until its own first
// picture is drawn. Each round mirrors a large red picture, then a smaller blue one whose window
// is looked at as often as the X server lets us until the blue is there.
TEST_F(StandaloneSessions, ASessionStartsWithoutThePreviousPicture) {
  START_RECEIVER();
  const std::string red = colour_clip("red", "1280x720"), blue = colour_clip("blue", "640x360");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_TRUE(contains(mirror(red), "30 access units sent"));
    ASSERT_TRUE(wait_main_hidden());
    auto second = mirror_held(blue);
    std::vector<window_picture> looks;
    for (bool last = false; !last;) {
      last = second->ended();
      window_picture p = main_picture();
      if (p.empty()) continue;
      const bool done = pixels_near(p, k_blue) * 2 > size_t(p.width) * p.height;
      looks.push_back(std::move(p));
      if (done) break;
    }
    second->end("access units sent");
    EXPECT_TRUE(contains(second->output(), "30 access units sent"));
    ASSERT_FALSE(looks.empty()) << "the blue session was not shown";
    const window_picture& last = looks.back();
    EXPECT_GT(pixels_near(last, k_blue) * 2, size_t(last.width) * last.height) << describe(last);
    for (size_t i = 0; i < looks.size(); ++i) {
      EXPECT_EQ(pixels_near(looks[i], k_red), 0u) << "look " << i << ": " << describe(looks[i]);
      EXPECT_EQ(pixels_near(looks[i], 0xFFFFFF, 24), 0u)
          << "look " << i << ": " << describe(looks[i]);
    }
    ASSERT_TRUE(wait_main_hidden());
  }
}

// Two photo sessions, two mirroring sessions and two shared screens (the receiver driven by the
// stand-in, as the meeting client drives it), each of the same size as the one before: every
// session opens the window at its picture's size. As each ends, the window is looked at as often
// as the X server lets us until it goes: no look at another size shows the session's colour (a
// corner of its last picture in the window shrinking back to the instructions' size).
TEST_F(StandaloneSessions, SessionsOfOneSizeInARowAreEachDrawnAtThatSize) {
  START_RECEIVER(bare_setup{{}, {}, true, {"--link-password", "same-size"}, {}});
  // The looks from now until the main window is hidden (10 s at most): how many there were and
  // a description of each one that showed the colour at a size other than w x h.
  auto watch_end = [&](uint32_t rgb, int w, int h, int* looks) {
    std::string stray;
    *looks = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const window_picture p = main_picture();
      if (p.empty()) break;
      ++*looks;
      if ((p.width != w || p.height != h) && pixels_near(p, rgb) > 0) stray += describe(p) + "; ";
    }
    return stray;
  };
  // Looks until the window shows the colour at w x h: for 10 s after a photo's answer, or for as
  // long as a held sender's session lasts.
  auto drawn_at = [&](uint32_t rgb, int w, int h, held_sender* sender = nullptr) {
    window_picture p;
    auto drawn = [&] {
      p = main_picture();
      return p.width == w && p.height == h &&
             pixels_near(p, rgb) * 2 > size_t(p.width) * p.height;
    };
    if (!sender) {
      wait_for(drawn, 10000);
      return p;
    }
    for (bool last = false; !last;) {
      last = sender->ended();
      if (drawn()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return p;
  };
  int looks = 0;
  const std::string red = photo("red", "1600x1000");
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE("photo session " + std::to_string(n));
    {
      air_session s("31111111-2222-3333-4444-55555555555" + std::to_string(n));
      EXPECT_TRUE(contains(s.photo(red, "same" + std::to_string(n)), " 200 "));
      const window_picture shown = drawn_at(k_red, 1600, 1000);
      EXPECT_EQ(shown.width, 1600) << describe(shown);
      EXPECT_EQ(shown.height, 1000) << describe(shown);
    }
    EXPECT_EQ(watch_end(k_red, 1600, 1000, &looks), "") << looks << " looks";
  }
  const std::string blue = colour_clip("blue", "1280x720");
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE("mirroring session " + std::to_string(n));
    auto sender = mirror_held(blue);
    const window_picture shown = drawn_at(k_blue, 1280, 720, sender.get());
    EXPECT_EQ(shown.width, 1280) << describe(shown);
    EXPECT_EQ(shown.height, 720) << describe(shown);
    sender->end("access units sent");
    EXPECT_EQ(watch_end(k_blue, 1280, 720, &looks), "") << looks << " looks";
    EXPECT_TRUE(contains(sender->output(), "30 access units sent"));
    ASSERT_TRUE(wait_main_hidden());
  }
  // 30 s of pictures, stopped (SIGINT: the link says goodbye after its linger, as at the clip's
  // end) once the window has been looked at.
  const std::string green = colour_clip("lime", "1280x720", 300);
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE("shared screen " + std::to_string(n));
    held_sender sharer(dir_, std::string(BD_STANDIN) + " --share " + green +
                                 " --password same-size --fps 10", SIGINT);
    const window_picture shown = drawn_at(k_green, 1280, 720, &sharer);
    EXPECT_EQ(shown.width, 1280) << describe(shown);
    EXPECT_EQ(shown.height, 720) << describe(shown);
    sharer.end();
    EXPECT_EQ(watch_end(k_green, 1280, 720, &looks), "") << looks << " looks";
    sharer.output();
    ASSERT_TRUE(wait_main_hidden());
  }
  // A sender that leaves as soon as its pictures are out: the last of them are still on their
  // way when the session closes, and reach the next session's player first. A stream's end is no
  // decoding error.
  const std::string moving = make("testsrc2_1280x720_150.h264",
                                  "-f lavfi -i testsrc2=s=1280x720:r=30 -frames:v 150 -c:v libx264 "
                                  "-preset ultrafast -bf 0 -g 30 -f h264");
  EXPECT_TRUE(contains(
      run(std::string(BD_SENDER) + " 127.0.0.1 50000 " + moving + " --mirror-port 7100 2>&1"),
      "150 access units sent"));
  ASSERT_TRUE(wait_main_hidden());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string log = stop_receiver();
  EXPECT_FALSE(contains(log, "avcodec_send_packet failed")) << log;
}

// Headless, and with software drawing (no GL driver's own memory in the way), a receiver holds
// within 16 MB of what it held fresh, less than one 12-megapixel picture, within 10 s of its photo
// session's end (a slideshow that ends on its largest photo) and again of its mirroring session's.
class SessionMemory : public StandaloneSessions, public ::testing::WithParamInterface<bool> {
 protected:
  // Without a display: no window, nothing drawn. False to skip.
  bool start_headless(bare_setup setup) {
    if (run("command -v ffmpeg | wc -l") != "1\n") {
      skip_ = "needs ffmpeg";
      return false;
    }
    char dir_name[] = "/tmp/bd_sessions_XXXXXX";
    dir_ = ::mkdtemp(dir_name);
    setup.env.push_back("BEAMDOCK_KEY_MODULE=" BD_KEY_MODULE);
    setup.env.push_back("BEAMDOCK_AUDIO_DEVICE=null");
    beamdock_ = std::make_unique<bare_beamdock>("", setup);
    return beamdock_->started() &&
           wait_for([] { return port_answers(7000) && port_answers(50000); }, 15000);
  }
};

TEST_P(SessionMemory, GoesBackAfterTheSessionsEnd) {
  const bool headless = GetParam();
  const bare_setup setup{{}, {{"vexo/morvia.ini", "[render]\nmethod=gdi\n"}}, true, {}, {}};
  BD_IN_FRESH_NETWORK_NAMESPACE();
  if (!(headless ? start_headless(setup) : start_receiver(setup))) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    FAIL() << "the receiver did not come up";
  }
  // The case runs in a process namespace of its own under the machine's /proc: the receiver is
  // found there as this thread's child of that name.
  auto resident_kb = [&] {
    std::istringstream children(read_file("/proc/thread-self/children"));
    for (std::string pid; children >> pid;) {
      if (read_file("/proc/" + pid + "/comm") != "beamdock\n") continue;
      const std::string status = read_file("/proc/" + pid + "/status");
      const size_t at = status.find("VmRSS:");
      if (at != std::string::npos) return std::strtol(status.c_str() + at + 6, nullptr, 10);
    }
    return 0L;
  };
  // What a session's last picture took stays until the next picture unless the session's end
  // lets it go: the slideshow ends on its largest photo.
  std::vector<std::string> photos;
  for (const char* size :
       {"1600x1000", "1000x1500", "3000x4000", "1920x1080", "1280x960", "4000x3000"}) {
    photos.push_back(
        read_file(make(std::string("testsrc2_") + size + ".jpg",
                       std::string("-f lavfi -i testsrc2=s=") + size + " -frames:v 1")));
  }
  const std::string clip = make("testsrc2_1280x720.h264",
                                "-f lavfi -i testsrc2=s=1280x720:r=30 -frames:v 300 -c:v libx264 "
                                "-preset ultrafast -bf 0 -g 30 -f h264");
  const long fresh = resident_kb();
  const long bound = fresh + 16 * 1024;
  auto settled_kb = [&] {
    long now = resident_kb();
    wait_for([&] { return (now = resident_kb()) <= bound; }, 10000);
    return now;
  };
  auto session_ended = [&] {
    // Headless, nothing shows when the session ends: its end is the connection's close.
    if (!headless) {
      EXPECT_TRUE(wait_main_hidden());
    }
  };
  long busy = 0;
  {
    // A slideshow of pictures of several sizes, 12-megapixel camera photos among them.
    air_session s("41111111-2222-3333-4444-555555555550");
    for (size_t i = 0; i < photos.size(); ++i) {
      EXPECT_TRUE(contains(s.photo(photos[i], "memory" + std::to_string(i)), " 200 "));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      busy = std::max(busy, resident_kb());
    }
    // The last photo is shown (decoded, converted, drawn) before the session ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    busy = std::max(busy, resident_kb());
  }
  session_ended();
  const long after_photos = settled_kb();
  // Ten seconds of pictures sent in one burst rather than at their picture rate.
  EXPECT_TRUE(contains(run(std::string(BD_SENDER) + " 127.0.0.1 50000 " + clip +
                           " --mirror-port 7100 --hold-ms 1500 2>&1"),
                       "300 access units sent"));
  busy = std::max(busy, resident_kb());
  session_ended();
  const long after_mirroring = settled_kb();
  std::printf(
      "resident (%s): fresh %ld kB, in the sessions %ld kB, after the photos %ld kB, after the "
      "mirroring %ld kB\n",
      headless ? "headless" : "software drawing", fresh, busy, after_photos, after_mirroring);
  EXPECT_GT(fresh, 0);
  EXPECT_LE(after_photos, bound) << "fresh " << fresh << " kB, in the sessions " << busy;
  EXPECT_LE(after_mirroring, bound) << "fresh " << fresh << " kB, in the sessions " << busy;
}

INSTANTIATE_TEST_SUITE_P(Drawing, SessionMemory, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "Headless" : "Software");
                         });

// The instructions (no Wi-Fi network here: the long hint in its place) are seen whole: the
// window's right margin, inside its frame, holds no text.
TEST_F(StandaloneSessions, InstructionTextsFitTheirWindow) {
  START_RECEIVER();
  // The band, the white page and the frame; anything else in the margin is a letter.
  const auto margin_letters = [](const window_picture& p) {
    size_t text = 0;
    for (int y = 12; y < p.height - 12; ++y) {
      for (int x = p.width - 40; x < p.width - 12; ++x) {
        const uint8_t* px = p.at(x, y);
        text += !near(px, 0xA0E1FF, 24) && !near(px, 0xFFFFFF, 24) && !near(px, 0xF4F4F4, 24);
      }
    }
    return text;
  };
  // A window mapped but not yet painted is black: wait for the page.
  window_picture shown;
  wait_for(
      [&] {
        shown = x_->picture(instruction_);
        return !shown.empty() && pixels_near(shown, 0xFFFFFF, 24) > 0;
      },
      5000);
  ASSERT_FALSE(shown.empty());
  EXPECT_LE(shown.x + shown.width, 1920) << describe(shown);
  EXPECT_EQ(margin_letters(shown), 0u) << "letters in the right margin of " << describe(shown);
}

// The longest name the receiver takes (63 bytes: the stand-in's longer one is cut to it) of a
// wide letter, in both themes, as the meeting client sets them: the instruction window lies
// inside the screen, and no text runs into its right margin (inside the desktop theme's frame;
// the room theme's last 20 pixels, where its values end in "..." and its note wraps).
TEST_F(StandaloneSessions, InstructionTextsFitTheLongestNameInBothThemes) {
  const std::string name(70, 'W');
  START_RECEIVER(bare_setup{{}, {}, true, {"--name", name, "--theme", "32"}, {}});
  const struct {
    const char* theme;
    int margin, inset;  // the margin's width and how far inside the edges it is looked at
  } themes[] = {{"32", 40, 12}, {"33", 20, 0}};
  for (const auto& t : themes) {
    SCOPED_TRACE(std::string("theme ") + t.theme);
    if (std::string(t.theme) != "32") {
      stop_receiver();
      ASSERT_TRUE(launch(bare_setup{{}, {}, true, {"--name", name, "--theme", t.theme}, {}}));
    }
    // A window mapped but not yet drawn is black: wait for its light page.
    window_picture shown;
    wait_for(
        [&] {
          shown = x_->picture(instruction_);
          return !shown.empty() && pixels_near(shown, 0xFFFFFF, 24) * 2 > shown.rgb.size() / 3;
        },
        5000);
    ASSERT_FALSE(shown.empty());
    EXPECT_GE(shown.x, 0) << describe(shown);
    EXPECT_LE(shown.x + shown.width, 1920) << describe(shown);
    // The pages, bands and frames are light; a letter has dark pixels.
    size_t letters = 0;
    for (int y = t.inset; y < shown.height - t.inset; ++y) {
      for (int x = shown.width - t.margin; x < shown.width - t.inset; ++x) {
        const uint8_t* px = shown.at(x, y);
        letters += std::max({px[0], px[1], px[2]}) < 0xC0;
      }
    }
    EXPECT_EQ(letters, 0u) << "letters in the right margin of " << describe(shown);
  }
}

// Without XDG_RUNTIME_DIR and /run/user (here a private /tmp and /run/user), a receiver makes
// its runtime folder in /tmp and takes it away as it ends: ten starts and stops leave none. A
// second start while one runs finds its folder and lock, says so and ends with 3, also when both
// start at once. The folder of one that was killed stays until the next start takes it again.
// Folders of another user, a link and a folder open to others, named like ours, are left as they
// are.
// Mounts giving the namespace an empty /tmp and no /run/user. A build that lives under /tmp (a
// checkout made with mktemp, say) stays at its path: its top folder there is bound back in.
std::string empty_tmp_mounts() {
  std::string mounts = "mount --make-rprivate / && ";
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string exe(self, n > 0 ? size_t(n) : 0);
  std::string top;
  if (exe.rfind("/tmp/", 0) == 0) top = exe.substr(5, exe.find('/', 5) - 5);
  if (!top.empty())
    mounts += "mkdir -p /var/tmp/bd_outer_tmp && mount --bind /tmp /var/tmp/bd_outer_tmp && ";
  mounts += "mount -t tmpfs -o mode=1777 tmpfs /tmp && ";
  if (!top.empty())
    mounts += "mkdir /tmp/" + top + " && mount --bind /var/tmp/bd_outer_tmp/" + top + " /tmp/" +
              top + " && ";
  return mounts + "{ [ ! -d /run/user ] || mount -t tmpfs tmpfs /run/user; }";
}

TEST_F(StandaloneSessions, RuntimeFoldersInTmpGoWithTheirReceivers) {
  BD_IN_FRESH_NETWORK_NAMESPACE(empty_tmp_mounts());
  if (!start_display()) GTEST_SKIP() << skip_;
  const std::string prefix = "/tmp/beamdock-" + std::to_string(::geteuid()) + "-";
  const std::string other = prefix + "other1", link = prefix + "link01", open = prefix + "open01";
  ASSERT_EQ(run("mkdir -m 700 " + other + " /tmp/target && touch " + other + "/f /tmp/target/f" +
                " && chown -R 65534:65534 " + other + " && ln -s /tmp/target " + link +
                " && mkdir -m 755 " + open + " && touch " + open + "/f && echo ok"),
            "ok\n");
  // Our folders, the planted ones left out.
  auto ours = [&] {
    std::vector<std::string> found;
    std::istringstream listing(run("ls -d " + prefix + "* 2>/dev/null"));
    for (std::string path; std::getline(listing, path);)
      if (path != other && path != link && path != open) found.push_back(path);
    return found;
  };
  const bare_setup setup{
      {"BEAMDOCK_KEY_MODULE=" BD_KEY_MODULE, "BEAMDOCK_AUDIO_DEVICE=null"}, {}, false, {}, {}};
  auto start = [&] {
    beamdock_ = std::make_unique<bare_beamdock>(xvfb_.display(), setup);
    return beamdock_->started() && wait_for([] { return port_answers(7000); }, 15000);
  };
  int status = 0;
  ASSERT_TRUE(start());
  const std::vector<std::string> killed = ours();
  ASSERT_EQ(killed.size(), 1u);
  // One receiver per user: a second start finds the first one's folder and its lock there.
  const std::string state = beamdock_->dir();
  EXPECT_EQ(
      run("timeout 20 env -u XDG_RUNTIME_DIR -u TMPDIR BEAMDOCK_NO_DNSSD_DAEMON=1 XDG_STATE_HOME=" +
          state + " XDG_CONFIG_HOME=" + state + " XDG_CACHE_HOME=" + state +
          " " BD_BEAMDOCK " 2>&1; echo exit $?"),
      "beamdock: already running (pid " + std::to_string(beamdock_->pid()) + ")\nexit 3\n");
  EXPECT_EQ(ours(), killed);
  ::kill(beamdock_->pid(), SIGKILL);
  ASSERT_TRUE(beamdock_->wait_end(5000, &status));
  EXPECT_EQ(ours(), killed);
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    ASSERT_TRUE(start());
    const std::vector<std::string> running = ours();
    if (round == 1) {
      EXPECT_EQ(running, killed) << "the folder left behind is taken again";
    } else {
      EXPECT_EQ(running.size(), 1u);
    }
    ::kill(beamdock_->pid(), SIGTERM);
    ASSERT_TRUE(beamdock_->wait_end(15000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ours(), std::vector<std::string>{});
  }
  // Two starts at once (headless): one receiver, the other start says so and ends with 3.
  const std::string start_headless =
      "env -u XDG_RUNTIME_DIR -u TMPDIR -u DISPLAY BEAMDOCK_NO_DNSSD_DAEMON=1 "
      "BEAMDOCK_AUDIO_DEVICE=null XDG_STATE_HOME=" +
      state + " XDG_CONFIG_HOME=" + state + " XDG_CACHE_HOME=" + state + " " BD_BEAMDOCK;
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("two starts, round " + std::to_string(round));
    const std::string report =
        run("bash -c '" + start_headless + " >/tmp/start-a 2>&1 & a=$!; " + start_headless +
            " >/tmp/start-b 2>&1 & b=$!; for i in $(seq 100); do kill -0 $a 2>/dev/null && "
            "kill -0 $b 2>/dev/null || break; sleep 0.1; done; sleep 0.5; alive=0; for p in $a $b; "
            "do kill -0 $p 2>/dev/null && alive=$((alive+1)); done; echo alive $alive; "
            "cat /tmp/start-a /tmp/start-b; kill $a $b 2>/dev/null; wait $a; echo $?; wait $b; "
            "echo $?'");
    EXPECT_TRUE(contains(report, "alive 1\nbeamdock: already running (pid ")) << report;
    EXPECT_TRUE(contains(report, "\n3\n")) << report;
    EXPECT_EQ(ours(), std::vector<std::string>{});
  }
  const std::string me = std::to_string(::geteuid());
  EXPECT_EQ(run("stat -c '%u %F' " + other + "/f " + link + " /tmp/target/f " + open + "/f"),
            "65534 regular empty file\n" + me + " symbolic link\n" + me + " regular empty file\n" +
                me + " regular empty file\n");
}

TEST_F(StandaloneSessions, PortraitPhotoIsShownWholeInsideTheWorkArea) {
  START_RECEIVER();
  air_session s("21111111-2222-3333-4444-555555555550");
  EXPECT_TRUE(contains(s.photo(photo("red", "1000x1500"), "tall"), " 200 "));
  const window_picture shown = wait_picture(k_red);
  ASSERT_FALSE(shown.empty());
  // Inside the 1920x1080 screen (no panel: the work area is the screen), the aspect kept.
  EXPECT_GE(shown.x, 0) << describe(shown);
  EXPECT_GE(shown.y, 0) << describe(shown);
  EXPECT_LE(shown.x + shown.width, 1920) << describe(shown);
  EXPECT_LE(shown.y + shown.height, 1080) << describe(shown);
  EXPECT_NEAR(double(shown.width) / shown.height, 1000.0 / 1500.0, 0.01) << describe(shown);
  EXPECT_EQ(shown.height, 1080) << describe(shown);
  // The picture fills it: its top and bottom rows are the photo's.
  EXPECT_TRUE(near(shown.at(shown.width / 2, 2), k_red)) << describe(shown);
  EXPECT_TRUE(near(shown.at(shown.width / 2, shown.height - 3), k_red)) << describe(shown);
}

// The project's test sender mirrors for 135 s at 10 pictures a second and says nothing more on
// its control connection after the set-up, as the records flow to the mirroring port: past the
// minute in which a connection must have started its session and past two minutes of a quiet
// control connection, the pictures still arrive and are drawn.
TEST_F(StandaloneSessions, MirroringForMinutesKeepsBeingDrawn) {
  START_RECEIVER();
  const std::string clip = make("clip.h264",
                                "-f lavfi -i testsrc=size=320x240:rate=10 -frames:v 1350 "
                                "-c:v libx264 -preset ultrafast -bf 0 -g 20 -f h264");
  const auto began = std::chrono::steady_clock::now();
  auto sender = std::async(std::launch::async, [&] {
    return run(std::string(BD_SENDER) + " 127.0.0.1 50000 " + clip +
               " --mirror-port 7100 --fps 10 --hold-ms 500 2>&1");
  });
  // At each time two looks a second apart: the window is up and its picture moves on.
  struct look_pair {
    int after_s;
    window_picture first, second;
  } looks[] = {{72, {}, {}}, {128, {}, {}}};
  for (look_pair& l : looks) {
    std::this_thread::sleep_until(began + std::chrono::seconds(l.after_s));
    l.first = main_picture();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    l.second = main_picture();
  }
  const std::string sent = sender.get();
  const std::string log = stop_receiver();
  EXPECT_TRUE(contains(sent, "1350 access units sent")) << sent;
  for (const look_pair& l : looks) {
    SCOPED_TRACE("after " + std::to_string(l.after_s) + " s");
    ASSERT_FALSE(l.first.empty() || l.second.empty()) << "the main window was hidden";
    EXPECT_EQ(l.first.width, 320) << describe(l.first);
    EXPECT_NE(l.first.rgb, l.second.rgb) << "the picture stood still";
  }
  EXPECT_FALSE(contains(log, "idle connection closed")) << log;
}

}  // namespace
