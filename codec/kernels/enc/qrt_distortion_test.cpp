// The distortion table at every instruction-set level of this machine: every entry equals its
// plain function on random, extreme and patterned data at odd strides and addresses, blocks end
// against a guard page, the known values hold exactly, and SAD equals libavutil's.
#include "codec/kernels/enc/qrt_distortion.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_levels_test_util.h"

extern "C" {
#include <libavutil/pixelutils.h>
}

namespace ns_avc {
namespace {

// A buffer whose end touches an inaccessible page, so a read past it faults.
class GuardedBuffer {
 public:
  // Maps whole pages for the data plus one more that is made inaccessible. The data pages stay
  // readable below the area Tail returns, so only an access past the end faults, not one before
  // the start.
  explicit GuardedBuffer(size_t size) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds size up to whole pages and adds the guard: 2560 bytes with 4096-byte pages give 4096
    // + 4096 = 8192.
    span_ = (size + page_ - 1) / page_ * page_ + page_;
    void* p = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    base_ = static_cast<uint8_t*>(p);
    // Protection works on whole pages, so the guard must begin on a page boundary; span_ is a
    // multiple of page_, which ensures that.
    mprotect(base_ + span_ - page_, page_, PROT_NONE);
    end_ = base_ + span_ - page_;
  }
  // Unmaps the data pages and the guard page together, as they come from one mapping.
  ~GuardedBuffer() { munmap(base_, span_); }
  // Start of an area of size bytes ending right at the guard page.
  uint8_t* Tail(size_t size) const { return end_ - size; }

 private:
  size_t page_ = 0, span_ = 0;
  uint8_t* base_ = nullptr;
  // First byte of the guard page, so the byte before it is the last one that may be touched.
  uint8_t* end_ = nullptr;
};

// Ties a block size to its table entries and to the plain functions that define the right answer.
// The entries are pointers to members, so one list serves the table of every CPU level.
struct Shape {
  int w, h;
  qrtBlockCostFn qrtCDistortion::*sad_u;
  qrtBlockCostFn qrtCDistortion::*sad;
  qrtBlockCostFn qrtCDistortion::*satd_u;
  qrtBlockCostFn qrtCDistortion::*satd;
  qrtBlockCostFn sad_c, satd_c;
};

// A block size is covered by the random comparison only if it has a row here. The U and the
// plain-named entry of a row must both match the same reference function.
const Shape kShapes[] = {
    {16, 16, &qrtCDistortion::qrtSad16x16U, &qrtCDistortion::qrtSad16x16,
     &qrtCDistortion::qrtSatd16x16U, &qrtCDistortion::qrtSatd16x16, qrtSad16x16_c, qrtSatd16x16_c},
    {16, 8, &qrtCDistortion::qrtSad16x8U, &qrtCDistortion::qrtSad16x8,
     &qrtCDistortion::qrtSatd16x8U, &qrtCDistortion::qrtSatd16x8, qrtSad16x8_c, qrtSatd16x8_c},
    {8, 16, &qrtCDistortion::qrtSad8x16U, &qrtCDistortion::qrtSad8x16,
     &qrtCDistortion::qrtSatd8x16U, &qrtCDistortion::qrtSatd8x16, qrtSad8x16_c, qrtSatd8x16_c},
    {8, 8, &qrtCDistortion::qrtSad8x8U, &qrtCDistortion::qrtSad8x8, &qrtCDistortion::qrtSatd8x8U,
     &qrtCDistortion::qrtSatd8x8, qrtSad8x8_c, qrtSatd8x8_c},
    {4, 4, &qrtCDistortion::qrtSad4x4U, &qrtCDistortion::qrtSad4x4, &qrtCDistortion::qrtSatd4x4U,
     &qrtCDistortion::qrtSatd4x4, qrtSad4x4_c, qrtSatd4x4_c},
    {8, 4, &qrtCDistortion::qrtSad8x4U, &qrtCDistortion::qrtSad8x4, &qrtCDistortion::qrtSatd8x4U,
     &qrtCDistortion::qrtSatd8x4, qrtSad8x4_c, qrtSatd8x4_c},
    {4, 8, &qrtCDistortion::qrtSad4x8U, &qrtCDistortion::qrtSad4x8, &qrtCDistortion::qrtSatd4x8U,
     &qrtCDistortion::qrtSatd4x8, qrtSad4x8_c, qrtSatd4x8_c},
};

// The 4x4 sign pattern whose 16 Hadamard coefficients all have magnitude 4 x 255.
const int kSignPattern[4][4] = {{-1, 1, 1, -1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {-1, -1, -1, -1}};

// Data kinds of the comparisons.
enum Fill { kRandom, kExtremes, kSigns, kNearlyEqual };

// Writes only the w x h samples of each block and leaves the bytes between rows alone, so it never
// touches the guard page when the last row ends there.
void FillPair(std::mt19937& rng, Fill kind, uint8_t* s, int ss, uint8_t* c, int cs, int w, int h) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t& a = s[y * ss + x];
      uint8_t& b = c[y * cs + x];
      switch (kind) {
        case kRandom:
          a = static_cast<uint8_t>(rng());
          b = static_cast<uint8_t>(rng());
          break;
        case kExtremes:
          // Each difference is -255, 0 or 255, which drives the intermediate sums far more than
          // evenly spread samples do.
          a = (rng() & 1) ? 255 : 0;
          b = (rng() & 1) ? 255 : 0;
          break;
        // Each difference is +255 where the pattern is 1 and -255 where it is -1, so its transform
        // has the largest possible SATD. The pattern repeats every 4 samples, giving all 4x4
        // blocks the same worst case.
        case kSigns: {
          const bool up = kSignPattern[y & 3][x & 3] > 0;
          a = up ? 255 : 0;
          b = up ? 0 : 255;
          break;
        }
        case kNearlyEqual:
          a = static_cast<uint8_t>(rng());
          // The offset is -1, 0 or 1, but the cast wraps: a = 0 with offset -1 gives b = 255, so a
          // few large differences occur among the small ones.
          b = static_cast<uint8_t>(a + (rng() % 3) - 1);
          break;
      }
    }
  }
}

// The parameter is a CPU feature word. Each test body therefore runs once per level against a
// table built for that level.
class DistortionTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { table_ = std::make_unique<qrtCDistortion>(GetParam()); }
  std::unique_ptr<qrtCDistortion> table_;
};

TEST_P(DistortionTest, BlockCostsEqualPlainAtOddStridesAndAddresses) {
  // The seed depends on the level, so levels see different data while a failing run can still be
  // repeated.
  std::mt19937 rng(GetParam() * 7 + 1);
  GuardedBuffer sbuf(64 * 40), cbuf(64 * 40);
  for (const Shape& sh : kShapes) {
    for (Fill kind : {kRandom, kExtremes, kSigns, kNearlyEqual}) {
      for (int rep = 0; rep < 40; ++rep) {
        // Strides run from w to w + 39, odd ones included, and the two blocks draw theirs
        // independently, so a kernel that mixes up ss and cs is caught.
        const int ss = sh.w + static_cast<int>(rng() % 40);
        const int cs = sh.w + static_cast<int>(rng() % 40);
        // The last row ends at the guard page at most a few bytes early.
        uint8_t* s = sbuf.Tail(static_cast<size_t>(ss * (sh.h - 1) + sh.w + rng() % 3));
        // The last row counts only w bytes, not a full stride: 8x8 at stride 10 needs 10 x 7 + 8 =
        // 78. With no spare byte drawn, a load reaching past the last sample faults. The 0 to 2
        // spare bytes also vary the address alignment.
        uint8_t* c = cbuf.Tail(static_cast<size_t>(cs * (sh.h - 1) + sh.w + rng() % 3));
        FillPair(rng, kind, s, ss, c, cs, sh.w, sh.h);
        const int sad = sh.sad_c(s, ss, c, cs), satd = sh.satd_c(s, ss, c, cs);
        const std::string what =
            std::to_string(sh.w) + "x" + std::to_string(sh.h) + " kind " + std::to_string(kind);
        ASSERT_EQ((table_.get()->*sh.sad_u)(s, ss, c, cs), sad) << what;
        ASSERT_EQ((table_.get()->*sh.sad)(s, ss, c, cs), sad) << what;
        ASSERT_EQ((table_.get()->*sh.satd_u)(s, ss, c, cs), satd) << what;
        ASSERT_EQ((table_.get()->*sh.satd)(s, ss, c, cs), satd) << what;
        // This entry is compared for 16x16 alone, with the same arbitrary addresses and strides as
        // the others.
        if (sh.w == 16 && sh.h == 16) {
          ASSERT_EQ(table_->qrtSad16x16Aligned(s, ss, c, cs), sad);
        }
      }
    }
  }
}

// Checks against constants worked out by hand, so an error shared by the plain functions and the
// kernels would still show. The blocks use a stride of 32 in 32-byte aligned arrays.
TEST_P(DistortionTest, KnownValues) {
  alignas(32) uint8_t s[16 * 32], c[16 * 32];
  const qrtCDistortion& t = *table_;
  struct Case {
    const char* what;
    std::function<void()> fill;
    // Expected SAD and SATD of the block at the top left corner, with the side length in the name.
    int sad16, satd16, satd4, sad8, sad4;
  };
  const Case cases[] = {
      {"equal",
       [&] {
         std::memset(s, 77, sizeof(s));
         std::memset(c, 77, sizeof(c));
       },
       0, 0, 0, 0, 0},
      {"one sample off by one",
       [&] {
         std::memset(s, 77, sizeof(s));
         std::memset(c, 77, sizeof(c));
         // Row 1, column 1 lies inside the first 4x4 block, so all sizes see it. A lone difference
         // of 1 makes all 16 coefficients +1 or -1; their magnitudes sum to 16 and SATD halves
         // that to 8.
         c[32 + 1] = 78;
       },
       1, 8, 8, 1, 1},
      {"0 against 255",
       [&] {
         // A constant difference of 255 leaves only the DC coefficient, 16 x 255 = 4080 per 4x4
         // block. Halved that is 2040, and 16 blocks give 32640. SAD is 256 x 255 = 65280.
         std::memset(s, 0, sizeof(s));
         std::memset(c, 255, sizeof(c));
       },
       65280, 32640, 2040, 16320, 4080},
      {"sign pattern",
       [&] {
         // All 16 coefficients have magnitude 1020, so a 4x4 block costs 16 x 1020 / 2 = 8160 and
         // 16 blocks cost 130560. That total does not fit in 16 bits. SAD cannot tell this case
         // from the previous one.
         for (int y = 0; y < 16; ++y)
           for (int x = 0; x < 16; ++x) {
             s[y * 32 + x] = kSignPattern[y & 3][x & 3] > 0 ? 255 : 0;
             c[y * 32 + x] = 255 - s[y * 32 + x];
           }
       },
       65280, 130560, 8160, 16320, 4080},
  };
  for (const Case& k : cases) {
    // Each fill rewrites every sample the 16x16 block reads, so no case depends on the one before
    // it.
    k.fill();
    EXPECT_EQ(t.qrtSad16x16U(s, 32, c, 32), k.sad16) << k.what;
    EXPECT_EQ(t.qrtSad16x16Aligned(s, 32, c, 32), k.sad16) << k.what;
    EXPECT_EQ(t.qrtSatd16x16(s, 32, c, 32), k.satd16) << k.what;
    EXPECT_EQ(t.qrtSatd16x16U(s, 32, c, 32), k.satd16) << k.what;
    EXPECT_EQ(t.qrtSatd4x4(s, 32, c, 32), k.satd4) << k.what;
    EXPECT_EQ(t.qrtSad8x8(s, 32, c, 32), k.sad8) << k.what;
    EXPECT_EQ(t.qrtSad4x4U(s, 32, c, 32), k.sad4) << k.what;
  }
}

TEST_P(DistortionTest, Equality) {
  // The stride of 48 keeps each row on a 16-byte boundary at offset 0. The extra byte in c gives
  // room for the copy shifted by 1.
  alignas(32) uint8_t s[16 * 48], c[16 * 48 + 1];
  std::mt19937 rng(3);
  for (auto& v : s) v = static_cast<uint8_t>(rng());
  for (int offset : {0, 1}) {
    uint8_t* cand = c + offset;  // the source-aligned entry takes any candidate address
    for (int y = 0; y < 16; ++y) std::memcpy(cand + y * 48, s + y * 48, 16);
    EXPECT_EQ(table_->qrtEqual16x16(s, 48, cand, 48), 1);
    // The Aligned entry is called only while the candidate rows are 16-byte aligned too.
    if (offset == 0) {
      EXPECT_EQ(table_->qrtEqual16x16Aligned(s, 48, cand, 48), 1);
    }
    // First sample, last sample (15 x 48 + 15 = 735) and one in the middle of row 7. Together they
    // catch a kernel that skips the first or last row or leaves its loop too soon.
    for (int pos : {0, 15 * 48 + 15, 7 * 48 + 3}) {
      // Flips the lowest bit, the smallest possible change: the sample moves by exactly 1, hence
      // the SAD of 1 below.
      cand[pos] ^= 1;
      EXPECT_EQ(table_->qrtEqual16x16(s, 48, cand, 48), 0) << pos;
      EXPECT_EQ(qrtEqual16x16_c(s, 48, cand, 48), 0) << pos;
      if (offset == 0) {
        EXPECT_EQ(table_->qrtEqual16x16Aligned(s, 48, cand, 48), 0) << pos;
      }
      EXPECT_EQ(table_->qrtSad16x16(s, 48, cand, 48), 1);
      // Restores the sample, so the next position is again the only difference.
      cand[pos] ^= 1;
    }
  }
}

// A cross cost compares one source block with the candidate moved up, down, left and right by one
// sample, and returns the four SADs in that order.
TEST_P(DistortionTest, CrossCosts) {
  using CrossFn = qrtCrossCostFn qrtCDistortion::*;
  const struct {
    int w, h;
    CrossFn fn;
    qrtCrossCostFn plain;
  } kCross[] = {{16, 16, &qrtCDistortion::qrtSadCross16x16, qrtSadCross16x16_c},
                {16, 8, &qrtCDistortion::qrtSadCross16x8, qrtSadCross16x8_c},
                {8, 16, &qrtCDistortion::qrtSadCross8x16, qrtSadCross8x16_c},
                {8, 8, &qrtCDistortion::qrtSadCross8x8, qrtSadCross8x8_c}};
  std::mt19937 rng(9);
  GuardedBuffer ref(64 * 40);
  std::vector<uint8_t> src(48 * 16);
  for (const auto& k : kCross) {
    // The stride is at least w + 2, so the border columns of one row do not overlap the next row.
    const int rs = k.w + 2 + static_cast<int>(rng() % 20);
    // The candidate area, one sample around the block, ends at the guard page.
    uint8_t* area = ref.Tail(static_cast<size_t>(rs * (k.h + 1) + k.w + 2));
    // One row down and one column in from the area's start, which leaves a border sample on each
    // side. For 8x8 at stride 10 the area is 10 x 9 + 10 = 100 bytes and cand is byte 11.
    uint8_t* cand = area + rs + 1;
    for (int i = 0; i < rs * (k.h + 1) + k.w + 2; ++i) area[i] = static_cast<uint8_t>(rng());
    // Each direction in turn: the source is the candidate area moved by that direction.
    const int moves[4] = {-rs, rs, -1, 1};
    for (int d = 0; d < 4; ++d) {
      // Copies the block that direction d will read, so out[d] must be exactly 0. Running all four
      // directions shows that the results are not swapped.
      for (int y = 0; y < k.h; ++y)
        for (int x = 0; x < k.w; ++x) src[y * 48 + x] = cand[y * rs + x + moves[d]];
      int out[4], want[4];
      (table_.get()->*k.fn)(src.data(), 48, cand, rs, out);
      k.plain(src.data(), 48, cand, rs, want);
      EXPECT_EQ(out[d], 0) << k.w << "x" << k.h << " direction " << d;
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(out[i], want[i]) << k.w << "x" << k.h << " direction " << d;
    }
    // All 255 against all 0.
    std::memset(area, 0, static_cast<size_t>(rs * (k.h + 1) + k.w + 2));
    for (int y = 0; y < k.h; ++y) std::memset(&src[y * 48], 255, static_cast<size_t>(k.w));
    int out[4];
    (table_.get()->*k.fn)(src.data(), 48, cand, rs, out);
    // The largest sum is 255 x 256 = 65280 for 16x16, just inside the range of an unsigned 16-bit
    // value.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 255 * k.w * k.h);
  }
}

// Neighbours and source of one intra search: the reconstructed picture around the block has a
// border of 8 samples to the left, as the picture's padding gives.
struct IntraFixture {
  static constexpr int kStride = 40;
  // 20 rows of 40 samples. The block starts at row 2, column 8, which leaves 18 rows and 32
  // columns from its corner, enough for a 16x16 block and for two 8x8 chroma blocks side by side.
  std::vector<uint8_t> pic = std::vector<uint8_t>(kStride * 20);
  std::vector<uint8_t> src = std::vector<uint8_t>(kStride * 16);
  uint8_t* block() { return pic.data() + 2 * kStride + 8; }  // 2 rows of top neighbours
  uint8_t* top() { return block() - kStride; }
  // First sample of the left column; the others follow one kStride apart, so callers pass kStride
  // as the left stride.
  uint8_t* left() { return block() - 1; }
  uint8_t* top_left() { return block() - kStride - 1; }
  // Kind 0 is random. Kind 1 sets neighbours to 0 and the source to 255, and kind 2 sets
  // neighbours to 128 under a patterned source. With flat neighbours all modes predict the same
  // block, so the exact cost is known.
  void Fill(std::mt19937& rng, int kind) {
    for (auto& v : pic) v = kind == 0 ? static_cast<uint8_t>(rng()) : (kind == 1 ? 0 : 128);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        uint8_t& v = src[y * kStride + x];
        if (kind == 0) v = static_cast<uint8_t>(rng());
        if (kind == 1) v = 255;
        // The bent pattern: every 4x4 Hadamard coefficient of the residual over 128 is non-zero.
        if (kind == 2) v = (((x >> 1) & (y >> 1) & 1) ^ (x & y & 1)) ? 255 : 0;
      }
  }
};

// Each search packs its result into 32 bits, cost in the upper half and mode in the lower. The
// test compares that word and the prediction written for the winner with those of the plain
// function.
TEST_P(DistortionTest, Intra4x4SearchesEqualPlain) {
  const qrtCDistortion& t = *table_;
  std::mt19937 rng(21);
  IntraFixture f;
  for (int kind = 0; kind < 3; ++kind) {
    // Only the random kind gains from repetition; the other two fill the same data each time.
    for (int rep = 0; rep < (kind == 0 ? 200 : 1); ++rep) {
      f.Fill(rng, kind);
      int rate[4];
      // Zero rates for the fixed patterns leave the distortion alone in the returned cost, so it
      // can be checked as a constant.
      for (auto& r : rate) r = kind == 0 ? static_cast<int>(rng() % 64) : 0;
      // With equal rates the distortion alone decides, which makes equal totals and the tie rule
      // more likely to come up.
      if (rep % 7 == 0) rate[0] = rate[1] = rate[2] = rate[3];  // ties
      const int rate_copy[4] = {rate[0], rate[1], rate[2], rate[3]};
      struct Run {
        const char* what;
        std::function<uint32_t(uint8_t*)> level, plain;
      };
      const Run runs[] = {
          {"ddl vl satd",
           [&](uint8_t* p) {
             // The flag argument tells whether the top-right samples may be used. Its bit is clear
             // for repetitions 0 to 31, set for 32 to 63 and so on, so the random runs cover both
             // paths.
             return t.qrtIntra4x4DdlVlSatd(p, 4, f.src.data(), f.kStride, f.top(), rep & 0x20,
                                           rate);
           },
           [&](uint8_t* p) {
             return qrtIntra4x4DdlVlSatd_c(p, 4, f.src.data(), f.kStride, f.top(), rep & 0x20,
                                           rate);
           }},
          {"ddl vl sad",
           [&](uint8_t* p) {
             return t.qrtIntra4x4DdlVlSad(p, 4, f.src.data(), f.kStride, f.top(), 0x20, rate);
           },
           [&](uint8_t* p) {
             return qrtIntra4x4DdlVlSad_c(p, 4, f.src.data(), f.kStride, f.top(), 0x20, rate);
           }},
          {"ddr vr hd satd",
           [&](uint8_t* p) {
             return t.qrtIntra4x4DdrVrHdSatd(p, 4, f.src.data(), f.kStride, f.left(), f.kStride,
                                             f.top(), f.top_left(), rate);
           },
           [&](uint8_t* p) {
             return qrtIntra4x4DdrVrHdSatd_c(p, 4, f.src.data(), f.kStride, f.left(), f.kStride,
                                             f.top(), f.top_left(), rate);
           }},
          {"ddr vr hd sad",
           [&](uint8_t* p) {
             return t.qrtIntra4x4DdrVrHdSad(p, 4, f.src.data(), f.kStride, f.left(), f.kStride,
                                            f.top(), f.top_left(), rate);
           },
           [&](uint8_t* p) {
             return qrtIntra4x4DdrVrHdSad_c(p, 4, f.src.data(), f.kStride, f.left(), f.kStride,
                                            f.top(), f.top_left(), rate);
           }},
          {"dc h v hu satd",
           [&](uint8_t* p) {
             return t.qrtIntra4x4DcHVHuSatd(p, 4, f.src.data(), f.kStride, f.left(), f.kStride,
                                            f.top(), rate);
           },
           [&](uint8_t* p) {
             return qrtIntra4x4DcHVHuSatd_c(p, 4, f.src.data(), f.kStride, f.left(), f.kStride,
                                            f.top(), rate);
           }},
          {"dc h v hu sad",
           [&](uint8_t* p) {
             return t.qrtIntra4x4DcHVHuSad(p, 4, f.src.data(), f.kStride, f.left(), f.kStride,
                                           f.top(), rate);
           },
           [&](uint8_t* p) {
             return qrtIntra4x4DcHVHuSad_c(p, 4, f.src.data(), f.kStride, f.left(), f.kStride,
                                           f.top(), rate);
           }},
      };
      for (const Run& r : runs) {
        // The prediction takes 16 bytes at stride 4. The last 4 bytes keep the 0xee filling and
        // reveal a write past the block.
        uint8_t a[20], b[20];
        std::memset(a, 0xee, sizeof(a));
        std::memset(b, 0xee, sizeof(b));
        const uint32_t got = r.level(a), want = r.plain(b);
        ASSERT_EQ(got, want) << r.what << " kind " << kind << " rep " << rep;
        ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << r.what;
        EXPECT_EQ(a[16], 0xee) << r.what << ": more than 16 bytes written";
        if (kind == 1) {
          // Every mode predicts 0 against 255: SAD is 16 x 255 = 4080, and SATD is half the single
          // DC coefficient of 4080, so 2040.
          EXPECT_EQ(got >> 16,
                    std::string(r.what).find("satd") != std::string::npos ? 2040u : 4080u)
              << r.what;
        }
        if (kind == 2 && std::string(r.what).find("satd") != std::string::npos) {
          // The pattern has 6 samples at 255 and 10 at 0, so the residuals over 128 are +127 and
          // -128. The DC is 6 x 127 - 10 x 128 = -518 and the other 15 coefficients have magnitude
          // 510: (518 + 7650) / 2 = 4084.
          EXPECT_EQ(got >> 16, 4084u) << r.what;
        }
      }
      EXPECT_EQ(std::memcmp(rate, rate_copy, sizeof(rate)), 0);
    }
  }
  // Equal totals keep the first mode of each group.
  f.Fill(rng, 1);
  // With zero rates and flat neighbours all modes of a group cost the same. The low half of the
  // result must then be the first mode tried: 2, 4 and 3 for the three groups.
  const int zero[4] = {0, 0, 0, 0};
  uint8_t p[16];
  EXPECT_EQ(
      t.qrtIntra4x4DcHVHuSad(p, 4, f.src.data(), f.kStride, f.left(), f.kStride, f.top(), zero) &
          0xffff,
      2u);
  EXPECT_EQ(t.qrtIntra4x4DdrVrHdSad(p, 4, f.src.data(), f.kStride, f.left(), f.kStride, f.top(),
                                    f.top_left(), zero) &
                0xffff,
            4u);
  EXPECT_EQ(t.qrtIntra4x4DdlVlSad(p, 4, f.src.data(), f.kStride, f.top(), 0, zero) & 0xffff, 3u);
  // Without the top-right flag the samples there do not matter.
  f.Fill(rng, 0);
  const int rate[2] = {3, 9};
  uint8_t q[16];
  const uint32_t before = t.qrtIntra4x4DdlVlSatd(p, 4, f.src.data(), f.kStride, f.top(), 0, rate);
  // Repeats the fourth top sample over the top-right four. The search with the flag set must now
  // match the earlier one with it clear, which shows that a clear flag means this replacement.
  for (int i = 4; i < 8; ++i) f.top()[i] = f.top()[3];
  EXPECT_EQ(t.qrtIntra4x4DdlVlSatd(q, 4, f.src.data(), f.kStride, f.top(), 0x20, rate), before);
  EXPECT_EQ(std::memcmp(p, q, 16), 0);
}

// The nine-mode search equals the three group searches of the plain level, taken in their order
// (a later group strictly cheaper), for any predicted mode and lambda, ties included.
TEST_P(DistortionTest, Intra4x4AllModesEqualPlainGroups) {
  const qrtCDistortion& t = *table_;
  std::mt19937 rng(5);
  IntraFixture f;
  for (int kind = 0; kind < 3; ++kind) {
    // Nine repetitions for the fixed kinds let rep stand for the predicted mode, 0 to 8, further
    // down.
    for (int rep = 0; rep < (kind == 0 ? 300 : 9); ++rep) {
      f.Fill(rng, kind);
      if (kind == 0 && rep % 5 == 0) {
        // Flat neighbours: several modes predict the same samples (equal totals).
        const uint8_t v = static_cast<uint8_t>(rng());
        // Six bytes cover the corner and top samples 0 to 4; with the left column set as well, the
        // modes that read nothing further all predict v. Top samples 5 to 7 stay random, so modes
        // reaching them can still differ.
        std::memset(f.top_left(), v, 6);
        for (int y = 0; y < 4; ++y) f.left()[y * f.kStride] = v;
      }
      const int pred_mode = kind == 0 ? static_cast<int>(rng() % 9) : rep;
      const int lambda = kind == 0 ? static_cast<int>(rng() % 40) : 0;
      uint8_t a[20], b[20];
      std::memset(a, 0xee, sizeof(a));
      std::memset(b, 0xee, sizeof(b));
      const uint32_t got = t.qrtIntra4x4AllSatd(a, f.src.data(), f.kStride, f.left(), f.kStride,
                                                f.top(), 0x3f, pred_mode, lambda);
      // The predicted mode costs lambda and each other mode four times that: with lambda 10, 10
      // against 40.
      auto rate = [&](int m) { return m == pred_mode ? lambda : 4 * lambda; };
      // The rates must stand in the order in which each group search tries its modes: 2, 1, 0, 8,
      // then 3, 7, then 4, 5, 6.
      const int r4[4] = {rate(2), rate(1), rate(0), rate(8)}, r2[2] = {rate(3), rate(7)},
                r3[3] = {rate(4), rate(5), rate(6)};
      uint32_t want = qrtIntra4x4DcHVHuSatd_c(b, 4, f.src.data(), f.kStride, f.left(), f.kStride,
                                              f.top(), r4);
      uint8_t pg[2][16];
      const uint32_t g2 =
          qrtIntra4x4DdlVlSatd_c(pg[0], 4, f.src.data(), f.kStride, f.top(), 0x3f, r2);
      const uint32_t g3 = qrtIntra4x4DdrVrHdSatd_c(pg[1], 4, f.src.data(), f.kStride, f.left(),
                                                   f.kStride, f.top(), f.top_left(), r3);
      // Compares costs only. With the mode bits included, mode 3 would beat mode 8 at an equal
      // cost, although the earlier group has to keep a tie.
      if ((g2 >> 16) < (want >> 16)) {
        want = g2;
        // The prediction must move with the result, so that b always holds the samples of the
        // current best mode.
        std::memcpy(b, pg[0], 16);
      }
      // Runs against the best of the first two groups, so the third wins only if it is cheaper
      // than both.
      if ((g3 >> 16) < (want >> 16)) {
        want = g3;
        std::memcpy(b, pg[1], 16);
      }
      ASSERT_EQ(got, want) << "kind " << kind << " rep " << rep;
      ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << "kind " << kind << " rep " << rep;
    }
  }
}

TEST_P(DistortionTest, Intra16x16AndChromaSearchesEqualPlain) {
  const qrtCDistortion& t = *table_;
  std::mt19937 rng(33);
  IntraFixture f;
  for (int kind = 0; kind < 3; ++kind) {
    for (int rep = 0; rep < (kind == 0 ? 60 : 1); ++rep) {
      f.Fill(rng, kind);
      // Starting costs stand for the mode rates. The searches add to them, so the exact checks
      // below subtract base again.
      const int base[3] = {kind ? 5 : static_cast<int>(rng() % 500),
                           kind ? 15 : static_cast<int>(rng() % 500),
                           kind ? 15 : static_cast<int>(rng() % 500)};
      using Fn16 = qrtIntra16x16Fn;
      for (auto [level, plain, satd] :
           {std::tuple<Fn16, Fn16, bool>{t.qrtIntra16x16Satd, qrtIntra16x16Satd_c, true},
            {t.qrtIntra16x16Sad, qrtIntra16x16Sad_c, false}}) {
        // Rows are 24 bytes apart for a 16-wide block. Comparing the whole vectors also checks the
        // 8 filler bytes after each row.
        std::vector<uint8_t> a(24 * 16, 0xee), b(24 * 16, 0xee);
        int ca[3] = {base[0], base[1], base[2]}, cb[3] = {base[0], base[1], base[2]};
        const int ma =
            level(a.data(), 24, f.src.data(), f.kStride, f.left(), f.kStride, f.top(), ca);
        const int mb =
            plain(b.data(), 24, f.src.data(), f.kStride, f.left(), f.kStride, f.top(), cb);
        ASSERT_EQ(ma, mb) << satd << " kind " << kind;
        ASSERT_EQ(std::vector<int>(ca, ca + 3), std::vector<int>(cb, cb + 3));
        ASSERT_EQ(a, b);
        if (kind == 1) {
          // All three modes predict 0 against 255: 16 blocks of 2040 give a SATD of 32640, and the
          // SAD is 256 x 255 = 65280.
          for (int m = 0; m < 3; ++m) EXPECT_EQ(ca[m] - base[m], satd ? 32640 : 65280);
        }
        if (kind == 2 && satd) {
          // All three modes predict 128, and each of the 16 blocks costs 4084 as in the 4x4
          // search: 16 x 4084 = 65344.
          for (int m = 0; m < 3; ++m) EXPECT_EQ(ca[m] - base[m], 65344);
        }
      }
      using FnC = qrtIntraChromaFn;
      uint8_t* u = f.block();
      // The left neighbours of V are therefore the last column of the U block, which is harmless
      // because the search reads pic and writes its prediction elsewhere.
      uint8_t* v = f.block() + 8;  // V beside U in the same picture
      for (auto [level, plain, satd] :
           {std::tuple<FnC, FnC, bool>{t.qrtIntraChromaSatd, qrtIntraChromaSatd_c, true},
            {t.qrtIntraChromaSad, qrtIntraChromaSad_c, false}}) {
        // Room for two 8x8 predictions of 64 samples, one per plane.
        uint8_t a[128], b[128];
        int ca[3] = {base[0], base[1], base[2]}, cb[3] = {base[0], base[1], base[2]};
        const int ma = level(a, f.src.data(), f.kStride, f.src.data() + 8, f.kStride, u - 1,
                             f.kStride, v - 1, f.kStride, u - f.kStride, v - f.kStride, ca);
        const int mb = plain(b, f.src.data(), f.kStride, f.src.data() + 8, f.kStride, u - 1,
                             f.kStride, v - 1, f.kStride, u - f.kStride, v - f.kStride, cb);
        ASSERT_EQ(ma, mb) << satd << " kind " << kind;
        ASSERT_EQ(std::vector<int>(ca, ca + 3), std::vector<int>(cb, cb + 3));
        ASSERT_EQ(std::memcmp(a, b, 128), 0);
        if (kind == 2 && satd) {
          // Both planes count towards each mode: 2 x 4 blocks of 4084 make 32672.
          for (int m = 0; m < 3; ++m) EXPECT_EQ(ca[m] - base[m], 32672);
        }
      }
    }
  }
}

// Cases with known costs and choices: flat source over flat neighbours of the same value (no
// distortion, the rate terms alone decide, ties to vertical), and a top row following a Hadamard
// row under its complement (one coefficient of 4080 per block: vertical SATD exactly 32640).
TEST_P(DistortionTest, Intra16x16AndChromaKnownCases) {
  const qrtCDistortion& t = *table_;
  struct Case {
    int rate[3];
    int luma, chroma;
  };
  // Luma ties go to the lower index and chroma ties to the higher one. Rates {9, 5, 5} tie modes 1
  // and 2, so luma picks 1 and chroma picks 2.
  const Case cases[] = {{{5, 5, 5}, 0, 2}, {{9, 5, 5}, 1, 2}, {{5, 5, 9}, 0, 1}, {{7, 9, 5}, 2, 2}};
  IntraFixture f;
  for (auto& v : f.pic) v = 77;
  for (auto& v : f.src) v = 77;
  for (const Case& c : cases) {
    for (auto fn : {t.qrtIntra16x16Satd, t.qrtIntra16x16Sad}) {
      uint8_t pred[16 * 16];
      // The search changes the costs in place, so each call gets a fresh copy of the rates.
      int cost[3] = {c.rate[0], c.rate[1], c.rate[2]};
      EXPECT_EQ(fn(pred, 16, f.src.data(), f.kStride, f.left(), f.kStride, f.top(), cost), c.luma);
      // The distortion is 0, so the costs must come back equal to the rates.
      EXPECT_EQ(std::vector<int>(cost, cost + 3), std::vector<int>(c.rate, c.rate + 3));
      EXPECT_EQ(std::vector<uint8_t>(pred, pred + 256), std::vector<uint8_t>(256, 77));
    }
    for (auto fn : {t.qrtIntraChromaSatd, t.qrtIntraChromaSad}) {
      uint8_t pred[128];
      int cost[3] = {c.rate[0], c.rate[1], c.rate[2]};
      EXPECT_EQ(fn(pred, f.src.data(), f.kStride, f.src.data() + 8, f.kStride, f.left(), f.kStride,
                   f.left() + 8, f.kStride, f.top(), f.top() + 8, cost),
                c.chroma);
      EXPECT_EQ(std::vector<int>(cost, cost + 3), std::vector<int>(c.rate, c.rate + 3));
    }
  }
  for (int x = 0; x < 16; ++x) {
    // The top row repeats 0, 0, 255, 255 and the source is its complement, so the vertical
    // residual is 255, 255, -255, -255 in every row. One coefficient of 16 x 255 = 4080 remains
    // per block: 16 x 2040 = 32640.
    f.top()[x] = (x & 2) ? 255 : 0;
    for (int y = 0; y < 16; ++y) f.src[y * f.kStride + x] = static_cast<uint8_t>(255 - f.top()[x]);
  }
  int cost[3] = {0, 0, 0};
  uint8_t pred[16 * 16];
  t.qrtIntra16x16Satd(pred, 16, f.src.data(), f.kStride, f.left(), f.kStride, f.top(), cost);
  EXPECT_EQ(cost[0], 32640);
}

TEST(DistortionTable, InstallationAndTieRules) {
  for (uint32_t word : ns_util::qrtCpuFeatureLevels()) {
    qrtCDistortion t(word);
    // No entry is ever null.
    const auto* p = reinterpret_cast<void* const*>(&t.qrtSad16x16Aligned);
    const auto* end = reinterpret_cast<void* const*>(&t.qrtEqual16x16Aligned) + 1;
    for (; p < end; ++p) EXPECT_NE(*p, nullptr) << ns_util::qrtCpuLevelName(word);
  }
  // A feature word of 0 enables no instruction set, so the table must hold the plain functions
  // themselves.
  qrtCDistortion plain(0);
  EXPECT_EQ(plain.qrtSatd16x16, &qrtSatd16x16_c);
  EXPECT_EQ(plain.qrtIntra16x16Sad, &qrtIntra16x16Sad_c);
  const struct {
    int c[3];
    int luma, chroma;
  } ties[] = {{{5, 5, 5}, 0, 2},
              {{9, 4, 4}, 1, 2},
              {{4, 4, 9}, 0, 1},
              {{3, 7, 1}, 2, 2},
              {{1, 7, 3}, 0, 0}};
  // Calls the two selection functions directly on cost triples. {4, 4, 9} ties modes 0 and 1,
  // giving luma 0 and chroma 1, while {3, 7, 1} has a clear minimum at 2 for both.
  for (const auto& k : ties) {
    EXPECT_EQ(qrtPickIntra16x16Mode(k.c), k.luma);
    EXPECT_EQ(qrtPickIntraChromaMode(k.c), k.chroma);
  }
}

// SAD against libavutil's pixelutils at every level.
TEST_P(DistortionTest, SadEqualsLibavutil) {
  std::mt19937 rng(5);
  for (int bits : {3, 4}) {
    // Sizes are passed as log2, so 3 and 4 mean 8x8 and 16x16. The third argument, 0, asks for a
    // function that needs no alignment, as the blocks start at odd offsets.
    av_pixelutils_sad_fn ref = av_pixelutils_get_sad_fn(bits, bits, 0, nullptr);
    // A library built without this feature returns null, and the test is then skipped instead of
    // failing.
    if (!ref) GTEST_SKIP() << "libavutil without pixelutils";
    const int n = 1 << bits;
    // The extra byte makes up for starting at data() + 1. The differing strides, 37 and 41, would
    // expose swapped stride arguments.
    std::vector<uint8_t> s(static_cast<size_t>(n) * 37 + 1), c(static_cast<size_t>(n) * 41 + 1);
    for (int rep = 0; rep < 100; ++rep) {
      for (auto& v : s) v = static_cast<uint8_t>(rng());
      for (auto& v : c) v = static_cast<uint8_t>(rng());
      const int want = ref(s.data() + 1, 37, c.data() + 1, 41);
      EXPECT_EQ(
          (n == 8 ? table_->qrtSad8x8U : table_->qrtSad16x16U)(s.data() + 1, 37, c.data() + 1, 41),
          want);
    }
  }
}

// Supplies the feature words that SetUp hands to the table. Without an instantiation GoogleTest
// has no parameter values with which to run the TEST_P bodies.
QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(DistortionTest);

}  // namespace
}  // namespace ns_avc
