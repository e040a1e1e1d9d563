/*
 * Checks that codec trace events reach the sink with a length bounded by their text, and how
 * ReplaceInterfacePtr handles references. The event tests feed CEncoderEventCallBack through the
 * codec's qrtCErrHelp or with a hand-filled record, then read what the recording sink kept. They
 * attach the sink themselves, as no codec is opened here.
 */
#include "engine/send/encoder_event.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "engine/core/wdn_unknown.h"

namespace Morvia {
namespace {

class TraceLines final : public IEncoderTraceSink {
 public:
  void OnEncoderTrace(const char* text, int32_t length) override {
    // A length of 17 stores 16 characters; the guard keeps 0 from wrapping to a huge size_t.
    lines.emplace_back(text, size_t(length > 0 ? length - 1 : 0));
    lengths.push_back(length);
  }
  std::vector<std::string> lines;
  std::vector<int32_t> lengths;
};

// Makes the protected SetTraceSink public for the tests.
class EventTestEncoder final : public CEncoderEventCallBack {
 public:
  using CEncoderEventCallBack::SetTraceSink;
};

TEST(EncoderEvent, CodecTraceReachesSink) {
  EventTestEncoder encoder;
  TraceLines sink;
  encoder.SetTraceSink(&sink);
  ns_util::qrtCErrHelp help(&encoder);
  help.Trace("picture %d failed", 7);
  help.Trace("%s", std::string(100, 'x').c_str());
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], "picture 7 failed");
  EXPECT_EQ(sink.lengths[0], 17);
  // Event can pass on 63 characters, so the shorter cut at 62 comes from the helper.
  EXPECT_EQ(sink.lines[1], std::string(62, 'x'));
  EXPECT_EQ(sink.lengths[1], 63);
}

TEST(EncoderEvent, LengthComesFromRecordBoundedByText) {
  EventTestEncoder encoder;
  TraceLines sink;
  encoder.SetTraceSink(&sink);
  qrtTraceEvent event = {};
  std::strcpy(event.text, "abcdef");
  // "abcdef" holds 7 with its terminator: 4 passes through, 1000 drops to 7 and -5 rises to 0.
  struct Case {
    int32_t length, want;
  } cases[] = {{4, 4}, {7, 7}, {1000, 7}, {-5, 0}};
  for (const Case& c : cases) {
    event.length = c.length;
    EXPECT_EQ(encoder.Event(kQrtEventTrace, &event), 0);
    EXPECT_EQ(sink.lengths.back(), c.want) << c.length;
  }
  // A text without terminator is read to 63 characters at most.
  std::memset(event.text, 'y', sizeof event.text);
  event.length = 64;
  encoder.Event(kQrtEventTrace, &event);
  EXPECT_EQ(sink.lengths.back(), 64);
  EXPECT_EQ(sink.lines.back(), std::string(63, 'y'));
}

TEST(EncoderEvent, IgnoredWithoutSinkOrOtherKinds) {
  EventTestEncoder encoder;
  qrtTraceEvent event = {};
  EXPECT_EQ(encoder.Event(kQrtEventTrace, &event), 0);  // no sink: nothing called
  TraceLines sink;
  encoder.SetTraceSink(&sink);
  // Other kinds never touch the record (a bogus pointer would fault).
  EXPECT_EQ(encoder.Event(2, reinterpret_cast<void*>(uintptr_t(8))), 0);
  encoder.SetTraceSink(nullptr);
  EXPECT_EQ(encoder.Event(kQrtEventTrace, &event), 0);
  EXPECT_TRUE(sink.lines.empty());
}

// Lives on the stack, so Release only counts and the totals stay readable afterwards.
class CountedUnknown final : public IWdNUnknown {
 public:
  int32_t QueryInterface(const WdNIID*, void**) override { return kErrNoInterface; }
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override {
    ++releases;
    return --refs;
  }
  int32_t refs = 1;
  int releases = 0;
};

// The slot takes over the caller's reference: replacing releases the old pointer once, and a null
// slot or a null new pointer is allowed.
TEST(EncoderEvent, ReplaceInterfacePtr) {
  IWdNUnknown* slot = nullptr;
  ReplaceInterfacePtr(&slot, nullptr);
  EXPECT_EQ(slot, nullptr);
  CountedUnknown a, b;
  ReplaceInterfacePtr(&slot, &a);
  EXPECT_EQ(a.refs, 1);  // no reference added
  ReplaceInterfacePtr(&slot, &b);
  EXPECT_EQ(a.releases, 1);
  EXPECT_EQ(slot, &b);
  ReplaceInterfacePtr(&slot, nullptr);
  EXPECT_EQ(b.releases, 1);
  EXPECT_EQ(slot, nullptr);
}

}  // namespace
}  // namespace Morvia
