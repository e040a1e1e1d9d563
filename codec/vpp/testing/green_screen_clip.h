#pragma once
// The green-screen clip of the background-extraction checks, as FFmpeg lavfi graphs: a noisy
// 0x00B140 backdrop behind a grey testsrc2 box of 320 x 240 moving by (2, 1) per picture from
// (100, 100), and its truth: the box alone, white on black, through the same chain, so that it
// sits where the clip's box sits and is rounded as the clip's overlay rounds it (the overlay's
// picture count starts at 1, so the first box is at (102, 101) rounded to (102, 100)).

#include <cstdint>
#include <string>

namespace ns_vpp::test {

// Whether a pixel of the truth (bright where the box is) lies on the box's edge: a neighbour
// differs. The clip's overlay works in 4:2:0, so its box edges carry the box's chroma a pixel
// beyond the box; those pixels are mixed and count neither way.
inline bool OnTruthEdge(const uint8_t* truth, int width, int height, int x, int y) {
  const bool in = truth[size_t(y) * width + x] >= 128;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int nx = x + dx, ny = y + dy;
      if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
      if ((truth[size_t(ny) * width + nx] >= 128) != in) return true;
    }
  }
  return false;
}

inline std::string BoxOverlayGraph(const std::string& backdrop, const std::string& box) {
  return backdrop + ",format=gbrp[bg];" + box +
         ":r=25,hue=s=0[fg];[bg][fg]overlay=x='100+2*n':y='100+n':shortest=1,format=gbrp";
}

// The clip at 1280 x 720, optionally with a vignette and a +-20 drift of the backdrop.
inline std::string GreenScreenGraph(int frames, bool vignette_and_drift = false) {
  std::string bg = "color=c=0x00B140:s=1280x720:r=25,trim=end_frame=" + std::to_string(frames);
  if (vignette_and_drift)
    bg += ",format=yuv444p,eq=brightness='0.078*sin(2*PI*t/3)':eval=frame,vignette=PI/8";
  bg += ",format=gbrp,noise=alls=3:allf=t";
  return BoxOverlayGraph(bg, "testsrc2=s=320x240");
}

inline std::string GreenScreenTruthGraph(int frames) {
  return BoxOverlayGraph("color=c=black:s=1280x720:r=25,trim=end_frame=" + std::to_string(frames),
                         "color=c=white:s=320x240");
}

}  // namespace ns_vpp::test
