#pragma once
// Test helpers for the render objects: FFmpeg (the command-line tool) as the colour and scaling
// oracle, picture files in a private temporary folder, PSNR and pixel access.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine_interfaces.h"
#include "platform/ui/window.h"

extern char** environ;

namespace Morvia::test {

// Runs ffmpeg with the arguments (no shell), bounded in time.
inline bool RunFfmpeg(const std::vector<std::string>& args, int timeout_s = 120) {
  std::vector<std::string> all = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/bd_render_XXXXXX";
    path_ = mkdtemp(t) ? t : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(f);
}

// One I420 picture of a lavfi source.
inline std::vector<uint8_t> LavfiI420(const TempDir& dir, const std::string& source, int w, int h) {
  std::string out = dir.File(source.substr(0, source.find('=')) + std::to_string(w) + ".yuv");
  if (!RunFfmpeg({"-f", "lavfi", "-i",
                  source + "=size=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v", "1",
                  "-pix_fmt", "yuv420p", "-f", "rawvideo", out})) {
    return {};
  }
  return ReadFile(out);
}

// FFmpeg's conversion of an I420 picture to RGBA at a size (default range, BT.601).
// scaler_options follow the flags (":param0=0:param1=0.5" for Catmull-Rom with "bicubic").
inline std::vector<uint8_t> FfmpegRgba(const TempDir& dir, const std::vector<uint8_t>& i420, int w,
                                       int h, int out_w, int out_h, const std::string& scaler,
                                       const std::string& scaler_options = "",
                                       uint32_t colour = 0) {
  std::string in = dir.File("in.yuv"), out = dir.File("out.rgba");
  if (!WriteFile(in, i420)) return {};
  std::string size = std::to_string(w) + "x" + std::to_string(h);
  // The scaler makes 4:4:4 with the chroma sited between its luma samples, as the renderer's
  // conversions assume; the last step to RGBA then moves no chroma. A picture of another range
  // or matrix keeps them to its last step.
  std::string keep, read;
  if (colour != 0) {
    const std::string range = (colour & Morvia::kColourFullRange) ? "full" : "limited";
    const std::string matrix = (colour & Morvia::kColourBt709) ? "bt709" : "bt601";
    read = "in_range=" + range + ":in_color_matrix=" + matrix;
    keep = ":" + read + ":out_range=" + range + ":out_color_matrix=" + matrix;
  }
  std::string vf = "scale=" + std::to_string(out_w) + ":" + std::to_string(out_h) +
                   ":flags=" + scaler + "+accurate_rnd+full_chroma_int" + scaler_options +
                   ":in_h_chr_pos=128:in_v_chr_pos=128" + keep + ",format=yuv444p" +
                   (read.empty() ? "" : ",scale=" + read);
  if (!RunFfmpeg({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-i", in, "-vf", vf,
                  "-pix_fmt", "rgba", "-f", "rawvideo", out})) {
    return {};
  }
  return ReadFile(out);
}

// PSNR over R, G, B of a window region against an RGBA picture of the same size.
inline double Psnr(const bd_ui::Image& shown, int x0, int y0, const std::vector<uint8_t>& rgba,
                   int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t p = shown.pixel(x0 + x, y0 + y);
      const uint8_t* q = rgba.data() + (size_t(y) * w + x) * 4;
      int d[3] = {int((p >> 16) & 0xFF) - q[0], int((p >> 8) & 0xFF) - q[1], int(p & 0xFF) - q[2]};
      for (int c : d) se += double(c) * c;
    }
  }
  double mse = se / (3.0 * w * h);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace Morvia::test
