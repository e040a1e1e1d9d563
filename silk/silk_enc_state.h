// State and per-frame records of the SILK encoder, and its internal steps.
#pragma once

#include <cstdint>

#include "silk/silk_dec_state.h"
#include "silk/silk_encoder.h"
#include "silk/silk_resampler.h"

// Declares the memory of the encoder and its internal steps. silk_encoder_state persists between
// frames and keeps what one frame leaves for the next, such as filter delays, smoothed measures
// and earlier lags. silk_frame_control carries one frame's analysis results and coded indices from
// step to step, which is why many steps take both. Order matters: silk_enc_vad fills the speech
// activity and band qualities that silk_enc_hp_filter then reads. The constants fix array sizes
// inside these structs, so raising a limit also grows the state.
inline constexpr int kSilkEncMaxPayload = 1024;
// Sets the row length of the shaping coefficients and the length of the filter memories that go
// with them; warp_state needs one element more.
inline constexpr int kSilkMaxShapeOrder = 16;
inline constexpr int kSilkMaxNlsfStages = 10;
inline constexpr int kSilkDelDecMaxStates = 4;
inline constexpr int kSilkDecisionDelay = 32;
inline constexpr int kSilkPrefilterHistory = 512;
// Two frames and 5 ms of look-ahead at 24 kHz.
inline constexpr int kSilkSignalBuffer = 2 * kSilkMaxFrame + 5 * 24;

// The output bytes are held inside the struct, so assigning one coder to another copies everything
// written so far along with the interval.
struct silk_range_encoder {
  int32_t length;
  int32_t index;
  uint32_t base_q32;
  uint32_t range_q16;
  int32_t error;  // 0, or -1 once a byte would have gone beyond the buffer
  uint8_t buffer[kSilkEncMaxPayload];
};

// Must go through silk_vad_init before the first frame: the noise levels and their inverses start
// from nonzero values there, and every later update builds on the previous ones.
struct silk_vad_state {
  int32_t split_state[3][2];  // filter bank: fs/2, fs/4 and fs/8 splits
  // Energy of the last quarter of the previous frame, per band. It counts at half weight in its
  // own frame and in full as the start of the next one, which overlaps the measurements.
  int32_t last_subframe_energy[4];
  int32_t ratio_smooth_q8[4];
  // Last sample of the lowest band, already halved, so that the differencing of the next frame
  // continues without a jump at the boundary.
  int16_t diff_state;
  int32_t noise_level[4];
  // The smoothing runs on this inverse, and noise_level is recomputed from it on each update.
  // Changing noise_level alone therefore has no lasting effect.
  int32_t inv_noise_level[4];
  int32_t noise_bias[4];
  // Starts at 15 and goes up by one per frame. Below 1000 it forces a minimum adaptation speed on
  // the noise levels, so that they settle quickly at the start.
  int32_t counter;
};

// The filter does nothing while counter is 0 or less, so a transition starts when counter is set
// to a positive value. The filter only advances counter, up to 128 in mode 0 and 256 in mode 1,
// and then holds the end row; leaving the transition is up to the code that owns this state.
struct silk_lp_transition_state {
  int32_t state[2];
  int32_t counter;
  int32_t mode;  // 0 switching down, 1 switching up
};

struct silk_swb_detector {
  int32_t state[3][2];
  int32_t consecutive_above;
  int32_t active_speech_ms;
  int32_t swb_detected;
  int32_t wb_detected;
};

struct silk_lbrr_slot {
  uint8_t payload[kSilkEncMaxPayload];
  int32_t bytes;
  int32_t usage;  // 0 none, 1 next packet, 2 next two packets
};

struct silk_nsq_state {
  int16_t xq[2 * kSilkMaxFrame];
  int32_t shp_q10[2 * kSilkMaxFrame];
  // The extra kSilkDecisionDelay entries leave room for history in front of or behind one subframe
  // of the longest size.
  int32_t lpc_q14[kSilkMaxSubframe + kSilkDecisionDelay];
  int32_t ar2_q14[kSilkMaxShapeOrder];
  int32_t lf_ar_q12;
  int32_t lag_prev;
  int32_t ltp_idx;
  int32_t shp_idx;
  int32_t seed;
  int32_t prev_inv_gain_q16;
  int32_t rewhite;
};

struct silk_shape_state {
  int32_t last_gain_index;
  float harm_boost_smth;
  float harm_shape_gain_smth;
  float tilt_smth;
};

struct silk_prefilter_state {
  float shp_hist[kSilkPrefilterHistory];
  int32_t shp_idx;
  float warp_state[kSilkMaxShapeOrder + 1];
  float lf_ar;
  float lf_ma;
  float last_residual;
  int32_t lag_prev;
};

struct silk_predict_state {
  int32_t pitch_lpc_win_length;
  int32_t min_pitch_lag;
  int32_t max_pitch_lag;
  float prev_nlsf[kSilkMaxOrder];
};

// A codebook in the float form the NLSF search works on (vectors / 32768, rates / 32).
struct silk_nlsf_codebook_float {
  const silk_nlsf_codebook* cb;
  const float* vectors;
  const float* rates;
  const float* vectors_t;  // each stage transposed: order rows of its vectors
};

const silk_nlsf_codebook_float* silk_nlsf_codebook_float_for(int order, int signal_type);

// Holds both the indices that are written to the packet and the float results that lead to them.
// Fields are filled by different steps, so a step may only read what an earlier one has set for
// this frame.
struct silk_frame_control {
  // What is coded.
  int32_t lag_index;
  int32_t contour_index;
  int32_t periodicity;
  int32_t ltp_index[kSilkSubframes];
  int32_t nlsf_index[kSilkMaxNlsfStages];
  int32_t nlsf_interp_q2;
  int32_t gain_index[kSilkSubframes];
  int32_t seed;
  int32_t ltp_scale_index;
  int32_t rate_level;
  int32_t offset_type;
  int32_t signal_type;
  int32_t pitch_lags[kSilkSubframes];
  int32_t lbrr_usage;
  int32_t gains_q16[kSilkSubframes];  // dequantised gains, exactly as the decoder derives them
  // Analysis results.
  float gains[kSilkSubframes];
  float pred_coef[2][kSilkMaxOrder];
  float ltp_coef[kSilkLtpOrder * kSilkSubframes];
  float ltp_scale;
  float ar1[kSilkSubframes][kSilkMaxShapeOrder];
  float ar2[kSilkSubframes][kSilkMaxShapeOrder];
  float lf_ma[kSilkSubframes];
  float lf_ar[kSilkSubframes];
  float prefilter_gain[kSilkSubframes];
  float tilt[kSilkSubframes];
  float harm_boost[kSilkSubframes];
  float harm_shape_gain[kSilkSubframes];
  float res_nrg[kSilkSubframes];
  float lambda;
  float input_quality;
  float coding_quality;
  float current_snr_db;
  float sparseness;
  float pred_gain;
  float ltp_gain;
  // The high-pass cutoff chosen by silk_enc_hp_filter, between 80 and 150 Hz.
  float lowest_pitch_hz;
  // Ordered from the lowest band to the highest, each from 0 to just under 1. The high-pass filter
  // uses entry 0 to decide how far to trust the measured pitch.
  float input_quality_bands[4];
  // Signed, from -1 to just under 1; 0 means that the weighted band levels balance out.
  float input_tilt;
};

// Embeds four payload buffers of kSilkEncMaxPayload bytes, two in the range encoders and two in
// the redundancy slots, besides the signal histories. That makes it a large object, better kept on
// the heap than on a small stack.
struct silk_encoder_state {
  silk_range_encoder rc;
  silk_range_encoder rc_lbrr;

  int32_t hp_state[2];
  silk_lp_transition_state lp;
  silk_vad_state vad;

  int32_t lbrr_last_gain_index;
  // Read by silk_enc_hp_filter before the current frame has a type of its own, so it has to hold
  // the type of the frame before.
  int32_t prev_signal_type;
  int32_t type_offset_prev;
  // In samples at fs_khz. The high-pass filter turns it into hertz with the current fs_khz, for
  // example 16000 / 100 = 160 Hz, so the lag and the rate must belong together.
  int32_t prev_lag;
  int32_t prev_lag_index;

  int32_t api_rate;
  int32_t prev_api_rate;
  int32_t max_internal_khz;
  int32_t fs_khz;
  int32_t fs_khz_changed;
  int32_t frame_length;
  int32_t subfr_length;
  int32_t la_pitch;
  int32_t la_shape;
  int32_t shape_win_length;
  int32_t target_rate;
  int32_t packet_ms;
  int32_t loss;
  int32_t frame_counter;
  int32_t complexity;
  int32_t del_dec_states;
  int32_t use_interp_nlsfs;
  int32_t shaping_order;
  int32_t order;
  int32_t pitch_complexity;
  int32_t pitch_lpc_order;
  int32_t pitch_threshold_q16;
  int32_t ltp_low_complexity;
  int32_t nlsf_survivors;
  int32_t first_frame_after_reset;
  int32_t controlled_since_payload;
  int32_t warping_q16;

  int16_t input_buf[kSilkMaxFrame];
  int32_t input_fill;
  int32_t frames_in_payload;
  int32_t bytes_at_last_frame;

  const silk_nlsf_codebook* nlsf_cb[2];  // by signal type
  silk_lbrr_slot lbrr[2];
  int32_t lbrr_oldest;
  int32_t use_in_band_fec;
  int32_t lbrr_enabled;
  int32_t lbrr_gain_increase;
  int32_t bitrate_diff;
  int32_t switch_up_bps;
  int32_t switch_down_bps;

  silk_resampler_state resampler;

  int32_t no_speech_counter;
  int32_t dtx_allowed;
  int32_t in_dtx;
  int32_t vad_flag;
  silk_swb_detector swb;

  int8_t pulses[kSilkMaxFrame];
  int8_t pulses_lbrr[kSilkMaxFrame];

  // Base-2 logarithm of a frequency in hertz, so steps are fractions of an octave; 80 Hz is about
  // 6.32. hp_smth2 follows this value more slowly and gives the cutoff.
  float hp_smth1;
  float hp_smth2;
  silk_shape_state shape;
  silk_prefilter_state prefilter;
  silk_predict_state predict;
  silk_nsq_state nsq;
  silk_nsq_state nsq_lbrr;
  float x_buf[kSilkSignalBuffer];
  float ltp_corr;
  float mu_ltp;
  float snr_db;
  float avg_gain;
  float buffered_ms;
  // The part of the stream's excess over its target that the redundant copies pay for
  // (silk_enc_frame.cpp).
  float copies_over_ms;
  // The same measure as speech_activity_q8 divided by 256. silk_enc_vad sets both together, and
  // anything else that changes one has to change the other.
  float speech_activity;
  float prev_ltp_gain;
  float hp_ltp_gain;
  const silk_nlsf_codebook_float* nlsf_cb_float[2];

  int32_t speech_activity_q8;
};

// Range encoder and payload writers.
void silk_range_enc_init(silk_range_encoder* rc);
void silk_range_encode(silk_range_encoder* rc, int symbol, const uint16_t* cdf);
int32_t silk_range_length(const silk_range_encoder* rc, int32_t* bytes);
void silk_range_finish(silk_range_encoder* rc);
void silk_encode_pulses(silk_range_encoder* rc, int signal_type, int offset_type,
                        const int8_t* pulses, int frame_length);
// Writes one frame's parameters and pulses. type_offset_prev is the joint-table context; it is
// updated. first is 1 for the first frame of a packet.
void silk_encode_frame_params(silk_range_encoder* rc, const silk_frame_control* c,
                              const int8_t* pulses, int fs_khz, int first,
                              int32_t* type_offset_prev, const silk_nlsf_codebook* cb,
                              int vad_flag);

// Control.
int32_t silk_enc_init_state(silk_encoder_state* s);
int32_t silk_enc_query(const silk_encoder_state* s, silk_enc_settings* out);
// On entry *bytes holds the room in out, on return the size of the packet, or 0 when this call
// completes none.
int32_t silk_enc_encode_samples(const silk_enc_settings* settings, silk_encoder_state* s,
                                const int16_t* samples, int32_t count, uint8_t* out,
                                int32_t* bytes);
int32_t silk_enc_control(silk_encoder_state* s, int32_t packet_ms, int32_t target_rate,
                         int32_t loss, int32_t dtx, int32_t complexity);
int32_t silk_enc_encode_frame(silk_encoder_state* s, uint8_t* out, int32_t* bytes,
                              const int16_t* frame);

// Input analysis.
void silk_vad_init(silk_vad_state* vad);
// frame_length has to be a multiple of 8, because three band splits each halve the sample count,
// and at most kSilkMaxFrame, which sizes the local buffers.
int32_t silk_vad_get_activity(silk_vad_state* vad, int32_t* sa_q8, int32_t* snr_db_q7,
                              int32_t quality_q15[4], int32_t* tilt_q15, const int16_t* x,
                              int frame_length);
void silk_enc_vad(silk_encoder_state* s, silk_frame_control* c, const int16_t* x);
// Call it after silk_enc_vad for the same frame, or it steers the cutoff with stale speech
// activity and unset band qualities.
void silk_enc_hp_filter(silk_encoder_state* s, silk_frame_control* c, int16_t* out,
                        const int16_t* in);
// in and out may be the same buffer, since each sample is read before its place is written.
void silk_lp_transition_filter(silk_lp_transition_state* lp, int16_t* out, const int16_t* in,
                               int length);
void silk_find_pitch_lags(silk_encoder_state* s, silk_frame_control* c, float* res, const float* x);
int silk_pitch_analysis_core(const float* res, int32_t lags[4], int32_t* lag_index,
                             int32_t* contour_index, float* ltp_corr, int prev_lag, float thr1,
                             float thr2, int fs_khz, int complexity);
void silk_swb_detect(silk_swb_detector* d, const int16_t* in, int count);

// Quantisers.
void silk_gains_quant(int32_t indices[4], int32_t gains_q16[4], int32_t* last_index,
                      int conditional);
void silk_process_gains(silk_encoder_state* s, silk_frame_control* c);
void silk_process_nlsfs(silk_encoder_state* s, silk_frame_control* c, float* nlsf);
// taps holds five values for each of the four subframes, and weights one 5 x 5 matrix per
// subframe. Array parameters are plain pointers in C++, so the compiler does not check these
// sizes.
void silk_quant_ltp_gains(float taps[20], int32_t indices[4], int32_t* periodicity,
                          const float weights[4 * 25], float mu, int low_complexity);
void silk_nlsf_msvq_encode(int32_t* indices, float* nlsf, const silk_nlsf_codebook_float* cbf,
                           const float* prev, const float* w, float mu, float mu_fluc,
                           int survivors, int order, int no_fluc);
void silk_interpolate_nlsf_f(float* out, const float* prev, const float* cur, int k, int order);
void silk_find_lpc(float* nlsf, int32_t* interp, const float* prev, int use_interp, int order,
                   const float* x, int sublen);
void silk_find_ltp(float* b, float* w_out, float* ltp_gain, const float* r, const int32_t* lags,
                   const float* wghts, int sub);

// Shaping and prediction.
void silk_noise_shape_analysis(silk_encoder_state* s, silk_frame_control* c, const float* pitch_res,
                               const float* x);
void silk_prefilter(silk_encoder_state* s, const silk_frame_control* c, float* xw, const float* x);
void silk_find_pred_coefs(silk_encoder_state* s, silk_frame_control* c, const float* res_pitch);

// Frame encoding.
// Whether the redundant copies are coded with pulses at the state's internal rate, target and
// complexity (without, they carry only the frames' parameters).
bool silk_lbrr_carries_pulses(const silk_encoder_state* s);
void silk_enc_lbrr_frame(silk_encoder_state* s, silk_frame_control* c, uint8_t* out, int32_t* bytes,
                         const float* xw, int vad_flag);

// Noise-shaping quantiser.
void silk_nsq_frame(silk_encoder_state* s, silk_frame_control* c, const float* xw, int8_t* pulses,
                    int redundant);
