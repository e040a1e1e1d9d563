#include "engine/send/video_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace Morvia {
namespace {

class VideoConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/video_config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/video.cfg";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // The value or "<none>".
  std::string Read(const char* section, const char* key) {
    char value[kVideoConfigFieldMax + 1] = "<none>";
    ReadConfigValue(section, key, value, path_.c_str());
    return value;
  }
  std::string dir_, path_;
};

TEST_F(VideoConfigTest, LinesSectionsAndKeys) {
  struct Case {
    const char* file;
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      // A comment line is skipped; bare line feeds and CR LF both end the value.
      {"[video]\n#width=640\nwidth=800\n", "[video]", "width", "800"},
      {"[video]\r\nwidth=800\r\n", "[video]", "width", "800"},
      // The header is compared as a prefix; a different seventh character does not open it.
      {"[video] extra\nwidth=800\n", "[video]", "width", "800"},
      {"[videos\nwidth=800\n", "[video]", "width", "<none>"},
      // The key is everything before the first "=", blanks included.
      {"[video]\nwidth =800\n", "[video]", "width", "<none>"},
      {"[video]\nwidth=a=b\n", "[video]", "width", "a=b"},
      // Another section ends the search; keys before the section do not count.
      {"[as_codec]\nwidth=800\n", "[video]", "width", "<none>"},
      {"width=1\n[video]\nheight=2\n[as_codec]\nwidth=800\n", "[video]", "width", "<none>"},
      {"[video]\nwidth=1\nwidth=2\n", "[video]", "width", "1"},
      {"[video]\nnoequals\nfps=30", "[video]", "fps", "30"},
      // Values and keys past 19 characters never match. Only the first matching line counts:
      // when its value is too long, a later line does not stand in for it.
      {"[video]\nwidth=12345678901234567890\nwidth=7\n", "[video]", "width", "<none>"},
      {"[video]\nwidth2=12345678901234567890\nwidth=7\n", "[video]", "width", "7"},
      {"[video]\nwidth=1234567890123456789\n", "[video]", "width", "1234567890123456789"},
      {"[video]\nabcdefghijklmnopqrst=1\n", "[video]", "abcdefghijklmnopqrst", "<none>"},
      {"", "[video]", "width", "<none>"},
  };
  for (const Case& c : cases) {
    Write(c.file);
    EXPECT_EQ(Read(c.section, c.key), c.want) << c.file;
  }
}

TEST_F(VideoConfigTest, LongLinesAreWholeLines) {
  // A long comment is one line: its tail is not read as a value line, nor does a long
  // key line split into a matching piece.
  const std::string pad(300, 'x');
  Write("[video]\n#" + pad + "width=1\n" + pad + "width=2\nwidth=3\n");
  EXPECT_EQ(Read("[video]", "width"), "3");
}

TEST_F(VideoConfigTest, MissingFileLeavesValue) {
  EXPECT_EQ(Read("[video]", "width"), "<none>");
}

TEST_F(VideoConfigTest, ReadsFromConfigHome) {
  const char* old = getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  std::filesystem::create_directory(dir_ + "/vexo");
  std::ofstream(dir_ + "/vexo/video.cfg") << "[video]\nfps=24\n";
  EXPECT_EQ(VideoConfigPath(), dir_ + "/vexo/video.cfg");
  char value[kVideoConfigFieldMax + 1] = "";
  EXPECT_TRUE(ReadConfigValue("[video]", "fps", value));
  EXPECT_STREQ(value, "24");
  if (old) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST_F(VideoConfigTest, OverridesAreClamped) {
  struct Case {
    const char* value;
    bool size_ok;
    uint32_t size;
    bool positive_ok;
    uint32_t positive;
  } cases[] = {
      {"641", true, 640, true, 641},     {"8", true, 16, true, 8},
      {"99999", true, 4096, true, 99999}, {"-5", true, 16, false, 0},
      {"0", true, 16, false, 0},         {"abc", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    Write(std::string("[video]\nv=") + c.value + "\n");
    uint32_t size = 0, positive = 0;
    EXPECT_EQ(ReadConfigSize("[video]", "v", &size, path_.c_str()), c.size_ok) << c.value;
    EXPECT_EQ(size, c.size) << c.value;
    EXPECT_EQ(ReadConfigPositive("[video]", "v", &positive, path_.c_str()), c.positive_ok)
        << c.value;
    EXPECT_EQ(positive, c.positive) << c.value;
  }
}

}  // namespace
}  // namespace Morvia
