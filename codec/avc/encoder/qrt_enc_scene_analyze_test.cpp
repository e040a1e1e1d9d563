// Scene analysis: identical, changed and scrolled pictures, the long-term role, the
// incremental comparison against a reference of the previous analysis equal to a full one, and
// the record of what was compared with reference 0 (which the screen decision trusts).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codec/avc/encoder/qrt_enc_scene_analyze.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

constexpr int kW = 128, kH = 64, kMbs = (kW / 16) * (kH / 16);

struct Pic {
  std::vector<uint8_t> buf = std::vector<uint8_t>(kW * kH * 3 / 2 + 64);
  uint8_t* Y() { return buf.data() + (32 - reinterpret_cast<uintptr_t>(buf.data()) % 32); }
  uint8_t* U() { return Y() + kW * kH; }
  uint8_t* V() { return U() + kW * kH / 4; }
  qrtScenePlanes Planes() { return {Y(), U(), V(), kW, kW / 2}; }
  // Fills macroblock (mx, my) in all planes with samples from rng.
  void Scribble(std::mt19937& rng, int mx, int my) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        Y()[(my * 16 + y) * kW + mx * 16 + x] = static_cast<uint8_t>(rng());
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        U()[(my * 8 + y) * kW / 2 + mx * 8 + x] = static_cast<uint8_t>(rng());
        V()[(my * 8 + y) * kW / 2 + mx * 8 + x] = static_cast<uint8_t>(rng());
      }
  }
  void CopyFrom(Pic& o) { std::copy(o.Y(), o.Y() + kW * kH * 3 / 2, Y()); }
  void Noise(std::mt19937& rng) {
    for (int my = 0; my < kH / 16; ++my)
      for (int mx = 0; mx < kW / 16; ++mx) Scribble(rng, mx, my);
  }
};

std::unique_ptr<qrtCEncSceneAnalyze> Analyzer() {
  auto s = qrtCEncSceneAnalyze::Create(nullptr, ns_util::qrtCpuFeatures());
  EXPECT_EQ(s->SetSize(kW, kH), 0);
  return s;
}

qrtStatus AnalyzeWith(qrtCEncSceneAnalyze* s, Pic& cur, int number, qrtSceneRef* refs, int count,
                      const qrtSceneChange& change = {}, bool long_term = false,
                      int16_t* vectors = nullptr) {
  qrtSceneCurrent c;
  c.planes = cur.Planes();
  c.number = number;
  qrtSceneMarking m;
  m.long_term_mode = long_term;
  const qrtStatus st = s->SetPicture(2, &c, &m, &change);
  if (qrtFailed(st)) return st;
  return s->Analyze(refs, count, vectors);
}

TEST(SceneAnalyze, IdenticalChangedAndLongTermRole) {
  std::mt19937 rng(1);
  Pic p0, p1;
  p0.Noise(rng);
  p1.CopyFrom(p0);
  qrtSceneRecord rec;
  qrtSceneRef ref{p0.Planes(), 10, 0, 0, &rec};
  auto s = Analyzer();
  for (bool valid : {false, true}) {  // full comparison, or an empty change record
    qrtSceneChange change;
    change.valid = valid;
    ASSERT_EQ(AnalyzeWith(s.get(), p1, 11, &ref, 1, change), 0);
    EXPECT_EQ(s->Unmatched(), 0);
    EXPECT_EQ(s->Kind(), kQrtSceneKindP);
    EXPECT_EQ(rec.matched, kMbs);
    EXPECT_TRUE(rec.nearly_identical);
    EXPECT_EQ(rec.map, std::vector<uint8_t>(kMbs, kQrtSceneIdentical));
  }

  // 26 of 32 changed (81 %): a scene change; with long-term marking the picture becomes one.
  for (int i = 0; i < 26; ++i) p1.Scribble(rng, i % 8, i / 8);
  ASSERT_EQ(AnalyzeWith(s.get(), p1, 11, &ref, 1, {}, true), 0);
  EXPECT_EQ(s->Unmatched(), 26);
  EXPECT_EQ(s->Kind(), kQrtSceneKindChange);
  EXPECT_EQ(s->Role(), 1);
  EXPECT_FALSE(rec.nearly_identical);
  // 25 (78 %) is not a scene change; without long-term marking the role stays 0.
  p1.Scribble(rng, 0, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) p1.Y()[y * kW + x] = p0.Y()[y * kW + x];
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      p1.U()[y * kW / 2 + x] = p0.U()[y * kW / 2 + x];
      p1.V()[y * kW / 2 + x] = p0.V()[y * kW / 2 + x];
    }
  ASSERT_EQ(AnalyzeWith(s.get(), p1, 11, &ref, 1), 0);
  EXPECT_EQ(s->Unmatched(), 25);
  EXPECT_EQ(s->Kind(), kQrtSceneKindP);
  EXPECT_EQ(s->Role(), 0);
}

// One chroma sample of either plane, at any corner of a macroblock's 8x8 block, changes that
// macroblock alone.
TEST(SceneAnalyze, OneChromaSampleChangesItsMacroblock) {
  std::mt19937 rng(3);
  Pic p0, p1;
  p0.Noise(rng);
  qrtSceneRecord rec;
  qrtSceneRef ref{p0.Planes(), 10, 0, 0, &rec};
  auto s = Analyzer();
  const int mx = 3, my = 2;
  for (int plane : {1, 2})
    for (int corner = 0; corner < 4; ++corner) {
      p1.CopyFrom(p0);
      const int x = mx * 8 + (corner & 1) * 7, y = my * 8 + (corner >> 1) * 7;
      (plane == 1 ? p1.U() : p1.V())[y * kW / 2 + x] ^= 1;
      ASSERT_EQ(AnalyzeWith(s.get(), p1, 11, &ref, 1), 0);
      for (int i = 0; i < kMbs; ++i)
        ASSERT_EQ(rec.map[i], i == my * (kW / 16) + mx ? kQrtSceneChanged : kQrtSceneIdentical)
            << "plane " << plane << " corner " << corner << " mb " << i;
    }
}

TEST(SceneAnalyze, ScrolledRectangle) {
  std::mt19937 rng(2);
  Pic p0, p1;
  p0.Noise(rng);
  // The content moved up by 16 lines; the last row is new.
  for (int y = 0; y < kH - 16; ++y)
    for (int x = 0; x < kW; ++x) p1.Y()[y * kW + x] = p0.Y()[(y + 16) * kW + x];
  for (int y = 0; y < kH / 2 - 8; ++y)
    for (int x = 0; x < kW / 2; ++x) {
      p1.U()[y * kW / 2 + x] = p0.U()[(y + 8) * kW / 2 + x];
      p1.V()[y * kW / 2 + x] = p0.V()[(y + 8) * kW / 2 + x];
    }
  for (int mx = 0; mx < kW / 16; ++mx) p1.Scribble(rng, mx, kH / 16 - 1);
  const qrtEncRect rect{0, 0, kW, kH};
  const int16_t vec[1][2] = {{0, 16}};
  qrtSceneChange change;
  change.valid = true;
  change.count = 1;
  change.rects = &rect;
  change.vectors = vec;
  qrtSceneRecord rec;
  qrtSceneRef ref{p0.Planes(), 4, 0, 0, &rec};
  std::vector<int16_t> vectors(2 * kMbs, 99);
  auto s = Analyzer();
  ASSERT_EQ(AnalyzeWith(s.get(), p1, 5, &ref, 1, change, false, vectors.data()), 0);
  for (int i = 0; i < kMbs; ++i) {
    const bool last_row = i >= kMbs - kW / 16;
    EXPECT_EQ(rec.map[i], last_row ? kQrtSceneChanged : kQrtSceneScrolled) << i;
    EXPECT_EQ(vectors[2 * i], 0);
    EXPECT_EQ(vectors[2 * i + 1], last_row ? 0 : 16) << i;
  }
  EXPECT_EQ(rec.matched, kMbs - kW / 16);
  // Not following reference 0: no rectangles, plain comparison finds nothing in place.
  ASSERT_EQ(AnalyzeWith(s.get(), p1, 7, &ref, 1, change, false, vectors.data()), 0);
  EXPECT_EQ(rec.matched, 0);
}

TEST(SceneAnalyze, IncrementalEqualsFullComparison) {
  std::mt19937 rng(3);
  for (int t = 0; t < 20; ++t) {
    Pic p0, p1, p2;
    p0.Noise(rng);
    p1.CopyFrom(p0);
    for (int i = 0; i < 8; ++i) p1.Scribble(rng, rng() % 8, rng() % 4);
    p2.CopyFrom(p1);
    for (int i = 0; i < 6; ++i) {
      const int mx = static_cast<int>(rng() % 8), my = static_cast<int>(rng() % 4);
      if (rng() % 2) {
        p2.Scribble(rng, mx, my);
      } else {  // back to what p0 had
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 16; ++x)
            p2.Y()[(my * 16 + y) * kW + mx * 16 + x] = p0.Y()[(my * 16 + y) * kW + mx * 16 + x];
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            const int o = (my * 8 + y) * kW / 2 + mx * 8 + x;
            p2.U()[o] = p0.U()[o];
            p2.V()[o] = p0.V()[o];
          }
      }
    }
    qrtSceneRecord r0, r1, f0, f1;
    auto inc = Analyzer();
    qrtSceneRef first[] = {{p0.Planes(), 0, 1, 0, &r0}};
    ASSERT_EQ(AnalyzeWith(inc.get(), p1, 1, first, 1), 0);
    qrtSceneRef second[] = {{p1.Planes(), 1, 0, 0, &r1}, {p0.Planes(), 0, 1, 0, &r0}};
    ASSERT_EQ(AnalyzeWith(inc.get(), p2, 2, second, 2), 0);
    auto full = Analyzer();
    qrtSceneRef fresh[] = {{p1.Planes(), 1, 0, 0, &f1}, {p0.Planes(), 0, 1, 0, &f0}};
    ASSERT_EQ(AnalyzeWith(full.get(), p2, 2, fresh, 2), 0);
    EXPECT_EQ(r0.map, f0.map) << t;
    EXPECT_EQ(r0.matched, f0.matched);
    EXPECT_EQ(r1.map, f1.map);
    EXPECT_EQ(inc->MatchedByAny(), full->MatchedByAny());
    EXPECT_EQ(inc->Unmatched(), full->Unmatched());
    EXPECT_EQ(inc->UnmatchedLongTerm(), full->UnmatchedLongTerm());
  }
}

// The equality record stands in for the decision's own comparison with reference 0's source,
// so every entry it gives must be that comparison's result: through rectangles (a scrolled
// match is not equal), over the whole picture, for reference 0 alone, and none once a new
// picture is set.
TEST(SceneAnalyze, EqualityRecordIsReferenceZerosComparison) {
  std::mt19937 rng(4);
  Pic p0, p1, p2;
  p0.Noise(rng);
  p1.CopyFrom(p0);
  for (int i = 0; i < 10; ++i) p1.Scribble(rng, static_cast<int>(rng() % 8), static_cast<int>(rng() % 4));
  // One chroma sample of macroblock (5, 1) only.
  p1.V()[(8 + 7) * kW / 2 + 5 * 8 + 7] ^= 1;
  // Macroblock (2, 2) is (1, 2)'s content: a scroll by 16 finds it.
  for (int y = 0; y < 16; ++y)
    std::copy_n(p0.Y() + (32 + y) * kW + 16, 16, p1.Y() + (32 + y) * kW + 32);
  for (int y = 0; y < 8; ++y) {
    std::copy_n(p0.U() + (16 + y) * kW / 2 + 8, 8, p1.U() + (16 + y) * kW / 2 + 16);
    std::copy_n(p0.V() + (16 + y) * kW / 2 + 8, 8, p1.V() + (16 + y) * kW / 2 + 16);
  }
  p2.CopyFrom(p1);  // reference 1 equals the current picture everywhere
  auto mb = [](Pic& p, int i) {
    const int x = i % (kW / 16) * 16, y = i / (kW / 16) * 16;
    return qrtMbSamples{p.Y() + y * kW + x, p.U() + y / 2 * kW / 2 + x / 2,
                        p.V() + y / 2 * kW / 2 + x / 2, kW, kW / 2, kW / 2};
  };
  const qrtEncRect rects[] = {{16, 16, 64, 40}};  // macroblocks 1..4 of rows 1..3
  const int16_t vec[1][2] = {{-16, 0}};
  struct Case {
    const char* what;
    int number;  // 11 follows reference 0, 13 does not (whole picture)
    bool with_rects;
  };
  for (const Case& c : {Case{"rectangles", 11, true}, Case{"whole picture", 13, false}}) {
    SCOPED_TRACE(c.what);
    qrtSceneChange change;
    change.valid = c.with_rects;
    change.count = c.with_rects ? 1 : 0;
    change.rects = rects;
    change.vectors = vec;
    qrtSceneRecord r0, r1;
    qrtSceneRef refs[] = {{p0.Planes(), 10, 0, 0, &r0}, {p2.Planes(), 9, 0, 0, &r1}};
    auto s = Analyzer();
    ASSERT_EQ(AnalyzeWith(s.get(), p1, c.number, refs, 2, change), 0);
    const qrtSceneEquality* q = s->ReferenceZeroEquality();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->reference.y, p0.Y());
    EXPECT_EQ(q->current.y, p1.Y());
    EXPECT_EQ(q->width_mbs, kW / 16);
    ASSERT_EQ(q->count, kMbs);
    int equal = 0, different = 0;
    for (int i = 0; i < kMbs; ++i) {
      const int mx = i % (kW / 16), my = i / (kW / 16);
      const bool inside = mx >= 1 && mx <= 4 && my >= 1 && my <= 3;
      if (c.with_rects && !inside) {
        EXPECT_EQ(q->map[i], kQrtSceneNotCompared) << i;
        continue;
      }
      const bool same = qrtEqualMb_c(mb(p1, i), mb(p0, i));
      EXPECT_EQ(q->map[i], same ? kQrtSceneEqual : kQrtSceneDifferent) << i;
      (same ? equal : different)++;
    }
    EXPECT_GT(equal, 0);
    EXPECT_GT(different, 0);
    if (c.with_rects) {
      EXPECT_EQ(r0.map[2 * (kW / 16) + 2], kQrtSceneScrolled);
      EXPECT_EQ(q->map[2 * (kW / 16) + 2], kQrtSceneDifferent);
      EXPECT_EQ(q->map[1 * (kW / 16) + 5], kQrtSceneNotCompared);  // outside
    } else {
      EXPECT_EQ(q->map[1 * (kW / 16) + 5], kQrtSceneDifferent);  // the one chroma sample
    }
    // A new picture without an analysis: nothing compared.
    qrtSceneCurrent cur;
    cur.planes = p2.Planes();
    qrtSceneMarking m;
    ASSERT_EQ(s->SetPicture(2, &cur, &m, &change), 0);
    EXPECT_EQ(s->ReferenceZeroEquality(), nullptr);
  }
}

TEST(SceneAnalyze, Failures) {
  auto s = Analyzer();
  qrtSceneMarking m;
  qrtSceneChange c;
  EXPECT_EQ(s->SetPicture(2, nullptr, &m, &c), ns_status::kSceneAnalyzeMissingInput);
  EXPECT_EQ(s->Analyze(nullptr, 0, nullptr), ns_status::kSceneAnalyzeMissingInput);
  EXPECT_NE(s->SetSize(8, 64), 0);
  // A usage counter of 0 to divide by is refused.
  Pic p;
  qrtSceneCurrent cur;
  cur.planes = p.Planes();
  cur.number = 1;
  m.long_term_mode = true;
  qrtSceneRecord rec;
  qrtSceneRef ref{p.Planes(), 0, 0, 0, &rec};
  auto t = Analyzer();
  ASSERT_EQ(t->SetPicture(1, &cur, &m, &c), 0);  // usage counter of index 0: 1
  ASSERT_EQ(t->Analyze(&ref, 1, nullptr), 0);
  ASSERT_EQ(t->Role(), 0);                       // identical: no long-term picture
  ASSERT_EQ(t->UpdateUsage(kMbs, 1, false), 0);  // usage counter 0
  EXPECT_EQ(t->UpdateUsage(0, 0, true), ns_status::kSceneAnalyzeZeroUsage);
}

}  // namespace
}  // namespace ns_avc

namespace ns_avc {
namespace {

TEST(SceneAnalyze, ReferenceOrderMapsAndNearest) {
  qrtSceneRecord r0, r1;
  qrtSceneRef refs[2];
  refs[0].record = &r0;
  refs[0].frame_num = 9;  // distance 1 from frame 10
  refs[1].record = &r1;
  refs[1].frame_num = 8;
  struct Case {
    int m0, m1, first;
  };
  // 120 against 100 is more than 1.1 times: the farther reference goes first; 90 against 100
  // is at least 0.8 times but not nearer: the nearer stays first; 110 is not more than 1.1 times.
  for (const Case c : {Case{100, 120, 1}, Case{100, 90, 0}, Case{100, 110, 0}}) {
    r0.matched = c.m0;
    r1.matched = c.m1;
    int order[2];
    qrtSceneOrderBySimilarity(refs, 2, 2, 10, 16, order);
    EXPECT_EQ(order[0], c.first) << c.m0 << "/" << c.m1;
    EXPECT_EQ(order[1], 1 - c.first);
  }
  refs[1].frame_num = 9;
  refs[0].frame_num = 8;
  r0.matched = 100;
  r1.matched = 85;
  int order[2];
  qrtSceneOrderBySimilarity(refs, 2, 1, 10, 16, order);
  EXPECT_EQ(order[0], 1) << "0.85 times and nearer";

  // Maps: reference 0 scrolled, identical, changed; reference 1 fills the changed one.
  r0.map = {kQrtSceneScrolled, kQrtSceneIdentical, kQrtSceneChanged, kQrtSceneChanged};
  r1.map = {kQrtSceneChanged, kQrtSceneChanged, kQrtSceneIdentical, kQrtSceneChanged};
  uint8_t match[4], index[4];
  int16_t vec[8] = {0, 16, 5, 5, 5, 5, 5, 5};
  qrtSceneBuildMaps(refs, 2, false, 4, match, index, vec);
  EXPECT_EQ(std::vector<uint8_t>(match, match + 4), (std::vector<uint8_t>{2, 1, 1, 0}));
  EXPECT_EQ(std::vector<uint8_t>(index, index + 4), (std::vector<uint8_t>{0, 0, 1, 0}));
  EXPECT_EQ(std::vector<int16_t>(vec, vec + 8), (std::vector<int16_t>{0, 16, 0, 0, 0, 0, 0, 0}));
  qrtSceneBuildMaps(refs, 2, true, 4, match, index, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(match, match + 4), r0.map);
  EXPECT_EQ(std::vector<uint8_t>(index, index + 4), (std::vector<uint8_t>(4, 0)));

  // Nearest, across the frame-number wrap: frame 1 after 15 is 2 away, after 12 five.
  refs[0].frame_num = 12;
  refs[1].frame_num = 15;
  EXPECT_EQ(qrtSceneNearestReference(refs, 2, false, 1, 16), 1);
  refs[1].role = 0;
  refs[0].role = 2;
  EXPECT_EQ(qrtSceneNearestReference(refs, 2, true, 1, 16), 0);
  refs[0].role = 0;
  EXPECT_EQ(qrtSceneNearestReference(refs, 2, true, 1, 16), -1);
}

}  // namespace
}  // namespace ns_avc
