// Photos decoded in child processes: the picture FFmpeg's own tool decodes, a child over its
// budget, standing still or killed from outside ended and reported as such, the newest waiting
// photo kept, at most two children in the process however services come and go, and no child
// left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "engine/core/engine_interfaces.h"
#include "player/h/player_log.h"

#include "player/photo_decode_service.h"
#include "player/test_media.h"

namespace ns_liveplay {
namespace {

using bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimited = false;  // the decoder leaves it to the sanitizers
#else
constexpr bool kAddressSpaceLimited = true;
#endif

bytes make_jpeg(const test::scratch_dir& dir, const std::string& size, bool progressive,
                const std::string& pix_fmt = "yuvj420p") {
  const std::string name = dir.file(size + pix_fmt);
  const std::string path = name + (progressive ? "p" : "") + ".jpg";
  EXPECT_TRUE(test::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=s=" + size +
                        " -frames:v 1 -q:v 3 -pix_fmt " + pix_fmt + " " + name + "_ff.jpg"));
  EXPECT_TRUE(test::run(std::string("jpegtran ") + (progressive ? "-progressive " : "") +
                        "-outfile " + path + " " + name + "_ff.jpg"));
  return test::read_file(path);
}

// The finished pictures, in the order they came.
struct collected {
  std::mutex lock;
  std::vector<photo_picture_t> pictures;
  photo_decode_service_t::done_fn fn() {
    return [this](photo_picture_t&& p) {
      std::lock_guard<std::mutex> hold(lock);
      pictures.push_back(std::move(p));
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return pictures.size();
  }
};

// This process's children, as the kernel lists them under each of its threads (reaped or not:
// a child the service neither killed nor reaped is still here).
std::vector<pid_t> children() {
  std::vector<pid_t> pids;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return pids;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
    pid_t pid;
    while (f >> pid) pids.push_back(pid);
  }
  closedir(tasks);
  return pids;
}

bool no_child_left() { return children().empty() && photo_decode_service_t::children_alive() == 0; }

// The player's log lines while it lives.
struct log_capture {
  static std::mutex lock;
  static std::vector<std::string> lines;
  log_capture() {
    std::lock_guard<std::mutex> hold(lock);
    lines.clear();
    set_player_log_sink([](const char* line) {
      std::lock_guard<std::mutex> hold(lock);
      lines.emplace_back(line);
    });
  }
  ~log_capture() { set_player_log_sink(nullptr); }
  bool said(const std::string& a, const std::string& b = "") {
    std::lock_guard<std::mutex> hold(lock);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    });
  }
};
std::mutex log_capture::lock;
std::vector<std::string> log_capture::lines;

// A stand-in for the decoder: a shell script that ignores its arguments.
std::string script(const test::scratch_dir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.file(name);
  const std::string text = "#!/bin/sh\n" + body + "\n";
  test::write_file(path, text.data(), text.size());
  chmod(path.c_str(), 0700);
  return path;
}

TEST(PhotoDecodeService, PicturesComeOutAsFfmpegDecodesThem) {
  test::scratch_dir dir;
  const std::string program = photo_decode_service_t::default_program();
  ASSERT_FALSE(program.empty()) << "beamdock-photo-decoder is built beside the tests";
  // Full-range 4:2:0 however the photo is sampled, and said to be full range.
  const struct {
    const char* size;
    bool progressive;
    const char* pix_fmt;
  } cases[] = {
      {"64x48", false, "yuvj420p"}, {"48x30", true, "yuvj420p"}, {"35x19", true, "yuvj444p"}};
  collected got;
  {
    photo_decode_service_t service(program, kPhotoBudget, got.fn());
    for (const auto& c : cases) {
      const bytes jpeg = make_jpeg(dir, c.size, c.progressive, c.pix_fmt);
      const size_t before = got.count();
      ASSERT_TRUE(service.submit(jpeg.data(), jpeg.size(), 40)) << c.size;
      ASSERT_TRUE(test::wait_for([&] { return got.count() > before; }, 60000)) << c.size;
      test::write_file(dir.file("in.jpg"), jpeg.data(), jpeg.size());
      ASSERT_TRUE(test::run("ffmpeg -nostdin -loglevel error -y -i " + dir.file("in.jpg") +
                            " -f rawvideo -pix_fmt yuvj420p " + dir.file("ref.yuv")));
      const bytes ref = test::read_file(dir.file("ref.yuv"));
      std::lock_guard<std::mutex> hold(got.lock);
      const photo_picture_t& p = got.pictures.back();
      int width = 0, height = 0;
      ASSERT_EQ(std::sscanf(c.size, "%dx%d", &width, &height), 2);
      ASSERT_EQ(p.width, width) << c.size;
      ASSERT_EQ(p.height, height) << c.size;
      EXPECT_EQ(p.time_ms, 40u);
      EXPECT_EQ(p.colour, Morvia::kColourFullRange);
      // Planes of even size without padding; FFmpeg's raw output is the picture's own size.
      const int w2 = (width + 1) & ~1, h2 = (height + 1) & ~1;
      const int cw = (width + 1) / 2, ch = (height + 1) / 2;
      bytes picture;
      for (int y = 0; y < height; ++y)
        picture.insert(picture.end(), p.planes.get() + y * w2, p.planes.get() + y * w2 + width);
      for (int plane = 0; plane < 2; ++plane) {
        const uint8_t* base = p.planes.get() + w2 * h2 + plane * (w2 / 2) * (h2 / 2);
        for (int y = 0; y < ch; ++y)
          picture.insert(picture.end(), base + y * (w2 / 2), base + y * (w2 / 2) + cw);
      }
      EXPECT_TRUE(picture == ref) << c.size;
    }
    EXPECT_EQ(service.counts().decoded, 3u);
    // Refused before any child starts: not one whole picture.
    const bytes cut(100, 0xFF);
    EXPECT_FALSE(service.submit(cut.data(), cut.size(), 0));
    EXPECT_EQ(service.counts().refused, 1u);
  }
  EXPECT_TRUE(test::wait_for(no_child_left, 10000)) << "the children are reaped";
}

TEST(PhotoDecodeService, AChildOverItsBudgetStandingStillOrKilledIsEndedAndSaysWhy) {
  test::scratch_dir dir;
  const std::string program = photo_decode_service_t::default_program();
  ASSERT_FALSE(program.empty());
  // Any picture will do for the stand-ins; the real decoder gets a 12-megapixel one.
  const bytes small = make_jpeg(dir, "64x48", false);
  const bytes big = make_jpeg(dir, "4000x3000", false);
  const struct {
    const char* name;
    std::string program;
    photo_budget_t budget;
    bool kill_it;  // the test kills the child, as another process might
    uint64_t photo_decode_service_t::counts_t::*count;
    const char* said;
    const char* said_too;
  } cases[] = {
      {"standing still",
       script(dir, "still", "exec sleep 600"),
       {16u << 20, 60, 1500},
       false,
       &photo_decode_service_t::counts_t::over_budget,
       "made no progress",
       "killed (SIGKILL)"},
      // The decoder's own limit ends it with SIGXCPU; one that outlives SIGXCPU meets its
      // hard limit, a second later, and SIGKILL.
      {"past its CPU time",
       script(dir, "spin1", "ulimit -S -t 1; while :; do :; done"),
       {16u << 20, 1, 60000},
       false,
       &photo_decode_service_t::counts_t::over_budget,
       "over 1 s of CPU time",
       "killed (SIGXCPU)"},
      {"at its hard CPU limit",
       script(dir, "spin2", "trap '' XCPU; ulimit -S -t 1; ulimit -H -t 2; while :; do :; done"),
       {16u << 20, 1, 60000},
       false,
       &photo_decode_service_t::counts_t::over_budget,
       "over 1 s of CPU time",
       "killed (SIGKILL)"},
      {"killed from outside",
       script(dir, "spin", "while :; do :; done"),
       {16u << 20, 60, 60000},
       true,
       &photo_decode_service_t::counts_t::failed,
       "was killed by SIGKILL",
       ""},
      // Decoded at half its size, it needs more than 4 MB for its frame alone.
      {"past its memory",
       program,
       {4u << 20, kPhotoBudget.cpu_seconds, 60000},
       false,
       &photo_decode_service_t::counts_t::over_budget,
       "needs more than 4 MB",
       ""},
  };
  for (const auto& c : cases) {
    if (!kAddressSpaceLimited && c.program == program) continue;
    log_capture log;
    collected got;
    photo_decode_service_t service(c.program, c.budget, got.fn());
    const bytes& photo = c.program == program ? big : small;
    ASSERT_TRUE(service.submit(photo.data(), photo.size(), 0)) << c.name;
    if (c.kill_it) {
      ASSERT_TRUE(test::wait_for([] { return children().size() == 1; }, 10000)) << c.name;
      // Let it run first: a child that burns CPU is not one that stands still.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(children()[0], SIGKILL);
    }
    ASSERT_TRUE(test::wait_for([&] { return service.idle(); }, 120000)) << c.name;
    EXPECT_EQ(service.counts().*c.count, 1u) << c.name;
    EXPECT_EQ(got.count(), 0u) << c.name;
    EXPECT_TRUE(log.said(c.said, c.said_too)) << c.name;
    EXPECT_TRUE(no_child_left()) << c.name;
  }
  // The real decoder after all that: the next photo decodes.
  collected got;
  photo_decode_service_t service(program, kPhotoBudget, got.fn());
  ASSERT_TRUE(service.submit(small.data(), small.size(), 0));
  ASSERT_TRUE(test::wait_for([&] { return got.count() == 1; }, 60000));
  EXPECT_EQ(got.pictures[0].width, 64);
}

TEST(PhotoDecodeService, TheNewestWaitingPhotoIsKeptAndNothingOutlivesTheService) {
  test::scratch_dir dir;
  const std::string program = photo_decode_service_t::default_program();
  ASSERT_FALSE(program.empty());
  const char* sizes[] = {"64x48", "80x48", "96x48", "112x48", "128x48"};
  std::vector<bytes> photos;
  for (const char* size : sizes) photos.push_back(make_jpeg(dir, size, false));
  collected got;
  {
    photo_decode_service_t service(program, kPhotoBudget, got.fn());
    for (const bytes& p : photos) ASSERT_TRUE(service.submit(p.data(), p.size(), 0));
    ASSERT_TRUE(test::wait_for([&] { return service.idle(); }, 120000));
    const auto counts = service.counts();
    EXPECT_EQ(counts.decoded + counts.passed_over, photos.size());
    EXPECT_EQ(counts.decoded, got.count());
    std::lock_guard<std::mutex> hold(got.lock);
    ASSERT_FALSE(got.pictures.empty());
    bool newest = false;
    for (const auto& p : got.pictures) newest = newest || p.width == 128;
    EXPECT_TRUE(newest) << "the last photo is never passed over";
  }
  // Children that would decode for ten minutes: gone with the service that started them,
  // without the caller waiting, and never more than two in the process while one service
  // follows another (as sessions do).
  const std::string still = script(dir, "still", "exec sleep 600");
  size_t most = 0;
  for (int round = 0; round < 3; ++round) {
    {
      photo_decode_service_t service(still, kPhotoBudget, got.fn());
      // Photo after photo until both slots are taken (once the previous service's children
      // are gone).
      ASSERT_TRUE(test::wait_for(
          [&] {
            const size_t now = children().size();
            most = std::max(most, now);
            if (now < 2) service.submit(photos[0].data(), photos[0].size(), 0);
            return now == 2 && photo_decode_service_t::children_alive() == 2;
          },
          10000))
          << round;
    }
    most = std::max(most, children().size());
  }
  EXPECT_LE(most, 2u);
  EXPECT_TRUE(test::wait_for(no_child_left, 10000)) << "the children are killed and reaped";
}

TEST(PhotoDecodeService, AProgressivePhotoGetsTheMemoryItsCoefficientsNeedWithinTheTotal) {
  // 12 megapixels progressive 4:2:0: within the budget's memory.
  EXPECT_EQ(photo_decode_service_t::photo_memory(kPhotoBudget, true, 36ull << 20),
            kPhotoBudget.memory_bytes);
  EXPECT_EQ(photo_decode_service_t::photo_memory(kPhotoBudget, false, 288ull << 20),
            kPhotoBudget.memory_bytes);
  // 48 megapixels progressive 4:4:4 (288 MB of coefficients): more, and its child runs alone.
  const uint64_t big = photo_decode_service_t::photo_memory(kPhotoBudget, true, 288ull << 20);
  EXPECT_GT(big, (288ull << 20) / 4 * 5);
  EXPECT_LE(big, kPhotoDecodeMemory);
  EXPECT_GT(big + kPhotoBudget.memory_bytes, kPhotoDecodeMemory);
  EXPECT_LE(2 * kPhotoBudget.memory_bytes, kPhotoDecodeMemory);
}

}  // namespace
}  // namespace ns_liveplay
