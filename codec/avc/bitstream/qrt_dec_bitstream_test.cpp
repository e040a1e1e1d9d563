/*
 * Tests the bit reader and the two NAL unescapers with small hand-worked inputs and with generated
 * ones compared against slow, simple models. Bits builds streams from text and NaiveReader decodes
 * bit by bit, while Scan wraps the Annex B scanner and checks its padding on each call. The
 * generators use fixed seeds, so a failing round can be repeated. Positions are compared along
 * with values, because a wrong bit count would otherwise show only in later fields.
 */
#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/base/qrt_status_codes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ns_avc {
namespace {

// Packs a string of '0'/'1' into bytes, zero-filled at the end.
std::vector<uint8_t> Bits(const std::string& s) {
  // Rounds up to whole bytes: "010" has 3 bits and packs into the single byte 0x40.
  std::vector<uint8_t> out((s.size() + 7) / 8, 0);
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return out;
}

// Straightforward bit-by-bit reference reader.
struct NaiveReader {
  // Held by reference, so the vector must outlive the reader.
  const std::vector<uint8_t>& d;
  size_t pos = 0;
  uint32_t Bit() {
    // Past the end the bit is 0 but pos still advances, as BitsRead() does on the tested reader.
    const uint32_t b = pos / 8 < d.size() ? (d[pos / 8] >> (7 - pos % 8)) & 1 : 0;
    ++pos;
    return b;
  }
  // Needs a 1 bit at or after pos: beyond the data every bit is 0, so the zero count would never
  // stop.
  uint64_t Ue() {
    int lz = 0;
    while (Bit() == 0) ++lz;
    uint64_t r = 0;
    for (int i = 0; i < lz; ++i) r = (r << 1) | Bit();
    // For 00111, lz is 2 and r is 3, so the result is 4 - 1 + 3 = 6.
    return (uint64_t{1} << lz) - 1 + r;
  }
};

TEST(DecBitstream, ExpGolombExamples) {
  struct Case {
    const char* bits;
    uint32_t ue;
    int32_t se;
  } cases[] = {{"1", 0, 0}, {"010", 1, 1}, {"011", 2, -1}, {"00100", 3, 2}, {"00111", 6, -3}};
  for (const Case& c : cases) {
    auto d = Bits(c.bits);
    EXPECT_EQ(qrtCDecBitstream(d.data(), d.size()).Ue(), c.ue) << c.bits;
    EXPECT_EQ(qrtCDecBitstream(d.data(), d.size()).Se(), c.se) << c.bits;
  }
}

TEST(DecBitstream, ExpGolombAgainstNaiveReader) {
  std::mt19937 rng(7);
  std::string s;
  std::vector<uint64_t> values;
  for (int i = 0; i < 4000; ++i) {
    const int lz = static_cast<int>(rng() % 32);
    const uint64_t info = lz ? rng() & ((uint64_t{1} << lz) - 1) : 0;
    s += std::string(lz, '0') + '1';
    for (int b = lz - 1; b >= 0; --b) s += ((info >> b) & 1) ? '1' : '0';
    values.push_back((uint64_t{1} << lz) - 1 + info);
    if (i % 5 == 0) s += "1101";  // a fixed-length field in between
  }
  auto d = Bits(s);
  NaiveReader naive{d};
  qrtCDecBitstream r(d.data(), d.size());
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(naive.Ue(), values[i]);
    // The largest value, with 31 zeros and all info bits set, is 2^32 - 2, one below
    // kQrtUeInvalid, so a valid code never looks like a failure.
    ASSERT_EQ(r.UeLong(), values[i]) << i;
    if (i % 5 == 0) {
      EXPECT_EQ(r.Read(4), 0xdu);
      naive.pos += 4;
    }
    ASSERT_EQ(r.BitsRead(), naive.pos);
  }
  EXPECT_FALSE(r.Overrun());
}

TEST(DecBitstream, LongCodesAreOutOfRangeForShortReads) {
  // 16 leading zeros: beyond Ue(), within UeLong().
  auto d = Bits(std::string(16, '0') + "1" + std::string(16, '0') + "1");
  qrtCDecBitstream r(d.data(), d.size());
  EXPECT_EQ(r.Ue(), kQrtUeInvalid);
  qrtCDecBitstream r2(d.data(), d.size());
  EXPECT_EQ(r2.UeLong(), 65535u);
  EXPECT_EQ(qrtCDecBitstream(d.data(), d.size()).Se(), kQrtSeInvalid);
  // 32 zeros: nothing can be read.
  auto z = Bits(std::string(40, '0') + "1");
  EXPECT_EQ(qrtCDecBitstream(z.data(), z.size()).UeLong(), kQrtUeInvalid);
}

TEST(DecBitstream, ReadsPastEndGiveZerosAndSetOverrun) {
  const uint8_t d[2] = {0xff, 0xff};
  qrtCDecBitstream r(d, 2);
  EXPECT_EQ(r.Read(12), 0xfffu);
  EXPECT_FALSE(r.Overrun());
  // Four ones are left of the 16, and four virtual zeros complete the byte; the 20 bits consumed
  // exceed 16.
  EXPECT_EQ(r.Read(8), 0xf0u);
  EXPECT_TRUE(r.Overrun());
  EXPECT_EQ(r.Read(32), 0u);
  EXPECT_EQ(r.Ue(), kQrtUeInvalid);
  EXPECT_TRUE(r.Overrun());
  // Start treats a null pointer as length 0 whatever length is passed, so the first read already
  // overruns.
  qrtCDecBitstream empty(nullptr, 5);
  EXPECT_EQ(empty.Read(3), 0u);
  EXPECT_TRUE(empty.Overrun());
}

TEST(DecBitstream, FieldsAndWordsAcrossRefills) {
  std::vector<uint8_t> d(40);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 37 + 11);
  NaiveReader naive{d};
  qrtCDecBitstream r(d.data(), d.size());
  std::mt19937 rng(3);
  while (naive.pos + 32 <= d.size() * 8) {
    const int n = 1 + static_cast<int>(rng() % 32);
    uint32_t want = 0;
    for (int i = 0; i < n; ++i) want = (want << 1) | naive.Bit();
    ASSERT_EQ(r.Read(n), want) << n;
  }
  r.ByteAlign();
  EXPECT_TRUE(r.ByteAligned());
}

// Every length around the 8-byte loads: reads up to and past the end match a reader that sees
// zeros after the data, whatever follows the data in memory. The data sits at the very end of
// its own allocation in the first pass (so a sanitizer sees any over-read) and before 0xff
// bytes in the second.
TEST(DecBitstream, ReadsAcrossTheEndOfEveryLength) {
  for (size_t len = 1; len <= 20; ++len) {
    for (int guarded = 0; guarded < 2; ++guarded) {
      std::vector<uint8_t> buf(len + (guarded ? 16 : 0), 0xff);
      for (size_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(i * 73 + 5);
      // Holds just the len bytes, so the model turns to zeros at len even when buf goes on with
      // 0xff.
      const std::vector<uint8_t> data(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
      NaiveReader naive{data};
      qrtCDecBitstream r(buf.data(), len);
      std::mt19937 rng(static_cast<unsigned>(len));
      // Reads on for at least 64 bits past the end, far enough that the cache is topped up beyond
      // the data.
      while (naive.pos < len * 8 + 64) {
        const int n = 1 + static_cast<int>(rng() % 32);
        uint32_t want = 0;
        for (int i = 0; i < n; ++i) want = (want << 1) | naive.Bit();
        ASSERT_EQ(r.Read(n), want) << "len " << len << " at " << naive.pos;
        ASSERT_EQ(r.BitsRead(), naive.pos);
        ASSERT_EQ(r.Overrun(), naive.pos > len * 8);
      }
    }
  }
}

TEST(DecBitstream, MoreRbspData) {
  const uint8_t a[1] = {0x80};
  EXPECT_FALSE(qrtCDecBitstream(a, 1).MoreRbspData());
  const uint8_t b[1] = {0x81};
  // The last 1 bit of 0x81 is bit 7, so seven data bits come before the stop bit.
  qrtCDecBitstream rb(b, 1);
  EXPECT_TRUE(rb.MoreRbspData());
  rb.Read(7);
  EXPECT_FALSE(rb.MoreRbspData());
  // Trailing zero bytes after the stop bit do not count as data.
  const uint8_t c[4] = {0xa4, 0x80, 0x00, 0x00};
  qrtCDecBitstream rc(c, 4);
  rc.Read(8);
  // The stop bit is the top bit of 0x80, at index 8, just where the reader stands after 8 bits.
  EXPECT_FALSE(rc.MoreRbspData());
  // With no 1 bit there is no stop bit, and stop_bit_ stays -1.
  const uint8_t zero[2] = {0, 0};
  EXPECT_FALSE(qrtCDecBitstream(zero, 2).MoreRbspData());
}

TEST(DecBitstream, TeAndCabacStart) {
  const uint8_t d[4] = {0x40, 0xab, 0xcd, 0xef};
  qrtCDecBitstream r(d, 4);
  EXPECT_EQ(r.Te(1), 1u);  // bit 0 -> 1
  EXPECT_EQ(r.Te(3), 0u);  // "1" -> 0
  r.ByteAlign();
  // The call returns 24 bits but consumes 9, so the position becomes 8 + 9 = 17.
  EXPECT_EQ(r.CabacStart(), 0xabcdefu);
  EXPECT_EQ(r.BitsRead(), 17u);
}

struct ScanResult {
  std::vector<uint8_t> payload;
  size_t next;
};

ScanResult Scan(const std::vector<uint8_t>& src, bool trim) {
  // The 0xee fill makes sure that zeros found after the payload were written by the scanner.
  std::vector<uint8_t> dst(src.size() + kQrtRbspPadding, 0xee);
  size_t n = 0, next = 0;
  EXPECT_EQ(qrtScanAnnexB(src.data(), src.size(), dst.data(), trim, &n, &next), 0);
  for (size_t i = n; i < n + kQrtRbspPadding; ++i) EXPECT_EQ(dst[i], 0);
  return {std::vector<uint8_t>(dst.begin(), dst.begin() + static_cast<long>(n)), next};
}

TEST(AnnexBScanner, SplitsAndUnescapes) {
  const std::vector<uint8_t> src = {0, 0, 0, 1, 0x67, 0xaa, 0, 0, 3, 1, 0, 0, 1, 0x68};
  ScanResult r = Scan(src, false);
  // The leading start code is skipped, the 3 is dropped and the 1 after it is kept as data. The
  // next 00 00 01 ends the unit, and its two zeros are taken back out.
  EXPECT_EQ(r.payload, (std::vector<uint8_t>{0x67, 0xaa, 0, 0, 1}));
  EXPECT_EQ(r.next, 13u);
  ScanResult tail = Scan({src.begin() + 13, src.end()}, false);
  EXPECT_EQ(tail.payload, (std::vector<uint8_t>{0x68}));
  EXPECT_EQ(tail.next, 1u);
}

TEST(AnnexBScanner, EscapeRunsTrimAndErrors) {
  // Back-to-back escapes and an escaped 03.
  ScanResult r = Scan({0, 0, 1, 0x65, 0, 0, 3, 0, 0, 3, 3, 0x80, 0, 0}, true);
  EXPECT_EQ(r.payload, (std::vector<uint8_t>{0x65, 0, 0, 0, 0, 3, 0x80}));
  EXPECT_EQ(r.next, 14u);
  size_t n, next;
  uint8_t dst[80];
  const uint8_t one = 0;
  EXPECT_EQ(qrtScanAnnexB(nullptr, 1, dst, false, &n, &next), ns_status::kTrimZerosNullArgument);
  EXPECT_EQ(qrtScanAnnexB(&one, 0, dst, false, &n, &next), ns_status::kTrimZerosEmpty);
}

// Long payloads with sparse zeros, escapes and start codes at every alignment, against a
// byte-at-a-time statement of the same rules.
TEST(AnnexBScanner, LongRunsMatchByteWiseRules) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> src(1 + rng() % 120);
    for (auto& b : src) {
      const unsigned k = rng() % 16;
      // Weights of 3, 1 and 1 in 16 for 0, 3 and 1 make escapes and start codes turn up often; the
      // rest fall in 0x10 to 0xef and form zero-free runs.
      b = static_cast<uint8_t>(k < 3 ? 0 : k == 3 ? 3 : k == 4 ? 1 : 0x10 + rng() % 0xe0);
    }
    // Byte-wise reference of the scanner (no trim) and of the plain unescaper.
    std::vector<uint8_t> want;
    size_t want_next = src.size(), zeros = 0;
    for (size_t i = 0; i < src.size(); ++i) {
      const uint8_t b = src[i];
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        // The byte after an escape is copied unexamined, so 00 00 03 01 keeps its 01.
        if (++i < src.size()) {
          want.push_back(src[i]);
          zeros = src[i] == 0 ? 1 : 0;
        }
        continue;
      }
      if (zeros >= 2 && b == 1) {
        // The zeros already copied belong to the start code, not to the payload.
        want.resize(want.size() - zeros);
        zeros = 0;
        if (want.empty()) continue;
        want_next = i + 1;
        break;
      }
      want.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    const ScanResult r = Scan(src, false);
    ASSERT_EQ(r.payload, want) << round;
    ASSERT_EQ(r.next, want_next) << round;

    std::vector<uint8_t> plain;
    zeros = 0;
    // The unescaper has no start code rule: 00 00 01 stays in the output and the whole input is
    // read.
    for (const uint8_t b : src) {
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      plain.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    std::vector<uint8_t> dst(src.size() + kQrtRbspPadding, 0xee);
    size_t n = 0;
    ASSERT_EQ(qrtUnescapeNal(src.data(), src.size(), dst.data(), false, &n), 0);
    ASSERT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + static_cast<long>(n)), plain)
        << round;
  }
}

TEST(PlainUnescaper, DropsEscapesUpToTheEnd) {
  const uint8_t src[3] = {0, 0, 3};
  uint8_t dst[3 + kQrtRbspPadding];
  size_t n = 99;
  EXPECT_EQ(qrtUnescapeNal(src, 3, dst, false, &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[1], 0);
  // The 3 is dropped first, then trimming removes both zeros.
  EXPECT_EQ(qrtUnescapeNal(src, 3, dst, true, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(qrtUnescapeNal(nullptr, 3, dst, false, &n), ns_status::kUnescapeNullArgument);
  EXPECT_EQ(qrtUnescapeNal(src, 0, dst, false, &n), ns_status::kUnescapeEmpty);
}

}  // namespace
}  // namespace ns_avc
