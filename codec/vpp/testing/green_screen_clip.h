#pragma once
// The green-screen clip of the background-extraction checks, as FFmpeg lavfi graphs: a noisy
// 0x00B140 backdrop behind a grey testsrc2 box of 320 x 240 moving by (2, 1) per picture from
// (100, 100), and its truth: the box alone, white on black, through the same chain, so that it
// sits where the clip's box sits and is rounded as the clip's overlay rounds it.

#include <string>

namespace ns_vpp::test {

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
