// The still-image renderer against decoders nobody here wrote: every JPEG it hands out (a whole
// one, or the cached header of its quality followed by a body) decodes with djpeg to at least
// 30 dB PSNR against the source (ImageMagick's compare, the source turned into RGB by FFmpeg);
// pointer PNGs pass pngcheck and decode with libpng to the RGBA of the shape.
#include "engine/render/still_image_renderer.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/engine_iids.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

struct Image {
  StillImageRecord record;
  Bytes bytes;
  uint32_t rect_width, rect_height, extra;
};

class Collector final : public IStillImageObserver {
 public:
  void OnPictureImage(const StillImageRecord& r, uint32_t rw, uint32_t rh,
                      uint32_t extra) override {
    images.push_back({r, Bytes(r.data, r.data + r.length), rw, rh, extra});
  }
  void OnPointerImage(const uint8_t* png, uint32_t length, int32_t w, int32_t h,
                      const StillPointerPosition& p) override {
    pngs.emplace_back(png, png + length);
    png_sizes.push_back({w, h});
    positions.push_back(p);
  }
  void OnPointerMoved(const StillPointerPosition& p) override {
    moves++;
    positions.push_back(p);
  }
  std::vector<Image> images;
  std::vector<Bytes> pngs;
  std::vector<std::pair<int32_t, int32_t>> png_sizes;
  std::vector<StillPointerPosition> positions;
  int moves = 0;
};

std::string Shell(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// A planar picture (format 1: 4:2:0, 6: 4:4:4) with smooth gradients, edges and text-like bars.
struct Picture {
  uint32_t format, width, height;
  Bytes data;
  uint32_t cw() const { return format == 1 ? (width + 1) / 2 : width; }
  uint32_t ch() const { return format == 1 ? (height + 1) / 2 : height; }
  uint8_t* y() { return data.data(); }
  uint8_t* u() { return data.data() + width * height; }
  uint8_t* v() { return u() + cw() * ch(); }
};

Picture MakePicture(uint32_t format, uint32_t w, uint32_t h, int seed) {
  Picture p{format, w, h, {}};
  p.data.resize(w * h + 2 * p.cw() * p.ch());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      int v = int(40 + (x * 150) / w + (y * 40) / h);
      if (((x / 24 + y / 16 + seed) % 5) == 0) v = 230;
      p.y()[y * w + x] = uint8_t(v);
    }
  for (uint32_t y = 0; y < p.ch(); ++y)
    for (uint32_t x = 0; x < p.cw(); ++x) {
      p.u()[y * p.cw() + x] = uint8_t(128 + int(x * 60 / p.cw()) - 30);
      p.v()[y * p.cw() + x] = uint8_t(128 + int(y * 60 / p.ch()) - 30);
    }
  return p;
}

class StillImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bd_still_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    IWdNUnknown* u = nullptr;
    ASSERT_EQ(CreateASWebClientLiteRender(&out_, &u), kOk);
    ASSERT_EQ(u->QueryInterface(&IID_IASInput, reinterpret_cast<void**>(&input_)), kOk);
    ASSERT_EQ(u->QueryInterface(&IID_IInputExtra, reinterpret_cast<void**>(&extra_)), kOk);
    u->Release();
  }
  void TearDown() override {
    if (extra_) extra_->Release();
    if (input_) input_->Release();
    Shell("rm -rf " + dir_);
  }
  int32_t Send(Picture& p, VideoRect rect, uint32_t identity = 7) {
    VideoFormat f{p.format, p.width, p.height};
    ASSize screen{int32_t(p.width), int32_t(p.height)};
    return input_->SetPicture(identity, p.data.data(), uint32_t(p.data.size()), &f, &rect, &rect, 1,
                              &screen, 0);
  }
  // The source as RGB through FFmpeg (full-range YUV, as JPEG uses), once per picture state.
  void SourceRgb(const Picture& p) {
    const std::string raw = dir_ + "/src.yuv", ppm = dir_ + "/src.ppm";
    WriteFile(raw, p.data);
    Shell("ffmpeg -v error -y -f rawvideo -pix_fmt " +
          std::string(p.format == 1 ? "yuvj420p" : "yuvj444p") + " -s " + std::to_string(p.width) +
          "x" + std::to_string(p.height) + " -i " + raw + " " + ppm);
    source_ = ReadPpm(ppm, &source_width_, &source_height_);
    ASSERT_EQ(source_width_, int(p.width));
  }
  // djpeg's picture of a JPEG against the source's part; the PSNR in dB over R, G and B.
  double Psnr(const Bytes& jpeg, const VideoRect& part) {
    const std::string jpg = dir_ + "/i.jpg", out = dir_ + "/i.ppm";
    WriteFile(jpg, jpeg);
    const std::string dj = Shell("djpeg -outfile " + out + " " + jpg);
    EXPECT_EQ(dj, "") << "djpeg: " << dj;
    int w = 0, h = 0;
    const Bytes got = ReadPpm(out, &w, &h);
    EXPECT_EQ(w, int(part.width));
    EXPECT_EQ(h, int(part.height));
    if (w != int(part.width) || h != int(part.height)) return 0;
    double se = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w * 3; ++x) {
        const double d = double(got[size_t(y) * w * 3 + x]) -
                         source_[(size_t(part.top) + y) * source_width_ * 3 + part.left * 3 + x];
        se += d * d;
      }
    const double mse = se / (double(w) * h * 3);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  }
  static Bytes ReadPpm(const std::string& path, int* w, int* h) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    in >> magic >> *w >> *h >> max;
    in.get();
    Bytes b(size_t(*w) * *h * 3);
    in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
    return magic == "P6" && in ? b : Bytes{};
  }
  // Header cache per quality class as a receiver keeps it; the JPEG an image stands for.
  Bytes Assemble(const Image& im) {
    Bytes& cache = header_[im.record.quality_class];
    if (im.record.kind == kStillJpegHeader) {
      cache = im.bytes;
      return {};
    }
    if (im.record.kind == kStillJpegBody) {
      EXPECT_FALSE(cache.empty());
      Bytes j = cache;
      j.insert(j.end(), im.bytes.begin(), im.bytes.end());
      return j;
    }
    return im.bytes;
  }
  // Every image of the collector from `from` on decodes close to its part of p.
  void CheckImages(const Picture& p, const VideoRect& rect, size_t from) {
    SourceRgb(p);
    for (size_t i = from; i < out_.images.size(); ++i) {
      const Image& im = out_.images[i];
      Bytes j = Assemble(im);
      if (j.empty()) continue;
      VideoRect part{rect.left + uint32_t(im.record.x), rect.top + uint32_t(im.record.y),
                     uint32_t(im.record.width), uint32_t(im.record.height)};
      const double psnr = Psnr(j, part);
      EXPECT_GE(psnr, 30.0) << "image " << i << " tile " << im.record.tile << " kind "
                            << im.record.kind;
    }
  }

  std::string dir_;
  int count_ = 0;
  Collector out_;
  IASInput* input_ = nullptr;
  IInputExtra* extra_ = nullptr;
  Bytes header_[3];
  Bytes source_;
  int source_width_ = 0, source_height_ = 0;
};

TEST_F(StillImageTest, PicturesBecomeWholeImagesThenTiles) {
  for (uint32_t format : {1u, 6u}) {
    out_.images.clear();
    for (auto& h : header_) h.clear();
    TearDown();
    SetUp();
    Picture p = MakePicture(format, 352, 210, 0);
    const VideoRect rect{18, 6, 301, 199};  // 5 x 4 tiles, odd edges
    ASSERT_EQ(Send(p, rect), kOk);
    // First picture: one whole image at quality 40, its header cached first.
    ASSERT_EQ(out_.images.size(), 2u);
    EXPECT_EQ(out_.images[0].record.kind, kStillJpegHeader);
    EXPECT_EQ(out_.images[1].record.kind, kStillJpegBody);
    EXPECT_EQ(out_.images[1].record.tile, 0u);
    EXPECT_EQ(out_.images[1].record.quality_class, kStillQualityLow);
    EXPECT_EQ(out_.images[1].record.width, 301);
    EXPECT_EQ(out_.images[1].rect_width, 301u);
    EXPECT_EQ(out_.images[1].extra, 7u);
    CheckImages(p, rect, 0);
    {
      // ImageMagick agrees on the whole picture (djpeg's output of it is still in i.ppm).
      const std::string crop = dir_ + "/crop.ppm";
      Shell("ffmpeg -v error -y -i " + dir_ + "/src.ppm -vf crop=301:199:18:6 " + crop);
      const std::string r = Shell("compare -metric PSNR " + dir_ + "/i.ppm " + crop + " null:");
      EXPECT_GE(std::atof(r.c_str()), 30.0) << r;
    }

    // The same again: every tile once more at quality 85 (tiles 1..20 in rows).
    size_t from = out_.images.size();
    ASSERT_EQ(Send(p, rect), kOk);
    std::vector<uint32_t> tiles;
    for (size_t i = from; i < out_.images.size(); ++i) {
      const Image& im = out_.images[i];
      EXPECT_EQ(im.record.quality_class, kStillQualityHigh);
      if (im.record.kind != kStillJpegHeader) tiles.push_back(im.record.tile);
      EXPECT_NE(im.record.kind, kStillJpegComplete);  // one header serves every tile size
    }
    ASSERT_EQ(tiles.size(), 20u);
    for (uint32_t t = 0; t < 20; ++t) EXPECT_EQ(tiles[t], t + 1);
    EXPECT_EQ(out_.images[from + 20].record.x, 256);  // tile 20: the last, 45 x 7
    EXPECT_EQ(out_.images[from + 20].record.y, 192);
    EXPECT_EQ(out_.images[from + 20].record.width, 45);
    EXPECT_EQ(out_.images[from + 20].record.height, 7);
    CheckImages(p, rect, from);

    // Unchanged a third time: nothing to send.
    from = out_.images.size();
    ASSERT_EQ(Send(p, rect), kOk);
    EXPECT_EQ(out_.images.size(), from);

    // One tile changes (row 1, column 2: tile 8): only it, at quality 40.
    for (uint32_t y = 6 + 70; y < 6 + 90; ++y)
      for (uint32_t x = 18 + 130; x < 18 + 150; ++x) p.y()[y * p.width + x] ^= 0x55;
    ASSERT_EQ(Send(p, rect), kOk);
    ASSERT_EQ(out_.images.size(), from + 1);
    EXPECT_EQ(out_.images[from].record.tile, 8u);
    EXPECT_EQ(out_.images[from].record.quality_class, kStillQualityLow);
    CheckImages(p, rect, from);

    // Sharply decoded pictures send a changed tile at quality 85 at once.
    extra_->OnExtra(20, 1000, 0);
    for (uint32_t y = 6 + 70; y < 6 + 90; ++y)
      for (uint32_t x = 18 + 130; x < 18 + 150; ++x) p.y()[y * p.width + x] ^= 0x55;
    from = out_.images.size();
    ASSERT_EQ(Send(p, rect), kOk);
    ASSERT_GE(out_.images.size(), from + 1);
    EXPECT_EQ(out_.images.back().record.tile, 8u);
    EXPECT_EQ(out_.images.back().record.quality_class, kStillQualityHigh);
    CheckImages(p, rect, from);
  }
}

TEST_F(StillImageTest, RefusesPicturesOutsideTheirData) {
  Picture p = MakePicture(1, 64, 48, 0);
  VideoFormat f{1, 64, 48};
  ASSize s{64, 48};
  struct Case {
    const char* what;
    VideoFormat format;
    VideoRect rect;
    uint32_t length;
  } cases[] = {
      {"packed RGB", {2, 64, 48}, {0, 0, 64, 48}, uint32_t(p.data.size())},
      {"rectangle past the right edge", f, {1, 0, 64, 48}, uint32_t(p.data.size())},
      {"rectangle past the bottom", f, {0, 40, 8, 9}, uint32_t(p.data.size())},
      {"empty rectangle", f, {0, 0, 0, 48}, uint32_t(p.data.size())},
      {"no frame size", {1, 0, 48}, {0, 0, 0, 0}, uint32_t(p.data.size())},
      {"data shorter than the planes", f, {0, 0, 64, 48}, uint32_t(p.data.size() - 1)},
      {"4:4:4 planes in 4:2:0 data", {6, 64, 48}, {0, 0, 64, 48}, uint32_t(p.data.size())},
      {"more than 10000 tiles", {1, 6401, 6400}, {0, 0, 6401, 6400}, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(input_->SetPicture(1, p.data.data(), c.length, &c.format, &c.rect, &c.rect, 1, &s, 0),
              kErrFail)
        << c.what;
  }
  EXPECT_EQ(input_->SetPicture(1, nullptr, 10, &f, &cases[0].rect, nullptr, 0, &s, 0), kErrFail);
  EXPECT_TRUE(out_.images.empty());
}

// libpng's reading of a PNG as RGBA.
Bytes DecodePng(const Bytes& png, int* w, int* h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  Bytes out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  *w = int(image.width);
  *h = int(image.height);
  return out;
}

TEST_F(StillImageTest, PointerShapesBecomePngs) {
  // 32-bit shape (B, G, R, A): 5 x 3 with a stride of 24 bytes.
  Bytes colour(24 * 3);
  for (size_t i = 0; i < colour.size(); ++i) colour[i] = uint8_t(i * 7 + 1);
  ASCursorRecord c;
  c.hot_x = 3;
  c.hot_y = 2;
  c.width = 5;
  c.height = 3;
  c.stride = 24;
  c.bits_per_pixel = 32;
  c.plane1 = colour.data();
  c.plane1_length = uint32_t(colour.size());
  ASSize display{10, 9};
  ASPoint at{100, 50};
  ASSERT_EQ(input_->SetCursor(11, &c, &display, &at, 0), kOk);
  ASSERT_EQ(out_.pngs.size(), 1u);
  EXPECT_EQ(out_.positions[0].x, 100 - 6);  // hot spot scaled by 10 / 5
  EXPECT_EQ(out_.positions[0].y, 50 - 6);   // by 9 / 3
  EXPECT_EQ(out_.positions[0].width, 10);
  EXPECT_EQ(out_.positions[0].height, 9);
  const std::string path = dir_ + "/p.png";
  WriteFile(path, out_.pngs[0]);
  const std::string check = Shell("pngcheck " + path);
  EXPECT_NE(check.find("OK:"), std::string::npos) << check;
  EXPECT_NE(check.find("5x3, 32-bit RGB+alpha, non-interlaced"), std::string::npos) << check;
  int w = 0, h = 0;
  Bytes rgba = DecodePng(out_.pngs[0], &w, &h);
  ASSERT_EQ(rgba.size(), 5u * 3 * 4);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      const uint8_t* s = colour.data() + y * 24 + x * 4;
      const uint8_t* d = rgba.data() + (y * 5 + x) * 4;
      EXPECT_EQ((std::vector<int>{d[0], d[1], d[2], d[3]}),
                (std::vector<int>{s[2], s[1], s[0], s[3]}));
    }

  // The same shape moves: a position only.
  at = {120, 60};
  ASSERT_EQ(input_->SetCursor(11, &c, &display, &at, 0), kOk);
  EXPECT_EQ(out_.moves, 1);
  EXPECT_EQ(out_.pngs.size(), 1u);
  EXPECT_EQ(out_.positions.back().x, 114);

  // 1-bit shape: colour/mask 0/0 black, 0/1 see-through, 1/0 white, 1/1 black.
  Bytes mask = {0x50, 0, 0, 0}, bits = {0x30, 0, 0, 0};  // pixels 0..3: m 0101, c 0011
  ASCursorRecord m;
  m.width = 4;
  m.height = 1;
  m.stride = 4;
  m.bits_per_pixel = 1;
  m.plane0 = mask.data();
  m.plane1 = bits.data();
  m.plane0_length = m.plane1_length = 4;
  ASSERT_EQ(input_->SetCursor(12, &m, &display, &at, 0), kOk);
  ASSERT_EQ(out_.pngs.size(), 2u);
  rgba = DecodePng(out_.pngs[1], &w, &h);
  EXPECT_EQ(rgba, (Bytes{0, 0, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255}));

  // Shapes that cannot be read whole are refused.
  ASCursorRecord bad = c;
  bad.plane1_length = 24 * 2 + 19;  // one byte short of the last row
  EXPECT_EQ(input_->SetCursor(13, &bad, &display, &at, 0), kErrFail);
  bad = c;
  bad.stride = 19;
  EXPECT_EQ(input_->SetCursor(13, &bad, &display, &at, 0), kErrFail);
  bad = c;
  bad.bits_per_pixel = 24;
  EXPECT_EQ(input_->SetCursor(13, &bad, &display, &at, 0), kErrFail);
  bad = m;
  bad.plane0_length = 0;
  EXPECT_EQ(input_->SetCursor(13, &bad, &display, &at, 0), kErrFail);
  bad = c;
  bad.width = 1001;
  bad.stride = 4004;
  bad.plane1_length = 4004 * 3;
  EXPECT_EQ(input_->SetCursor(13, &bad, &display, &at, 0), kErrFail);
  EXPECT_EQ(out_.pngs.size(), 2u);
}

TEST(StillImageCreateTest, NeedsAnObserver) {
  IWdNUnknown* u = nullptr;
  EXPECT_EQ(CreateASWebClientLiteRender(nullptr, nullptr), kErrInvalidArg);
  EXPECT_EQ(CreateASWebClientLiteRender(nullptr, &u), kErrFail);
  EXPECT_EQ(u, nullptr);
}

}  // namespace
}  // namespace Morvia
