// The failing-stream dump: what it keeps, what a written file holds, and that files appear only
// when dumping is configured, inside the log folder and within the cap.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/decoder/dec_dump.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/util/qrt_file_io.h"

namespace {

using ns_avc::qrtCDecDump;

struct Input {
  std::vector<uint8_t> bytes;
  qrtDecUnit unit;
  qrtDecInput in;
  explicit Input(std::vector<uint8_t> b) : bytes(std::move(b)) {
    unit.kind = 0;
    unit.data = bytes.data();
    unit.length = static_cast<int32_t>(bytes.size());
    in.units = &unit;
  }
};

class DecDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/dec_dump_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    ns_util::qrtCStreamDump::Configure({});
    std::filesystem::remove_all(dir_);
  }
  void Configure(int64_t cap) {
    ns_util::qrtCStreamDump::Settings s;
    s.enabled = true;
    s.log_folder = dir_;
    s.max_bytes = cap;
    ns_util::qrtCStreamDump::Configure(s);
  }
  // Contents of the only file in the folder.
  std::vector<uint8_t> Written() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return {};
    EXPECT_EQ(files[0].filename().string().rfind("codec_decoder_bs_", 0), 0u);
    std::ifstream f(files[0], std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  // Parameter sets, an IDR, then a failing unit (or a failing IDR).
  // Returns whether the IDR re-armed the first-failure flag.
  bool Feed(qrtCDecDump* d, bool idr_fails) {
    Input sps({'S', 'S'}), pps({'P'}), idr({'I', 'I', 'I'}), bad({'F', 'F'});
    bool first = false;
    d->Record(&sps.in, false, 7, &first);
    d->Record(&pps.in, false, 8, &first);
    d->Record(&idr.in, idr_fails, 5, &first);
    const bool rearmed = first;
    if (!idr_fails) d->Record(&bad.in, true, 1, &first);
    return rearmed;
  }
  std::string dir_;
};

TEST_F(DecDumpTest, FailureAfterIdrWritesParameterSetsIdrAndTheFailingUnit) {
  Configure(1 << 20);
  std::unique_ptr<qrtCDecDump> d(qrtCDecDump::Create());
  d->SetEnabled(true);
  EXPECT_TRUE(Feed(d.get(), false));
  ASSERT_EQ(d->Write(), 0);
  EXPECT_EQ(Written(), (std::vector<uint8_t>{'S', 'S', 'P', 'I', 'I', 'I', 'F', 'F'}));
}

TEST_F(DecDumpTest, FailingIdrWritesParameterSetsAndIdrOnly) {
  Configure(1 << 20);
  std::unique_ptr<qrtCDecDump> d(qrtCDecDump::Create());
  d->SetEnabled(true);
  EXPECT_TRUE(Feed(d.get(), true));
  ASSERT_EQ(d->Write(), 0);
  EXPECT_EQ(Written(), (std::vector<uint8_t>{'S', 'S', 'P', 'I', 'I', 'I'}));
}

TEST_F(DecDumpTest, NothingWithoutBothSwitchesAndNothingPastTheCap) {
  std::unique_ptr<qrtCDecDump> d(qrtCDecDump::Create());
  EXPECT_FALSE(Feed(d.get(), false));  // disabled: nothing kept
  EXPECT_TRUE(d->ParameterSets().empty());
  EXPECT_EQ(d->Write(), ns_status::kDecDumpDisabled);
  d->SetEnabled(true);
  EXPECT_TRUE(Feed(d.get(), false));
  EXPECT_EQ(d->Write(), ns_status::kDecDumpOpenFailed);  // dumping not configured: no file
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  Configure(4);
  ASSERT_EQ(d->Write(), 0);
  EXPECT_EQ(Written(), (std::vector<uint8_t>{'S', 'S', 'P'}));
}

}  // namespace
