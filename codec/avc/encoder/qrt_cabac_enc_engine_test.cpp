// The CABAC encoder against the arithmetic coder the decoder's tests use: the same bytes for
// a million random bins (decisions over every context, equiprobable and terminate bins, also
// through register copies of the coder), for
// long outstanding-bit runs with and without a late carry, and a slice taken back to a saved
// state ends exactly as a shorter slice does.
#include "codec/avc/encoder/qrt_cabac_enc_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "codec/avc/decoder/cabac_engine.h"
#include "codec/avc/decoder/cabac_test_encoder.h"

namespace ns_avc {
namespace {

struct Ours {
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 22);
  qrtCEncBitstream bs;
  qrtCCabacEncEngine e;
  uint8_t states[kQrtCabacContexts];
  Ours(int idc, int qp) {
    bs.Attach(buf.data(), static_cast<int>(buf.size()));
    qrtCabacInitStates(states, idc, qp);
    e.Start(&bs);
  }
  std::vector<uint8_t> Finish() {
    bs.AlignWithZeros();
    const uint32_t n = bs.BitCount() / 8;
    bs.Flush();
    return {buf.begin(), buf.begin() + n};
  }
};

// One bin of a scripted run, fed to both coders.
struct Bin {
  int kind;  // 0 decision, 1 equiprobable, 2 terminate 0
  int ctx, value;
};

// local > 0: decisions and equiprobable bins go through register copies of the coder, a new
// one every `local` bins and around each terminate bin.
void Feed(const std::vector<Bin>& bins, Ours* ours, CabacTestEncoder* ref, int local = 0) {
  for (size_t i = 0; i < bins.size();) {
    if (bins[i].kind == 2) {
      ours->e.Terminate(0);
      ref->Terminate(0);
      ++i;
      continue;
    }
    std::optional<qrtCCabacEncEngine::Local> l;
    if (local > 0) l.emplace(&ours->e);
    for (int k = 0; i < bins.size() && bins[i].kind != 2 && (local == 0 || k < local); ++i, ++k) {
      const Bin& b = bins[i];
      if (b.kind == 0) {
        l ? l->Decision(&ours->states[b.ctx], b.value)
          : ours->e.Decision(&ours->states[b.ctx], b.value);
        ref->Decision(b.ctx, b.value);
      } else {
        l ? l->Bypass(b.value) : ours->e.Bypass(b.value);
        ref->Bypass(b.value);
      }
    }
  }
  ours->e.Terminate(1);
  ref->Terminate(1);
}

TEST(CabacEncEngine, SameBytesAsTheReferenceCoder) {
  std::mt19937 rng(5);
  for (int idc : {-1, 0, 1, 2}) {
    const int qp = static_cast<int>(rng() % 52);
    std::vector<Bin> bins;
    for (int i = 0; i < 250000; ++i) {
      const int r = static_cast<int>(rng() % 100);
      const int ctx = static_cast<int>(rng() % 276);  // 276 is the terminate context
      // Skewed decisions keep states near the ends, as real streams do.
      bins.push_back(r < 80   ? Bin{0, ctx, rng() % 8 == 0 ? 1 : 0}
                     : r < 98 ? Bin{1, 0, static_cast<int>(rng() & 1)}
                              : Bin{2, 0, 0});
    }
    for (int local : {0, 1, 37}) {
      Ours ours(idc, qp);
      CabacTestEncoder ref;
      ref.Init(idc, qp);
      Feed(bins, &ours, &ref, local);
      ASSERT_EQ(ours.Finish(), ref.Finish()) << "init " << idc << " qp " << qp << " local " << local;
    }
  }
}

TEST(CabacEncEngine, LongOutstandingRuns) {
  // An MPS-heavy context drives the range down slowly; equiprobable runs of alternating values
  // hold the low inside the window, so outstanding bits pile up; a last LPS may carry into them.
  for (int carry : {0, 1}) {
    for (int run : {40, 1000, 70000}) {
      std::vector<Bin> bins;
      for (int i = 0; i < run; ++i) bins.push_back({1, 0, i & 1});
      bins.push_back({0, 11, carry});
      for (int i = 0; i < 50; ++i) bins.push_back({1, 0, carry});
      for (int local : {0, 64}) {
        Ours ours(-1, 26);
        CabacTestEncoder ref;
        ref.Init(-1, 26);
        Feed(bins, &ours, &ref, local);
        ASSERT_EQ(ours.Finish(), ref.Finish()) << "run " << run << " carry " << carry;
      }
    }
  }
}

TEST(CabacEncEngine, RollbackEqualsTheShorterSlice) {
  std::mt19937 rng(9);
  std::vector<Bin> head, tail;
  for (int i = 0; i < 3000; ++i)
    head.push_back({static_cast<int>(rng() % 2), static_cast<int>(rng() % 276),
                    static_cast<int>(rng() % 3 == 0)});
  for (int i = 0; i < 900; ++i)
    tail.push_back(
        {static_cast<int>(rng() % 2), static_cast<int>(rng() % 276), static_cast<int>(rng() & 1)});
  Ours shorter(0, 30);
  CabacTestEncoder ref;
  ref.Init(0, 30);
  Feed(head, &shorter, &ref);
  const std::vector<uint8_t> want = shorter.Finish();
  ASSERT_EQ(want, ref.Finish());

  Ours longer(0, 30);
  for (const Bin& b : head)
    b.kind == 0 ? longer.e.Decision(&longer.states[b.ctx], b.value) : longer.e.Bypass(b.value);
  const qrtCCabacEncEngine::State saved = longer.e.Save();
  for (const Bin& b : tail)
    b.kind == 0 ? longer.e.Decision(&longer.states[b.ctx], b.value) : longer.e.Bypass(b.value);
  longer.e.Restore(saved);
  longer.e.Terminate(1);
  EXPECT_EQ(longer.Finish(), want);
}

#ifndef NDEBUG
TEST(CabacEncEngineDeathTest, OnlyTheSliceEndFollowsARollback) {
  Ours o(0, 26);
  const qrtCCabacEncEngine::State saved = o.e.Save();
  o.e.Bypass(1);
  o.e.Restore(saved);
  EXPECT_DEATH(o.e.Bypass(0), "rollback");
}
#endif

}  // namespace
}  // namespace ns_avc

namespace ns_avc {
namespace {

// The precomputed initial states are the decoder's context initialisation for every set and QP.
TEST(CabacEncEngine, InitTableEqualsTheDecodersContexts) {
  for (int set = 0; set < 4; ++set)
    for (int qp = 0; qp < 52; ++qp) {
      qrtCCabacEngine dec;
      dec.InitContexts(set == 3 ? -1 : set, qp);
      ASSERT_TRUE(
          std::equal(dec.States(), dec.States() + kQrtCabacContexts, qrtCabacInitTable(set, qp)))
          << "set " << set << " QP " << qp;
    }
  uint8_t s[kQrtCabacContexts];
  qrtCabacInitStates(s, -1, 60);  // QP outside 0..51 is clamped
  EXPECT_TRUE(std::equal(s, s + kQrtCabacContexts, qrtCabacInitTable(3, 51)));
}

}  // namespace
}  // namespace ns_avc
