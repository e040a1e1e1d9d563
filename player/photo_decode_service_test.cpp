// Photos decoded in child processes: the picture FFmpeg's own tool decodes, a photo over its
// budget killed and reported while the next one decodes, the newest waiting photo kept, and no
// child left behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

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

bool no_child_left() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(PhotoDecodeService, PicturesComeOutAsFfmpegDecodesThem) {
  test::scratch_dir dir;
  const std::string program = photo_decode_service_t::default_program();
  ASSERT_FALSE(program.empty()) << "beamdock-photo-decoder is built beside the tests";
  const struct {
    const char* size;
    bool progressive;
    const char* pix_fmt;
    bool exact;  // 4:4:4 is converted to 4:2:0 on the way, by other code than FFmpeg's tool
  } cases[] = {{"64x48", false, "yuvj420p", true},
               {"48x30", true, "yuvj420p", true},
               {"35x19", true, "yuvj444p", false}};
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
      if (!c.exact) continue;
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

TEST(PhotoDecodeService, APhotoOverItsBudgetIsKilledAndTheNextDecodes) {
  test::scratch_dir dir;
  const std::string program = photo_decode_service_t::default_program();
  ASSERT_FALSE(program.empty());
  // 12 megapixels: about 50 MB and half a second of CPU time to decode.
  const bytes big = make_jpeg(dir, "4000x3000", true);
  const bytes small = make_jpeg(dir, "64x48", false);
  const struct {
    const char* name;
    photo_budget_t budget;
    bool small_fits;
  } cases[] = {
      {"past its wall time", {kPhotoBudget.memory_bytes, kPhotoBudget.cpu_seconds, 1}, false},
      {"past its memory", {16u << 20, kPhotoBudget.cpu_seconds, 120000}, true},
  };
  for (const auto& c : cases) {
    if (!kAddressSpaceLimited && c.budget.wall_ms > kPhotoBudget.wall_ms) continue;
    collected got;
    photo_decode_service_t service(program, c.budget, got.fn());
    ASSERT_TRUE(service.submit(big.data(), big.size(), 0)) << c.name;
    ASSERT_TRUE(test::wait_for([&] { return service.idle(); }, 120000)) << c.name;
    EXPECT_EQ(service.counts().over_budget, 1u) << c.name;
    EXPECT_EQ(got.count(), 0u) << c.name;
    if (!c.small_fits) continue;
    ASSERT_TRUE(service.submit(small.data(), small.size(), 0)) << c.name;
    ASSERT_TRUE(test::wait_for([&] { return got.count() == 1; }, 60000)) << c.name;
    EXPECT_EQ(got.pictures[0].width, 64) << c.name;
  }
  EXPECT_TRUE(test::wait_for(no_child_left, 10000)) << "the children are reaped";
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
  // Gone with the service: the decodes it still ran, without the caller waiting for them.
  const bytes big = make_jpeg(dir, "4000x3000", true);
  {
    photo_decode_service_t service(program, kPhotoBudget, got.fn());
    ASSERT_TRUE(service.submit(big.data(), big.size(), 0));
    ASSERT_TRUE(service.submit(big.data(), big.size(), 0));
  }
  EXPECT_TRUE(test::wait_for(no_child_left, 10000)) << "the children are reaped";
}

}  // namespace
}  // namespace ns_liveplay
