/*
 * Checks the record parser and the assembler on built streams and on an encrypted video clip.
 * Built video payloads pass through sender_cipher, the assembler takes the stream whole or in
 * random pieces, and recorder collects the pushed units for comparison of bytes and times. The key
 * stream runs on across records, so payloads have to be encrypted in the order in which one
 * assembler receives them.
 */
#include "airplay/pairing/aes_ctr_stream.h"
#include "airplay/mirror/mirror_assembler.h"
#include "airplay/mirror/mirror_records.h"
#include "airplay/testing/hex.h"
#include "airplay/testing/records.h"

#include "tools/air_sender/air_test_sender.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

using namespace bd_air;
using namespace bd_air::test;

namespace {

const uint8_t k_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t k_iv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                          0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

struct unit {
  std::vector<uint8_t> bytes;
  uint64_t time_ms;
};

struct recorder {
  std::vector<unit> units;
  int result = 0;
  // The returned function holds a pointer to this recorder, which must outlive the feed() call
  // using it.
  mirror_assembler::push_fn fn() {
    return [this](const uint8_t* d, size_t n, uint64_t t) {
      units.push_back({{d, d + n}, t});
      return result;
    };
  }
};

// Encrypts payloads with one continuous key stream, as a sender does.
struct sender_cipher {
  aes_ctr_stream ctr;
  // Starts from the key and IV that the tests pass to enable(), so both key streams begin at the
  // same position.
  sender_cipher() { ctr.init(k_key, k_iv); }
  std::vector<uint8_t> operator()(std::vector<uint8_t> p) {
    ctr.apply(p.data(), p.data(), p.size());
    return p;
  }
};

int feed_in_steps(mirror_assembler& m, const std::vector<uint8_t>& bytes, std::mt19937& rng,
                  size_t max_step, recorder& r) {
  int last = 0;
  for (size_t at = 0; at < bytes.size();) {
    // Pieces are 1 to max_step bytes long; a max_step of 1 feeds byte by byte and so splits every
    // header and payload.
    const size_t n = std::min<size_t>(bytes.size() - at, 1 + rng() % max_step);
    last = m.feed(bytes.data() + at, n, r.fn());
    EXPECT_GE(last, 0);
    at += n;
  }
  return last;
}

const std::vector<uint8_t> k_sps = {0x67, 0x64, 0x00, 0x1f, 0xac};
const std::vector<uint8_t> k_pps = {0x68, 0xeb, 0xe3};

}  // namespace

TEST(MirrorRecords, CodecDataThenVideoMakeOneUnitInAnySplit) {
  // Payload lengths that are not multiples of 16 move the key-stream position across records.
  const std::vector<std::vector<uint8_t>> nals1 = {{0x06, 1, 2}, std::vector<uint8_t>(37, 0x41)};
  const std::vector<std::vector<uint8_t>> nals2 = {std::vector<uint8_t>(300, 0x21)};
  for (size_t max_step : {1u, 7u, 200u, 100000u}) {
    sender_cipher enc;
    std::vector<uint8_t> stream;
    append(stream, record(1, avcc(k_sps, k_pps), 0));
    append(stream, record(0, enc(length_prefixed(nals1)), uint64_t(3) << 32));
    append(stream, record(5, {}, 0));  // empty record of any kind: 128 bytes consumed
    append(stream, record(0, enc(length_prefixed(nals2)), (uint64_t(3) << 32) | (1u << 31)));
    mirror_assembler m;
    ASSERT_TRUE(m.enable(k_key, k_iv));
    recorder r;
    // Seeded from the step size, so a failing split can be repeated.
    std::mt19937 rng(static_cast<unsigned>(max_step));
    feed_in_steps(m, stream, rng, max_step, r);
    ASSERT_EQ(r.units.size(), 2u);
    const std::string sc = "00000001";
    // Codec data makes no unit of its own: its parameter sets open the first video unit.
    EXPECT_EQ(hex(r.units[0].bytes),
              sc + hex(k_sps) + sc + hex(k_pps) + sc + "060102" + sc + hex(nals1[1]));
    // For 3 << 32 the conversion gives 3072 - 48 - 24 = 3000; the extra half second of the next
    // unit gives 3584 - 56 - 28 = 3500.
    EXPECT_EQ(r.units[0].time_ms, 3000u);
    EXPECT_EQ(hex(r.units[1].bytes), sc + hex(nals2[0]));
    EXPECT_EQ(r.units[1].time_ms, 3500u);
    EXPECT_EQ(m.buffered(), 0u);
  }
}

TEST(MirrorRecords, BadRecordsDropTheStream) {
  sender_cipher enc;
  std::vector<uint8_t> past_end = length_prefixed({{1, 2, 3}});
  // Only 3 bytes follow the 4-byte length, so 9 runs past them.
  past_end[3] = 9;  // NAL length beyond the payload
  auto sps_past_end = avcc(k_sps, k_pps);
  // Byte 7 is the low half of the SPS length; 200 would need a payload of at least 8 + 200 + 3 =
  // 211 bytes.
  sps_past_end[7] = 200;
  auto empty_sps = avcc({}, k_pps);
  auto empty_pps = avcc(k_sps, {});
  std::vector<uint8_t> short_tail = length_prefixed({{1, 2}});
  short_tail.push_back(0);  // two stray bytes where a length is due
  short_tail.push_back(0);
  const std::vector<std::vector<uint8_t>> bad = {
      record(0, enc(past_end)),      record(0, enc(short_tail)), record(1, sps_past_end),
      record(1, {0x01, 0x64, 0x00}), record(1, empty_sps),       record(1, empty_pps),
      record(0x1000000u, 0, 0, {}),  // above 1 MiB
  };
  for (const auto& rec : bad) {
    mirror_assembler m;
    ASSERT_TRUE(m.enable(k_key, k_iv));
    recorder r;
    EXPECT_EQ(m.feed(rec.data(), rec.size(), r.fn()), mirror_assembler::k_bad_record);
    EXPECT_TRUE(r.units.empty());
    EXPECT_EQ(m.buffered(), 0u);
  }
}

TEST(MirrorRecords, UnknownKindsAreSkippedWithTheirPayload) {
  sender_cipher enc;
  std::vector<uint8_t> stream;
  // These payloads are plaintext and must not advance the key stream; if they did, the video
  // record at the end would decrypt to other bytes.
  append(stream, record(7, std::vector<uint8_t>(40, 0xEE)));
  append(stream, record(2, std::vector<uint8_t>(16, 0)));
  append(stream, record(0x0104, std::vector<uint8_t>(3, 0)));  // the low byte decides
  append(stream, record(0, enc(length_prefixed({{0x65, 9}}))));
  mirror_assembler m;
  ASSERT_TRUE(m.enable(k_key, k_iv));
  recorder r;
  EXPECT_EQ(m.feed(stream.data(), stream.size(), r.fn()), 0);
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_EQ(hex(r.units[0].bytes), "000000016509");
}

TEST(MirrorRecords, OutputRoomHoldsAgainstRepeatedCodecData) {
  // 1 MiB of codec-data records never reaches a video record: the output would overflow.
  const auto cd =
      record(1, avcc(std::vector<uint8_t>(60000, 0x67), std::vector<uint8_t>(10, 0x68)));
  mirror_assembler m;
  ASSERT_TRUE(m.enable(k_key, k_iv));
  recorder r;
  int last = 0;
  // Each record yields 8 + 60000 + 10 = 60018 bytes. 17 of them take 1020306 of the 1048576 bytes
  // and the 18th no longer fits, so 20 rounds are enough.
  for (int i = 0; i < 20 && last == 0; ++i) last = m.feed(cd.data(), cd.size(), r.fn());
  EXPECT_EQ(last, mirror_assembler::k_bad_record);
  EXPECT_TRUE(r.units.empty());
}

TEST(MirrorRecords, InputOverflowAndNotReady) {
  mirror_assembler m;
  recorder r;
  std::vector<uint8_t> junk(4096, 0x11);
  EXPECT_EQ(m.feed(junk.data(), junk.size(), r.fn()), 0);  // no key yet: dropped
  EXPECT_EQ(m.buffered(), 0u);
  EXPECT_FALSE(m.allocated());  // the buffers come with the first screen key
  ASSERT_TRUE(m.enable(k_key, k_iv));
  EXPECT_TRUE(m.allocated());
  // A header announcing 1 MiB, then more than 5 MiB of bytes in all.
  auto head = record(k_mirror_output_size, 0, 0, {});
  EXPECT_EQ(m.feed(head.data(), head.size(), r.fn()), 0);
  // One byte short of the announced payload, so the record stays pending with 128 + 1048575 =
  // 1048703 bytes buffered. The next feed exceeds the input room left and is refused before
  // anything is copied.
  std::vector<uint8_t> big(k_mirror_output_size - 1, 0);
  EXPECT_EQ(m.feed(big.data(), big.size(), r.fn()), 0);
  std::vector<uint8_t> huge(k_mirror_input_size, 0);
  EXPECT_EQ(m.feed(huge.data(), huge.size(), r.fn()), mirror_assembler::k_overflow);
  EXPECT_EQ(m.buffered(), 0u);
  m.disable();
  EXPECT_EQ(m.feed(junk.data(), junk.size(), r.fn()), 0);
  EXPECT_EQ(m.buffered(), 0u);
}

TEST(MirrorRecords, ParserReportsEachFault) {
  aes_ctr_stream ctr;
  ctr.init(k_key, k_iv);
  std::vector<uint8_t> out(64);
  // The inputs below fail before the cipher is used, so the runs can share one ctr without
  // affecting each other.
  auto run = [&](const std::vector<uint8_t>& rec, size_t room) {
    size_t r = room;
    bool video = false;
    return parse_mirror_records(ctr, rec.data(), rec.size(), out.data(), &r, &video);
  };
  EXPECT_EQ(run(std::vector<uint8_t>(100, 0), 64), -3);
  auto truncated = record(10, 0, 0, {1, 2});
  EXPECT_EQ(run(truncated, 64), -3);
  EXPECT_EQ(run(record(0, std::vector<uint8_t>(65, 0)), 64), -2);
  // Needs 8 + 5 + 3 = 16 bytes of output, twice the room given.
  EXPECT_EQ(run(record(1, avcc(k_sps, k_pps)), 8), -2);
  EXPECT_EQ(run(record(1, avcc({}, k_pps)), 64), -1);
}

// An x264 clip from FFmpeg, packed into records and encrypted by Python's cryptography: every
// pushed unit carries the NAL units of FFmpeg's own Annex B conversion of that packet.
TEST(MirrorRecords, FfmpegClipEncryptedIndependently) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/bd_mirror_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string cmd =
      std::string(BD_PYTHON) + " " + BD_TESTDATA + "/make_mirror_fixture.py " + dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto slurp = [&](const char* name) {
    std::ifstream f(dir / name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  };
  const auto records = slurp("records.bin");
  const auto expected = slurp("expected.bin");
  const auto key = slurp("key.bin");
  fs::remove_all(dir);
  // The first 16 bytes are the key, the last 16 the IV. A file that could not be opened reads as
  // empty and stops the test here.
  ASSERT_EQ(key.size(), 32u);

  // NAL payloads of an Annex B unit, start codes (3 or 4 bytes) removed, parameter sets first
  // (FFmpeg puts them before the key frame's slice, a sender's codec-data record leads the unit).
  auto nals = [](const uint8_t* p, size_t n) {
    // The low five bits of a NAL unit's first byte are its type: 7 is an SPS, 8 a PPS. Both groups
    // keep their order.
    std::vector<std::vector<uint8_t>> sets, list;
    for (auto& nal : bd_sender::split_annex_b(p, n))
      ((nal[0] & 0x1f) == 7 || (nal[0] & 0x1f) == 8 ? sets : list).push_back(nal);
    sets.insert(sets.end(), list.begin(), list.end());
    return sets;
  };
  std::vector<std::pair<std::vector<std::vector<uint8_t>>, uint64_t>> want;
  // An entry is a 4-byte big-endian length, an 8-byte big-endian time in milliseconds, then that
  // many unit bytes.
  for (size_t at = 0; at + 12 <= expected.size();) {
    uint32_t len = 0;
    uint64_t ms = 0;
    for (int i = 0; i < 4; ++i) len = len << 8 | expected[at + i];
    for (int i = 0; i < 8; ++i) ms = ms << 8 | expected[at + 4 + i];
    want.push_back({nals(expected.data() + at + 12, len), ms});
    at += 12 + len;
  }
  // Without this, an empty fixture would pass with nothing compared.
  ASSERT_GT(want.size(), 10u);

  for (size_t max_step : {1u, 100u, 5000u, 1u << 20}) {
    mirror_assembler m;
    ASSERT_TRUE(m.enable(key.data(), key.data() + 16));
    recorder r;
    std::mt19937 rng(static_cast<unsigned>(max_step) * 7 + 1);
    feed_in_steps(m, records, rng, max_step, r);
    ASSERT_EQ(r.units.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // NAL lists are compared, not raw bytes, because the expected data may use 3-byte start
      // codes where the assembler writes 4.
      EXPECT_EQ(nals(r.units[i].bytes.data(), r.units[i].bytes.size()), want[i].first)
          << "unit " << i;
      EXPECT_EQ(r.units[i].time_ms, want[i].second);
    }
  }
}
