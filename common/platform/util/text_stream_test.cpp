/*
 * Checks the stream and the free conversion routines against the C library where it has an
 * equivalent, and against fixed texts elsewhere. Most stream cases go through fmt, which builds a
 * stream over a fresh buffer, runs the given writes and returns the text. Cases about room pass a
 * small size to reach the cut and drop rules. Some expectations sit inside the lambda, because
 * good() and radix() can be read only while the stream exists.
 */
#include "common/platform/util/text_stream.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>

#include "common/platform/util/msg_db.h"

namespace {

using wdn::text_stream_t;

// The buffer starts full of 0x7f, so the check on its last byte proves that the stream itself put
// a terminator there, even when the text was cut.
template <class F>
std::string fmt(F f, int32_t size = 256) {
  std::string buf(size_t(size), '\x7f');
  text_stream_t s(buf.data(), size);
  f(s);
  EXPECT_EQ(buf[size_t(size) - 1], '\0');
  return std::string(s.view());
}

TEST(TextStream, IntegersAgainstSnprintf) {
  // A fixed seed gives the same values on each run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The random shift of 0..63 bits spreads the values over short and long numbers instead of
    // nearly all being 19 or 20 digits.
    uint64_t r = rng() >> (rng() % 64);
    char ref[80];
    auto i64 = int64_t(r) * ((i & 1) ? -1 : 1);
    std::snprintf(ref, sizeof ref, "%" PRId64, i64);
    EXPECT_EQ(fmt([&](text_stream_t& s) { s << i64; }), ref);
    std::snprintf(ref, sizeof ref, "%" PRIu64, r);
    EXPECT_EQ(fmt([&](text_stream_t& s) { s << r; }), ref);
    // Radix 16 has a fixed width, so the reference is padded with zeros to 8 digits.
    std::snprintf(ref, sizeof ref, "%08" PRIX32, uint32_t(r));
    EXPECT_EQ(fmt([&](text_stream_t& s) {
                s.set_radix(16);
                s << uint32_t(r);
              }),
              ref);
    std::snprintf(ref, sizeof ref, "%016" PRIx64, r);
    EXPECT_EQ(fmt([&](text_stream_t& s) {
                s.set_radix(256);
                s << r;
              }),
              ref);
    std::snprintf(ref, sizeof ref, "%" PRIo64, r);
    EXPECT_EQ(fmt([&](text_stream_t& s) {
                s.set_radix(8);
                s << r;
              }),
              ref);
    char bin[70];
    auto res = std::to_chars(bin, bin + sizeof bin, uint16_t(r), 2);
    // to_chars writes neither a terminator nor leading zeros, so the end comes from res.ptr and
    // the zeros up to 16 are added below.
    std::string b(bin, res.ptr);
    EXPECT_EQ(fmt([&](text_stream_t& s) {
                s.set_radix(2);
                s << uint16_t(r);
              }),
              std::string(16 - b.size(), '0') + b);
  }
}

TEST(TextStream, RadixTableOfMinusOneAndZero) {
  // Radix 2, 16 and 256 show the bits of -1, while 8 and 10 show a sign and the magnitude.
  struct row {
    int32_t radix;
    const char* m1;
  } rows[] = {{16, "FF"}, {256, "ff"}, {2, "11111111"}, {10, "-1"}, {8, "-1"}};
  for (auto& r : rows)
    EXPECT_EQ(fmt([&](text_stream_t& s) {
                s.set_radix(r.radix);
                s << int8_t(-1);
              }),
              r.m1)
        << r.radix;
  EXPECT_EQ(fmt([](text_stream_t& s) {
              s.set_radix(8);
              s << uint8_t(0);
            }),
            "0");
  EXPECT_EQ(fmt([](text_stream_t& s) {
              s.set_radix(2);
              s << uint8_t(0);
            }),
            "00000000");
  EXPECT_EQ(fmt([](text_stream_t& s) {
              s.set_radix(16);
              // 41 and 42 are the letters; the 00 is the terminator, which write_cstr includes in
              // hex.
              s << "AB";
            }),
            "414200");
}

TEST(TextStream, RoomRules) {
  // One byte leaves a capacity of 0, so the text, the number and the string all leave the stream
  // empty.
  char one[1];
  text_stream_t tiny(one, 1);
  tiny << "abc" << 5 << std::string("x");
  EXPECT_EQ(tiny.length(), 0);

  // room 11: 12345 needs the worst case of 12, so it is dropped; short text still goes in.
  EXPECT_EQ(fmt(
                [](text_stream_t& s) {
                  s << 12345u;
                  EXPECT_EQ(s.good(), 0);
                  s << "ok";
                  // The literal is an int, which also asks for 12 bytes, so even this single digit
                  // is dropped with 9 left.
                  s << 7;
                  EXPECT_EQ(s.good(), 0);
                },
                12),
            "ok");
  EXPECT_EQ(fmt(
                [](text_stream_t& s) {
                  s << 1 << "x" << 2;
                  EXPECT_EQ(s.good(), 1);
                },
                40),
            "1x2");
  EXPECT_EQ(fmt([](text_stream_t& s) { s << "abcdefghij"; }, 5), "abcd");  // cut
  // Ten characters do not fit in a room of 4, so the string is dropped whole and "z" becomes the
  // first character.
  EXPECT_EQ(fmt([](text_stream_t& s) { s << std::string("abcdefghij") << "z"; }, 5),
            "z");  // all or nothing
}

TEST(TextStream, FixedPointAndOthers) {
  // 1.999 and 0.995 carry into the integer part, and -0.5 keeps its sign although its integer part
  // is 0.
  struct row {
    float x;
    const char* text;
  } rows[] = {
      {1.999f, "2.00"}, {-1.999f, "-2.00"}, {-0.5f, "-0.50"}, {0.995f, "1.00"}, {3.25f, "3.25"}};
  for (auto& r : rows) EXPECT_EQ(fmt([&](text_stream_t& s) { s << r.x; }), r.text) << r.x;
  EXPECT_EQ(fmt([](text_stream_t& s) { s << 2.5; }), "2.5000");
  // This exceeds 2 to the power 63, so it takes the snprintf path, which prints 2 decimals rather
  // than 4.
  EXPECT_EQ(fmt([](text_stream_t& s) { s << 1e19; }), "10000000000000000000.00");
  EXPECT_EQ(fmt([](text_stream_t& s) { s << true << false; }), "truefalse");
  int x = 0;
  char ref[40];
  std::snprintf(ref, sizeof ref, "0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(&x));
  EXPECT_EQ(fmt([&](text_stream_t& s) {
              s.set_radix(8);
              s.set_radix(10);
              // The address is written in lower-case hex, and the radix set before it must be back
              // afterwards.
              s << static_cast<const void*>(&x);
              EXPECT_EQ(s.radix(), 10);
            }),
            ref);
  // The initialiser order is w0, w1, w2, w3, so the text begins with the second value.
  wdn::guid_t g{0x33333333, 0x11112222, 0x77778888, 0x55556666};
  EXPECT_EQ(wdn::guid_text(g), "11112222-3333-3333-5555-666677778888");
  uint16_t w[8] = {0xfe80, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(fmt([&](text_stream_t& s) { s.write_ipv6_words(w); }),
            "FE80:0000:0000:0000:0000:0000:0000:0001");
  wdn::msg_db_t* c = wdn::msg_db_t::create(4);
  // The byte 0xab is negative where char is signed; it must still print as two digits.
  c->write("\x01\xab", 2);
  EXPECT_EQ(fmt([&](text_stream_t& s) {
              s << static_cast<const wdn::msg_db_t*>(c);
              // Comes out as decimal 10 only if the hex dump restored the radix.
              s << 10;
            }),
            "01AB10");
  c->release();
  wdn::date_time_t d;
  d.year = 2024;
  d.month = 3;
  d.day = 7;
  d.hour = 9;
  d.minute = 5;
  d.second = 0;
  d.millisecond = 42;
  // Single digits stay unpadded, and the milliseconds follow a colon.
  EXPECT_EQ(fmt([&](text_stream_t& s) { s.write_gmt_time(d); }), "3/7/2024 9:5:0:42 GMT");
}

TEST(TextStream, SmallRoutines) {
  EXPECT_EQ(wdn::trim(" \t a b \t "), "a b");
  struct row {
    uint32_t v, r;
  } rows[] = {{0, 0},           {1, 0}, {2, 1}, {3, 1}, {1023, 9}, {1024, 10}, {0x80000000u, 31},
              {0xFFFFFFFFu, 31}};
  for (auto& r : rows) EXPECT_EQ(wdn::log2_floor(r.v), r.r) << r.v;
  char buf[24];
  int32_t n = 2;
  EXPECT_EQ(wdn::to_hex(uint16_t(0xbeef), buf, &n), wdn::r_full);
  EXPECT_EQ(n, 5);
  // Reuses the 5 that the failed call stored: four digits and the terminator.
  EXPECT_EQ(wdn::to_hex(uint16_t(0xbeef), buf, &n), 0);
  EXPECT_STREQ(buf, "BEEF");
  int32_t len = 0;
  // Written as a subtraction because 2147483648 does not fit in an int. Its 11 characters and the
  // terminator give 12.
  wdn::to_dec(buf, int32_t(-2147483647 - 1), &len);
  EXPECT_STREQ(buf, "-2147483648");
  EXPECT_EQ(len, 12);
  EXPECT_EQ(wdn::dec_size(0), 2);
  EXPECT_EQ(wdn::dec_size(18446744073709551615ull), 21);
  EXPECT_EQ(wdn::ui8_dict_t::instance()[255].size, 4);
  // The length is given because the table entry has no terminator.
  EXPECT_EQ(std::string(wdn::binary_digits(0xA5), 8), "10100101");
}

TEST(TextStream, LogPrefixWithoutTag) {
  char buf[128];
  wdn::log_stream_t s(buf, sizeof buf, "INFO", nullptr);
  std::string t(s.view());
  // time \t [pid:tid] \t INFO \t
  size_t tab1 = t.find('\t');
  ASSERT_NE(tab1, std::string::npos);
  EXPECT_EQ(t[tab1 + 1], '[');
  // Six characters: a tab, the four letters of the level and the closing tab.
  EXPECT_EQ(t.substr(t.size() - 6), "\tINFO\t");
}

}  // namespace
