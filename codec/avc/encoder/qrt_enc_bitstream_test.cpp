/*
 * Checks the encoder's bit writer and its Annex B output against hand-worked bytes, the decoder's
 * reader and a plain vector of bits. Attach starts a writer afresh over a buffer, so one writer
 * can run several cases in turn. BitCount() includes bits still pending in the accumulator, but
 * the buffer holds them only after Flush(), so the tests flush before they look at bytes. The
 * random tests use fixed seeds and therefore repeat the same sequence on each run. The Annex B
 * tests build NAL units and their bit-position ends by hand, without a writer.
 */
#include "codec/avc/encoder/qrt_enc_bitstream.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// The kind of every "output buffer full" status, whichever site raised it.
constexpr int kOutputFull = qrtStatusKind(qrtMakeStatus(0, kQrtOutputTooSmall));

// Copies out the bytes written so far, a partial last byte counted as whole (12 bits give 2
// bytes). The writer must have been flushed, or the pending bits are missing from buf.
std::vector<uint8_t> Bytes(const qrtCEncBitstream& w, const uint8_t* buf) {
  return std::vector<uint8_t>(buf, buf + (w.BitCount() + 7) / 8);
}

// Spells the first bits of buf as '0' and '1', most significant bit of each byte first, which is
// the order PutBits appends them: 0xA0 with bits = 3 gives "101".
std::string BitString(const uint8_t* buf, uint32_t bits) {
  std::string s;
  for (uint32_t i = 0; i < bits; ++i) s += ((buf[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

TEST(EncBitstream, ByteCases) {
  uint8_t buf[64] = {};
  qrtCEncBitstream w;
  w.Attach(buf, sizeof(buf));
  // 101 followed by 00000 makes 10100000, or 0xA0.
  w.PutBits(3, 5);
  w.PutBits(5, 0);
  w.Flush();
  EXPECT_EQ(w.BitCount(), 8u);
  EXPECT_EQ(buf[0], 0xA0);

  // 32 one-bit writes store one word; the 33rd stays pending.
  w.Attach(buf, sizeof(buf));
  for (int i = 0; i < 33; ++i) w.PutBit(1);
  EXPECT_EQ(w.BitCount(), 33u);
  EXPECT_EQ(buf[0] & buf[1] & buf[2] & buf[3], 0xff);
  w.Flush();
  EXPECT_EQ(w.BitCount(), 40u);
  EXPECT_EQ(buf[4], 0x80);

  // A flush with nothing pending does not move.
  w.Flush();
  EXPECT_EQ(w.BitCount(), 40u);

  // Rewind inside the stored part overwrites the later bits.
  w.Attach(buf, sizeof(buf));
  w.PutBits(16, 0xABCD);
  w.PutBits(16, 0x1234);
  w.PutBits(8, 0x56);  // the first word is stored
  // Bit 12 lies in the word already stored, so the writer has to take up ABC again from there; the
  // four zero bits then complete the second byte as C0.
  w.Rewind(12);
  w.PutBits(4, 0);
  w.Flush();
  EXPECT_EQ(Bytes(w, buf), (std::vector<uint8_t>{0xAB, 0xC0}));

  // Rewind inside the accumulator.
  w.Attach(buf, sizeof(buf));
  w.PutBits(16, 0xABCD);
  // Here only 16 bits are pending and no word has been stored, so the rewind merely drops the
  // newest four bits.
  w.Rewind(12);
  w.PutBits(4, 0);
  w.Flush();
  EXPECT_EQ(Bytes(w, buf), (std::vector<uint8_t>{0xAB, 0xC0}));
}

// Compares each code with its bits written out by hand. ue(v) is v + 1 in binary behind one zero
// fewer than it has digits: v = 3 gives 100 and so 00100.
TEST(EncBitstream, ExpGolombCodes) {
  struct Case {
    const char* what;
    void (*write)(qrtCEncBitstream&);
    const char* bits;
  };
  const Case cases[] = {
      {"ue 0..3",
       [](qrtCEncBitstream& w) {
         for (uint32_t v = 0; v < 4; ++v) w.PutUe(v);
       },
       "101001100100"},
      {"se 1,-1,2",
       [](qrtCEncBitstream& w) {
         // The signed values 1, -1, 2 map to the unsigned codes 1, 2, 3, giving 010, 011 and
         // 00100.
         w.PutSe(1);
         w.PutSe(-1);
         w.PutSe(2);
       },
       "01001100100"},
      {"te range 1",
       [](qrtCEncBitstream& w) {
         // With range 1 the code is a single inverted bit, so 0 writes 1 and 1 writes 0; from
         // range 2 on it is a plain ue, and 1 gives 010.
         w.PutTe(0, 1);
         w.PutTe(1, 1);
         w.PutTe(1, 2);
       },
       "10010"},
      {"ue long 65535", [](qrtCEncBitstream& w) { w.PutUeLong(65535); },
       "000000000000000010000000000000000"},
      {"ue 65535 (past the tables)", [](qrtCEncBitstream& w) { w.PutUe(65535); },
       "000000000000000010000000000000000"},
      {"ue 65534 (last table value)", [](qrtCEncBitstream& w) { w.PutUe(65534); },
       "0000000000000001111111111111111"},
  };
  for (const Case& c : cases) {
    uint8_t buf[64] = {};
    qrtCEncBitstream w;
    w.Attach(buf, sizeof(buf));
    c.write(w);
    // Taken before the flush, whose zero padding would otherwise count as part of the code.
    const uint32_t bits = w.BitCount();
    w.Flush();
    EXPECT_EQ(BitString(buf, bits), c.bits) << c.what;
  }
}

TEST(EncBitstream, LengthsMatchWrittenCodes) {
  // The values sit around the points where the code grows and where the tables end: 254 takes 15
  // bits and 255 takes 17, while 0xfffffffe needs 31 zeros and 32 digits, 63 bits in all.
  const uint32_t values[] = {0,     1,     2,     254,      255,         256,        65533,
                             65534, 65535, 65536, 1u << 20, 0x7fffffffu, 0xfffffffeu};
  for (uint32_t v : values) {
    uint8_t buf[32] = {};
    qrtCEncBitstream w;
    w.Attach(buf, sizeof(buf));
    w.PutUe(v);
    EXPECT_EQ(static_cast<int>(w.BitCount()), qrtCEncBitstream::UeLength(v)) << v;
    w.Attach(buf, sizeof(buf));
    w.PutUeLong(v);
    EXPECT_EQ(static_cast<int>(w.BitCount()), qrtCEncBitstream::UeLength(v)) << v;
  }
  // -32768 maps to code 65536, which is past the tables, so the length has to come out right there
  // too.
  EXPECT_EQ(qrtCEncBitstream::SeLength(-32768), qrtCEncBitstream::UeLength(65536));
  EXPECT_EQ(qrtCEncBitstream::TeLength(1, 1), 1);
}

// Writes 4000 random items in one run and reads them back in the same order. A single wrong length
// would shift what follows, so the index printed with a failure matters most for the first one.
TEST(EncBitstream, CodesReadBackByTheDecoderReader) {
  std::mt19937 rng(7);
  struct Item {
    int kind;  // 0 bits, 1 ue, 2 se, 3 te, 4 ue long
    uint32_t v;
    // Bit count for kind 0, range for kind 3, otherwise unused.
    int n;
  };
  std::vector<Item> items;
  for (int i = 0; i < 4000; ++i) {
    Item it{static_cast<int>(rng() % 5), 0, 0};
    // The random shift spreads the magnitudes, so short codes turn up as well as those near 63
    // bits.
    const int mag = static_cast<int>(rng() % 32);
    switch (it.kind) {
      case 0:
        it.n = static_cast<int>(rng() % 33);
        // Masks the value to n bits, as PutBits requires. A width of 32 is handled apart because
        // shifting a 32-bit one by 32 is undefined.
        it.v = it.n == 0 ? 0 : (it.n == 32 ? rng() : rng() & ((1u << it.n) - 1));
        break;
      case 1:
      case 4:
        it.v = rng() >> mag;
        if (it.v == 0xffffffffu) it.v = 0;  // the reader's limit is 31 leading zeros
        break;
      case 2: {
        // mag | 1 shifts by at least one, so s is never negative and -s cannot overflow. The
        // largest code, for -0x7fffffff, is 0xfffffffe, still within the reader's limit.
        const int32_t s = static_cast<int32_t>(rng() >> (mag | 1));
        it.v = static_cast<uint32_t>(rng() & 1 ? s : -s);
        break;
      }
      case 3:
        it.n = static_cast<int>(rng() % 4);
        // Ranges 0 and 1 write one bit, so only 0 and 1 can survive the round trip.
        it.v = it.n < 2 ? rng() % 2 : rng() % 50;
        break;
    }
    items.push_back(it);
  }
  // The longest item is 63 bits, under 8 bytes, so 10 per item leaves room, with 64 more for the
  // closing bit and the whole-word stores.
  std::vector<uint8_t> buf(items.size() * 10 + 64);
  qrtCEncBitstream w;
  w.Attach(buf.data(), static_cast<int>(buf.size()));
  for (const Item& it : items) {
    switch (it.kind) {
      case 0:
        w.PutBits(it.n, it.v);
        break;
      case 1:
        w.PutUe(it.v);
        break;
      case 2:
        w.PutSe(static_cast<int32_t>(it.v));
        break;
      case 3:
        w.PutTe(it.v, static_cast<uint32_t>(it.n));
        break;
      case 4:
        w.PutUeLong(it.v);
        break;
    }
  }
  // Ends the data as a NAL unit is ended; after the flush BitCount() is a multiple of 8 and the
  // byte size given to the reader is exact.
  w.PutBits(1, 1);
  w.Flush();
  ASSERT_FALSE(w.Overflowed());
  qrtCDecBitstream r(buf.data(), w.BitCount() / 8);
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    switch (it.kind) {
      case 0:
        // A zero-width item wrote no bits, so there is nothing to read.
        if (it.n) {
          EXPECT_EQ(r.Read(it.n), it.v) << i;
        }
        break;
      case 1:
      case 4:
        EXPECT_EQ(r.UeLong(), it.v) << i;
        break;
      case 2:
        EXPECT_EQ(r.SeLong(), static_cast<int32_t>(it.v)) << i;
        break;
      case 3:
        EXPECT_EQ(r.Te(static_cast<uint32_t>(it.n)), it.v) << i;
        break;
    }
  }
  EXPECT_FALSE(r.Overrun());
}

// Random writes, flushes and rewinds against a vector of bits.
TEST(EncBitstream, RandomWritesWithRewindMatchABitVector) {
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    std::vector<uint8_t> buf(4096 + 8);
    qrtCEncBitstream w;
    w.Attach(buf.data(), static_cast<int>(buf.size()));
    std::vector<int> ref;
    // Stops 200 bits short of 4096 bytes; one step adds at most 32 bits, so the writer cannot
    // overflow here.
    for (int op = 0; op < 400 && ref.size() < 4096 * 8 - 200; ++op) {
      const uint32_t what = rng() % 10;
      if (what < 7) {
        const int n = static_cast<int>(rng() % 33);
        const uint32_t v = n == 0 ? 0 : (n == 32 ? rng() : rng() & ((1u << n) - 1));
        w.PutBits(n, v);
        for (int i = n - 1; i >= 0; --i) ref.push_back((v >> i) & 1);
      } else if (what < 8) {
        w.Flush();
        while (ref.size() % 8) ref.push_back(0);
      } else if (what < 9) {
        // Pads up to the next byte boundary: after 13 bits, 19 are free, 19 & 7 = 3, and three
        // ones bring the count to 16.
        w.AlignWithOnes();
        while (ref.size() % 8) ref.push_back(1);
      } else if (!ref.empty()) {
        // The + 1 lets p equal the current length, a rewind that drops nothing, as well as 0,
        // which drops everything.
        const uint32_t p = rng() % (ref.size() + 1);
        w.Rewind(p);
        ref.resize(p);
      }
      ASSERT_EQ(w.BitCount(), ref.size()) << "round " << round << " op " << op;
    }
    const uint32_t bits = w.BitCount();
    w.Flush();
    std::string want;
    for (int b : ref) want += b ? '1' : '0';
    EXPECT_EQ(BitString(buf.data(), bits), want) << "round " << round;
  }
}

TEST(EncBitstream, UndersizedBufferStopsBeforeItsEnd) {
  for (int size : {0, 3, 4, 5, 7, 8, 9, 13}) {
    // A heap buffer of exactly size bytes: any store past it trips AddressSanitizer.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(size) + (size == 0)]);
    qrtCEncBitstream w;
    w.Attach(buf.get(), size);
    // 140 bits exceed even the 13-byte buffer: three words fit at 0, 4 and 8, and the fourth would
    // need bytes 12 to 15.
    for (int i = 0; i < 20; ++i) w.PutBits(7, 0x55);
    w.PutUe(100000);
    w.Flush();
    EXPECT_TRUE(w.Overflowed()) << size;
    EXPECT_EQ(qrtStatusKind(w.Status()), kOutputFull) << size;
    w.Attach(buf.get(), size);
    EXPECT_EQ(w.Status(), 0);

    // The same with guard bytes after the buffer, for builds without AddressSanitizer.
    std::vector<uint8_t> guarded(static_cast<size_t>(size) + 8, 0xee);
    w.Attach(guarded.data(), size);
    for (int i = 0; i < 20; ++i) w.PutBits(7, 0x55);
    w.Flush();
    EXPECT_TRUE(w.Overflowed());
    EXPECT_EQ(std::vector<uint8_t>(guarded.begin() + size, guarded.end()),
              std::vector<uint8_t>(8, 0xee));
  }
  // A flush needs its 4 bytes: 8 bits in a 4-byte buffer fit, in a 3-byte buffer they do not.
  uint8_t four[4];
  qrtCEncBitstream w;
  w.Attach(four, 4);
  w.PutBits(8, 0x12);
  w.Flush();
  EXPECT_FALSE(w.Overflowed());
  w.Attach(four, 3);
  w.PutBits(8, 0x12);
  w.Flush();
  EXPECT_TRUE(w.Overflowed());
}

TEST(EncBitstream, NalEnds) {
  uint8_t buf[64];
  qrtCEncBitstream w;
  w.Attach(buf, sizeof(buf));
  EXPECT_EQ(w.RemoveNalEnd(0), ns_status::kEncNoNalEnd);
  for (int k = 0; k < 3; ++k) {
    w.PutBits(8, 0x41 + k);
    w.PutBits(1, 1);
    w.Flush();
    w.MarkNalEnd();
  }
  ASSERT_EQ(w.NalCount(), 3);
  EXPECT_EQ(w.NalEnds()[0], 16u);
  EXPECT_EQ(w.NalEnds()[2], 48u);
  // Removal goes by position, not by index: the ends are 16, 32 and 48, and taking out 32 moves 48
  // down to index 1.
  EXPECT_EQ(w.RemoveNalEnd(32), 0);
  ASSERT_EQ(w.NalCount(), 2);
  EXPECT_EQ(w.NalEnds()[1], 48u);
  // Resets only the count and leaves the old entries stored, so the next mark must overwrite entry
  // 0 (48 in place of 16) rather than append.
  w.ResetNalCount();
  w.MarkNalEnd();
  EXPECT_EQ(w.NalCount(), 1);
  EXPECT_EQ(w.NalEnds()[0], 48u);

  qrtStatus s = 0;
  EXPECT_EQ(qrtCEncBitstream::CreateOver(nullptr, 10, &s), nullptr);
  EXPECT_EQ(s, ns_status::kEncBitsNoBuffer);
  std::unique_ptr<qrtCEncBitstream> owned(qrtCEncBitstream::CreateOver(buf, 10, &s));
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(qrtByteSwap32(0x11223344u), 0x44332211u);
}

// Inside a unit a 03 is inserted when two zeros are followed by a byte of 3 or less, and the zero
// run then starts again. Six zeros thus become 00 00 03 00 00 03 00 00, while 00 00 04 is left
// alone.
TEST(AnnexB, EmulationPreventionPerUnit) {
  struct Case {
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {{{0, 0, 0, 1}}, {0, 0, 0, 1, 0, 0, 3, 0, 1}},
      {{{0, 0, 0, 0}}, {0, 0, 0, 1, 0, 0, 3, 0, 0}},
      {{{0, 0, 4, 0, 0, 2}}, {0, 0, 0, 1, 0, 0, 4, 0, 0, 3, 2}},
      // The zero run starts afresh in each unit.
      {{{0x65, 0}, {0, 1}}, {0, 0, 0, 1, 0x65, 0, 0, 0, 0, 1, 0, 1}},
      {{{0, 0, 0, 0, 0, 0}}, {0, 0, 0, 1, 0, 0, 3, 0, 0, 3, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> src;
    std::vector<uint32_t> ends;
    for (const auto& u : c.units) {
      src.insert(src.end(), u.begin(), u.end());
      // Ends are cumulative bit positions in the joined units: two units of 2 bytes give 16 and
      // 32.
      ends.push_back(static_cast<uint32_t>(src.size() * 8));
    }
    std::vector<qrtNalIndexEntry> entries(4);
    qrtNalIndex index{entries.data(), 4, 0};
    std::vector<uint8_t> dst(64);
    int len = -1;
    EXPECT_EQ(qrtWriteAnnexBNals(&index, ends.data(), static_cast<int>(ends.size()), dst.data(),
                                 static_cast<int>(dst.size()), src.data(), &len),
              0);
    // Shrinking a vector does not move its storage, so the payload pointer in the index can still
    // be compared with dst.data() below.
    dst.resize(static_cast<size_t>(len));
    EXPECT_EQ(dst, c.want);
    EXPECT_EQ(index.count, static_cast<int>(c.units.size()));
    EXPECT_EQ(entries[0].payload - dst.data(), 4);

    if (c.units.size() == 1) {
      std::vector<uint8_t> one(64);
      ASSERT_EQ(qrtEscapeNal(src.data(), one.data(), static_cast<int>(src.size()), 64, &len), 0);
      one.resize(static_cast<size_t>(len));
      EXPECT_EQ(one, c.want);
    }
  }
}

TEST(AnnexB, StatusesAndBoundedOutput) {
  const uint8_t src[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const uint32_t ends[2] = {32, 64};
  uint8_t dst[64];
  int len = -1;
  EXPECT_EQ(qrtWriteAnnexBNals(nullptr, ends, 2, nullptr, 64, src, &len),
            ns_status::kAnnexBNullArgument);
  EXPECT_EQ(qrtWriteAnnexBNals(nullptr, nullptr, 2, dst, 64, src, &len),
            ns_status::kAnnexBNoNalEnds);
  EXPECT_EQ(qrtWriteAnnexBNals(nullptr, ends, 0, dst, 64, src, &len), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(qrtEscapeNal(nullptr, dst, 4, 64, &len), ns_status::kEscapeNullArgument);
  EXPECT_EQ(qrtEscapeNal(src, dst, 0, 64, &len), ns_status::kEscapeEmpty);

  // The whole output is 4 + 5 + 4 + 5 = 18 bytes; every smaller buffer fails without a byte past it.
  for (int cap = 0; cap < 18; ++cap) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(cap) + (cap == 0)]);
    const qrtStatus s = qrtWriteAnnexBNals(nullptr, ends, 2, out.get(), cap, src, &len);
    EXPECT_EQ(qrtStatusKind(s), kOutputFull) << cap;
    EXPECT_LE(len, cap);
    // One unit of the 8 bytes is 4 + 11 bytes.
    if (cap < 15) {
      // As a single unit the eight zeros take three inserted bytes, not the two they take when
      // split into units of four.
      EXPECT_EQ(qrtStatusKind(qrtEscapeNal(src, out.get(), 8, cap, &len)), kOutputFull);
      EXPECT_LE(len, cap);
    }
  }
  std::unique_ptr<uint8_t[]> out(new uint8_t[18]);
  EXPECT_EQ(qrtWriteAnnexBNals(nullptr, ends, 2, out.get(), 18, src, &len), 0);
  EXPECT_EQ(len, 18);
  EXPECT_LE(len, qrtAnnexBBound(8, 2));

  // An index that fills before the last unit stops the output.
  qrtNalIndexEntry one[1];
  qrtNalIndex index{one, 1, 0};
  EXPECT_EQ(qrtWriteAnnexBNals(&index, ends, 2, dst, 64, src, &len), ns_status::kAnnexBNalEndRange);
  EXPECT_EQ(index.count, 1);
  // The recorded length counts the inserted byte: four zeros become 00 00 03 00 00.
  EXPECT_EQ(one[0].length, 5);
}

}  // namespace
}  // namespace ns_avc
