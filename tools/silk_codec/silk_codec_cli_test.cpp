// silk_codec encode refuses settings and inputs it cannot code, with a message and a non-zero
// status, instead of writing empty packets or dying on a signal.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void write_tone(const fs::path& path, int rate, double seconds) {
  const uint32_t n = static_cast<uint32_t>(rate * seconds);
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) {
    for (int k = 0; k < 4; k++) f.put(static_cast<char>(v >> (8 * k)));
  };
  auto u16 = [&](uint16_t v) { f.put(static_cast<char>(v)).put(static_cast<char>(v >> 8)); };
  f.write("RIFF", 4);
  u32(36 + 2 * n);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate) * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(2 * n);
  for (uint32_t i = 0; i < n; i++)
    u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 220.0 * i / rate))));
}

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string err;
};

Outcome run(const std::vector<std::string>& args, const fs::path& dir) {
  const fs::path err_file = dir / "stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string tool = SILK_CODEC;
    argv.push_back(tool.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!freopen(err_file.c_str(), "w", stderr)) _exit(127);
    execv(SILK_CODEC, argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Outcome r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  std::ifstream e(err_file);
  r.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
  return r;
}

class SilkCodecCli : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("silk_codec_cli_" + std::to_string(getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SilkCodecCli, RefusesWhatItCannotCode) {
  const fs::path wav = dir_ / "in16k.wav";
  write_tone(wav, 16000, 0.5);
  struct Case {
    std::vector<std::string> options;
    int input_rate;
  };
  const Case cases[] = {
      {{"-p", "10"}, 16000},
      {{"-p", "0"}, 16000},
      {{"-p", "-20"}, 16000},
      {{"-p", "30"}, 16000},
      {{"-p", "120"}, 16000},
      {{"-p", "forty"}, 16000},
      {{"-p"}, 16000},
      {{"-c", "3"}, 16000},
      {{"-c", "-1"}, 16000},
      {{"-l", "101"}, 16000},
      {{"-b", "4999"}, 16000},
      {{"-b", "100001"}, 16000},
      {{"-b", "20k"}, 16000},
      {{}, 96000},
      {{}, 11025},
      {{}, 22050},
  };
  for (const Case& c : cases) {
    const fs::path in = dir_ / ("in" + std::to_string(c.input_rate) + ".wav");
    if (!fs::exists(in)) write_tone(in, c.input_rate, 0.5);
    std::vector<std::string> args = {"encode", in.string(), (dir_ / "out.silk").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string label = std::to_string(c.input_rate) + " Hz";
    for (const std::string& o : c.options) label += " " + o;
    const Outcome r = run(args, dir_);
    EXPECT_GT(r.status, 0) << label;
    EXPECT_LT(r.status, 128) << label << ": ended on a signal";
    EXPECT_FALSE(r.err.empty()) << label << ": no message";
  }
}

TEST_F(SilkCodecCli, CodesEveryPacketLengthAndInputRateItAccepts) {
  for (int rate : {8000, 12000, 16000, 24000, 32000, 44100, 48000}) {
    const fs::path in = dir_ / "in.wav";
    write_tone(in, rate, 0.6);
    for (const char* p : {"20", "40", "60", "80", "100"}) {
      const fs::path out = dir_ / "out.silk";
      const Outcome r = run({"encode", in.string(), out.string(), "-p", p, "-c", "0"}, dir_);
      EXPECT_EQ(r.status, 0) << rate << " Hz, " << p << " ms: " << r.err;
      // Header, then a length and a non-empty packet for each whole packet of the input.
      std::ifstream f(out, std::ios::binary);
      std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      ASSERT_GT(b.size(), 12u) << rate << " " << p;
      const size_t first = b[10] | (b[11] << 8);
      EXPECT_GT(first, 0u) << rate << " Hz, " << p << " ms";
    }
  }
}

}  // namespace
