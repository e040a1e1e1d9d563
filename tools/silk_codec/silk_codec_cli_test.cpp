// silk_codec encode refuses settings and inputs it cannot code, with a message and a non-zero
// status, instead of writing empty packets or dying on a signal; silk_codec decode rebuilds packets
// that did not come from the copies that later packets carry, and keeps damaged packets' time.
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

void write_wav(const fs::path& path, int rate, const std::vector<int16_t>& pcm) {
  const uint32_t n = static_cast<uint32_t>(pcm.size());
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
  for (int16_t v : pcm) u16(static_cast<uint16_t>(v));
}

void write_tone(const fs::path& path, int rate, double seconds) {
  std::vector<int16_t> pcm(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < pcm.size(); i++)
    pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 220.0 * double(i) / rate));
  write_wav(path, rate, pcm);
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The samples of a WAV file the tool wrote (a 44-byte header).
std::vector<int16_t> read_wav_samples(const fs::path& path) {
  const std::vector<uint8_t> b = read_bytes(path);
  std::vector<int16_t> pcm(b.size() > 44 ? (b.size() - 44) / 2 : 0);
  for (size_t i = 0; i < pcm.size(); i++)
    pcm[i] = static_cast<int16_t>(b[44 + 2 * i] | (b[45 + 2 * i] << 8));
  return pcm;
}

// The packets of a "#!SILK_V3" file.
std::vector<std::vector<uint8_t>> read_packets(const fs::path& path) {
  const std::vector<uint8_t> b = read_bytes(path);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t pos = 10; pos + 2 <= b.size();) {
    const size_t n = b[pos] | (b[pos + 1] << 8);
    pos += 2;
    if (n > b.size() - pos) break;
    packets.emplace_back(b.begin() + long(pos), b.begin() + long(pos + n));
    pos += n;
  }
  return packets;
}

void write_packets(const fs::path& path, const std::vector<std::vector<uint8_t>>& packets) {
  std::ofstream f(path, std::ios::binary);
  f.put(2).write("#!SILK_V3", 9);
  for (const std::vector<uint8_t>& p : packets) {
    f.put(static_cast<char>(p.size() & 0xFF)).put(static_cast<char>(p.size() >> 8));
    f.write(reinterpret_cast<const char*>(p.data()), long(p.size()));
  }
}

// The same packets with those marked lost written as empty entries (a packet that did not come).
void write_with_gaps(const fs::path& path, std::vector<std::vector<uint8_t>> packets,
                     const std::vector<bool>& lost) {
  for (size_t i = 0; i < packets.size(); i++)
    if (lost[i]) packets[i].clear();
  write_packets(path, packets);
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

// flite 2.2's slt voice (silk/testdata/speech), 16 kHz.
std::vector<int16_t> speech() {
  const std::vector<uint8_t> raw =
      read_bytes(std::string(SILK_SPEECH_DIR) + "/flite_slt_16k.s16le");
  std::vector<int16_t> pcm(raw.size() / 2);
  for (size_t i = 0; i < pcm.size(); i++)
    pcm[i] = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
  return pcm;
}

// Error energy of `decoded` against `clean` over each lost packet and the one after it (where the
// decoder fades back in).
double error_at_losses(const std::vector<int16_t>& clean, const std::vector<int16_t>& decoded,
                       const std::vector<bool>& lost) {
  EXPECT_EQ(decoded.size(), clean.size());
  double e = 0;
  for (size_t i = 0; i < lost.size(); i++) {
    if (!lost[i] && (i == 0 || !lost[i - 1])) continue;
    for (size_t k = 320 * i; k < std::min(320 * (i + 1), std::min(clean.size(), decoded.size()));
         k++)
      e += (double(clean[k]) - decoded[k]) * (double(clean[k]) - decoded[k]);
  }
  return e;
}

// Packets that did not come (empty entries, or dropped with -l) come back from the copy in the next
// packet or the one after: much closer to what the whole stream decodes to than the same encoder's
// stream without copies gets by concealing them.
TEST_F(SilkCodecCli, DecodeRebuildsMissingPacketsFromLaterCopies) {
  const fs::path in = dir_ / "speech.wav";
  write_wav(in, 16000, speech());
  const fs::path with_copies = dir_ / "fec.silk", without = dir_ / "plain.silk";
  // A 10 % setting: each packet carries the copies of the two before it.
  ASSERT_EQ(
      run({"encode", in.string(), with_copies.string(), "-b", "32000", "-l", "10", "-f"}, dir_)
          .status,
      0);
  ASSERT_EQ(run({"encode", in.string(), without.string(), "-b", "32000", "-l", "10"}, dir_).status,
            0);
  const auto decode = [&](const fs::path& silk, std::vector<std::string> options) {
    const fs::path wav = dir_ / "out.wav";
    std::vector<std::string> args = {"decode", silk.string(), wav.string()};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome r = run(args, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_wav_samples(wav);
  };
  const std::vector<int16_t> clean_fec = decode(with_copies, {});
  const std::vector<int16_t> clean_plain = decode(without, {});
  const auto packets_fec = read_packets(with_copies), packets_plain = read_packets(without);
  ASSERT_EQ(packets_fec.size(), packets_plain.size());
  ASSERT_GT(packets_fec.size(), 300u);

  struct Case {
    const char* name;
    size_t period, run;  // `run` packets in a row lost every `period`
    double most;  // of the concealed stream's error; two in a row need the second copy, which
                  // the rate leaves out of some packets
  };
  for (const Case& c : {Case{"single losses", 9, 1, 0.2}, Case{"two in a row", 13, 2, 0.6}}) {
    std::vector<bool> lost(packets_fec.size(), false);
    for (size_t i = 5; i + c.run + 2 < lost.size(); i += c.period)
      for (size_t k = 0; k < c.run; k++) lost[i + k] = true;
    write_with_gaps(dir_ / "fec_gaps.silk", packets_fec, lost);
    write_with_gaps(dir_ / "plain_gaps.silk", packets_plain, lost);
    const double rebuilt = error_at_losses(clean_fec, decode(dir_ / "fec_gaps.silk", {}), lost);
    const double concealed =
        error_at_losses(clean_plain, decode(dir_ / "plain_gaps.silk", {}), lost);
    std::printf("%s: error at the losses %.3g rebuilt, %.3g concealed\n", c.name, rebuilt,
                concealed);
    EXPECT_LT(rebuilt, c.most * concealed) << c.name;
  }
  // -l drops the same packets of both streams.
  const std::vector<int16_t> fec = decode(with_copies, {"-l", "15"});
  const std::vector<int16_t> plain = decode(without, {"-l", "15"});
  ASSERT_EQ(fec.size(), clean_fec.size());
  ASSERT_EQ(plain.size(), clean_plain.size());
  const std::vector<bool> everywhere(packets_fec.size(), true);
  EXPECT_LT(error_at_losses(clean_fec, fec, everywhere),
            0.3 * error_at_losses(clean_plain, plain, everywhere));
}

// A packet that came but does not decode (one flipped bit, an entry longer than a packet can be, a
// packet cut short) or reads as another length than the stream's (a flipped bit in each of two
// neighbouring packets can read both so) is concealed, or rebuilt from a later copy, for the
// stream's length: the output keeps the length of the undamaged stream and what follows the damage
// plays at its time; the tool says how many there were.
TEST_F(SilkCodecCli, DecodeKeepsTheTimeOfDamagedPackets) {
  const fs::path in = dir_ / "speech.wav";
  write_wav(in, 16000, speech());
  struct Case {
    const char* name;
    bool copies;       // encoded with -f
    size_t packet_ms;  // encoded with -p
    size_t period;     // every `period`th packet from the fifth is damaged
    // oversized: 2000 bytes; truncated: half; neighbours: a flipped bit in it and in the next
    enum { kFlippedBit, kOversized, kTruncated, kNeighbours } damage;
  };
  const Case cases[] = {
      {"flipped bits", false, 20, 3, Case::kFlippedBit},
      {"flipped bits, copies", true, 20, 3, Case::kFlippedBit},
      {"flipped bits, 60 ms packets with copies", true, 60, 2, Case::kFlippedBit},
      {"oversized entries", false, 20, 40, Case::kOversized},
      {"truncated 60 ms packets with copies", true, 60, 5, Case::kTruncated},
      {"flipped bits in neighbouring 60 ms packets with copies", true, 60, 7, Case::kNeighbours},
      {"flipped bits in neighbouring 40 ms packets", false, 40, 9, Case::kNeighbours},
  };
  for (const Case& c : cases) {
    const fs::path silk = dir_ / "in.silk";
    std::vector<std::string> args = {"encode", in.string(), silk.string(), "-b", "24000",
                                     "-l",     "5"};
    args.insert(args.end(), {"-p", std::to_string(c.packet_ms)});
    if (c.copies) args.push_back("-f");
    ASSERT_EQ(run(args, dir_).status, 0) << c.name;
    std::vector<std::vector<uint8_t>> packets = read_packets(silk);
    ASSERT_GT(packets.size(), 60u);
    const size_t samples_per_packet = 16 * c.packet_ms;
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    // Damage stops a second before the end, so the end shows where the decoder stands in time.
    for (size_t i = 5; i + 50 * 320 / samples_per_packet < packets.size(); i += c.period) {
      if (c.damage == Case::kOversized)
        packets[i].assign(2000, 0x5a);
      else if (c.damage == Case::kTruncated)
        packets[i].resize(packets[i].size() / 2);
      else
        for (size_t k = i; k <= i + (c.damage == Case::kNeighbours); k++)
          packets[k][next() % packets[k].size()] ^= static_cast<uint8_t>(1u << (next() % 8));
    }
    write_packets(dir_ / "damaged.silk", packets);
    const fs::path clean_wav = dir_ / "clean.wav", damaged_wav = dir_ / "damaged.wav";
    ASSERT_EQ(run({"decode", silk.string(), clean_wav.string()}, dir_).status, 0);
    const Outcome r = run({"decode", (dir_ / "damaged.silk").string(), damaged_wav.string()}, dir_);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    const std::vector<int16_t> clean = read_wav_samples(clean_wav);
    const std::vector<int16_t> damaged = read_wav_samples(damaged_wav);
    EXPECT_EQ(damaged.size(), samples_per_packet * packets.size()) << c.name;
    EXPECT_EQ(damaged.size(), clean.size()) << c.name;
    if (damaged.size() != clean.size()) continue;
    long damaged_count = -1;
    const size_t at = r.err.find(" damaged");
    if (at != std::string::npos)
      damaged_count = std::atol(r.err.c_str() + r.err.rfind(' ', at - 1));
    EXPECT_GT(damaged_count, 0) << c.name << ": " << r.err;
    // The last half second as the undamaged stream decodes it.
    double diff = 0, energy = 0;
    for (size_t k = clean.size() - 8000; k < clean.size(); k++) {
      diff += (double(clean[k]) - damaged[k]) * (double(clean[k]) - damaged[k]);
      energy += double(clean[k]) * clean[k];
    }
    std::printf("%s: %.*s; end %.1f dB from the undamaged decode\n", c.name,
                static_cast<int>(r.err.find('\n')), r.err.c_str(),
                10 * std::log10(energy / std::max(diff, 1.0)));
    EXPECT_LT(diff, 0.01 * energy) << c.name;
  }
}

// Damage to the file's entries. A length field with its high byte or one bit damaged, where the
// packets around it read whole, is read past: every packet keeps its time and the tool names the
// field. Bytes lost from inside a packet, or a file cut short, leave time it cannot measure: it
// writes what it read (a packet cut short keeping its time), says what it could not read, and ends
// with a non-zero status.
TEST_F(SilkCodecCli, DecodeReadsPastDamagedLengthFieldsAndSaysWhatItCouldNotRead) {
  const fs::path in = dir_ / "speech.wav";
  write_wav(in, 16000, speech());
  struct Case {
    const char* name;
    size_t packet_ms;
    bool copies;
    enum { kHighByte, kLowBit, kBytesLost, kCutInPacket, kCutInLength } damage;
    const char* said;  // what the message names
  };
  const Case cases[] = {
      {"high bytes of length fields", 20, false, Case::kHighByte, "length field"},
      {"high bytes of length fields, 60 ms packets with copies", 60, true, Case::kHighByte,
       "length field"},
      {"a flipped low bit in length fields, 40 ms packets with copies", 40, true, Case::kLowBit,
       "length field"},
      {"bytes lost from inside a packet", 20, false, Case::kBytesLost, "read as no packets"},
      {"a file cut inside a packet, 60 ms packets with copies", 60, true, Case::kCutInPacket,
       "cut short"},
      {"a file cut inside a length field", 20, false, Case::kCutInLength, "cut short"},
  };
  for (const Case& c : cases) {
    const fs::path silk = dir_ / "in.silk";
    std::vector<std::string> args = {"encode", in.string(), silk.string(),
                                     "-b",     "24000",     "-l",
                                     "5",      "-p",        std::to_string(c.packet_ms)};
    if (c.copies) args.push_back("-f");
    ASSERT_EQ(run(args, dir_).status, 0) << c.name;
    const fs::path clean_wav = dir_ / "clean.wav", damaged_wav = dir_ / "damaged.wav";
    ASSERT_EQ(run({"decode", silk.string(), clean_wav.string()}, dir_).status, 0);
    const std::vector<int16_t> clean = read_wav_samples(clean_wav);
    std::vector<uint8_t> file = read_bytes(silk);
    std::vector<size_t> at;  // where each entry starts
    for (size_t pos = 10; pos + 2 <= file.size(); pos += 2 + (file[pos] | file[pos + 1] << 8))
      at.push_back(pos);
    ASSERT_GT(at.size(), 100u) << c.name;
    const size_t samples_per_packet = 16 * c.packet_ms;
    uint32_t seed = 777;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    // Length fields are damaged every 11th entry from the fifth, up to a second before the end.
    const size_t last = at.size() - 50 * 320 / samples_per_packet;
    size_t cut_packet = 0;
    if (c.damage == Case::kHighByte || c.damage == Case::kLowBit) {
      for (size_t i = 5; i < last; i += 11)
        file[at[i] + (c.damage == Case::kHighByte)] ^= static_cast<uint8_t>(1u << (next() % 8));
    } else if (c.damage == Case::kBytesLost) {
      file.erase(file.begin() + long(at[40] + 5), file.begin() + long(at[40] + 5 + 23));
    } else {
      cut_packet = at.size() / 2;
      file.resize(c.damage == Case::kCutInLength ? at[cut_packet] + 1 : at[cut_packet] + 9);
    }
    const fs::path damaged = dir_ / "damaged.silk";
    std::ofstream(damaged, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), long(file.size()));
    const Outcome r = run({"decode", damaged.string(), damaged_wav.string()}, dir_);
    std::printf("%s: status %d; %s", c.name, r.status, r.err.c_str());
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << ": " << r.err;
    const std::vector<int16_t> out = read_wav_samples(damaged_wav);
    if (c.damage == Case::kHighByte || c.damage == Case::kLowBit) {
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(out.size(), clean.size()) << c.name;
      EXPECT_TRUE(out == clean) << c.name << ": every packet read whole";
      continue;
    }
    EXPECT_GT(r.status, 0) << c.name;
    EXPECT_LT(r.status, 128) << c.name << ": ended on a signal";
    if (c.damage == Case::kBytesLost) {
      EXPECT_GT(out.size(), clean.size() / 2) << c.name << ": read on after the lost bytes";
    } else {
      EXPECT_EQ(out.size(), (cut_packet + 1) * samples_per_packet) << c.name;
    }
  }
}

}  // namespace
