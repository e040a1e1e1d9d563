// Configuration lookups: number bases, case-blind names, defaults, and the ini dump.
#include "codec/vpp/util/qrt_cfg_parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace ns_util {
namespace {

// Gives each test its own directory holding a small configuration file, so tests can run side by
// side.
class CfgParser : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qrt_cfg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/qrtcodec.cfg";
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // a test loads it.
    std::ofstream(path_) << "[section_common]\n"
                            "profile_filter = 0x10\n"
                            "octal = 010\n"
                            "decimal = -42\n"
                            "ratio = 0.75\n"
                            "word = hello\n"
                            "[Section_Encode]\n"
                            "enable_dump_bs = 1\n";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(CfgParser, Lookups) {
  qrtCCfgParserBasic cfg(path_.c_str());
  ASSERT_TRUE(cfg.loaded());
  EXPECT_TRUE(cfg.from_file());
  struct Case {
    const char* name;
    int value;
  };
  const Case ints[] = {
      {"section_common:profile_filter", 16},
      {"section_common:octal", 8},
      {"section_common:decimal", -42},
      {"SECTION_COMMON:PROFILE_FILTER", 16},  // upper-case names find lower-case keys
      {"section_encode:enable_dump_bs", 1},   // the file's section name had capitals
      {"section_common:word", 0},             // text converts to 0
      {"section_common:absent", 7},
      {"profile_filter", 7},  // without its section
  };
  // The default 7 differs from each value stored in the file, so a 7 can only mean that the name
  // was not found, while "word" shows 0 because it was found and converted.
  for (const Case& c : ints) EXPECT_EQ(cfg.GetInt(c.name, 7), c.value) << c.name;
  EXPECT_EQ(cfg.GetInt(nullptr, 3), 3);
  EXPECT_DOUBLE_EQ(cfg.GetDouble("section_common:ratio", 1.0), 0.75);
  EXPECT_DOUBLE_EQ(cfg.GetDouble("section_common:none", 1.5), 1.5);
  EXPECT_EQ(cfg.GetString("Section_Common:Word", "x"), "hello");
  EXPECT_EQ(cfg.GetString("section_common:none", "x"), "x");
}

TEST_F(CfgParser, MissingFileGivesDefaults) {
  qrtCCfgParserBasic cfg((dir_ + "/absent.cfg").c_str());
  EXPECT_FALSE(cfg.loaded());
  EXPECT_EQ(cfg.GetInt("section_common:profile_filter", 5), 5);
  EXPECT_EQ(cfg.GetString("a:b", "d"), "d");
  cfg.Set("a:b", "1");  // nothing to store into
  EXPECT_EQ(cfg.GetInt("a:b", 2), 2);
  char buf[64] = {};
  FILE* f = fmemopen(buf, sizeof buf, "w");
  cfg.Dump(f);
  fclose(f);
  // Dump returns before printing anything, even the closing blank line, when there is no
  // dictionary.
  EXPECT_STREQ(buf, "");
}

TEST_F(CfgParser, SetAndDump) {
  qrtCCfgParserBasic cfg;
  EXPECT_FALSE(cfg.from_file());
  // The section "enc" does not exist yet; Set creates it, and without that entry Dump would find
  // no section to list.
  cfg.Set("enc:qp", "30");
  cfg.Set("enc:Name", "cam");
  EXPECT_EQ(cfg.GetInt("ENC:QP", 0), 30);
  char buf[256] = {};
  FILE* f = fmemopen(buf, sizeof buf, "w");
  cfg.Dump(f);
  // Closing flushes the stream into buf, so the comparison has to come after it.
  fclose(f);
  // "Name" comes out in lower case, and keys are padded to 30 columns.
  EXPECT_STREQ(buf,
               "\n[enc]\n"
               "qp                             = 30\n"
               "name                           = cam\n"
               "\n");
}

}  // namespace
}  // namespace ns_util
