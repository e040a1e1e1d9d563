// Rotation filter: every mode on I420 and 4:4:4 pictures against libyuv's plane rotation, with the
// plain kernels and those this machine's CPU word picks; the small examples and round trips; and
// every refusal as a status with nothing written. Planes are allocated at their exact size so an
// ASan build catches any access outside them.
#include "codec/vpp/filters/qrt_rotate.h"

#include <gtest/gtest.h>
#include <libyuv/rotate.h>

#include <cstring>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"

namespace ns_vpp {
namespace {

namespace st = ns_status;

// A 16-byte aligned plane of exactly n bytes.
struct Plane {
  uint8_t* p = nullptr;
  size_t n = 0;
  explicit Plane(size_t bytes)
      : p(static_cast<uint8_t*>(::operator new[](bytes, std::align_val_t{16}))), n(bytes) {}
  ~Plane() { ::operator delete[](p, std::align_val_t{16}); }
  Plane(const Plane&) = delete;
  std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(p, p + n); }
};

// A planar picture of w x h (chroma halved unless full), strides padded by pad.
struct Pic {
  int cw, ch;
  Plane y, u, v;
  qrtPicture pic;
  Pic(int w, int h, bool full, int pad = 0)
      : cw(full ? w : w / 2),
        ch(full ? h : h / 2),
        y(static_cast<size_t>(w + pad) * h),
        u(static_cast<size_t>(cw + pad / 2) * ch),
        v(static_cast<size_t>(cw + pad / 2) * ch) {
    pic.plane[0] = y.p, pic.plane[1] = u.p, pic.plane[2] = v.p;
    pic.size[0] = static_cast<int32_t>(y.n);
    pic.size[1] = pic.size[2] = static_cast<int32_t>(u.n);
    pic.width = pic.crop_width = w;
    pic.height = pic.crop_height = h;
    pic.stride[0] = w + pad;
    pic.stride[1] = pic.stride[2] = cw + pad / 2;
    pic.format = full ? kQrtI444 : kQrtI420;
    Fill(0);
  }
  void Fill(uint32_t seed) {
    std::mt19937 rng(seed);
    for (Plane* pl : {&y, &u, &v})
      for (size_t i = 0; i < pl->n; ++i) pl->p[i] = static_cast<uint8_t>(seed ? rng() : 0x5a);
  }
  std::vector<uint8_t> All() const {
    auto a = y.Bytes(), b = u.Bytes(), c = v.Bytes();
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  }
};

qrtStatus Turn(qrtCRotate& f, int32_t mode, const qrtPicture& s, qrtPicture& d) {
  EXPECT_EQ(f.SetParam(0, reinterpret_cast<intptr_t>(&mode)), 0);
  return f.Process(s, d);
}

libyuv::RotationMode YuvMode(int mode) {
  return mode == 1 ? libyuv::kRotate90 : mode == 2 ? libyuv::kRotate180 : libyuv::kRotate270;
}

TEST(Rotate, EveryModeMatchesLibyuv) {
  struct Size {
    int w, h, pad;
    bool full;
  } const sizes[] = {{16, 16, 0, false},
                     {32, 16, 16, false},
                     {48, 80, 32, false},
                     {16, 48, 0, true},
                     {64, 32, 16, true}};
  for (uint32_t features : {0u, ns_util::qrtCpuFeatures()}) {
    auto f = qrtCRotate::Create(features);
    for (const Size& z : sizes)
      for (int mode = 1; mode <= 3; ++mode) {
        SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << (z.full ? " 4:4:4" : " I420")
                                        << " mode " << mode << " features " << features);
        const bool turn = mode != 2;
        const int tw = turn ? z.h : z.w, th = turn ? z.w : z.h;
        Pic s(z.w, z.h, z.full, z.pad), d(tw, th, z.full, z.pad), want(tw, th, z.full, z.pad);
        s.Fill(static_cast<uint32_t>(z.w * 7 + mode));
        ASSERT_EQ(Turn(*f, mode, s.pic, d.pic), 0);
        const Plane* sp[] = {&s.y, &s.u, &s.v};
        const Plane* wp[] = {&want.y, &want.u, &want.v};
        for (int i = 0; i < 3; ++i) {
          const int pw = i ? s.cw : z.w, ph = i ? s.ch : z.h;
          libyuv::RotatePlane(sp[i]->p, s.pic.stride[i], wp[i]->p, want.pic.stride[i], pw, ph,
                              YuvMode(mode));
        }
        // Stride padding is not written (both start as 0x5a): the whole planes compare.
        EXPECT_EQ(d.All(), want.All());
      }
  }
}

TEST(Rotate, SmallExamplesAndRoundTrips) {
  auto f = qrtCRotate::Create(ns_util::qrtCpuFeatures());
  // 32 x 16 turned clockwise: 16 wide, 32 high; source (0, 0) at row 0, column 15.
  Pic s(32, 16, false), d(16, 32, false);
  s.Fill(3);
  ASSERT_EQ(Turn(*f, 1, s.pic, d.pic), 0);
  EXPECT_EQ(d.y.p[15], s.y.p[0]);
  EXPECT_EQ(d.u.p[7], s.u.p[0]);  // chroma 16 x 8 to 8 x 16
  EXPECT_EQ(d.y.p[16 * 31], s.y.p[15 * 32 + 31]);

  // Half turn twice, and a quarter turn each way, give the source back.
  for (auto [first, second] : {std::pair{2, 2}, std::pair{1, 3}, std::pair{3, 1}}) {
    const bool turn = first != 2;
    Pic mid(turn ? 16 : 32, turn ? 32 : 16, false), back(32, 16, false);
    ASSERT_EQ(Turn(*f, first, s.pic, mid.pic), 0);
    ASSERT_EQ(Turn(*f, second, mid.pic, back.pic), 0);
    EXPECT_EQ(back.All(), s.All()) << first << " then " << second;
  }
}

TEST(Rotate, RefusalsAreStatusesAndWriteNothing) {
  auto f = qrtCRotate::Create(ns_util::qrtCpuFeatures());
  int32_t mode = 1;
  EXPECT_EQ(f->SetParam(0, 0), st::kRotateParamNull);
  EXPECT_EQ(f->SetParam(1, 0), st::kRotateParamNull);  // the pointer is looked at first
  EXPECT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>(&mode)), st::kRotateParamType);
  {
    // A new object has no mode and refuses work.
    Pic s(16, 16, false), d(16, 16, false);
    EXPECT_EQ(f->Process(s.pic, d.pic), st::kRotateNoMode);
  }
  struct Case {
    const char* name;
    int32_t mode;
    void (*tweak)(qrtPicture& s, qrtPicture& d);
    qrtStatus want;
  };
  const Case cases[] = {
      {"width 24", 1, [](qrtPicture& s, qrtPicture&) { s.width = 24; }, st::kRotateSize},
      {"height 8", 2, [](qrtPicture& s, qrtPicture&) { s.height = 8; }, st::kRotateSize},
      {"width 0", 2, [](qrtPicture& s, qrtPicture&) { s.width = 0; }, st::kRotateSize},
      {"height -16", 2, [](qrtPicture& s, qrtPicture&) { s.height = -16; }, st::kRotateSize},
      {"source stride 40", 2, [](qrtPicture& s, qrtPicture&) { s.stride[0] = 40; },
       st::kRotateSize},
      {"target stride 24", 2, [](qrtPicture&, qrtPicture& d) { d.stride[0] = 24; },
       st::kRotateSize},
      {"source luma unaligned", 2, [](qrtPicture& s, qrtPicture&) { s.plane[0] += 1; },
       st::kRotateSize},
      {"target luma unaligned", 2, [](qrtPicture&, qrtPicture& d) { d.plane[0] += 8; },
       st::kRotateSize},
      {"mode 0", 0, nullptr, st::kRotateNoMode},
      {"mode 4", 4, nullptr, st::kRotateNoMode},
      {"mode -1", -1, nullptr, st::kRotateNoMode},
      {"null source chroma", 1, [](qrtPicture& s, qrtPicture&) { s.plane[2] = nullptr; },
       st::kRotateSize},
      {"null target luma", 1, [](qrtPicture&, qrtPicture& d) { d.plane[0] = nullptr; },
       st::kRotateSize},
      {"source taller than its plane", 1, [](qrtPicture& s, qrtPicture&) { s.height = 48; },
       st::kRotateSize},
      {"target chroma stride short of the turned row", 1,
       [](qrtPicture&, qrtPicture& d) { d.stride[1] = 8; }, st::kRotateSize},
      {"target plane short of the turned rows", 1,
       [](qrtPicture&, qrtPicture& d) { d.size[0] -= 1; }, st::kRotateSize},
      {"4:4:4 chroma planes of I420 size", 1,
       [](qrtPicture& s, qrtPicture&) { s.format = kQrtI444; }, st::kRotateSize},
  };
  for (const Case& c : cases) {
    // 32 x 32 source into a 32 x 32 target: fits every mode.
    Pic s(32, 32, false), d(32, 32, false);
    s.Fill(9);
    if (c.tweak) c.tweak(s.pic, d.pic);
    const auto before = d.All();
    EXPECT_EQ(Turn(*f, c.mode, s.pic, d.pic), c.want) << c.name;
    EXPECT_EQ(d.All(), before) << c.name;
  }
}

TEST(Rotate, ThroughTheProcessingObject) {
  auto vpp = qrtCVppWrapper::Create();
  Pic s(32, 16, false), d(16, 32, false);
  s.Fill(5);
  EXPECT_EQ(vpp->Process(qrtCRotate::kId, &s.pic, &d.pic), st::kRotateNoMode);
  const int32_t mode = 3;
  ASSERT_EQ(vpp->SetParam(qrtCRotate::kId, reinterpret_cast<intptr_t>(&mode)), 0);
  ASSERT_EQ(vpp->Process(qrtCRotate::kId, &s.pic, &d.pic), 0);
  // Counter-clockwise: the source's top-right sample goes to the top left, its top-left one to
  // the bottom left.
  EXPECT_EQ(d.y.p[0], s.y.p[31]);
  EXPECT_EQ(d.y.p[31 * 16], s.y.p[0]);
}

}  // namespace
}  // namespace ns_vpp
