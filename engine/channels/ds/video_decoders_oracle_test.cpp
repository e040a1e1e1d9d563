// The decoders against FFmpeg: an x264 clip decoded frame by frame must give exactly the
// pictures `ffmpeg -threads 1 -f framemd5` reports, every lent frame must go back to the
// allocator, and a non-square sample aspect comes out scaled to its display shape.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/channels/ds/video_decoder.h"
#include "engine/channels/ds/video_decoder2.h"
#include "engine/channels/ds/video_frame_parser.h"
#include "engine/core/video_frame.h"

namespace Morvia {
namespace {

// Collects a command's standard output. The exit status is dropped, so a failing command shows up
// only as missing or short output, which the callers' size checks have to catch.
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

// Each data line of framemd5 ends with the hash after its last comma, and lines starting with #
// are headers. The result holds one hash per frame, in output order.
std::vector<std::string> FfmpegFrameMd5(const std::string& path) {
  const std::string text =
      Run("ffmpeg -v error -threads 1 -i " + path + " -f framemd5 - 2>/dev/null");
  std::vector<std::string> md5s;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline is still read; pos then moves past the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string md5 = line.substr(comma + 1);
    md5.erase(0, md5.find_first_not_of(' '));
    md5s.push_back(md5);
  }
  return md5s;
}

// An unreadable file gives an empty vector, which the tests notice when their count of access
// units is wrong.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

// A NAL unit as a range of the stream, not a copy, so the stream has to stay in place while it is
// used.
struct Nal {
  size_t offset;  // of the NAL header
  size_t length;
  int type;
};

// Finds NAL units by their 00 00 01 start codes. For 00 00 01 65 AA 00 00 00 01 41 the first unit
// has offset 3, length 2 and type 5, and the second starts at offset 9.
std::vector<Nal> SplitAnnexB(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  // Adding to i rather than subtracting from the unsigned size keeps streams shorter than three
  // bytes out of the loop.
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
  std::vector<Nal> nals;
  for (size_t k = 0; k < starts.size(); ++k) {
    // The range first ends where the next three-byte start code begins. Trimming zeros loses no
    // data, since an H.264 NAL unit cannot end in a zero byte.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;  // trailing zeros of a 4-byte start code
    nals.push_back({starts[k], end - starts[k], s[starts[k]] & 0x1f});
  }
  return nals;
}

// One access unit per picture: the parameter sets and SEI ride with the slice that follows.
std::vector<std::vector<Nal>> AccessUnits(const std::vector<Nal>& nals) {
  std::vector<std::vector<Nal>> units(1);
  for (const Nal& n : nals) {
    units.back().push_back(n);
    // Types 1 and 5 are the slices of ordinary and IDR pictures. Closing the unit at each one
    // relies on every picture being a single slice.
    if (n.type == 1 || n.type == 5) units.emplace_back();
  }
  // The last slice opens a unit that nothing follows, so it is dropped when empty.
  if (units.back().empty()) units.pop_back();
  return units;
}

// md5 of the frame's picture rectangle as tight I420, as ffmpeg's rawvideo output hashes it.
std::string FrameMd5(IVideoFrame* frame) {
  VideoFormat format;
  VideoRect rect;
  uint8_t* data = nullptr;
  frame->GetFormat(&format);
  frame->GetRect(&rect);
  frame->GetDataPointer(&data);
  const uint32_t w = format.width, h = format.height;
  // Takes the planes as packed, with the format's width as stride: at 352x288 the second plane
  // starts at 101376 and the third at 126720.
  const uint8_t* planes[3] = {data, data + w * h, data + w * h + (w / 2) * (h / 2)};
  const uint32_t strides[3] = {w, w / 2, w / 2};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (int p = 0; p < 3; ++p) {
    const uint32_t s = p ? 1 : 0;
    // Hashes row by row so that samples outside the rectangle stay out of the digest; chroma
    // positions and sizes are halved.
    for (uint32_t y = rect.top >> s; y < (rect.top + rect.height) >> s; ++y)
      EVP_DigestUpdate(ctx, planes[p] + y * strides[p] + (rect.left >> s), rect.width >> s);
  }
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  // Lowercase digits, because the result is compared as text with ffmpeg's output.
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The encoded clips are made once and shared by all tests, while each test gets its own allocator,
// so its count of handed-out frames starts fresh.
class DecoderOracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char templ[] = "/tmp/ds_decoders_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    // Filled in with size, frame count, extra filter options and output path, in that order.
    // Without B-frames, decode order equals display order, so each access unit yields its own
    // picture at once.
    const std::string make =
        "ffmpeg -v error -f lavfi -i testsrc2=size=%s:rate=25 -frames:v %d%s -pix_fmt yuv420p "
        "-c:v libx264 -bf 0 -g 15 -x264-params weightp=0 -f h264 %s";
    char command[1024];
    std::snprintf(command, sizeof command, make.c_str(), "352x288", 40, "", Clip().c_str());
    ASSERT_EQ(std::system(command), 0);
    // Three 720x480 pictures with 4:3 samples, so their display width is 720 * 4 / 3 = 960.
    std::snprintf(command, sizeof command, make.c_str(), "720x480", 3, " -vf setsar=4/3",
                  SarClip().c_str());
    ASSERT_EQ(std::system(command), 0);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }
  static std::string Clip() { return dir_ + "/clip.264"; }
  static std::string SarClip() { return dir_ + "/sar.264"; }

  void SetUp() override {
    IVideoFrameAllocator* allocator = nullptr;
    ASSERT_EQ(CreateVideoFrameAllocator(&allocator), 0);
    allocator_ = allocator;
  }
  void TearDown() override {
    // The allocator can still be null here, as TearDown also runs after a failed assertion in
    // SetUp.
    if (allocator_) allocator_->Release();
  }
  // The count is not reached through the interface pointer, hence the cast to the concrete
  // allocator.
  int32_t HandedOut() const { return static_cast<CVideoFrameAllocator*>(allocator_)->HandedOut(); }

  static std::string dir_;
  IVideoFrameAllocator* allocator_ = nullptr;
};
std::string DecoderOracleTest::dir_;

// Wraps the NAL units of one access unit in pool buffers, as the reassembly hands them over.
struct RecordBuilder {
  PoolHolder pool{16};
  // Copies each NAL unit without its start code into a pool buffer of its own. The record carries
  // those buffers, and the test must hand them to ReleaseBufferList after decoding.
  VideoFrameRecord Build(const std::vector<uint8_t>& stream, const std::vector<Nal>& unit) {
    VideoFrameRecord record;
    for (const Nal& n : unit) {
      CSimpleBuffer* b = pool->GetBuffer(n.length);
      std::memcpy(b->Data(), stream.data() + n.offset, n.length);
      b->SetUsedLength(uint32_t(n.length));
      record.buffers.push_back(b);
      record.length += uint32_t(n.length);
    }
    record.complete = true;
    return record;
  }
};

TEST_F(DecoderOracleTest, NalListDecoderMatchesFfmpegFrameByFrame) {
  const std::vector<uint8_t> stream = ReadFile(Clip());
  const auto units = AccessUnits(SplitAnnexB(stream));
  const auto expected = FfmpegFrameMd5(Clip());
  // Both counts are checked first, so a failed ffmpeg run or a wrong split stops the test here and
  // not inside the comparison loop.
  ASSERT_EQ(units.size(), 40u);
  ASSERT_EQ(expected.size(), 40u);
  RecordBuilder builder;
  {
    CVideoDecoder2 decoder;
    ASSERT_TRUE(decoder.Init(0, nullptr, allocator_));
    for (size_t i = 0; i < units.size(); ++i) {
      VideoFrameRecord record = builder.Build(stream, units[i]);
      IVideoFrame* frame = nullptr;
      // Starts at a value Decode never writes, so the check for 0 proves that the flag was reset.
      uint8_t need_key = 9;
      ASSERT_TRUE(decoder.Decode(record, &frame, &need_key)) << "frame " << i;
      EXPECT_EQ(need_key, 0);
      VideoFormat format;
      frame->GetFormat(&format);
      EXPECT_EQ(format.code, 1u);
      EXPECT_EQ(FrameMd5(frame), expected[i]) << "frame " << i;
      frame->Release();
      // Released only now, because the codec's pieces pointed into these buffers during the
      // decode.
      ReleaseBufferList(record.buffers);
    }
    int32_t info = -1;
    EXPECT_TRUE(decoder.GetLastPictureInfo(&info));
    EXPECT_GT(info, 0);
    // The test has released its own references, so what remains is what the codec still holds, at
    // most one frame.
    EXPECT_LE(decoder.LentCount(), 1u);
  }
  // Uninit gave every lent frame back, once.
  EXPECT_EQ(HandedOut(), 0);
}

TEST_F(DecoderOracleTest, BufferDecoderMatchesFfmpegAndWaitsForKeyAfterBrokenChain) {
  const std::vector<uint8_t> stream = ReadFile(Clip());
  const auto units = AccessUnits(SplitAnnexB(stream));
  const auto expected = FfmpegFrameMd5(Clip());
  ASSERT_EQ(units.size(), expected.size());
  // Describes a unit as one contiguous span, which works because its NAL units lie next to each
  // other in the stream. Decode needs the start codes that the record builder leaves out.
  auto desc_of = [&](size_t i, uint16_t number, uint16_t ref) {
    VideoFrameDesc d;
    // Steps back over the three-byte start code in front of the first NAL header.
    const size_t begin = units[i].front().offset - 3;
    const Nal& last = units[i].back();
    d.data = stream.data() + begin;
    d.length = uint32_t(last.offset + last.length - begin);
    d.independent = units[i].back().type == 5;
    d.frame_number = number;
    d.ref_number = ref;
    return d;
  };
  struct Sink : IVideoDecoderEventSink {
    void OnDecoderEvent(const char* text, uint32_t length) override {
      // Built with the given length, so the terminator becomes part of the stored string and can
      // be checked.
      texts.emplace_back(text, length);
    }
    std::vector<std::string> texts;
  } sink;
  {
    CVideoDecoder decoder;
    ASSERT_TRUE(decoder.Init(allocator_, 0, &sink));
    // A P picture without its references breaks the chain: only a key frame may follow.
    IVideoFrame* frame = nullptr;
    uint8_t need_key = 0;
    EXPECT_FALSE(decoder.Decode(desc_of(1, 1, 0), &frame, &need_key));
    EXPECT_EQ(need_key, 1);
    // Refused by the decoder's own waiting state before the codec sees it, which is why the checks
    // below expect one event and last number 1.
    EXPECT_FALSE(decoder.Decode(desc_of(2, 2, 1), &frame, &need_key));
    EXPECT_EQ(need_key, 1);
    uint8_t layer = 0;
    uint16_t number = 0;
    EXPECT_TRUE(decoder.GetLastTried(&layer, &number));
    EXPECT_EQ(number, 1);  // the refused frame was not tried
    // The codec's note on the failure reaches the sink named after the frame, terminated.
    ASSERT_EQ(sink.texts.size(), 1u);
    EXPECT_EQ(sink.texts[0].rfind("[D]=", 0), 0u) << sink.texts[0];
    // The explicit length 3 keeps the terminator in the expected string: frame number 1 gives "_1"
    // and a zero byte.
    EXPECT_EQ(sink.texts[0].substr(sink.texts[0].size() - 3), std::string("_1\0", 3));
    // Unit 0 is independent and ends the wait. The whole clip must then match, which shows that
    // the earlier failure left nothing behind in the pictures.
    for (size_t i = 0; i < units.size(); ++i) {
      ASSERT_TRUE(
          decoder.Decode(desc_of(i, uint16_t(i), uint16_t(i ? i - 1 : 0)), &frame, &need_key))
          << "frame " << i;
      EXPECT_EQ(FrameMd5(frame), expected[i]) << "frame " << i;
      frame->Release();
    }
  }
  // Checked after the decoder's scope has closed, since its destructor returns the frames still
  // lent.
  EXPECT_EQ(HandedOut(), 0);
}

TEST_F(DecoderOracleTest, ParserReportsPictureSizes) {
  const std::vector<uint8_t> stream = ReadFile(Clip());
  const auto units = AccessUnits(SplitAnnexB(stream));
  VideoFrameParser parser;
  ASSERT_TRUE(parser.Init());
  // Twenty frames run past the second key picture at index 15, so both the start and a later
  // restart of the chain are parsed.
  for (size_t i = 0; i < 20; ++i) {
    VideoFrameDesc d;
    const size_t begin = units[i].front().offset - 3;
    const Nal& last = units[i].back();
    d.data = stream.data() + begin;
    d.length = uint32_t(last.offset + last.length - begin);
    d.independent = last.type == 5;
    d.frame_number = uint16_t(i);
    // Key pictures name themselves as reference and the others name the frame before: 15 gives 15,
    // and 16 gives 15.
    d.ref_number = uint16_t(i % 15 == 0 ? i : i - 1);
    uint32_t w = 0, h = 0;
    uint8_t need_key = 1;
    ASSERT_TRUE(parser.Parse(d, &w, &h, &need_key)) << i;
    EXPECT_EQ(w, 352u);
    EXPECT_EQ(h, 288u);
    EXPECT_EQ(need_key, 0);
  }
  // A frame whose reference was never parsed is refused without reaching the codec.
  VideoFrameDesc orphan;
  orphan.data = stream.data();
  // Four bytes hold no picture; the refusal has to come from the missing reference 99.
  orphan.length = 4;
  orphan.frame_number = 100;
  orphan.ref_number = 99;
  uint32_t w = 0, h = 0;
  EXPECT_FALSE(parser.Parse(orphan, &w, &h, nullptr));
  uint16_t number = 0;
  EXPECT_TRUE(parser.GetLastParsed(nullptr, &number));
  // The refused frame left the record alone, so the last parsed number is still that of the loop's
  // final frame.
  EXPECT_EQ(number, 19);
}

TEST_F(DecoderOracleTest, NonSquareSamplesComeOutAtDisplayShape) {
  const std::vector<uint8_t> stream = ReadFile(SarClip());
  const auto units = AccessUnits(SplitAnnexB(stream));
  ASSERT_FALSE(units.empty());
  RecordBuilder builder;
  {
    CVideoDecoder2 decoder;
    ASSERT_TRUE(decoder.Init(0, nullptr, allocator_));
    VideoFrameRecord record = builder.Build(stream, units[0]);
    IVideoFrame* frame = nullptr;
    // Passing null for need_key is allowed; Decode checks the pointer before each write.
    ASSERT_TRUE(decoder.Decode(record, &frame, nullptr));
    VideoFormat format;
    VideoRect rect;
    uint32_t length = 0;
    frame->GetFormat(&format);
    frame->GetRect(&rect);
    frame->GetDataLength(&length);
    // The height stays 480 and the width grows from 720 to 960. The rectangle and the 691200-byte
    // length must follow the new size, not the decoded one.
    EXPECT_EQ(format.width, 960u);
    EXPECT_EQ(format.height, 480u);
    EXPECT_EQ(rect.width, 960u);
    EXPECT_EQ(length, 960u * 480 * 3 / 2);
    frame->Release();
    ReleaseBufferList(record.buffers);
  }
  // Covers both frames of the correction: the decoded one that Decode released itself and the
  // scaled one the test released.
  EXPECT_EQ(HandedOut(), 0);
}

}  // namespace
}  // namespace Morvia
