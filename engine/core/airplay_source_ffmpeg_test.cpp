// End to end through the AirPlay source: libx264 clips cut into access units are pushed into the
// source, decoded by an FFmpeg plug-in on the source's worker and delivered through the adaptor
// and the tee to two recording renderers, whose frame checksums must equal ffmpeg's own.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/beamdock_video_source.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/task_worker.h"
#include "engine/core/testing/ffmpeg_plugin.h"

namespace Morvia {
namespace {

using test::AccessUnit;
using test::FfmpegPlugin;
using test::PacketRecord;
using test::SplitAccessUnits;
using test::WaitFor;

// Gives the digest as lower case hex, high nibble first (a byte 0xAF becomes "af"), because the
// result is compared as text with the checksums ffmpeg prints. The buffer has room for the largest
// digest, so n decides how many bytes are turned into text.
std::string Md5Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[digest[i] >> 4];
    s += hex[digest[i] & 15];
  }
  return s;
}

// Collects the standard output of a shell command. A pipe that can't be opened gives an empty
// string and the exit status is not looked at, so a failed command shows up only as missing text;
// the tests catch that by checking the number of checksums.
std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The checksums ffmpeg computes for every decoded frame of a stream, unscaled.
std::vector<std::string> FfmpegFrameMd5(const std::string& path) {
  // The joined clip grows from 640x360 to 1280x720. Without -autoscale 0 ffmpeg would scale the
  // later frames to the first size, and their checksums would not match frames delivered at their
  // own size.
  std::string text = Run("ffmpeg -v error -i " + path + " -autoscale 0 -f framemd5 - 2>/dev/null");
  std::vector<std::string> md5s;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts; pos then passes the end of the text and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The checksum is the last comma-separated field and is padded with blanks: "0, 5, 5, 1,
    // 345600, ab12" leaves " ab12", then "ab12" once the blanks are erased. Header lines start
    // with '#' and were skipped above.
    size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string md5 = line.substr(comma + 1);
    md5.erase(0, md5.find_first_not_of(' '));
    md5s.push_back(md5);
  }
  return md5s;
}

// Checksums the visible planes of every frame it is given, packed like ffmpeg's rawvideo.
class Md5Renderer final : public CWdNUnknown, public IVideoInput {
 public:
  // Hands out the object with one reference already taken. Callers wrap it with Adopt, which takes
  // over that reference.
  static Md5Renderer* Create() {
    auto* r = new Md5Renderer();
    r->CWdNUnknown::AddRef();
    return r;
  }
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IVideoInput)
      return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame* frame, uint32_t, const DeliveryRecord*) override {
    if (!frame) return kErrInvalidArg;
    VideoFormat fmt;
    VideoRect rect;
    uint8_t* data = nullptr;
    frame->GetFormat(&fmt);
    frame->GetRect(&rect);
    frame->GetDataPointer(&data);
    std::vector<uint8_t> packed;
    // 4:2:0 data takes one and a half bytes per pixel: a visible 640x360 part packs into 345600
    // bytes.
    packed.reserve(size_t(rect.width) * rect.height * 3 / 2);
    // Plane starts follow from the full frame size, not from the visible rectangle. In a 640x368
    // frame U starts at 235520 and V at 294400, even if only 360 rows are visible.
    const uint8_t* planes[3] = {data, data + fmt.width * fmt.height,
                                data + fmt.width * fmt.height + (fmt.width / 2) * (fmt.height / 2)};
    for (int p = 0; p < 3; ++p) {
      uint32_t stride = p ? fmt.width / 2 : fmt.width;
      uint32_t rows = p ? rect.height / 2 : rect.height, cols = p ? rect.width / 2 : rect.width;
      for (uint32_t y = 0; y < rows; ++y) {
        // Skips to the visible part; chroma offsets are half the luma ones. Copying only cols
        // bytes of each row leaves the cropped margin out of the checksum.
        const uint8_t* row = planes[p] + (y + (p ? rect.top / 2 : rect.top)) * stride +
                             (p ? rect.left / 2 : rect.left);
        packed.insert(packed.end(), row, row + cols);
      }
    }
    // Frames arrive on the source's worker while the test thread polls Count and Md5s, so the list
    // is touched only under the lock.
    std::lock_guard<std::mutex> l(m_);
    md5s_.push_back(Md5Hex(packed));
    return kOk;
  }
  // Returns a copy, so the caller can compare it while more frames arrive.
  std::vector<std::string> Md5s() {
    std::lock_guard<std::mutex> l(m_);
    return md5s_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m_);
    return md5s_.size();
  }

 private:
  std::mutex m_;
  std::vector<std::string> md5s_;
};

class AirPlaySourceFfmpegTest : public ::testing::Test {
 protected:
  // Encodes the clips and computes the expected checksums once for the whole suite. It needs an
  // ffmpeg with libx264 on the path; a failed encode stops the setup at the assertion.
  static void SetUpTestSuite() {
    char templ[] = "/tmp/engine_core_clips_XXXXXX";
    const char* dir = mkdtemp(templ);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    // With -bf 0 there are no B-frames, so frames come out in the order they go in and unit i can
    // be matched with checksum i. -g 30 puts key units at most 30 frames apart, which gives the
    // queue test places to resume.
    auto make = [](const std::string& size, int frames, const std::string& out) {
      return "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=30 -frames " +
             std::to_string(frames) +
             " -pix_fmt yuv420p -c:v libx264 -bf 0 -g 30 -bsf:v h264_mp4toannexb -f h264 " + out;
    };
    // 640x360 then 1280x720: a new SPS mid-stream.
    std::string a = dir_ + "/a.h264", b = dir_ + "/b.h264", clip = dir_ + "/clip.h264";
    ASSERT_EQ(std::system(make("640x360", 45, a).c_str()), 0);
    ASSERT_EQ(std::system(make("1280x720", 45, b).c_str()), 0);
    // Plain concatenation works because both files are raw Annex B streams, whose units are marked
    // off by start codes.
    ASSERT_EQ(std::system(("cat " + a + " " + b + " > " + clip).c_str()), 0);
    std::ifstream in(clip, std::ios::binary);
    stream_.assign(std::istreambuf_iterator<char>(in), {});
    oracle_ = FfmpegFrameMd5(clip);
    // A longer, small clip for the queue bound.
    std::string longer = dir_ + "/long.h264";
    ASSERT_EQ(std::system(make("160x96", 400, longer).c_str()), 0);
    std::ifstream in2(longer, std::ios::binary);
    long_stream_.assign(std::istreambuf_iterator<char>(in2), {});
    long_oracle_ = FfmpegFrameMd5(longer);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }

  void SetUp() override {
    // Counted before the fixture creates its objects, so that TearDown can tell whether all of
    // them are gone.
    base_ = GetWdNObjectCount();
    ASSERT_EQ(CreateTimeSchedule(schedule_.Receive()), kOk);
    ASSERT_EQ(CreateVideoFrameAllocator(allocator_.Receive()), kOk);
    ASSERT_EQ(CreateBeamDockVideoSource(&plugin_, nullptr, schedule_.Get(), allocator_.Get(),
                                        source_.Receive()),
              kOk);
  }
  void TearDown() override {
    // The source was created with the allocator and the schedule, so it goes first. A count that
    // stays above base_ afterwards means that a reference was left behind.
    source_.Reset();
    allocator_.Reset();
    schedule_.Reset();
    EXPECT_EQ(test::SettledObjectCount(base_), base_);
  }
  // Wraps a unit in a packet record with its index; a null unit becomes an empty record, the drain
  // request. The key flag travels beside the record in value0. A failed assertion here returns
  // only from Push, not from the calling test.
  void Push(uint32_t index, const AccessUnit* unit) {
    PacketRecord rec{index, unit ? unit->bytes.data() : nullptr,
                     unit ? uint32_t(unit->bytes.size()) : 0};
    uint32_t value0 = unit && unit->key ? kPacketKeyFlag : 0;
    ASSERT_EQ(source_->PushData(reinterpret_cast<uint8_t*>(&rec), sizeof rec, value0, 0), kOk);
  }

  static inline std::string dir_;
  static inline std::vector<uint8_t> stream_, long_stream_;
  static inline std::vector<std::string> oracle_, long_oracle_;
  int base_ = 0;
  FfmpegPlugin plugin_;
  ComPtr<ITimeSchedule> schedule_;
  ComPtr<IVideoFrameAllocator> allocator_;
  ComPtr<IBeamDockVideoSource> source_;
};

TEST_F(AirPlaySourceFfmpegTest, FramesThroughAdaptorAndTeeEqualFfmpeg) {
  auto units = SplitAccessUnits(stream_);
  // 45 + 45 frames, one access unit each. The counts must agree, as the loop below expects one
  // frame for each unit pushed.
  ASSERT_EQ(units.size(), 90u);
  ASSERT_EQ(oracle_.size(), 90u);
  auto r1 = ComPtr<Md5Renderer>::Adopt(Md5Renderer::Create());
  auto r2 = ComPtr<Md5Renderer>::Adopt(Md5Renderer::Create());
  ASSERT_EQ(source_->AddOutput(r1.Get()), kOk);
  ASSERT_EQ(source_->AddOutput(r2.Get()), kOk);
  ASSERT_EQ(source_->Start(), kOk);
  // One unit at a time, so that the adaptor never has to drop a frame.
  for (size_t i = 0; i < units.size(); ++i) {
    Push(uint32_t(i), &units[i]);
    ASSERT_TRUE(WaitFor([&] { return r1->Count() == i + 1 && r2->Count() == i + 1; }))
        << "unit " << i;
  }
  EXPECT_EQ(r1->Md5s(), oracle_);
  EXPECT_EQ(r2->Md5s(), oracle_);

  // A renderer attached now gets the last frame first.
  auto late = ComPtr<Md5Renderer>::Adopt(Md5Renderer::Create());
  ASSERT_EQ(source_->AddOutput(late.Get()), kOk);
  // Checked without waiting: AddOutput itself must have delivered the frame before it returned.
  ASSERT_EQ(late->Count(), 1u);
  EXPECT_EQ(late->Md5s()[0], oracle_.back());
  source_->Stop();
}

// Pushed while stopped, the long clip keeps the queue bound; decoding starts again at a key
// unit and the frames equal ffmpeg's from there.
TEST_F(AirPlaySourceFfmpegTest, QueueBoundResumesAtKeyUnit) {
  auto units = SplitAccessUnits(long_stream_);
  ASSERT_EQ(units.size(), 400u);
  ASSERT_EQ(long_oracle_.size(), 400u);
  auto r = ComPtr<Md5Renderer>::Adopt(Md5Renderer::Create());
  ASSERT_EQ(source_->AddOutput(r.Get()), kOk);
  // The queue and drop counters belong to the concrete class, not to the interface.
  auto* src = static_cast<CBeamDockVideoSource*>(source_.Get());
  for (size_t i = 0; i < units.size(); ++i) {
    Push(uint32_t(i), &units[i]);
    ASSERT_LE(src->QueuedRecords(), CBeamDockVideoSource::kMaxQueuedRecords);
  }
  Push(uint32_t(units.size()), nullptr);  // drain at the end
  EXPECT_GT(src->DroppedRecords(), 0u);
  // Nothing has been decoded yet, so the only records the plug-in has been asked to release are
  // the dropped ones.
  EXPECT_EQ(uint64_t(plugin_.released.load()), src->DroppedRecords());
  ASSERT_EQ(source_->Start(), kOk);
  ASSERT_TRUE(WaitFor([&] { return src->QueuedRecords() == 0; }));
  uint32_t first = 0;
  {
    // The worker may still be adding to the list, so it is read under the plug-in's lock. Its
    // entries are the indices given to Push and so index units directly.
    std::lock_guard<std::mutex> l(plugin_.m);
    ASSERT_FALSE(plugin_.transcoded.empty());
    first = plugin_.transcoded.front();
  }
  ASSERT_TRUE(units[first].key);
  ASSERT_TRUE(WaitFor([&] {
    auto m = r->Md5s();
    return !m.empty() && m.back() == long_oracle_.back();
  }));
  // The adaptor may drop frames when the renderer lags, so what arrives is an ordered
  // subsequence of ffmpeg's frames from the key unit on.
  auto got = r->Md5s();
  // Walks both lists once. If decoding starts at 360 and frames 360 and 362 arrive, j stops at
  // 360, moves to 361, skips to 362 and ends at 363. Stepping past each match makes a repeated or
  // out of order frame fail.
  size_t j = first;
  for (const std::string& m : got) {
    while (j < long_oracle_.size() && long_oracle_[j] != m) ++j;
    ASSERT_LT(j, long_oracle_.size()) << "frame not among ffmpeg's in order";
    ++j;
  }
  source_->Stop();
}

}  // namespace
}  // namespace Morvia
