#include "engine/nodes/login_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/capture/capture_test_support.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/morvia.h"
#include "engine/nodes/testing/node_test_support.h"

namespace Morvia {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kScreenW = 840, kScreenH = 680;
constexpr uint32_t kDigitW = 8, kDigitH = 10, kCodeW = 10, kCodeH = 12;
constexpr uint32_t kBannerW = 40, kBannerH = 20;

void WritePicture(const fs::path& path, uint32_t w, uint32_t h,
                  const std::function<void(uint32_t, uint32_t, uint8_t*)>& pixel,
                  size_t cut = 0) {
  std::vector<uint8_t> bytes(8 + size_t(w) * h * 4);
  for (int i = 0; i < 4; ++i) {
    bytes[i] = uint8_t(w >> (24 - 8 * i));
    bytes[4 + i] = uint8_t(h >> (24 - 8 * i));
  }
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pixel(x, y, &bytes[8 + (size_t(y) * w + x) * 4]);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size() - cut));
}

// Screens are grey; glyph k of a sheet is solid colour (k * 7, 100, 200) with full alpha (bytes
// in the screen's order: blue, green, red);
// banners run through every alpha from left to right, over colours that change both ways.
struct LoginFolder {
  LoginFolder() {
    char tmpl[] = "/tmp/bd-login-XXXXXX";
    dir = mkdtemp(tmpl);
    const char* prompts[] = {"entermeetingid", "entermeetingiderror", "enterpassword",
                             "enterpassworderror", "enterhostkey", "enterhostkeyerror"};
    for (const char* p : prompts) {
      WritePicture(dir / (std::string(p) + ".1280.720.rgba.raw"), kScreenW, kScreenH,
                   [](uint32_t, uint32_t, uint8_t* px) { px[0] = px[1] = px[2] = 90; px[3] = 255; });
    }
    auto glyph_sheet = [](uint32_t glyph_w) {
      return [glyph_w](uint32_t x, uint32_t, uint8_t* px) {
        px[0] = uint8_t(x / glyph_w * 7);
        px[1] = 100;
        px[2] = 200;
        px[3] = 255;
      };
    };
    WritePicture(dir / "dtfmnumbers.60x16.60.rgba.raw", 16 * kDigitW, kDigitH, glyph_sheet(kDigitW));
    WritePicture(dir / "dtfmnumbersgray.60x16.60.rgba.raw", 16 * kDigitW, kDigitH,
                 glyph_sheet(kDigitW));
    WritePicture(dir / "pairingcodecharacters.60x36.60.rgba.raw", 36 * kCodeW, kCodeH,
                 glyph_sheet(kCodeW));
    for (const char* b : kBannerNames) {
      WritePicture(dir / b, kBannerW, kBannerH, [](uint32_t x, uint32_t y, uint8_t* px) {
        px[0] = uint8_t(y * 12);
        px[1] = uint8_t(x * 6);
        px[2] = uint8_t(250 - x * 3);
        px[3] = uint8_t(x * 255 / (kBannerW - 1));
      });
    }
  }
  ~LoginFolder() { fs::remove_all(dir); }
  static constexpr const char* kBannerNames[16] = {
      "pleasewaitasmeetinghasnotstartedyet.1280.720.rgba.raw",
      "error_failedtoconnecttothenetwork_weberror.1280.720.rgba.raw",
      "error_meetinghasendedormeetingiddoesnotexist.1280.720.rgba.raw",
      "error_quaylinkisnotenabledforthismeeting.1280.720.rgba.raw",
      "error_joinfailedasmeetinghasnotstartedyet.1280.720.rgba.raw",
      "error_failedtoconnecttothenetwork_zoneerror.1280.720.rgba.raw",
      "error_pleaseupgradetothelatestversionofquaylink.1280.720.rgba.raw",
      "error_thismeetinghasreachedmaximumcapacity.1280.720.rgba.raw",
      "error_thismeetingislocked.1280.720.rgba.raw",
      "error_themeetingiddoesnotexist.1280.720.rgba.raw",
      "error_failedtoconnecttothenetwork_servererror.1280.720.rgba.raw",
      "error_yourfreemeetinghasended.1280.720.rgba.raw",
      "error_failedtoconnect_serviceerror.1280.720.rgba.raw",
      "error_failedtoconnect_servererror.1280.720.rgba.raw",
      "error_reachedmaximumnumberofports.1280.720.rgba.raw",
      "encryptionrequired_pleaseenableencryptionoptiononyourroomsystem.1280.720.rgba.raw",
  };
  fs::path dir;
};

struct LoginRig {
  LoginRig() {
    alloc = test::MakeAllocator();
    EXPECT_EQ(CreateQLLoginSource(alloc.Get(), source.Receive(), folder.dir.c_str()), kOk);
  }
  CQLLoginSource* Node() { return static_cast<CQLLoginSource*>(source.Get()); }
  std::vector<uint8_t> Screen() {
    ComPtr<IVideoFrame> f = ComPtr<IVideoFrame>::Adopt(Node()->PendingScreen());
    return f ? test::FrameBytesOf(f.Get()) : std::vector<uint8_t>{};
  }
  const uint8_t* Pixel(const std::vector<uint8_t>& s, uint32_t x, uint32_t y) {
    return &s[size_t(y) * kScreenW * 3 + x * 3];
  }
  LoginFolder folder;
  ComPtr<IVideoFrameAllocator> alloc;
  ComPtr<IQLLoginSource> source;
};

TEST(LoginSource, PairingCodeGlyphsAtTheirPlaces) {
  LoginRig rig;
  ASSERT_EQ(rig.source->ShowMeetingId("12", "ab1", 0), kOk);
  auto s = rig.Screen();
  ASSERT_EQ(s.size(), size_t(kScreenW) * 3 * kScreenH);
  const uint32_t xs[3] = {460, 535, 610}, glyphs[3] = {0, 1, 27};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(rig.Pixel(s, xs[i] + 1, 611)[0], glyphs[i] * 7 * 255 / 256, 1) << i;
    EXPECT_EQ(rig.Pixel(s, xs[i] - 1, 611)[0], 90) << i;
  }
  EXPECT_EQ(rig.Pixel(s, 685 + 1, 611)[0], 90);  // two characters short of five
  // "12" centred on row 243: glyphs 1 and 2, 16 pixels wide together.
  EXPECT_NEAR(rig.Pixel(s, kScreenW / 2 - 8 + 1, 243)[0], 7 * 255 / 256, 1);
  EXPECT_NEAR(rig.Pixel(s, kScreenW / 2 + 1, 243)[0], 14 * 255 / 256, 1);
}

// The banner composed over the screen, all of it, against ImageMagick's "-compose over" of the
// same picture onto the same grey; the mask glyphs hide the password's characters.
TEST(LoginSource, BannersBlendOverAndMasksHideCharacters) {
  if (!capture_test::HaveTool("convert")) GTEST_SKIP() << "needs ImageMagick";
  LoginRig rig;
  ASSERT_EQ(rig.source->ShowPassword("1", "4567", 0, nullptr, 16), kOk);
  auto s = rig.Screen();
  const fs::path banner = rig.folder.dir / LoginFolder::kBannerNames[15];
  // The picture file's pixels (blue, green, red, alpha, as the screen's bytes are blue, green,
  // red), after its 8-byte header, as ImageMagick's raw BGRA.
  const fs::path raw = rig.folder.dir / "banner.bgra";
  {
    std::ifstream in(banner, std::ios::binary);
    in.seekg(8);
    std::ofstream(raw, std::ios::binary) << in.rdbuf();
  }
  const std::string size = std::to_string(kBannerW) + "x" + std::to_string(kBannerH);
  const std::string cmd = "convert -size " + size + " 'xc:rgb(90,90,90)' \\( -size " + size +
                          " -depth 8 bgra:" + raw.string() +
                          " \\) -compose over -composite -depth 8 bgr:- 2>/dev/null";
  std::vector<uint8_t> want(size_t(kBannerW) * kBannerH * 3);
  FILE* magick = popen(cmd.c_str(), "r");
  ASSERT_NE(magick, nullptr);
  const size_t got = fread(want.data(), 1, want.size(), magick);
  pclose(magick);
  ASSERT_EQ(got, want.size());
  // The blend divides by 256 and truncates both terms: at most 2 below "over" (alpha 255 puts a
  // white source over black at 254), and exactly that rule's value everywhere.
  std::ifstream in(banner, std::ios::binary);
  std::vector<uint8_t> pixels(size_t(kBannerW) * kBannerH * 4);
  in.seekg(8);
  in.read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size()));
  const uint32_t bx = (kScreenW - kBannerW) / 2, by = (kScreenH - kBannerH) / 2;
  int worst = 0, off_rule = 0;
  for (uint32_t y = 0; y < kBannerH; ++y) {
    for (uint32_t x = 0; x < kBannerW; ++x) {
      const uint8_t* px = rig.Pixel(s, bx + x, by + y);
      const uint8_t* m = &want[(size_t(y) * kBannerW + x) * 3];
      const uint8_t* b = &pixels[(size_t(y) * kBannerW + x) * 4];
      for (int c = 0; c < 3; ++c) {
        worst = std::max(worst, std::abs(int(px[c]) - int(m[c])));
        const int rule = b[3] ? 90 * (255 - b[3]) / 256 + b[c] * b[3] / 256 : 90;
        off_rule += px[c] != rule;
      }
    }
  }
  EXPECT_LE(worst, 2);
  EXPECT_EQ(off_rule, 0);
  // Around the banner the screen is untouched.
  EXPECT_EQ(rig.Pixel(s, bx - 1, by)[0], 90);
  EXPECT_EQ(rig.Pixel(s, bx + kBannerW, by + kBannerH - 1)[1], 90);
  for (int i = 0; i < 4; ++i) {  // four mask glyphs (index 14) on the second line
    EXPECT_NEAR(rig.Pixel(s, kScreenW / 2 - 16 + i * 8 + 1, 418)[0], 14 * 7 * 255 / 256, 1);
  }
}

TEST(LoginSource, RefusedTextKeepsTheScreen) {
  LoginRig rig;
  ASSERT_EQ(rig.source->ShowMeetingId("42", nullptr, 1), kOk);
  const auto before = rig.Screen();
  const std::string too_long(kScreenW / kDigitW + 1, '9');
  struct Case {
    const char* id;
    const char* code;
    uint32_t status;
  } cases[] = {
      {"12a", nullptr, 0}, {"1", "abcdef", 0}, {"1", "a-b", 0},
      {"1", nullptr, 17},  {too_long.c_str(), nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig.source->ShowMeetingId(c.id, c.code, c.status), kErrInvalidArg) << c.id;
    EXPECT_EQ(rig.Screen(), before);
  }
  EXPECT_EQ(rig.source->ShowHostKey(nullptr, nullptr, nullptr), kOk);
}

TEST(LoginSource, FilesThatDoNotLoadFailCreation) {
  auto alloc = test::MakeAllocator();
  ComPtr<IQLLoginSource> source;
  auto solid = [](uint32_t, uint32_t, uint8_t* px) { px[3] = 255; };
  struct Case {
    const char* name;
    uint32_t w, h;
    size_t cut;
  } cases[] = {
      {"enterhostkey.1280.720.rgba.raw", kScreenW, kScreenH - 2, 0},  // unlike the first
      {"dtfmnumbers.60x16.60.rgba.raw", 128, 10, 1},                  // short
      {"dtfmnumbers.60x16.60.rgba.raw", 20000, 1, 0},                 // beyond 16384
      {"dtfmnumbers.60x16.60.rgba.raw", 0x80000000u, 1, 0},
      {"pairingcodecharacters.60x36.60.rgba.raw", 10, 12, 0},  // narrower than 36 glyphs
  };
  for (const Case& c : cases) {
    LoginFolder folder;
    WritePicture(folder.dir / c.name, c.w == 0x80000000u ? 1 : c.w, c.h, solid, c.cut);
    if (c.w == 0x80000000u) {  // header claiming a huge width over a tiny body
      std::fstream f(folder.dir / c.name, std::ios::binary | std::ios::in | std::ios::out);
      f.put(char(0x80));
    }
    EXPECT_EQ(CreateQLLoginSource(alloc.Get(), source.Receive(), folder.dir.c_str()), kErrFail)
        << c.name;
  }
  LoginFolder folder;
  fs::remove(folder.dir / "error_thismeetingislocked.1280.720.rgba.raw");
  EXPECT_EQ(CreateQLLoginSource(alloc.Get(), source.Receive(), folder.dir.c_str()), kErrFail);
  EXPECT_EQ(CreateQLLoginSource(alloc.Get(), nullptr, folder.dir.c_str()), kErrInvalidArg);
}

// The peak resident size of this process so far, in kB.
long PeakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// What outside input claims is checked before memory is taken for it: a meeting id far longer
// than a line holds, and a glyph sheet of 8 bytes whose header claims 16384 x 16384 pixels.
TEST(LoginSource, NothingIsAllocatedBeforeItsCheck) {
  LoginRig rig;
  const auto before = rig.Screen();
  const std::string id(1000000, '7');  // a line of 320 MB on these glyph sheets
  long peak = PeakKb();
  EXPECT_EQ(rig.source->ShowMeetingId(id.c_str(), nullptr, 0), kErrInvalidArg);
  EXPECT_EQ(rig.source->ShowPassword("1", id.c_str(), 1, nullptr, 0), kErrInvalidArg);
  EXPECT_LT(PeakKb() - peak, 64 * 1024);
  EXPECT_EQ(rig.Screen(), before);

  LoginFolder folder;
  {
    std::ofstream f(folder.dir / "dtfmnumbers.60x16.60.rgba.raw", std::ios::binary);
    f.write("\0\0\x40\0\0\0\x40\0", 8);  // 16384 x 16384, and nothing more
  }
  auto alloc = test::MakeAllocator();
  ComPtr<IQLLoginSource> source;
  peak = PeakKb();
  EXPECT_EQ(CreateQLLoginSource(alloc.Get(), source.Receive(), folder.dir.c_str()), kErrFail);
  EXPECT_LT(PeakKb() - peak, 64 * 1024);
}

TEST(LoginSource, ThreadSendsTheNewScreenThenRepeatsIt) {
  LoginRig rig;
  auto sink = ComPtr<test::RecordingInput>::Adopt(test::RecordingInput::Create());
  rig.source->Connect(sink.Get());
  ASSERT_EQ(rig.source->Start(), kOk);
  ASSERT_TRUE(test::WaitFor([&] { return sink->count.load() >= 2; }));
  rig.source->Stop();
  rig.source->Disconnect();
  auto d = sink->Deliveries();
  EXPECT_EQ(d[0].record.flags, 0u);
  EXPECT_EQ(d[0].record.rate, 25.0f);
  EXPECT_EQ(d[1].record.flags, uint32_t(kDeliverRepeat));
}

}  // namespace
}  // namespace Morvia
