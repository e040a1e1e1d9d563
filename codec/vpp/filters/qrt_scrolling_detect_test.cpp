// Scrolling detection against pictures cut from a taller generated page at known offsets: the
// offset is found per rectangle, rectangles that are small, flat or clipped away give (0, 0),
// and records, lists and geometry the filter cannot use are answered without reading outside
// the planes.
#include "codec/vpp/filters/qrt_scrolling_detect.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <random>
#include <vector>

#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"
#include "codec/vpp/filters/qrt_test_pictures.h"

namespace ns_vpp {
namespace {

using test::OwnedPicture;

// A page of text-like rows: runs of random grey levels, with flat rows between some of them.
// Chroma follows the luma row pairs, or stays grey (for odd offsets, which I420 chroma cannot
// follow exactly).
struct ScrollPage {
  // The code takes half of each for chroma, so both are meant to be even.
  int w, h;
  std::vector<uint8_t> y, u, v;
  // The seed fixes every draw, so a page built again with the same arguments is identical. Two
  // pictures cut from one page therefore differ only by the rows they show, which makes the true
  // offset known exactly.
  ScrollPage(int width, int height, uint32_t seed, bool grey) : w(width), h(height) {
    std::mt19937 rng(seed);
    y.resize(static_cast<size_t>(w) * h);
    u.assign(static_cast<size_t>(w / 2) * (h / 2), 128);
    v = u;
    for (int r = 0; r < h; ++r) {
      // About one row in five keeps a single level across its whole width; the other rows change
      // level at about one column in three.
      const bool flat = rng() % 5 == 0;
      uint8_t level = static_cast<uint8_t>(rng());
      for (int c = 0; c < w; ++c) {
        if (!flat && rng() % 3 == 0) level = static_cast<uint8_t>(rng());
        y[static_cast<size_t>(r) * w + c] = level;
      }
    }
    // One draw gives both chroma samples, V being U with alternate bits flipped. Grey pages keep
    // the 128 set above in both planes.
    if (!grey)
      for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(rng()), v[i] = u[i] ^ 0x55;
  }
  // The picture showing page rows [top, top + height) in a record of the given size.
  void Cut(OwnedPicture* p, int top) const {
    // The record must be at least w columns wide, and top plus its visible height must stay within
    // the page, since neither is checked. The largest top used on a 480 row page is 200, which
    // ends at row 440.
    for (int r = 0; r < p->pic.crop_height; ++r)
      for (int c = 0; c < w; ++c) p->Y(r, c) = y[static_cast<size_t>(top + r) * w + c];
    // An odd top rounds down here: tops 40 and 45 start chroma at rows 20 and 22, a shift of 2
    // rows where luma moves 5. That mismatch is why the odd cases use grey pages.
    for (int r = 0; r < p->pic.crop_height / 2; ++r)
      for (int c = 0; c < w / 2; ++c) {
        p->U(r, c) = u[static_cast<size_t>(top / 2 + r) * (w / 2) + c];
        p->V(r, c) = v[static_cast<size_t>(top / 2 + r) * (w / 2) + c];
      }
  }
};

// Holds two values per rectangle, horizontal then vertical, in the order the rectangles were
// given.
struct ScrollRun {
  std::vector<int16_t> results;
  qrtStatus status;
};

// Runs one detection the way a caller must: lists first, then the reference, then Process. The
// rectangles are flattened into one array of four values each, and that array, the lists record
// and the results all stay alive until Process has returned.
ScrollRun RunScroll(qrtCScrollingDetect& f, const qrtPicture& cur, const qrtPicture* ref,
                    const std::vector<std::array<int32_t, 4>>& rects) {
  std::vector<int32_t> flat;
  for (const auto& r : rects) flat.insert(flat.end(), r.begin(), r.end());
  ScrollRun run;
  run.results.assign(rects.size() * 2, 0x7777);  // stale values must not survive
  qrtScrollLists lists;
  lists.rects = reinterpret_cast<const int32_t(*)[4]>(flat.data());
  lists.results = reinterpret_cast<int16_t(*)[2]>(run.results.data());
  lists.count = static_cast<int32_t>(rects.size());
  EXPECT_EQ(f.SetParam(1, reinterpret_cast<intptr_t>(&lists)), 0);
  // A null pointer is refused by SetParam, so a run without a reference skips the call instead of
  // passing null.
  if (ref) {
    EXPECT_EQ(f.SetParam(0, reinterpret_cast<intptr_t>(ref)), 0);
  }
  // Process wants a writable target as well. This copies only the record, so it points at the same
  // planes as cur.
  qrtPicture scratch = cur;
  run.status = f.Process(cur, scratch);
  return run;
}

// The parameter is the CPU feature word handed to Create, so each kernel choice has to meet the
// same expectations.
class ScrollingDetect : public testing::TestWithParam<uint32_t> {};

TEST_P(ScrollingDetect, FindsTheOffsetOfEachRectangle) {
  struct Case {
    const char* name;
    // The expected offset is cur_top minus ref_top: with 40 and 48, row r of the current picture
    // equals row r + 8 of the reference, so content moving up counts as positive.
    int ref_top, cur_top;  // page rows at the top of the reference and current pictures
    bool grey;
    std::array<int32_t, 4> rect;
    int16_t expected;
  } cases[] = {
      {"unchanged", 40, 40, false, {0, 0, 320, 240}, 0},
      {"up by 8", 40, 48, false, {0, 0, 320, 240}, 8},
      {"up by 38", 40, 78, false, {0, 0, 320, 240}, 38},
      {"down by 16", 40, 24, false, {64, 32, 128, 160}, -16},
      {"up by 5 on grey", 40, 45, true, {0, 0, 320, 240}, 5},
      {"up by 3 on grey", 40, 43, true, {10, 7, 97, 81}, 3},
      {"30 wide", 40, 48, false, {0, 0, 30, 240}, 0},
      {"30 high", 40, 48, false, {0, 100, 320, 30}, 0},
      {"clipped to 40 wide", 40, 48, false, {280, 0, 1000, 240}, 8},
      {"clipped to 20 wide", 40, 48, false, {300, 0, 1000, 240}, 0},
      {"beyond the picture", 40, 48, false, {320, 0, 100, 240}, 0},
      {"negative size", 40, 48, false, {100, 0, -64, 240}, 0},
      // x + width passes 32 bits: still the picture's right part.
      {"wide past 32 bits", 40, 48, false, {100, 0, INT32_MAX, 240}, 8},
      {"far left start", 40, 48, false, {INT32_MIN, 0, INT32_MAX, 240}, 0},
      {"scrolled past the search", 0, 200, false, {0, 0, 320, 64}, 0},
  };
  // In the clipped cases only the visible part counts: x 280 leaves 320 - 280 = 40 columns and is
  // searched, while x 300 leaves 20 and gives zero. The far left start ends at INT32_MIN +
  // INT32_MAX = -1, so nothing remains. In the last case the 64 rows would need reference rows 200
  // to 263, and the picture ends at 239.
  for (const Case& c : cases) {
    ScrollPage page(320, 480, 11, c.grey);
    OwnedPicture ref(320, 240), cur(320, 240);
    page.Cut(&ref, c.ref_top);
    page.Cut(&cur, c.cur_top);
    // A new filter per case keeps the reference and lists of the previous case from carrying over.
    auto f = qrtCScrollingDetect::Create(GetParam());
    const ScrollRun run = RunScroll(*f, cur.pic, &ref.pic, {c.rect});
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.results[0], 0) << c.name;
    EXPECT_EQ(run.results[1], c.expected) << c.name;
  }
}

TEST_P(ScrollingDetect, FlatAndSmallRectanglesKeepZero) {
  // The two cuts lie 4 page rows apart, so any rectangle with enough detail should report 4.
  OwnedPicture ref(256, 128), cur(256, 128);
  ScrollPage page(256, 256, 3, false);
  page.Cut(&ref, 0);
  page.Cut(&cur, 4);
  // A flat band inside an otherwise scrolled picture.
  for (OwnedPicture* p : {&ref, &cur})
    for (int r = 20; r < 100; ++r)
      for (int c = 100; c < 200; ++c) p->Y(r, c) = 90;
  // The first rectangle covers exactly the flat band, where every offset matches equally well. The
  // second contains the band but has enough detail around it to give 4, and the third is a corner
  // of 31 x 31 that is too small.
  auto f = qrtCScrollingDetect::Create(GetParam());
  const ScrollRun run =
      RunScroll(*f, cur.pic, &ref.pic, {{100, 20, 100, 80}, {0, 0, 256, 128}, {0, 0, 31, 31}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.results, (std::vector<int16_t>{0, 0, 0, 4, 0, 0}));
}

// A window whose content scrolls while everything around it changes.
TEST_P(ScrollingDetect, WindowOverMovingContent) {
  // Different seeds make the surroundings unrelated noise, so no offset fits outside the window.
  OwnedPicture ref(1280, 720), cur(1280, 720);
  ref.Fill(1);
  cur.Fill(2);
  ScrollPage page(640, 720, 5, false);
  const int wx = 320, wy = 96;
  // Copies 480 page rows from top into the window, with chroma at half the position and size. Both
  // tops are even, so chroma moves by 5 rows while luma moves by 10.
  auto paste = [&](OwnedPicture* p, int top) {
    for (int r = 0; r < 480; ++r)
      for (int c = 0; c < 640; ++c)
        p->Y(wy + r, wx + c) = page.y[static_cast<size_t>(top + r) * 640 + c];
    for (int r = 0; r < 240; ++r)
      for (int c = 0; c < 320; ++c) {
        p->U(wy / 2 + r, wx / 2 + c) = page.u[static_cast<size_t>(top / 2 + r) * 320 + c];
        p->V(wy / 2 + r, wx / 2 + c) = page.v[static_cast<size_t>(top / 2 + r) * 320 + c];
      }
  };
  paste(&ref, 100);
  paste(&cur, 110);
  auto f = qrtCScrollingDetect::Create(GetParam());
  // The second rectangle is the strip left of the window, columns 0 to 319, and holds nothing but
  // noise.
  const ScrollRun run =
      RunScroll(*f, cur.pic, &ref.pic, {{wx, wy, 640, 480}, {0, 0, 320, 720}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.results, (std::vector<int16_t>{0, 10, 0, 0}));
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(ScrollingDetect);

TEST(ScrollingDetectRecords, WithoutUsableReferenceEveryResultIsZero) {
  ScrollPage page(320, 480, 9, false);
  // The third picture has 238 rows instead of 240, which makes it a valid record that cannot be
  // compared with the current one.
  OwnedPicture cur(320, 240), ref(320, 240), shorter(320, 238);
  page.Cut(&cur, 48);
  page.Cut(&ref, 40);
  page.Cut(&shorter, 40);
  const std::vector<std::array<int32_t, 4>> rects = {{0, 0, 320, 240}, {0, 0, 160, 120}};
  const std::vector<int16_t> zeros(4, 0);
  {
    // No reference has been given yet.
    auto f = qrtCScrollingDetect::Create(ns_util::qrtCpuFeatures());
    const ScrollRun run = RunScroll(*f, cur.pic, nullptr, rects);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.results, zeros);
  }
  {
    // A reference of another visible height.
    auto f = qrtCScrollingDetect::Create(ns_util::qrtCpuFeatures());
    // A size mismatch is not an error: the status stays 0 and only the results tell that nothing
    // was found.
    const ScrollRun run = RunScroll(*f, cur.pic, &shorter.pic, rects);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.results, zeros);
  }
  // Each entry damages one property of a good record. For the V plane, 119 rows are one fewer than
  // the 120 that a 240 row picture needs.
  struct Broken {
    const char* name;
    void (*spoil)(qrtPicture*);
  } broken[] = {
      {"luma plane too small", [](qrtPicture* p) { p->size[0] -= 1; }},
      {"V plane too small", [](qrtPicture* p) { p->size[2] = p->stride[1] * 119; }},
      {"null U plane", [](qrtPicture* p) { p->plane[1] = nullptr; }},
      {"stride shorter than a row", [](qrtPicture* p) { p->stride[0] = 100; }},
      {"crop outside the picture", [](qrtPicture* p) { p->crop_x = 2, p->width = 320; }},
      {"zero width", [](qrtPicture* p) { p->width = p->crop_width = 0; }},
  };
  for (const Broken& b : broken)
    for (bool spoil_reference : {false, true}) {
      // These copies share the planes but not the record, so the damage does not reach the next
      // round.
      qrtPicture c = cur.pic, r = ref.pic;
      b.spoil(spoil_reference ? &r : &c);
      if (spoil_reference) {  // same geometry, so the record itself is judged
        c.crop_x = r.crop_x, c.crop_width = r.crop_width;
      } else {
        // Unequal crops could otherwise count as a plain size mismatch, which answers with status
        // 0 and would hide the error expected here.
        r.crop_x = c.crop_x, r.crop_width = c.crop_width;
      }
      auto f = qrtCScrollingDetect::Create(ns_util::qrtCpuFeatures());
      const ScrollRun run = RunScroll(*f, c, &r, rects);
      EXPECT_EQ(run.status, ns_status::kScrollPicture) << b.name << spoil_reference;
      // Even a refused picture must overwrite the stale 0x7777 values with zeros.
      EXPECT_EQ(run.results, zeros) << b.name << spoil_reference;
    }
}

TEST(ScrollingDetectRecords, ParametersAreChecked) {
  auto f = qrtCScrollingDetect::Create(0);
  int32_t rect[1][4] = {{0, 0, 64, 64}};
  int16_t result[1][2] = {{5, 5}};
  qrtScrollLists lists{rect, result, -1};
  EXPECT_EQ(f->SetParam(0, 0), ns_status::kScrollParamNull);
  EXPECT_EQ(f->SetParam(7, 0), ns_status::kScrollParamNull);  // the pointer is tested first
  // The count is still -1 at this point, yet the unknown type is what gets reported.
  EXPECT_EQ(f->SetParam(2, reinterpret_cast<intptr_t>(&lists)), ns_status::kScrollParamType);
  EXPECT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>(&lists)), ns_status::kScrollParamList);
  // With a valid count, a missing results array alone is enough for refusal.
  lists.count = 1;
  lists.results = nullptr;
  EXPECT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>(&lists)), ns_status::kScrollParamList);
  lists.results = result;
  EXPECT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>(&lists)), 0);
  lists.count = 0;
  lists.rects = nullptr;
  lists.results = nullptr;
  EXPECT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>(&lists)), 0);  // an empty list is fine
}

// The processing object builds the filter for id 32 and passes the parameters through.
TEST(ScrollingDetectRecords, ThroughTheProcessingObject) {
  ScrollPage page(320, 480, 21, false);
  OwnedPicture cur(320, 240), ref(320, 240);
  page.Cut(&cur, 60);
  page.Cut(&ref, 40);
  auto vpp = qrtCVppWrapper::Create();
  ASSERT_EQ(vpp->Init(nullptr, 0), 0);
  int32_t rect[1][4] = {{0, 0, 320, 240}};
  int16_t result[1][2] = {{9, 9}};
  qrtScrollLists lists{rect, result, 1};
  ASSERT_EQ(vpp->SetParam(32, reinterpret_cast<intptr_t>(&ref.pic)), 0);
  // The low part selects filter 32 and the added 0x1000000 turns the call into parameter type 1,
  // the lists; the plain id above passes type 0, the reference.
  ASSERT_EQ(vpp->SetParam(32 | 0x1000000, reinterpret_cast<intptr_t>(&lists)), 0);
  qrtPicture scratch = cur.pic;
  ASSERT_EQ(vpp->Process(32, &cur.pic, &scratch), 0);
  EXPECT_EQ(result[0][0], 0);
  // The cuts start at page rows 60 and 40, hence 20.
  EXPECT_EQ(result[0][1], 20);
}

}  // namespace
}  // namespace ns_vpp
