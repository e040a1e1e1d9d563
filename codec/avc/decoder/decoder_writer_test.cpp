// Streams with what x264 never emits (long-term references, every memory management operation,
// frame-number gaps, list modifications, P_8x8ref0, vectors far outside the picture, I_PCM in P
// slices), written here with a small CAVLC writer and checked against FFmpeg's decoding.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/cabac_test_encoder.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/decoder/decoder_test_util.h"

namespace ns_avc {
namespace {

constexpr int kWidthMbs = 6, kHeightMbs = 4, kLog2MaxFrameNum = 4;

struct Mmco {
  int op;
  int a = 0, b = 0;  // op 1: diff-1; 2: long pic num; 3: diff-1, idx; 4: max idx+1; 6: idx
};

struct PicturePlan {
  bool idr;
  int ref_idc;
  int frame_num;
  int num_ref;                            // active references of a P picture (0 = I picture)
  std::vector<std::pair<int, int>> mods;  // (idc, value)
  bool long_term_idr = false;
  std::vector<Mmco> mmcos;
  bool adaptive = false;
};

class StreamWriter {
 public:
  explicit StreamWriter(uint32_t seed) : rng_(seed) {}

  static void WriteSps(std::vector<uint8_t>* out, int max_refs, int profile = 66) {
    WriteTestSps(out, {.profile = profile,
                       .constraint = profile == 66 ? 0xc0 : 0,
                       .log2_max_frame_num = kLog2MaxFrameNum,
                       .max_refs = max_refs,
                       .gaps = true,
                       .width_mbs = kWidthMbs,
                       .height_mbs = kHeightMbs});
  }

  static void WritePps(std::vector<uint8_t>* out, bool cabac = false) {
    WriteTestPps(out, {.cabac = cabac});
  }

  void WritePicture(std::vector<uint8_t>* out, const PicturePlan& p) {
    BitWriter w;
    w.Ue(0);                  // first_mb_in_slice
    w.Ue(p.num_ref ? 5 : 7);  // all P or all I
    w.Ue(0);
    w.U(p.frame_num, kLog2MaxFrameNum);
    if (p.idr) w.Ue(idr_id_++ & 1);
    if (p.num_ref) {
      w.U(1, 1);
      w.Ue(p.num_ref - 1);
      w.U(p.mods.empty() ? 0 : 1, 1);
      for (const auto& [idc, v] : p.mods) {
        w.Ue(idc);
        w.Ue(v);
      }
      if (!p.mods.empty()) w.Ue(3);
    }
    if (p.ref_idc) {
      if (p.idr) {
        w.U(0, 1);
        w.U(p.long_term_idr ? 1 : 0, 1);
      } else {
        w.U(p.adaptive ? 1 : 0, 1);
        if (p.adaptive) {
          for (const Mmco& m : p.mmcos) {
            w.Ue(m.op);
            if (m.op == 1 || m.op == 3) w.Ue(m.a);
            if (m.op == 2) w.Ue(m.a);
            if (m.op == 3 || m.op == 6) w.Ue(m.op == 3 ? m.b : m.a);
            if (m.op == 4) w.Ue(m.a);
          }
          w.Ue(0);
        }
      }
    }
    w.Se(0);  // slice_qp_delta
    w.Ue(0);  // deblocking on
    w.Se(0);
    w.Se(0);
    const int total = kWidthMbs * kHeightMbs;
    int skip = 0;
    for (int mb = 0; mb < total; ++mb) {
      if (p.num_ref && Rand(4) == 0) {
        ++skip;
        continue;
      }
      if (p.num_ref) {
        w.Ue(skip);
        skip = 0;
      }
      WriteMb(&w, p.num_ref);
    }
    if (p.num_ref && skip) w.Ue(skip);
    w.Trailing();
    w.EmitNal(out, p.ref_idc, p.idr ? 5 : 1);
  }

 private:
  int Rand(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  int Mvd() {
    // Mostly short vectors; now and then one that leaves the picture far behind.
    if (Rand(8) == 0) return Rand(2) ? 600 + Rand(600) : -600 - Rand(600);
    return Rand(81) - 40;
  }
  void Te(BitWriter* w, int v, int num_ref) {
    if (num_ref == 2)
      w->U(v ? 0 : 1, 1);
    else if (num_ref > 2)
      w->Ue(v);
  }
  void WritePcm(BitWriter* w) {
    w->AlignZero();
    const int base = Rand(200);
    for (int i = 0; i < 384; ++i) w->U(static_cast<uint32_t>(base + Rand(56)), 8);
  }
  void WriteMb(BitWriter* w, int num_ref) {
    if (!num_ref || Rand(10) == 0) {
      w->Ue(num_ref ? 5 + 25 : 25);  // I_PCM
      WritePcm(w);
      return;
    }
    const int type = Rand(4) == 0 ? 0 : (Rand(2) ? 4 : 3);  // P_L0_16x16, P_8x8ref0, P_8x8
    w->Ue(type);
    if (type == 0) {
      Te(w, Rand(num_ref), num_ref);
      w->Se(Mvd());
      w->Se(Mvd());
    } else {
      int sub[4];
      for (int& s : sub) {
        s = Rand(4);
        w->Ue(s);
      }
      if (type == 3)
        for (int i = 0; i < 4; ++i) Te(w, Rand(num_ref), num_ref);
      for (int s : sub) {
        const int parts = s == 0 ? 1 : (s == 3 ? 4 : 2);
        for (int k = 0; k < parts; ++k) {
          w->Se(Mvd());
          w->Se(Mvd());
        }
      }
    }
    w->Ue(0);  // coded_block_pattern 0 (inter)
  }

  std::mt19937 rng_;
  int idr_id_ = 0;
};

void CheckAgainstFfmpeg(const std::vector<uint8_t>& stream, int expect_frames) {
  char tmpl[] = "/tmp/h264_writer_XXXXXX";
  const char* d = mkdtemp(tmpl);
  ASSERT_NE(d, nullptr);
  const std::string dir = d;
  {
    std::ofstream f(dir + "/s.264", std::ios::binary);
    f.write(reinterpret_cast<const char*>(stream.data()),
            static_cast<std::streamsize>(stream.size()));
  }
  const std::string out = RunCommand("ffmpeg -nostdin -v error -threads 1 -y -f h264 -i " + dir +
                                     "/s.264 -f rawvideo -pix_fmt yuv420p " + dir + "/ff.yuv");
  ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
  std::ifstream ff_in(dir + "/ff.yuv", std::ios::binary);
  const std::vector<uint8_t> ff((std::istreambuf_iterator<char>(ff_in)), {});
  RunCommand("rm -rf " + dir);

  const int w = kWidthMbs * 16, h = kHeightMbs * 16;
  const size_t fs = static_cast<size_t>(w) * h * 3 / 2;
  ASSERT_EQ(ff.size(), fs * expect_frames);
  std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures()));
  int frame = 0;
  for (const auto& [off, len] : qrtSplitAccessUnits(stream.data(), stream.size())) {
    qrtDecodedFrame f;
    bool got = false;
    const qrtStatus st = core->DecodeAccessUnit(stream.data() + off, len, &f, &got);
    ASSERT_TRUE(qrtSucceeded(st)) << "frame " << frame << " status " << std::hex << st;
    ASSERT_TRUE(got);
    ASSERT_LT(frame, expect_frames);
    const uint8_t* ref = ff.data() + frame * fs;
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
      for (int y = 0; y < ph; ++y, ref += pw)
        ASSERT_TRUE(std::equal(ref, ref + pw, f.plane[p] + y * f.stride[p]))
            << "frame " << frame << " plane " << p << " row " << y;
    }
    ++frame;
  }
  EXPECT_EQ(frame, expect_frames);
}

TEST(DecoderWriterTest, LongTermReferencesMarkingGapsAndModifications) {
  StreamWriter sw(7);
  std::vector<uint8_t> s;
  sw.WriteSps(&s, 6);
  sw.WritePps(&s);
  std::vector<PicturePlan> pics = {
      {true, 3, 0, 0, {}, false, {}, false},
      // Make room for two long-term indices and keep this picture as long-term 1.
      {false, 2, 1, 1, {}, false, {{4, 2}, {6, 1}}, true},
      // Default list is [short 0, long 1]; put the long-term picture first.
      {false, 2, 2, 2, {{2, 1}}, false, {}, false},
      // Frame numbers 3 and 4 are missing. Drop frame 2 (pic num 5 - 3) and turn frame 0 into long-term 0.
      {false, 2, 5, 2, {{2, 1}}, false, {{1, 2}, {3, 4, 0}}, true},
      // Both long-term pictures, then unmark long-term 1.
      {false, 2, 6, 3, {{2, 1}, {2, 0}, {0, 0}}, false, {{2, 1}}, true},
      // Short-term by a forward difference that wraps, then everything is dropped (operation 5).
      {false, 2, 7, 2, {{1, 14}}, false, {{5}}, true},
      {false, 2, 1, 1, {}, false, {}, false},
      {false, 0, 2, 1, {}, false, {}, false},  // not a reference
      {false, 2, 2, 2, {{0, 0}}, false, {}, false},
  };
  for (const auto& p : pics) sw.WritePicture(&s, p);
  CheckAgainstFfmpeg(s, static_cast<int>(pics.size()));
}

TEST(DecoderWriterTest, SlidingWindowWithManyReferences) {
  StreamWriter sw(11);
  std::vector<uint8_t> s;
  sw.WriteSps(&s, 3);
  sw.WritePps(&s);
  std::vector<PicturePlan> pics = {{true, 3, 0, 0, {}, true, {}, false}};
  for (int i = 1; i < 12; ++i)
    pics.push_back({false, 2, i % 16, std::min(i, 3), {}, false, {}, false});
  for (const auto& p : pics) sw.WritePicture(&s, p);
  CheckAgainstFfmpeg(s, static_cast<int>(pics.size()));
}

// An I picture of I_PCM macroblocks in CABAC: the samples start at the byte after the bits the
// arithmetic decoder has consumed, and the engine restarts after them.
TEST(DecoderWriterTest, CabacPcmMacroblocks) {
  std::vector<uint8_t> s;
  StreamWriter::WriteSps(&s, 1, 77);
  StreamWriter::WritePps(&s, true);
  std::mt19937 rng(5);
  std::vector<uint8_t> samples;
  BitWriter w;
  w.Ue(0);
  w.Ue(7);
  w.Ue(0);
  w.U(0, 4);
  w.Ue(0);    // idr_pic_id
  w.U(0, 2);  // no_output_of_prior_pics, long_term_reference
  w.Se(0);
  w.Ue(0);
  w.Se(0);
  w.Se(0);
  while (!w.Aligned()) w.Bit(1);  // cabac_alignment_one_bit
  CabacTestEncoder enc;
  enc.Init(-1, 26);
  const int total = kWidthMbs * kHeightMbs;
  for (int mb = 0; mb < total; ++mb) {
    const int x = mb % kWidthMbs, y = mb / kWidthMbs;
    enc.Decision(3 + (x > 0) + (y > 0), 1);  // not I_NxN
    enc.Terminate(1);                        // I_PCM
    enc.AlignZero();
    for (int i = 0; i < 384; ++i) {
      const uint8_t v = static_cast<uint8_t>(rng());
      samples.push_back(v);
      enc.Byte(v);
    }
    enc.Restart();
    enc.Terminate(mb == total - 1 ? 1 : 0);  // end_of_slice_flag
  }
  w.Append(enc.Finish());
  w.EmitNal(&s, 3, 5);

  std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures()));
  qrtDecodedFrame f;
  bool got = false;
  ASSERT_TRUE(qrtSucceeded(core->DecodeAccessUnit(s.data(), s.size(), &f, &got)));
  ASSERT_TRUE(got);
  // QP 0 of PCM macroblocks leaves the loop filter idle: the samples come out as sent.
  for (int mb = 0; mb < total; ++mb) {
    const int x = mb % kWidthMbs, y = mb / kWidthMbs;
    const uint8_t* pcm = samples.data() + 384 * mb;
    for (int r = 0; r < 16; ++r)
      ASSERT_EQ(0, std::memcmp(f.plane[0] + (16 * y + r) * f.stride[0] + 16 * x, pcm + 16 * r, 16))
          << mb;
    for (int p = 0; p < 2; ++p)
      for (int r = 0; r < 8; ++r)
        ASSERT_EQ(0, std::memcmp(f.plane[1 + p] + (8 * y + r) * f.stride[1 + p] + 8 * x,
                                 pcm + 256 + 64 * p + 8 * r, 8));
  }
  CheckAgainstFfmpeg(s, 1);
}

}  // namespace
}  // namespace ns_avc
