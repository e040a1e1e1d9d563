#pragma once
// The libx264 peer the encoder benches compare against: preset superfast, tune zerolatency, one
// thread, no B pictures, a single IDR, quiet. Callers add their rate settings and the profile.

#include <x264.h>

inline void SetX264PeerParams(x264_param_t* p, int w, int h) {
  x264_param_default_preset(p, "superfast", "zerolatency");
  p->i_threads = 1;
  p->i_lookahead_threads = 1;
  p->b_sliced_threads = 0;
  p->i_width = w;
  p->i_height = h;
  p->i_csp = X264_CSP_I420;
  p->i_bframe = 0;
  p->i_keyint_max = 100000;
  p->i_log_level = X264_LOG_NONE;
}
