// Process-wide facts of the servers: receiver identifier, pairing identity file, media ports.
#include "airplay/server/av_server.h"
#include "airplay/pairing/device_key.h"
#include "airplay/server/server_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace bd_air;

namespace fs = std::filesystem;

namespace {

// The second adaptor differs from zero only in bytes 7 and 8, which are not part of the text, so
// it must be passed over like the first.
TEST(ReceiverId, FirstNonZeroAddressWinsPastZeroAdaptors) {
  const bd_air::adaptor_mac macs[] = {{{0, 0, 0, 0, 0, 0, 0, 0}},
                                      {{0, 0, 0, 0, 0, 0, 0x12, 0x34}},
                                      {{0x0a, 0xbc, 0x01, 0x02, 0xfe, 0xff, 0x99, 0x99}},
                                      {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0}}};
  std::string id;
  EXPECT_TRUE(bd_air::receiver_id_from(macs, 4, &id, true));
  EXPECT_EQ(id, "0A:BC:01:02:FE:FF");
  EXPECT_TRUE(bd_air::receiver_id_from(macs, 4, &id, false));
  EXPECT_EQ(id, "0ABC0102FEFF");
  // A count of 2 leaves only the adaptors that read as zero; the text of the last one stays in the
  // output.
  EXPECT_FALSE(bd_air::receiver_id_from(macs, 2, &id, false));
  EXPECT_EQ(id, "000000000000");
  EXPECT_FALSE(bd_air::receiver_id_from(macs, 0, &id, true));
  EXPECT_EQ(id, "");
}

// Points XDG_CONFIG_HOME at a folder of this process, so the tests never touch the user's own key.
class PairingKey : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bd-sk-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(dir_);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file() { return bd_air::pairing_key_path(); }
  std::string contents() {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(PairingKey, MadeOncePrivateAndKept) {
  uint8_t first[32] = {}, again[32] = {};
  ASSERT_TRUE(bd_air::load_pairing_key(first));
  EXPECT_EQ(file(), dir_.string() + "/vexo/sharing/sk");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir_ / "vexo/sharing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second call finds 32 bytes on disk and must derive the same public key from them.
  ASSERT_TRUE(bd_air::load_pairing_key(again));
  EXPECT_EQ(0, std::memcmp(first, again, 32));
  uint8_t current[32];
  // The key module must hold the same identity that the call handed out.
  ASSERT_TRUE(bd_air::device_public_key(current));
  EXPECT_EQ(0, std::memcmp(first, current, 32));
  // The temporary file was renamed into place, so none may remain.
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

TEST_F(PairingKey, ShortSeedIsReplacedAndTheKeyChanges) {
  uint8_t first[32], second[32];
  ASSERT_TRUE(bd_air::load_pairing_key(first));
  const std::string seed = contents();
  // The unnamed stream closes at the end of this statement, so the 16 bytes are on file before the
  // next load.
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << seed.substr(0, 16);
  ASSERT_TRUE(bd_air::load_pairing_key(second));
  EXPECT_NE(0, std::memcmp(first, second, 32));
  EXPECT_EQ(contents().size(), 32u);
  EXPECT_NE(contents(), seed);
}

// Opening a directory for reading succeeds but read fails, so read_seed gives -1 and nothing is
// written. The second load must then take the seed from memory.
TEST_F(PairingKey, UnreadableFileIsLeftAlone) {
  fs::create_directories(file());  // "sk" that cannot be read as a file
  uint8_t first[32], second[32];
  ASSERT_TRUE(bd_air::load_pairing_key(first));
  ASSERT_TRUE(bd_air::load_pairing_key(second));
  EXPECT_EQ(0, std::memcmp(first, second, 32));  // one identity for the run
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST(MediaPorts, BaseFromCounterAndRandomOffsetBelowTenThousand) {
  // Starting from the opposite extremes, the first value replaces both.
  uint16_t lowest = 0xFFFF, highest = 0;
  for (int i = 0; i < 200; ++i) {
    const uint16_t b = bd_av_server::next_port_base();
    EXPECT_GE(b, 7200);
    // The highest base allowed is 57199, which still fits in 16 bits.
    EXPECT_LE(b, 7200 + 40000 + 9999);
    lowest = std::min(lowest, b);
    highest = std::max(highest, b);
  }
  // 200 random offsets below 10000 are spread, not one value.
  EXPECT_GT(highest - lowest, 1000);
  // This is call 201, so the counter's part is at least 201. The bounds hold only if nothing else
  // in the process has asked for a base before this test.
  const uint16_t a = bd_av_server::next_port_base();
  EXPECT_LT(a, 7200 + 202 + 10000);
  EXPECT_GE(a, 7200 + 201);
}

}  // namespace
