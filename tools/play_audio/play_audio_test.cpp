// play_audio into a WAV device: every sample of the file comes out, the last partial 10 ms
// included, scaled by --volume.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// 48000 Hz stereo, so the playout copies without resampling; no sample is 0, so the first
// non-zero output sample marks where the file starts.
std::vector<int16_t> write_input(const fs::path& path, uint32_t frames) {
  // The fixed seed gives the same samples on every run.
  std::mt19937 rng(7);
  // 2 * 128 / 255 is 1, whereas a sample of 1 would scale to 0 and hide the start of the file.
  std::uniform_int_distribution<int> d(2, 12000);  // not 0 even at volume 128
  std::vector<int16_t> s(2 * frames);
  for (auto& v : s) v = static_cast<int16_t>(rng() & 1 ? d(rng) : -d(rng));
  std::ofstream f(path, std::ios::binary);
  // Writes the low byte first, as WAV needs: 48000 (0xBB80) becomes 80 BB 00 00.
  auto u32 = [&](uint32_t v) {
    for (int k = 0; k < 4; k++) f.put(static_cast<char>(v >> (8 * k)));
  };
  auto u16 = [&](uint16_t v) { f.put(static_cast<char>(v)).put(static_cast<char>(v >> 8)); };
  f.write("RIFF", 4);
  u32(36 + 4 * frames);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  u32(48000 * 4);
  u16(4);
  u16(16);
  f.write("data", 4);
  u32(4 * frames);
  for (int16_t v : s) u16(static_cast<uint16_t>(v));
  return s;
}

// Takes the samples from byte 44 on, the size of a plain WAV header like the one write_input
// makes. A file that cannot be opened gives an empty vector.
std::vector<int16_t> read_output(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> s;
  for (size_t i = 44; i + 1 < b.size(); i += 2)
    s.push_back(static_cast<int16_t>(b[i] | (b[i + 1] << 8)));
  return s;
}

// Runs the tool as a child process and waits for it. Returns its exit code, or 128 plus the signal
// number if a signal ended it, such as 139 for signal 11.
int run(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    // argv needs writable strings, and these copies must stay alive until execv.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string tool = PLAY_AUDIO;
    argv.push_back(tool.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(PLAY_AUDIO, argv.data());
    // Reached only if execv fails. _exit keeps the child from running the test program's exit
    // handlers or flushing its copied output buffers.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PlayAudio, WritesTheWholeFileScaledByTheVolume) {
  const fs::path dir = fs::temp_directory_path() / ("play_audio_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Neither a whole number of 10 ms blocks nor of 352-frame packets.
  const std::vector<int16_t> in = write_input(dir / "in.wav", 24000 + 123);
  for (int volume : {255, 128, 0}) {
    const fs::path out = dir / "out.wav";
    std::vector<std::string> args = {"--device", "wav-fast:" + out.string()};
    // Full volume is tested by leaving the option out, which also checks the default.
    if (volume != 255) args.insert(args.end(), {"--volume", std::to_string(volume)});
    args.push_back((dir / "in.wav").string());
    ASSERT_EQ(run(args), 0) << volume;
    const std::vector<int16_t> s = read_output(out);
    if (volume == 0) {
      for (int16_t v : s) ASSERT_EQ(v, 0);
      continue;
    }
    size_t start = 0;
    while (start < s.size() && s[start] == 0) start++;
    // Samples are interleaved, so an odd start would mean that a left sample was lost or the
    // channels were swapped.
    ASSERT_EQ(start % 2, 0u);
    // More is allowed because the tool pads the end with silence. The check also keeps the
    // comparison loop inside s.
    ASSERT_GE(s.size() - start, in.size()) << volume << ": the end of the file is missing";
    size_t wrong = 0;
    for (size_t i = 0; i < in.size(); i++)
      wrong += s[start + i] != static_cast<int16_t>(in[i] * volume / 255);
    EXPECT_EQ(wrong, 0u) << volume;
  }
  fs::remove_all(dir);
}

}  // namespace
