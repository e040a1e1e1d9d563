// Screen content with text mode 1 (the sequence's text field 0) is standard H.264: FFmpeg
// (-xerror) decodes it to exactly the encoder's reconstruction, scrolled and static regions
// coded with their vectors and lowered QPs included.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/encoder/qrt_mb_encoder_test_stream.h"
#include "codec/avc/encoder/qrt_sc_test_frames.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_avc {
namespace {

// Each case encodes five pictures, writes them as one Annex B file, and compares FFmpeg's raw
// output byte by byte with the reconstruction.
TEST(ScMbEncoderFfmpeg, TextModeOneIsStandard) {
  char tmpl[] = "/tmp/qrt_sc_mb_XXXXXX";
  // mkdtemp replaces the X characters in place, so the template must be a writable array.
  const char* d = mkdtemp(tmpl);
  ASSERT_NE(d, nullptr);
  const std::string dir = d;
  struct Case {
    const char* name;
    bool cabac;
    int level, qp, slice_mbs, refs;
    int regions;  // 0 none, 1 scrolled everywhere, 2 static top half and scrolled bottom half
  };
  const Case cases[] = {
      {"cavlc", false, 4, 26, 0, 1, 0},         {"cabac", true, 4, 30, 0, 2, 0},
      {"cavlc_scroll", false, 4, 34, 11, 1, 1}, {"cabac_scroll", true, 4, 24, 0, 2, 1},
      {"cabac_regions", true, 3, 38, 9, 1, 2},  {"cavlc_regions", false, 4, 20, 0, 2, 2},
  };
  const int scroll = 5, pictures = 5;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::StreamConfig cfg;
    cfg.width = 160;
    cfg.height = 96;
    cfg.cabac = k.cabac;
    cfg.refs = k.refs;
    cfg.slice_mbs = k.slice_mbs;
    cfg.content_kind = 1;
    cfg.text_field = 0;
    cfg.params.text_mode = 1;
    cfg.params.text_qp_cap = true;
    cfg.params.complexity_level = k.level;
    cfg.cpu = ns_util::qrtCpuFeatures();
    // The picture is 10 by 6 macroblocks, so n is 60. The slice sizes 9 and 11 in the table are
    // not multiples of a row.
    const int wmb = cfg.width / 16, n = wmb * (cfg.height / 16);
    if (k.regions) {
      cfg.region_class.assign(static_cast<size_t>(n), 2);
      cfg.scroll_mv.assign(static_cast<size_t>(2 * n), 0);
      for (int i = 0; i < n; ++i) {
        // Indices 0 to 29, the top three rows, become static. Vectors are x, y pairs in whole
        // samples, and only the vertical part is set.
        if (k.regions == 2 && i < n / 2) cfg.region_class[static_cast<size_t>(i)] = 1;
        cfg.scroll_mv[static_cast<size_t>(2 * i + 1)] = scroll;
      }
    }
    test::EncoderStream s(cfg);
    ASSERT_TRUE(s.ok);
    for (int t = 0; t < pictures; ++t) {
      const std::vector<uint8_t> f = test::ScreenFrame(cfg.width, cfg.height, t, scroll);
      ASSERT_EQ(s.Encode(f.data(), k.qp), 0) << "picture " << t;
    }
    // The records describe the last picture only; the earlier ones are covered by the FFmpeg
    // comparison.
    for (const qrtDecMb& m : s.Records()) ASSERT_NE(m.kind, kMbText);
    const std::vector<uint8_t> stream = s.AnnexB();
    ASSERT_FALSE(stream.empty());
    const std::string base = dir + "/" + k.name;
    {
      // The inner scope closes the file, and so flushes it, before FFmpeg opens it.
      std::ofstream out(base + ".264", std::ios::binary);
      out.write(reinterpret_cast<const char*>(stream.data()),
                static_cast<std::streamsize>(stream.size()));
    }
    const std::string log = RunCommand("ffmpeg -nostdin -v error -threads 1 -xerror -y -i " + base +
                                       ".264 -f rawvideo -pix_fmt yuv420p " + base + ".yuv");
    const std::vector<uint8_t> dec = ReadFile(base + ".yuv");
    // Equal sizes keep the indexing below in range, and a mismatch prints FFmpeg's messages.
    ASSERT_EQ(dec.size(), s.recon.size()) << log;
    const size_t frame = static_cast<size_t>(cfg.width * cfg.height * 3 / 2);
    for (int t = 0; t < pictures; ++t) {
      size_t bad = 0, first = 0;
      // bad++ runs only on a differing byte, so first keeps the offset of the earliest one. In a
      // frame of 23040 bytes, offsets from 15360 on are chroma.
      for (size_t i = frame * t; i < frame * (t + 1); ++i)
        if (dec[i] != s.recon[i] && !bad++) first = i - frame * t;
      EXPECT_EQ(bad, 0u) << "picture " << t << " first difference at " << first;
    }
  }
  // A failed ASSERT returns before this line, so the files then stay on disk even without
  // QRT_KEEP.
  if (!getenv("QRT_KEEP")) RunCommand("rm -rf " + dir);
}

}  // namespace
}  // namespace ns_avc
