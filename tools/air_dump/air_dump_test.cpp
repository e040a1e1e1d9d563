#include "tools/air_dump/air_dump.h"

// Internal airplay header: the test makes its captured stream with the engine's record assembler.
#include "airplay/mirror/mirror_assembler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct temp_dir {
  fs::path path;
  temp_dir() {
    char t[] = "/tmp/bd_airdump_XXXXXX";
    path = mkdtemp(t);
  }
  ~temp_dir() { fs::remove_all(path); }
};

}  // namespace

TEST(AirDump, ByteLists) {
  temp_dir d;
  std::string in;
  for (int i = 0; i < 18; ++i) in += static_cast<char>(i * 15);
  std::ofstream(d.path / "in", std::ios::binary) << in;
  ASSERT_TRUE(bd_air::dump::dump_file_as_hex_list(d.path / "in", d.path / "hex"));
  ASSERT_TRUE(bd_air::dump::dump_file_as_decimal_list(d.path / "in", d.path / "dec"));
  EXPECT_EQ(slurp(d.path / "hex"),
            "0x0,0xf,0x1e,0x2d,0x3c,0x4b,0x5a,0x69,0x78,0x87,0x96,0xa5,0xb4,0xc3,0xd2,0xe1,\n"
            "0xf0,0xff,");
  EXPECT_EQ(slurp(d.path / "dec").substr(0, 24), "0x0,0x15,0x30,0x45,0x60,");
  EXPECT_FALSE(bd_air::dump::dump_file_as_hex_list(d.path / "missing", d.path / "x"));
}

// A captured stream (FFmpeg clip, encrypted by Python) replays into the same Annex B bytes that
// the receiver assembles from it.
TEST(AirDump, ReplayMatchesTheReceiver) {
  temp_dir d;
  const std::string cmd = std::string(BD_PYTHON) + " " + BD_FIXTURE + " " + d.path.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string key = slurp(d.path / "key.bin");
  const std::string records = slurp(d.path / "records.bin");
  ASSERT_EQ(key.size(), 32u);
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  ASSERT_EQ(
      bd_air::dump::replay_mirror_file(d.path / "records.bin", d.path / "out.h264", k, k + 16), 1);

  bd_air::mirror_assembler m;
  ASSERT_TRUE(m.enable(k, k + 16));
  std::string assembled;
  m.feed(reinterpret_cast<const uint8_t*>(records.data()), records.size(),
         [&](const uint8_t* p, size_t n, uint64_t) {
           assembled.append(reinterpret_cast<const char*>(p), n);
           return 0;
         });
  EXPECT_EQ(slurp(d.path / "out.h264"), assembled);
  EXPECT_GT(assembled.size(), 1000u);

  // A truncated capture converts up to the break and reports it.
  std::ofstream(d.path / "cut.bin", std::ios::binary) << records.substr(0, records.size() - 5);
  EXPECT_EQ(bd_air::dump::replay_mirror_file(d.path / "cut.bin", d.path / "cut.h264", k, k + 16),
            0);
}
