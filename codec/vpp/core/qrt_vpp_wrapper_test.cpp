/*
 * Checks the processing object, its loader and the trace helpers through their public calls.
 * Events collects the texts an object reports, which lets a test tell a traced filter failure from
 * a refusal made before the filter. Pic owns the memory behind a picture record, and Sink keeps
 * the last call made to the global trace. That global sink is shared by the whole process, so the
 * test that sets it also clears it.
 */
#include "codec/vpp/core/qrt_vpp_wrapper.h"
#include "codec/base/qrt_status_codes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codec/vpp/core/qrt_vpp_loader.h"
#include "codec/vpp/util/qrt_trace.h"

namespace ns_vpp {
namespace {

struct Events final : qrtIEventCallBack {
  std::vector<std::string> texts;
  qrtStatus Event(int kind, void* data) override {
    EXPECT_EQ(kind, 1);
    // The text is copied, so it can be checked after the callback has returned.
    texts.emplace_back(static_cast<const char*>(data));
    return 0;
  }
};

struct Pic {
  std::vector<uint8_t> mem;
  qrtPicture p;
  Pic(int w, int h, uint32_t f) {
    p.width = w, p.height = h, p.format = f;
    // All bytes start at 128, with 16 spare bytes after the computed size.
    mem.resize(static_cast<size_t>(ns_util::qrtBytesPerPixel(f) * w * h) + 16, 128);
    ns_util::qrtSetPicturePlanes(&p, mem.data());
  }
};

TEST(VppWrapper, ProcessRoutesAndTraces) {
  auto vpp = qrtCVppWrapper::Create();
  Events events;
  qrtInitParam init;
  init.event_callback = &events;
  ASSERT_EQ(vpp->Init(&init, 0), 0);
  Pic src(8, 4, kQrtI420), dst(8, 4, kQrtBgrx32);
  EXPECT_EQ(vpp->Process(0x01000001, &src.p, &dst.p), 0);  // high byte ignored
  EXPECT_EQ(dst.mem[0], 128);
  EXPECT_EQ(dst.p.aux, nullptr);  // the caller's record is never changed
  // Odd crop: refused before the filter, not traced.
  Pic odd(8, 4, kQrtI420);
  // Id 1 lacks bit 0x10, so one odd crop value is enough for the refusal.
  odd.p.crop_width = 7;
  EXPECT_EQ(vpp->Process(1, &odd.p, &dst.p), ns_status::kVppProcessOddSize);
  EXPECT_TRUE(events.texts.empty());
  // Unknown ids: refused, factory asked once.
  const int calls = vpp->FactoryCalls();
  EXPECT_EQ(vpp->Process(0x4000, &src.p, &dst.p), ns_status::kVppProcessNoFilter);
  EXPECT_EQ(vpp->Process(0x4000, &src.p, &dst.p), ns_status::kVppProcessNoFilter);
  EXPECT_EQ(vpp->Process(3, &src.p, &dst.p), ns_status::kVppProcessNoFilter);
  // Three refused calls cost two factory calls: the second request for 0x4000 finds the stored
  // null, and 3 is a new id.
  EXPECT_EQ(vpp->FactoryCalls(), calls + 2);
  // A failing filter is traced as "[P]=<status>".
  Pic bad(8, 4, kQrtYuy2);
  // The planes are laid out for one packed format before the format field is changed, so the
  // record has memory behind it when the filter refuses it.
  bad.p.format = kQrtPacked422;
  const qrtStatus st = vpp->Process(1, &src.p, &bad.p);
  EXPECT_TRUE(qrtFailed(st));
  // Exactly one text shows that the odd crop and the unknown ids above reported nothing.
  ASSERT_EQ(events.texts.size(), 1u);
  EXPECT_EQ(events.texts[0], "[P]=" + std::to_string(st));
  // Parameters reach the filter; unknown ids are refused.
  const int32_t studio = 0;
  EXPECT_EQ(vpp->SetParam(0x00000001, reinterpret_cast<intptr_t>(&studio)), 0);
  EXPECT_EQ(vpp->SetParam(0x01000001, reinterpret_cast<intptr_t>(&studio)), 0);
  // The high byte arrives at the filter as the parameter type: types 0 and 1 are accepted, and 2
  // comes back with the filter's own status, not the processing object's.
  EXPECT_EQ(vpp->SetParam(0x02000001, reinterpret_cast<intptr_t>(&studio)),
            ns_status::kCscSetParamType);
  EXPECT_EQ(vpp->SetParam(0x4000, 0), ns_status::kVppSetParamNoFilter);
  EXPECT_EQ(vpp->GetParam(0x4000, nullptr), ns_status::kVppGetParamNoFilter);
  EXPECT_EQ(vpp->Option(0x4000, nullptr, 0), ns_status::kVppOptionNoFilter);
  EXPECT_EQ(vpp->Uninit(), 0);
  // A second Uninit finds nothing left to release and must still succeed.
  EXPECT_EQ(vpp->Uninit(), 0);
  EXPECT_EQ(vpp->FilterCount(), 0u);
  // The map is empty after Uninit, so this call creates filter 1 anew.
  EXPECT_EQ(vpp->Process(1, &src.p, &dst.p), 0);  // works again without Init, untraced
}

TEST(VppWrapper, OutsidePoolIsNeverDeleted) {
  auto outside = ns_util::qrtCreateThreadMgr(2);
  auto vpp = qrtCVppWrapper::Create();
  // A null pool is answered with success but changes nothing, so the holder still has no pool.
  EXPECT_EQ(vpp->Option(kQrtVppOptionOutsidePool, nullptr, 0), 0);
  EXPECT_EQ(vpp->Holder().Pool(), nullptr);
  EXPECT_EQ(vpp->Option(kQrtVppOptionOutsidePool, outside.get(), 0), 0);
  EXPECT_EQ(vpp->Holder().Pool(), outside.get());
  vpp.reset();
  // The pool must still answer after the processing object that used it has been destroyed.
  EXPECT_EQ(outside->GetThreadCount(), 2);
}

TEST(VppWrapper, RowRoutineNeedsAJob) {
  auto vpp = qrtCVppWrapper::Create();
  EXPECT_EQ(vpp->Run(nullptr), ns_status::kVppRunNullJob);
}

TEST(VppLoader, LoadsAndReloads) {
  // Starting from 1 proves that Create itself writes the 0.
  qrtStatus st = 1;
  qrtInitParam init;
  auto loader = ns_util::qrtCVppLoader::Create(&st, &init);
  ASSERT_TRUE(loader);
  EXPECT_EQ(st, 0);
  qrtIVpp* first = loader->Vpp();
  ASSERT_NE(first, nullptr);
  // Reloading destroys the object that first points to, so that pointer must not be used from here
  // on. The new object may even get the same address, so comparing the two would prove nothing.
  EXPECT_EQ(loader->Load(&init), 0);
  EXPECT_NE(loader->Vpp(), nullptr);
  EXPECT_EQ(loader->Init(&init), 0);
  loader->Unload();
  EXPECT_EQ(loader->Vpp(), nullptr);
  EXPECT_EQ(loader->Init(&init), 0);  // empty: nothing to do
  EXPECT_EQ(ns_util::qrtClampToInt16Max(40000), 32767);
}

struct Sink final : qrtITraceCallBack {
  int level = -1, length = -1;
  std::string text;
  qrtStatus Trace(int l, const char* t, int n) override {
    level = l, text = t, length = n;
    return 0;
  }
};

TEST(Trace, GlobalSinkAndObjectTrace) {
  Sink sink;
  qrtGlobalTrace(2, "abc");  // no sink yet: nothing
  EXPECT_EQ(sink.length, -1);
  qrtSetTraceSink(&sink);
  qrtGlobalTrace(2, "a%dc", 7);
  EXPECT_EQ(sink.level, 2);
  EXPECT_EQ(sink.text, "a7c");
  // The length counts the terminating zero: three characters give 4.
  EXPECT_EQ(sink.length, 4);
  int object = 0;
  qrtGlobalTraceObject(&object, 8, "x");
  char want[128];
  // What %p prints depends on the C library, so the expected text is built with the same
  // conversions, not written out.
  std::snprintf(want, sizeof want, "x trace=0x%p, this=0x%p", static_cast<void*>(&sink),
                static_cast<void*>(&object));
  EXPECT_EQ(sink.text, want);
  EXPECT_EQ(sink.length, static_cast<int>(std::string(want).size()) + 1);
  // The sink is a local variable, so the global pointer to it must be cleared before the test
  // ends.
  qrtSetTraceSink(nullptr);
  ns_util::qrtCNativeTrace native;
  EXPECT_EQ(native.Trace(16, "hello", 6), 0);
  // A zero length is refused even with a valid text, just as a null text is refused with a
  // positive length.
  EXPECT_EQ(native.Trace(1, "hello", 0), ns_status::kTraceEmptyText);
  EXPECT_EQ(native.Trace(1, nullptr, 3), ns_status::kTraceEmptyText);
  ns_util::qrtCErrHelp none(nullptr);
  none.Trace("[P]=%d", -1);  // no callback: nothing, no failure
  Events ev;
  ns_util::qrtCErrHelp help(&ev);
  help.Trace("%s", std::string(100, 'z').c_str());
  ASSERT_EQ(ev.texts.size(), 1u);
  // The 100 characters arrive cut to 62, the longest text this helper passes on here.
  EXPECT_EQ(ev.texts[0].size(), 62u);
}

}  // namespace
}  // namespace ns_vpp
