/*
 * Writes small pictures and streams into a temporary directory and checks the raw bytes on disk as
 * well as what the readers return. The byte values are chosen so that plane order and unit
 * boundaries can be read straight from the result. The stream dump test changes process-wide
 * settings and puts the defaults back at its end.
 */
#include "codec/vpp/util/qrt_file_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace ns_util {
namespace {

// Removes its whole directory when it goes out of scope. Tests declare it first, so readers and
// writers declared later are destroyed, and their files closed, before that happens.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/qrt_io_XXXXXX";
    path_ = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(FileIO, Yv12PlanesKeepTheirOrder) {
  TempDir dir;
  // 8 luma bytes plus two chroma planes of 2 make 12.
  std::vector<uint8_t> mem(4 * 2 * 3 / 2);
  for (size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>(i);
  qrtPicture p;
  p.width = 4, p.height = 2, p.format = kQrtYv12;
  ASSERT_EQ(qrtSetPicturePlanes(&p, mem.data()), 1);
  {
    qrtCPictureWriter w(dir.File("a.yuv").c_str());
    ASSERT_EQ(w.Write(p), 1);
  }
  // Y, then plane 1 (V, laid after U), then plane 2 (U).
  const std::vector<uint8_t> want = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 8, 9};
  // In memory U is 8, 9 and V is 10, 11; the file follows the plane numbers, so V comes first.
  EXPECT_EQ(Slurp(dir.File("a.yuv")), want);
  qrtCPictureReader r(dir.File("a.yuv").c_str());
  qrtPicture q;
  q.width = 4, q.height = 2, q.format = kQrtYv12;
  ASSERT_EQ(r.ReadPicture(q), 1);
  EXPECT_EQ(q.plane[1][0], 10);
  EXPECT_EQ(r.ReadPicture(q), 0);  // end of file
}

TEST(FileIO, PackedRowsAndRefusedFormats) {
  TempDir dir;
  std::vector<uint8_t> mem(5 * 2 * 3, 7);
  qrtPicture p;
  p.width = 5, p.height = 2, p.format = kQrtBgr24 | kQrtFormatBottomUp;
  qrtSetPicturePlanes(&p, mem.data());
  {
    qrtCIO io(qrtCIO::kWrite, dir.File("b.rgb").c_str());
    EXPECT_EQ(io.WritePicture(p), 1);
    qrtPicture bad = p;
    // This format has no file layout, so nothing is written and the file stays at 5 * 2 * 3 = 30
    // bytes.
    bad.format = kQrtPacked422;
    EXPECT_EQ(io.WritePicture(bad), 0);
    EXPECT_EQ(io.Write(nullptr, 3), 0);
  }
  EXPECT_EQ(Slurp(dir.File("b.rgb")).size(), 30u);
  qrtCIO closed(qrtCIO::kRead, dir.File("missing").c_str());
  EXPECT_FALSE(closed.IsOpen());
  EXPECT_EQ(closed.WritePicture(p), 0);
}

TEST(FileIO, BitstreamUnitsStartAtStartCodes) {
  TempDir dir;
  // Start codes lie at offsets 0, 7 and 13, the last one only three bytes long, so the 19 bytes
  // split into units of 7, 6 and 6.
  const std::vector<uint8_t> data = {0, 0,    0, 1, 0x67, 1, 2,    0, 0, 0,
                                     1, 0x68, 3, 0, 0,    1, 0x65, 4, 5};
  {
    qrtCBitstreamWriter w(dir.File("s.264").c_str());
    qrtBitstream b;
    b.data = const_cast<uint8_t*>(data.data());
    b.length = static_cast<int32_t>(data.size());
    ASSERT_EQ(w.Write(b), 1);
  }
  qrtCBitstreamReader r(dir.File("s.264").c_str());
  const uint8_t* u;
  int64_t n;
  ASSERT_EQ(r.ReadNal(&u, &n), 1);
  EXPECT_EQ(n, 7);
  ASSERT_EQ(r.ReadNal(&u, &n), 1);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(u[4], 0x68);
  ASSERT_EQ(r.ReadNal(&u, &n), 1);
  EXPECT_EQ(n, 6);
  // After a three-byte start code the unit's first byte is at index 3, not 4.
  EXPECT_EQ(u[3], 0x65);
  EXPECT_EQ(r.ReadNal(&u, &n), 0);
  // Without any start code the whole buffer comes back as one unit.
  const uint8_t plain[4] = {9, 8, 7, 6};
  qrtCBitstreamReader m(plain, 4);
  ASSERT_EQ(m.ReadNal(&u, &n), 1);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(m.ReadNal(&u, &n), 0);
}

TEST(FileIO, MakePathAndExists) {
  TempDir dir;
  const std::string deep = dir.File("x/y/z");
  EXPECT_EQ(qrtMakePath(deep.c_str()), 1);
  EXPECT_EQ(access(deep.c_str(), F_OK), 0);
  EXPECT_FALSE(qrtFileExists(deep.c_str()));  // a directory
  std::ofstream(dir.File("x/f")) << "1";
  EXPECT_TRUE(qrtFileExists(dir.File("x/f").c_str()));
}

TEST(StreamDump, OffByDefaultConfinedAndCapped) {
  TempDir dir;
  qrtCStreamDump d;
  // Holds only while nothing earlier in the process has called Configure.
  EXPECT_EQ(qrtStatusKind(d.Open("fail.264")), -11);  // off by default
  qrtCStreamDump::Settings s;
  s.enabled = true;
  s.log_folder = dir.Path();
  s.max_bytes = 10;
  qrtCStreamDump::Configure(s);
  EXPECT_EQ(qrtStatusKind(d.Open("../escape.264")), -67);
  EXPECT_EQ(qrtStatusKind(d.Open("sub/x.264")), -67);
  ASSERT_EQ(d.Open("fail.264"), 0);
  const char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(d.Write(bytes, 8), 1);
  // 8 + 8 passes the cap of 10, so nothing is written and the count stays at 8.
  EXPECT_EQ(d.Write(bytes, 8), 0);  // over the cap
  EXPECT_EQ(d.Written(), 8);
  // Default settings switch dumping off again for tests that run later in the same process.
  qrtCStreamDump::Configure({});
  EXPECT_FALSE(qrtFileExists(dir.File("../escape.264").c_str()));
}

}  // namespace
}  // namespace ns_util
