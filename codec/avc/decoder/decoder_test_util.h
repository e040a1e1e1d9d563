// Helpers of the decoder tests that drive FFmpeg and x264.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_avc {

// Runs a shell command; the output, starting with "FAILED" when the command failed.
inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    if (pclose(p) != 0) out = "FAILED: " + cmd + "\n" + out;
  }
  return out;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Decodes an Annex B stream with FFmpeg (one thread, any error fails) into I420 frames; the
// stream and the frames are kept in dir under tag.
inline std::vector<uint8_t> FfmpegDecode(const std::vector<uint8_t>& stream, const std::string& dir,
                                         const std::string& tag) {
  const std::string in = dir + "/" + tag + ".264", out = dir + "/" + tag + ".yuv";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(stream.data()),
            static_cast<std::streamsize>(stream.size()));
  }
  const std::string log = RunCommand("ffmpeg -nostdin -v error -threads 1 -xerror -y -i " + in +
                                     " -f rawvideo -pix_fmt yuv420p " + out);
  EXPECT_EQ(log, "") << tag;
  return ReadFile(out);
}

// RBSP writer of the test streams: u(n), ue(v), se(v) and NAL units with emulation prevention.
class BitWriter {
 public:
  void U(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  void Ue(uint32_t v) {
    const uint32_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    U(0, len);
    U(x, len + 1);
  }
  void Se(int v) { Ue(v > 0 ? 2 * v - 1 : -2 * v); }
  void Bit(int b) {
    cur_ = static_cast<uint8_t>((cur_ << 1) | b);
    if (++n_ == 8) {
      bytes_.push_back(cur_);
      n_ = 0;
      cur_ = 0;
    }
  }
  bool Aligned() const { return n_ == 0; }
  void Append(const std::vector<uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void AlignZero() { AlignWith(0); }
  void AlignWith(int b) {
    while (n_) Bit(b);
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  void Trailing() {
    Bit(1);
    AlignZero();
  }
  // Appends the RBSP as a NAL unit with a start code and emulation prevention.
  void EmitNal(std::vector<uint8_t>* out, int ref_idc, int type) const {
    out->insert(out->end(), {0, 0, 0, 1, static_cast<uint8_t>((ref_idc << 5) | type)});
    int zeros = 0;
    for (uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        out->push_back(3);
        zeros = 0;
      }
      out->push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
  }

 private:
  std::vector<uint8_t> bytes_;
  uint8_t cur_ = 0;
  int n_ = 0;
};

// Parameter sets of the small hand-written test streams: frame pictures, pic_order_cnt_type 2, no
// cropping or VUI, one slice group, QP 26.
struct TestSps {
  int profile = 66;
  int constraint =
      0xc0;  // constraint flags byte; its low bits carry the screen-content enable value
  int level = 30;
  int id = 0;
  int log2_max_frame_num = 4;
  int max_refs = 1;
  bool gaps = false;
  int width_mbs = 2, height_mbs = 2;
};

inline void WriteTestSps(std::vector<uint8_t>* out, const TestSps& p) {
  BitWriter w;
  w.U(static_cast<uint32_t>(p.profile), 8);
  w.U(static_cast<uint32_t>(p.constraint), 8);
  w.U(static_cast<uint32_t>(p.level), 8);
  w.Ue(static_cast<uint32_t>(p.id));
  w.Ue(static_cast<uint32_t>(p.log2_max_frame_num - 4));
  w.Ue(2);  // pic_order_cnt_type
  w.Ue(static_cast<uint32_t>(p.max_refs));
  w.U(p.gaps ? 1 : 0, 1);
  w.Ue(static_cast<uint32_t>(p.width_mbs - 1));
  w.Ue(static_cast<uint32_t>(p.height_mbs - 1));
  w.U(1, 1);  // frame_mbs_only
  w.U(1, 1);  // direct_8x8_inference
  w.U(0, 1);  // cropping
  w.U(0, 1);  // vui
  w.Trailing();
  w.EmitNal(out, 3, 7);
}

struct TestPps {
  int id = 0;
  int sps_id = 0;
  bool cabac = false;
  bool deblocking_control = true;
};

inline void WriteTestPps(std::vector<uint8_t>* out, const TestPps& p) {
  BitWriter w;
  w.Ue(static_cast<uint32_t>(p.id));
  w.Ue(static_cast<uint32_t>(p.sps_id));
  w.U(p.cabac ? 1 : 0, 1);
  w.U(0, 1);  // bottom_field_pic_order_in_frame_present
  w.Ue(0);    // one slice group
  w.Ue(0);    // num_ref_idx_l0_default_active_minus1
  w.Ue(0);
  w.U(0, 1);  // weighted_pred
  w.U(0, 2);
  w.Se(0);  // pic_init_qp_minus26
  w.Se(0);
  w.Se(0);  // chroma_qp_index_offset
  w.U(p.deblocking_control ? 1 : 0, 1);
  w.U(0, 1);  // constrained_intra_pred
  w.U(0, 1);  // redundant_pic_cnt_present
  w.Trailing();
  w.EmitNal(out, 3, 8);
}

// Decodes an Annex B stream with this codec's decoder (screen: the screen-content kind) into
// visible I420 frames one after another.
inline std::vector<uint8_t> OwnDecode(const std::vector<uint8_t>& stream, int screen = 0) {
  std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), screen));
  std::vector<uint8_t> out;
  if (!core) return out;
  for (const auto& [off, len] : qrtSplitAccessUnits(stream.data(), stream.size())) {
    qrtDecodedFrame f;
    bool got = false;
    EXPECT_EQ(core->DecodeAccessUnit(stream.data() + off, len, &f, &got), 0);
    if (!got) continue;
    for (int p = 0; p < 3; ++p) {
      const int w = p ? f.width / 2 : f.width, h = p ? f.height / 2 : f.height;
      for (int y = 0; y < h; ++y)
        out.insert(out.end(), f.plane[p] + y * f.stride[p], f.plane[p] + y * f.stride[p] + w);
    }
  }
  return out;
}

}  // namespace ns_avc
