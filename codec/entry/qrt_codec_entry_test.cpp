/*
 * Calls the C entry points directly: refusal of null out pointers, creation and release of a
 * decoder and a processing object, and the trace sink option. The sink is process-wide, so the
 * test that installs its local Sink also clears it before that object goes out of scope.
 */
#include "codec/entry/qrt_codec.h"
#include "codec/base/qrt_status_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A null out pointer is refused with the entry point's own status, unfolded.
TEST(CodecEntryTest, NullOutPointersAreRefused) {
  EXPECT_EQ(qrtCreateDecoder(nullptr, 2), ns_status::kCreateDecoderNullOut);
  EXPECT_EQ(qrtCreateEncoder(nullptr, 0), ns_status::kCreateEncoderNullOut);
  EXPECT_EQ(qrtCreateVpp(nullptr), ns_status::kCreateVppNullOut);
}

TEST(CodecEntryTest, EveryObjectKindIsReleasedThroughTheOneEntryPoint) {
  qrtIDecoder* decoder = nullptr;
  ASSERT_EQ(qrtCreateDecoder(&decoder, 2), 0);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(qrtReleaseObject(decoder), 0);

  qrtIVpp* vpp = nullptr;
  ASSERT_EQ(qrtCreateVpp(&vpp), 0);
  ASSERT_NE(vpp, nullptr);
  EXPECT_EQ(vpp->Init(nullptr, 0), 0);
  EXPECT_EQ(qrtReleaseObject(vpp), 0);

  EXPECT_EQ(qrtReleaseObject(nullptr), 0);
}

class Sink final : public qrtITraceCallBack {
 public:
  qrtStatus Trace(int, const char* text, int) override {
    lines += text;
    lines += '\n';
    return 0;
  }
  std::string lines;
};

TEST(CodecEntryTest, TraceSinkOptionInstallsAndClears) {
  Sink sink;
  EXPECT_EQ(qrtSetGlobalOption(7, &sink), 0);  // other ids change nothing
  qrtGlobalTrace(kQrtTraceError, "not seen");
  EXPECT_EQ(sink.lines, "");
  EXPECT_EQ(qrtSetGlobalOption(kQrtGlobalOptionTraceSink, &sink), 0);
  // The arguments are formatted before they reach the sink: "seen %d" with 1 arrives as text
  // containing "seen 1".
  qrtGlobalTrace(kQrtTraceError, "seen %d", 1);
  EXPECT_NE(sink.lines.find("seen 1"), std::string::npos);
  EXPECT_EQ(qrtSetGlobalOption(kQrtGlobalOptionTraceSink, nullptr), 0);
  // The sink already holds the earlier message, so silence after clearing shows as unchanged text,
  // not as an empty string.
  const std::string before = sink.lines;
  qrtGlobalTrace(kQrtTraceError, "after clearing");
  EXPECT_EQ(sink.lines, before);
}

}  // namespace
