// The moving clips of the encoder's rate tests and benches, made by FFmpeg from a still of the
// Mandelbrot set: FFmpeg's input options for each (the caller adds the output options).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace motion_clips {

// A file made here, removed when the process ends.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

// A PNG that FFmpeg makes of a lavfi source, named after prefix; empty when it could not.
inline std::string LavfiStill(const char* prefix, const std::string& source) {
  std::string name = std::string("/tmp/") + prefix + "_XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return std::string();
  close(fd);
  std::remove(name.c_str());
  const std::string png = name + ".png";
  const std::string cmd =
      "ffmpeg -nostdin -v error -f lavfi -i \"" + source + "\" -frames:v 1 -y " + png;
  return std::system(cmd.c_str()) == 0 ? png : std::string();
}

// The still the pans look at: a detailed part of the set with fixed grain, 1920x2160, made once
// per process; empty when FFmpeg could not make it.
inline const std::string& PanStill() {
  static const TempFile still{LavfiStill(
      "motion_clip_still",
      "mandelbrot=s=1920x2160:maxiter=600:start_scale=0.03:start_x=-0.7436438870:"
      "start_y=0.1318259042:outer=normalized_iteration_count,noise=alls=12")};
  return still.path;
}

// A still of little detail: a smooth part of the set (wide bands of colour, a thin boundary),
// 1280x2880, made once per process; empty when FFmpeg could not make it.
inline const std::string& SmoothStill() {
  static const TempFile still{
      LavfiStill("motion_clip_smooth", "mandelbrot=s=1280x2880:maxiter=300:start_scale=0.4")};
  return still.path;
}

// The smooth still seen through a 1280x720 window panning `v` rows a picture, or (with `accel`)
// speeding up by `accel` rows a picture every 10 inputs; it turns back at the still's edges.
inline std::string SmoothPanInput(int v, int accel = 0) {
  const std::string at = accel ? std::to_string(accel) + "*n*(n-1)/20" : std::to_string(v) + "*n";
  return "-i " + SmoothStill() +
         " -vf \"loop=loop=-1:size=1,crop=1280:720:x=0:y='1080+1080*2/PI*asin(sin(PI*(" + at +
         ")/2160))',format=yuv420p\"";
}

// A triangle wave of speed v over `travel` samples: the window turns back at the still's edges.
inline std::string Axis(int v, int travel) {
  const std::string t = std::to_string(travel / 2);
  return t + "+" + t + "*2/PI*asin(sin(PI*(" + std::to_string(v) + ")*n/" + std::to_string(travel) +
         "))";
}

// The still seen through a 1280x720 window moving (vx, vy) samples a picture.
inline std::string PanInput(int vx, int vy) {
  return "-i " + PanStill() + " -vf \"loop=loop=-1:size=1,crop=1280:720:x='" + Axis(vx, 640) +
         "':y='" + Axis(vy, 1440) + "',format=yuv420p\"";
}

// A zoom into the set by about 3 % a picture (a factor of 10000 over 10 s) with temporal noise.
inline std::string ZoomInput(int w = 1280, int h = 720) {
  return "-f lavfi -i \"mandelbrot=s=" + std::to_string(w) + "x" + std::to_string(h) +
         ":r=30:maxiter=300:start_x=-0.7436438870:start_y=0.1318259042:start_scale=3:"
         "end_scale=0.0003:end_pts=300,noise=alls=10:allf=t,format=yuv420p\"";
}

}  // namespace motion_clips
