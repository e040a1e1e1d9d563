/*
 * Checks CheckScreenPicture through a table of sizes, formats and visible rectangles, then through
 * single calls for null pointers, a zero length and a size beyond 32 bits. Nearly every refusal
 * sits close to an accepted neighbour, so a failure points at one rule.
 */
#include "engine/send/screen_picture_check.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/core/wdn_unknown.h"

namespace Morvia {
namespace {

TEST(ScreenPictureCheck, Table) {
  // Large enough for the accepted table cases. The lengths passed are separate numbers, as the
  // check compares them without reading pixels.
  std::vector<uint8_t> buf(4 * 1920 * 1088);
  const VideoRect one{0, 0, 1, 1};
  // Two rows need care. The odd width passes 615360 bytes where 461520 would do, so only the
  // parity rule can refuse it. In the wrap row, 0xFFFFFFF0 + 0x20 would be 16 in 32 bits and look
  // inside the width of 100.
  struct {
    const char* what;
    uint32_t code, w, h;
    VideoRect visible;
    uint32_t length;
    int32_t want;
  } cases[] = {
      {"4:2:0 whole", 1, 640, 480, {0, 0, 640, 480}, 640 * 480 * 3 / 2, 0},
      {"4:2:0 one byte short", 1, 640, 480, {0, 0, 640, 480}, 640 * 480 * 3 / 2 - 1,
       kErrInvalidArg},
      {"4:2:0 odd width", 1, 641, 480, {0, 0, 640, 480}, 641 * 480 * 2, kErrInvalidArg},
      {"32-bit whole", 2, 100, 50, {0, 0, 100, 50}, 100 * 50 * 4, 0},
      {"32-bit sized as 4:2:0", 2, 100, 50, {0, 0, 100, 50}, 100 * 50 * 3 / 2, kErrInvalidArg},
      {"bottom-up 32-bit short", 3, 100, 50, {0, 0, 100, 50}, 100 * 50 * 4 - 4, kErrInvalidArg},
      {"odd size allowed in 32-bit", 3, 101, 51, {0, 0, 101, 51}, 101 * 51 * 4, 0},
      {"format 4", 4, 100, 50, {0, 0, 100, 50}, 100 * 50 * 4, kErrInvalidArg},
      {"width 0", 2, 0, 50, {0, 0, 1, 1}, 100, kErrInvalidArg},
      {"visible width 0", 2, 100, 50, {0, 0, 0, 50}, 100 * 50 * 4, kErrInvalidArg},
      {"x 90 w 90 in 100", 2, 100, 50, {90, 0, 90, 50}, 100 * 50 * 4, kErrInvalidArg},
      {"x 10 w 90 in 100", 2, 100, 50, {10, 0, 90, 50}, 100 * 50 * 4, 0},
      {"y 40 h 20 in 50", 2, 100, 50, {0, 40, 100, 20}, 100 * 50 * 4, kErrInvalidArg},
      {"offset and size wrap 32 bits", 2, 100, 50, {0xFFFFFFF0u, 0, 0x20, 50}, 100 * 50 * 4,
       kErrInvalidArg},
  };
  for (const auto& c : cases) {
    VideoFormat f{c.code, c.w, c.h};
    EXPECT_EQ(CheckScreenPicture(buf.data(), c.length, &f, &c.visible, nullptr, 0), c.want)
        << c.what;
  }
  // A 10 x 10 picture at 4 bytes a pixel needs exactly 400, so each refusal below comes from the
  // one argument spoiled.
  VideoFormat f{2, 10, 10};
  const VideoRect all{0, 0, 10, 10};
  EXPECT_EQ(CheckScreenPicture(nullptr, 400, &f, &all, nullptr, 0), kErrInvalidArg);
  EXPECT_EQ(CheckScreenPicture(buf.data(), 0, &f, &all, nullptr, 0), kErrInvalidArg);
  EXPECT_EQ(CheckScreenPicture(buf.data(), 400, &f, &all, nullptr, 1), kErrInvalidArg);
  EXPECT_EQ(CheckScreenPicture(buf.data(), 400, &f, &all, &one, 1), 0);
  // A 32-bit picture whose size overflows 32 bits is compared in 64.
  VideoFormat huge{2, 65536, 65536};
  const VideoRect huge_all{0, 0, 65536, 65536};
  EXPECT_EQ(CheckScreenPicture(buf.data(), 0xFFFFFFFFu, &huge, &huge_all, nullptr, 0),
            kErrInvalidArg);
}

}  // namespace
}  // namespace Morvia
