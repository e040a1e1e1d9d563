// The debug assistant: nothing without its configuration file (one in the working directory does
// not count), streams dumped from their SPS on, private folder and file modes, links refused,
// the byte cap, and the file read again only after a pause of more than three seconds.
#include "codec/avc/encoder/qrt_enc_assit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace ns_avc {
namespace {

namespace fs = std::filesystem;

// Fake clock in microseconds, passed to the assistant through FakeNow so that a test can move time
// without waiting.
int64_t g_now = 0;
int64_t FakeNow() { return g_now; }

// A fresh directory, removed with its contents at the end of the scope.
struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/bd_enc_assit_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload reports failure without a filesystem exception, which must not leave
    // a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The temporary stream is destroyed at the end of the statement, so the text is on file before the
// assistant looks for it.
void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A root that does not exist gives an empty list, so a test can use this to check that nothing was
// written.
std::vector<fs::path> FilesUnder(const fs::path& root) {
  std::vector<fs::path> v;
  std::error_code ec;
  if (!fs::exists(root, ec)) return v;
  for (auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_regular_file()) v.push_back(e.path());
  return v;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Uses lstat, so a link would show its own mode and not that of its target.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// One coded layer: a configuration whose layer 0 is 640x368 aligned, and an output entry.
struct Encoded {
  // Members are initialised in the order declared: status must precede cfg, whose initialiser
  // writes to it, and layer precedes out, which keeps its address. That address is also why an
  // Encoded should not be copied.
  qrtStatus status = 0;
  std::unique_ptr<qrtCEncodeConfig> cfg{qrtCEncodeConfig::Create(&status)};
  std::vector<uint8_t> bytes;
  qrtEncLayerOutput layer{};
  qrtEncOutput out{&layer, 4, 1, 0};
  qrtPicture input;
  // One I420 picture of 64x48: 3072 luma bytes and two chroma planes of 768, 4608 in all.
  std::vector<uint8_t> planes = std::vector<uint8_t>(64 * 48 * 3 / 2, 9);

  Encoded() {
    qrtEncLayerParam l{};
    const float rate = 30;
    // 360 is not a multiple of 16; the aligned height is 368 (23 * 16), which is the one that
    // appears in stream file names.
    l.stSize = {640, 360};
    l.nFrameRate = 30;
    l.nProfileIdx = 1;
    l.nLevelIdx = 9;
    l.nTemporalLayerNum = 1;
    l.nTemporalFrameRate = &rate;
    l.nFixQp = 30;
    l.stReferenceFrameCtrl = {1, 1, 0};
    l.nLayerQosLevel = 1;
    l.nLayerComplexityLevel = 1;
    const qrtEncSeqParam seq{30, 30, 0, 1, 1, 1, &l};
    EXPECT_EQ(cfg->SetSequence(seq), 0);
    EXPECT_EQ(cfg->Derive(), 0);
    input.width = 64;
    input.height = 48;
    input.format = kQrtI420;
    ns_util::qrtSetPicturePlanes(&input, planes.data());
  }
  // Keeps the data in a member because layer.pBytes points into it until the next Set.
  void Set(std::vector<uint8_t> b) {
    bytes = std::move(b);
    layer.pBytes = bytes.data();
    layer.nBytes = static_cast<uint32_t>(bytes.size());
  }
};

// Byte 4, the one DumpPicture tests, is 0x41 here and 0x67 in the next array, so only the latter
// opens a stream.
const std::vector<uint8_t> kSlice = {0, 0, 0, 1, 0x41, 0x9a, 0x11, 0x22};
const std::vector<uint8_t> kSpsAndIdr = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88};

// The working directory holds a file with every switch on while the configuration directory is
// empty. The dump folder must not even be created, since the switches are tested before
// EnsureFolder runs.
TEST(EncAssitTest, NothingWithoutItsConfigurationFileEvenWithOneInTheWorkingDirectory) {
  TempDir cfg_dir, dump_dir, work;
  WriteFile(work.path / "qrtcodec.cfg",
            "[section_encode]\nenable_dump_cfg=1\nenable_dump_source=1\nenable_dump_bs=1\n");
  const fs::path old = fs::current_path();
  fs::current_path(work.path);
  {
    qrtCEncAssit a(0, cfg_dir.path, dump_dir.path / "d");
    EXPECT_FALSE(a.Reload());
    Encoded e;
    e.Set(kSpsAndIdr);
    a.DumpPicture(e.input, e.out, *e.cfg);
    const qrtEncKeyRequest key{0, 1};
    a.DumpParameter(8, &key);
  }
  // The working directory belongs to the whole process, so it is restored for the other tests, and
  // before work is removed.
  fs::current_path(old);
  EXPECT_FALSE(fs::exists(dump_dir.path / "d"));
}

TEST(EncAssitTest, StreamsStartAtTheSpsInPrivateFiles) {
  TempDir cfg_dir, dump_dir;
  WriteFile(cfg_dir.path / "qrtcodec.cfg",
            "[section_common]\nprofile_filter=-1\n[section_encode]\nenable_dump_cfg=1\n"
            "enable_dump_source=1\nenable_dump_bs=1\n");
  // Two missing levels: "state" has to come from MakeParents and "dumps" from PrivateDir.
  const fs::path base = dump_dir.path / "state" / "dumps";
  qrtCEncAssit a(2, cfg_dir.path, base);
  ASSERT_TRUE(a.Reload());
  Encoded e;
  e.Set(kSlice);  // before any SPS: not dumped
  a.DumpPicture(e.input, e.out, *e.cfg);
  e.Set(kSpsAndIdr);
  a.DumpPicture(e.input, e.out, *e.cfg);
  e.Set(kSlice);
  a.DumpPicture(e.input, e.out, *e.cfg);
  const qrtEncKeyRequest key{0, 3};
  a.DumpParameter(8, &key);

  EXPECT_EQ(ModeOf(base), 0700u);
  EXPECT_EQ(ModeOf(a.dump_folder()), 0700u);
  EXPECT_NE(a.dump_folder().find("_pro2"), std::string::npos);
  int streams = 0, sources = 0, records = 0;
  for (const fs::path& f : FilesUnder(base)) {
    EXPECT_EQ(ModeOf(f), 0600u) << f;
    const std::string name = f.filename();
    const std::string data = ReadAll(f);
    if (f.extension() == ".264") {
      ++streams;
      EXPECT_EQ(name.rfind("bs0_640x368_h", 0), 0u) << name;
      std::string want(kSpsAndIdr.begin(), kSpsAndIdr.end());
      // The first slice is missing from the expected data: 12 bytes of SPS and IDR, then the 8
      // bytes of the last slice.
      want.append(kSlice.begin(), kSlice.end());
      EXPECT_EQ(data, want);
    } else if (f.extension() == ".yuv") {
      ++sources;
      EXPECT_EQ(name, "src64x48_f1280.yuv");
      // All three pictures are here, 3 * 4608 = 13824 bytes, because source pictures do not wait
      // for an SPS.
      EXPECT_EQ(data.size(), 3u * 64 * 48 * 3 / 2);
    } else if (f.extension() == ".ucfg") {
      ++records;
      EXPECT_NE(data.find(" nDependencyId:0\n nRequestNumber:3"), std::string::npos) << data;
      // The count includes the first picture, whose stream was skipped.
      EXPECT_NE(data.find("frame num: 3"), std::string::npos) << data;
    }
  }
  EXPECT_EQ(streams, 1);
  EXPECT_EQ(sources, 1);
  EXPECT_EQ(records, 1);
}

// Three refusals in turn: a linked dump root, links in place of the dump files, and data beyond
// the cap.
TEST(EncAssitTest, LinksAndForeignFilesAreRefusedAndTheCapHolds) {
  TempDir cfg_dir, dump_dir, elsewhere;
  WriteFile(cfg_dir.path / "qrtcodec.cfg", "[section_encode]\nenable_dump_source=1\n");
  Encoded e;
  // The dump root is a link to another folder: nothing is written there.
  fs::create_directory_symlink(elsewhere.path, dump_dir.path / "link");
  {
    qrtCEncAssit a(0, cfg_dir.path, dump_dir.path / "link");
    ASSERT_TRUE(a.Reload());
    a.DumpPicture(e.input, e.out, *e.cfg);
    EXPECT_EQ(a.bytes_written(), 0);
  }
  EXPECT_TRUE(FilesUnder(elsewhere.path).empty());

  // A file the assistant did not create, or a link in its place, is left alone.
  const fs::path base = dump_dir.path / "real";
  {
    // The probe shows that this folder does accept a dump, and leaves behind the file name that
    // the next assistant will want.
    qrtCEncAssit probe(0, cfg_dir.path, base);
    ASSERT_TRUE(probe.Reload());
    probe.DumpPicture(e.input, e.out, *e.cfg);
    ASSERT_EQ(probe.bytes_written(), 64 * 48 * 3 / 2);
  }
  for (const fs::path& f : FilesUnder(base)) {
    // The target does not exist, so following the link with O_CREAT would create it; its absence
    // is checked at the end.
    fs::remove(f);
    fs::create_symlink(elsewhere.path / "target", f);
  }
  {
    // A new assistant starts with an empty created_, so it tries to create the name and fails on
    // the link.
    qrtCEncAssit a(0, cfg_dir.path, base);
    ASSERT_TRUE(a.Reload());
    a.DumpPicture(e.input, e.out, *e.cfg);
    EXPECT_EQ(a.bytes_written(), 0);
  }
  EXPECT_FALSE(fs::exists(elsewhere.path / "target"));

  // The cap: two pictures fit, the third does not.
  const fs::path capped = dump_dir.path / "capped";
  // The cap is 9226 bytes: two pictures take 9216, and a third would reach 13824. It is refused
  // whole, so the 10 spare bytes stay unused.
  qrtCEncAssit a(0, cfg_dir.path, capped, 2 * 64 * 48 * 3 / 2 + 10);
  ASSERT_TRUE(a.Reload());
  for (int i = 0; i < 3; ++i) a.DumpPicture(e.input, e.out, *e.cfg);
  EXPECT_EQ(a.bytes_written(), 2 * 64 * 48 * 3 / 2);
}

// Calls at 0, 2, 4 and 7.5 s. The file exists from just after the first call, but only the last
// gap, 3.5 s, exceeds the three seconds needed for another look.
TEST(EncAssitTest, FileIsLookedForAgainOnlyAfterAPause) {
  TempDir cfg_dir, dump_dir;
  g_now = 0;
  qrtCEncAssit a(0, cfg_dir.path, dump_dir.path, qrtCEncAssit::kDefaultCap, &FakeNow);
  EXPECT_FALSE(a.Reload());
  WriteFile(cfg_dir.path / "qrtcodec.cfg", "[section_encode]\nenable_dump_bs=1\n");
  g_now = 2000000;
  EXPECT_FALSE(a.Reload());  // 2 s since the last look
  g_now = 4000000;
  EXPECT_FALSE(a.Reload());  // 2 s again: the pause restarts with every call
  g_now = 7500000;
  EXPECT_TRUE(a.Reload());
}

}  // namespace
}  // namespace ns_avc
