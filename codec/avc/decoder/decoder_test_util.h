// Helpers of the decoder tests that drive FFmpeg and x264.
#pragma once
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
  void Append(const std::vector<uint8_t>& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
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

}  // namespace ns_avc
