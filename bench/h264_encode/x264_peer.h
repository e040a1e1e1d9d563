#pragma once
// The libx264 peers the encoder benches compare against. The first: preset superfast, tune
// zerolatency, one thread, no B pictures, a single IDR, quiet. Callers add their rate settings
// and the profile.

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

// The second: the same peer told to do about the analysis our camera decision does per
// macroblock (fast decision level, SATD metric), so that the speed ratio against it measures
// kernel and code efficiency rather than the amount of search. cabac: our entropy coder in the
// run being compared (connect mode 0 codes CABAC with Main and High).
inline void SetX264MatchedParams(x264_param_t* p, int w, int h, bool cabac) {
  SetX264PeerParams(p, w, h);
  // P macroblocks: 16x16, then 8x8 with whole 8x8 sub-blocks and the 16x8 / 8x16 halves (no
  // 8x4, 4x8 or 4x4); intra 16x16 and intra 4x4 in P and I slices (no intra 8x8).
  p->analyse.inter = X264_ANALYSE_I4x4 | X264_ANALYSE_PSUB16x16;
  p->analyse.intra = X264_ANALYSE_I4x4;
  // We code 4x4 transforms only.
  p->analyse.b_transform_8x8 = 0;
  // Integer search: a one-sample diamond walked from the predictor and neighbour candidates,
  // inside +-16 samples.
  p->analyse.i_me_method = X264_ME_DIA;
  p->analyse.i_me_range = 16;
  // Costs compared by SATD (our metric level 3), after a half- and a quarter-sample step.
  p->analyse.i_subpel_refine = 2;
  // Luma only in the searches, one reference for every partition, no weighted prediction.
  p->analyse.b_chroma_me = 0;
  p->i_frame_reference = 1;
  p->analyse.b_mixed_references = 0;
  p->analyse.i_weighted_pred = X264_WEIGHTP_NONE;
  // Plain quantisation with no psychovisual terms; the skip test before the search stays, as
  // ours runs where the neighbourhood suggests a skip.
  p->analyse.i_trellis = 0;
  p->analyse.b_psy = 0;
  p->analyse.b_fast_pskip = 1;
  p->b_cabac = cabac ? 1 : 0;
  // In-loop deblocking with zero offsets, as ours.
  p->b_deblocking_filter = 1;
  p->i_deblocking_filter_alphac0 = 0;
  p->i_deblocking_filter_beta = 0;
}
