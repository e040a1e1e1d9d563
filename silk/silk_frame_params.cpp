/*
 * Turns one frame of range-coded payload into decoder parameters and signed excitation pulses, and
 * keeps the decoder state that later frames are coded against. Symbols are read in strict stream
 * order, because each decode moves the range decoder on and many tables are picked by values read
 * earlier. The first frame of a packet carries the internal rate and absolutely coded values;
 * later frames are coded relative to the previous one. Errors are left in the range decoder's
 * error field, not returned, so callers must look there.
 */
#include "silk/silk_frame_params.h"

#include <cstring>

#include "silk/silk_conceal.h"
#include "silk/silk_fixed.h"
#include "silk/silk_sigproc.h"
#include "silk/silk_tables.h"

using namespace silk;

namespace {

// Each codebook gives its stage count, a per-stage table, the CDFs, the stage vectors and the
// minimum spacing. In the per-stage table, column 2 is the start symbol for decoding, column 3 the
// stage's first vector and column 4 its offset into the CDFs.
constexpr silk_nlsf_codebook kCb10Voiced = {
    6, silk_nlsf_cb_order10_voiced_stages, silk_nlsf_cb_order10_voiced_cdf,
    silk_nlsf_cb_order10_voiced_vectors_q15, silk_nlsf_cb_order10_voiced_min_spacing_q15};
constexpr silk_nlsf_codebook kCb10Unvoiced = {
    6, silk_nlsf_cb_order10_unvoiced_stages, silk_nlsf_cb_order10_unvoiced_cdf,
    silk_nlsf_cb_order10_unvoiced_vectors_q15, silk_nlsf_cb_order10_unvoiced_min_spacing_q15};
constexpr silk_nlsf_codebook kCb16Voiced = {
    10, silk_nlsf_cb_order16_voiced_stages, silk_nlsf_cb_order16_voiced_cdf,
    silk_nlsf_cb_order16_voiced_vectors_q15, silk_nlsf_cb_order16_voiced_min_spacing_q15};
constexpr silk_nlsf_codebook kCb16Unvoiced = {
    10, silk_nlsf_cb_order16_unvoiced_stages, silk_nlsf_cb_order16_unvoiced_cdf,
    silk_nlsf_cb_order16_unvoiced_vectors_q15, silk_nlsf_cb_order16_unvoiced_min_spacing_q15};
// Sizes the per-stage arrays in silk_read_frame_params, so it must not be smaller than the largest
// stage count above, 10.
constexpr int kMaxStages = 10;

// Indexed by the decoded sampling-rate symbol, and in the same order as the rows of
// silk_decoder_lowcut_q13, so the two must change together.
constexpr int kRates[4] = {8, 12, 16, 24};

// Split tables by tree level, with the largest total each one holds.
struct ShellTable {
  // Rows for the different totals lie end to end; silk_shell_table_offsets[total] finds the start
  // of one.
  const uint16_t* cdf;
  int max_total;
};
constexpr ShellTable kShell2 = {silk_cdf_shell_split_2, 6};
constexpr ShellTable kShell4 = {silk_cdf_shell_split_4, 8};
constexpr ShellTable kShell8 = {silk_cdf_shell_split_8, 12};
constexpr ShellTable kShell16 = {silk_cdf_shell_split_16, 18};

// Divides a pulse count between two halves. Only the left count is coded and the right is the
// remainder: total 5 with symbol 3 gives 3 and 2.
void split(int32_t* left, int32_t* right, silk_range_dec* rc, int32_t total,
           const ShellTable& table) {
  // An empty node has one possible split, so no symbol is read for it.
  if (total <= 0) {
    *left = 0;
    *right = 0;
    return;
  }
  // Tested before the table lookup, because a larger total would index outside this level's rows.
  // A total of 7 at kShell2, whose limit is 6, sets the error and yields zeros.
  if (total > table.max_total) {  // a split no valid stream can reach
    rc->error = kSilkRangeOutOfCdf;
    *left = 0;
    *right = 0;
    return;
  }
  int sym;
  silk_range_decode(&sym, rc, &table.cdf[silk_shell_table_offsets[total]], total >> 1);
  *left = sym;
  *right = total - sym;
}

}  // namespace

// Does nothing when the rate is unchanged, so filter memory and history carry over between
// packets. A real change recomputes the lengths (24 kHz gives 480-sample frames and 120-sample
// subframes), selects the codebooks and resets the state tied to the old rate.
void silk_set_internal_rate(silk_dec_state* s, int fs_khz) {
  if (s->fs_khz == fs_khz) return;
  s->fs_khz = fs_khz;
  s->frame_length = 20 * fs_khz;
  s->subfr_length = 5 * fs_khz;
  if (fs_khz == 8) {
    s->order = 10;
    s->nlsf_cb[kSilkVoiced] = &kCb10Voiced;
    s->nlsf_cb[kSilkUnvoiced] = &kCb10Unvoiced;
  } else {
    s->order = 16;
    s->nlsf_cb[kSilkVoiced] = &kCb16Voiced;
    s->nlsf_cb[kSilkUnvoiced] = &kCb16Unvoiced;
  }
  // Samples, filter memory and NLSFs from the old rate do not fit the new rate or order. Because
  // the previous NLSFs become zeros, first_frame_after_reset makes the next frame skip
  // interpolation from them.
  std::memset(s->lpc_q14, 0, sizeof(int32_t) * kSilkMaxOrder);
  std::memset(&s->out_hist[0], 0, sizeof(int16_t) * kSilkMaxFrame);
  std::memset(s->prev_nlsf_q15, 0, sizeof(s->prev_nlsf_q15));
  s->lag_prev = 100;
  s->last_gain_index = 1;
  s->prev_signal_type = 0;
  s->first_frame_after_reset = 1;
  int row = 2;  // 16 kHz for anything unexpected
  for (int i = 0; i < 4; i++) {
    if (kRates[i] == fs_khz) row = i;
  }
  s->lowcut_q13 = silk_decoder_lowcut_q13[row];
}

// An order other than 10 gets the order-16 books, the same split silk_set_internal_rate makes
// between 8 kHz and the higher rates.
const silk_nlsf_codebook* silk_nlsf_codebook_for(int order, int signal_type) {
  if (order == 10) return signal_type == kSilkVoiced ? &kCb10Voiced : &kCb10Unvoiced;
  return signal_type == kSilkVoiced ? &kCb16Voiced : &kCb16Unvoiced;
}

void silk_dec_init(silk_dec_state* s) {
  // Zeroing also sets fs_khz to 0, so the rate call below cannot return early and fills in the
  // lengths and codebooks.
  std::memset(s, 0, sizeof(*s));
  silk_set_internal_rate(s, 24);
  s->first_frame_after_reset = 1;
  s->prev_inv_gain_q16 = 65536;
  silk_comfort_noise_reset(s);
  // Needs frame_length, so it must follow the rate call; with 480 samples it stores 240.
  s->plc.pitch_lag_q8 = s->frame_length >> 1;
}

// The base lag is 2 ms plus the index, and the contour adds one offset per subframe. At 16 kHz,
// index 10 gives base 42, so a contour offset of -1 gives lag 41. The 8 kHz rate has its own
// contour table, so contour_index must come from the matching CDF.
void silk_read_pitch_lags(int lag_index, int contour_index, int32_t lags[kSilkSubframes],
                          int fs_khz) {
  const int base = 2 * fs_khz + lag_index;
  for (int k = 0; k < kSilkSubframes; k++) {
    lags[k] = base + (fs_khz == 8 ? silk_pitch_contour_8khz[k][contour_index]
                                  : silk_pitch_contour[k][contour_index]);
  }
}

// Spreads a block's pulse total over 16 positions through a binary tree: 16, 8, 4, then 2 samples
// per node. The left branch is finished before the right one, and this order must stay because it
// is the order of the symbols in the stream. A total of 1 costs four symbols, one per level, since
// empty nodes read nothing.
void silk_shell_read(int32_t p0[16], silk_range_dec* rc, int total) {
  int32_t p3[2], p2[4], p1[8];
  split(&p3[0], &p3[1], rc, total, kShell16);
  split(&p2[0], &p2[1], rc, p3[0], kShell8);
  split(&p1[0], &p1[1], rc, p2[0], kShell4);
  split(&p0[0], &p0[1], rc, p1[0], kShell2);
  split(&p0[2], &p0[3], rc, p1[1], kShell2);
  split(&p1[2], &p1[3], rc, p2[1], kShell4);
  split(&p0[4], &p0[5], rc, p1[2], kShell2);
  split(&p0[6], &p0[7], rc, p1[3], kShell2);
  split(&p2[2], &p2[3], rc, p3[1], kShell8);
  split(&p1[4], &p1[5], rc, p2[2], kShell4);
  split(&p0[8], &p0[9], rc, p1[4], kShell2);
  split(&p0[10], &p0[11], rc, p1[5], kShell2);
  split(&p1[6], &p1[7], rc, p2[3], kShell4);
  split(&p0[12], &p0[13], rc, p1[6], kShell2);
  split(&p0[14], &p0[15], rc, p1[7], kShell2);
}

// Applies signs to the magnitudes in place; zeros have no sign symbol. The probability comes from
// groups of nine rate levels, one group per signal and offset type: signal type 1, offset 0, level
// 3 reads entry 21.
void silk_read_signs(silk_range_dec* rc, int32_t* q, int length, int signal_type, int offset_type,
                     int rate_level) {
  const uint16_t cdf[3] = {0, silk_cdf_sign[9 * (2 * signal_type + offset_type) + rate_level],
                           65535};
  for (int i = 0; i < length; i++) {
    if (q[i] > 0) {
      int bit;
      silk_range_decode(&bit, rc, cdf, 1);
      // Maps bit 1 to +1 and bit 0 to -1.
      q[i] = mul32(q[i], 2 * bit - 1);
    }
  }
}

// Reads the excitation in four passes over the whole frame: block sums, pulse positions, extra low
// bits, then signs. The passes cannot be merged per block, since the stream holds them in this
// order.
void silk_read_pulses(silk_range_dec* rc, silk_dec_params* p, int32_t* q, int frame_length) {
  int level;
  silk_range_decode(&level, rc, silk_cdf_rate_level[p->signal_type], silk_cdf_rate_level_start);
  p->rate_level = level;
  const int blocks = frame_length / 16;
  int sums[kSilkMaxFrame / 16];
  int lsbs[kSilkMaxFrame / 16];
  for (int i = 0; i < blocks; i++) {
    lsbs[i] = 0;
    silk_range_decode(&sums[i], rc, silk_cdf_pulses_per_block[level],
                      silk_cdf_pulses_per_block_start);
    // 19 is an escape, not a count: it adds one low bit per sample for the block and the sum is
    // read again from row 9. Reading 19, 19, 7 gives two low bits and a sum of 7.
    while (sums[i] == 19) {
      lsbs[i]++;
      silk_range_decode(&sums[i], rc, silk_cdf_pulses_per_block[9],
                        silk_cdf_pulses_per_block_start);
    }
  }
  for (int i = 0; i < blocks; i++) {
    if (sums[i] > 0) {
      silk_shell_read(&q[16 * i], rc, sums[i]);
    } else {
      std::memset(&q[16 * i], 0, 16 * sizeof(int32_t));
    }
  }
  // Each extra bit doubles the magnitude and adds itself: 3 followed by bits 1 and 0 becomes 7,
  // then 14. Zero samples read bits too and may become nonzero, which is why signs are decoded
  // only after this pass.
  for (int i = 0; i < blocks; i++) {
    const int n = lsbs[i];
    if (n == 0) continue;
    for (int k = 0; k < 16; k++) {
      int32_t v = q[16 * i + k];
      for (int j = 0; j < n; j++) {
        int bit;
        silk_range_decode(&bit, rc, silk_cdf_lsb, silk_cdf_lsb_start);
        v = add32(lshift32(v, 1), bit);
      }
      q[16 * i + k] = v;
    }
  }
  silk_read_signs(rc, q, frame_length, p->signal_type, p->offset_type, level);
}

// Rebuilds the NLSF vector by adding one codebook vector from each stage, then passes it through
// silk_nlsf_spread with the codebook's minimum spacing, as the sum alone need not keep neighbours
// apart. With order 10, a stage starting at vector 64 and index 2 reads from element 660.
void silk_nlsf_msvq_read(int32_t* nlsf, const silk_nlsf_codebook* cb, const int* indices,
                         int order) {
  const int16_t* v = &cb->vectors[(cb->stage[0][3] + indices[0]) * order];
  for (int i = 0; i < order; i++) nlsf[i] = v[i];
  for (int s = 1; s < cb->stages; s++) {
    v = &cb->vectors[(cb->stage[s][3] + indices[s]) * order];
    for (int i = 0; i < order; i++) nlsf[i] += v[i];
  }
  silk_nlsf_spread(nlsf, cb->min_spacing, order);
}

// This table, the start symbols and the codebooks below are all indexed by the decoded
// periodicity, so their order must agree.
static const uint16_t* const kLtpGainCdf[3] = {
    silk_cdf_ltp_gain_periodicity0, silk_cdf_ltp_gain_periodicity1, silk_cdf_ltp_gain_periodicity2};
static const int kLtpGainStart[3] = {silk_cdf_ltp_gain_periodicity0_start,
                                     silk_cdf_ltp_gain_periodicity1_start,
                                     silk_cdf_ltp_gain_periodicity2_start};
static const int16_t* const kLtpCodebook[3] = {silk_ltp_codebook_periodicity0_q14,
                                               silk_ltp_codebook_periodicity1_q14,
                                               silk_ltp_codebook_periodicity2_q14};

// With full at 0 the NLSF to LPC conversion is skipped, yet the same symbols are consumed and the
// state is updated the same way, so the following frame still decodes correctly.
void silk_read_frame_params(silk_dec_state* s, silk_dec_params* p, int32_t pulses[kSilkMaxFrame],
                            int full) {
  silk_range_dec* rc = &s->rc;
  int ix;
  // The rate has to be settled first, because the codebooks, order, lag tables and frame length
  // used below depend on it.
  if (s->frames_decoded == 0) {
    silk_range_decode(&ix, rc, silk_cdf_sampling_rate, silk_cdf_sampling_rate_start);
    if (ix < 0 || ix > 3) {
      rc->error = kSilkRangeBadRate;
      return;
    }
    silk_set_internal_rate(s, kRates[ix]);
  }

  int type_offset;
  if (s->frames_decoded == 0) {
    silk_range_decode(&type_offset, rc, silk_cdf_type_offset_first,
                      silk_cdf_type_offset_first_start);
  } else {
    silk_range_decode(&type_offset, rc, silk_cdf_type_offset_joint[s->type_offset_prev],
                      silk_cdf_type_offset_joint_start);
  }
  // The joint symbol packs both types: 3 means signal type 1 with offset type 1. It is kept whole
  // to select the next frame's CDF.
  p->signal_type = type_offset >> 1;
  p->offset_type = type_offset & 1;
  s->type_offset_prev = type_offset;

  int gain_ix[kSilkSubframes];
  // Only a packet's first gain is coded on its own; the others are deltas, so last_gain_index must
  // carry over from frame to frame.
  if (s->frames_decoded == 0) {
    silk_range_decode(&gain_ix[0], rc, silk_cdf_gain_independent[p->signal_type],
                      silk_cdf_gain_independent_start);
  } else {
    silk_range_decode(&gain_ix[0], rc, silk_cdf_gain_delta, silk_cdf_gain_delta_start);
  }
  for (int k = 1; k < kSilkSubframes; k++)
    silk_range_decode(&gain_ix[k], rc, silk_cdf_gain_delta, silk_cdf_gain_delta_start);
  int last = s->last_gain_index;
  silk_gains_from_indices(p->gains_q16, gain_ix, &last, s->frames_decoded);
  s->last_gain_index = last;

  const silk_nlsf_codebook* cb = s->nlsf_cb[p->signal_type];
  const uint16_t* cdfs[kMaxStages];
  int starts[kMaxStages];
  int nlsf_ix[kMaxStages];
  for (int k = 0; k < cb->stages; k++) {
    cdfs[k] = &cb->cdf[cb->stage[k][4]];
    starts[k] = cb->stage[k][2];
  }
  silk_range_decode_multi(nlsf_ix, rc, cdfs, starts, cb->stages);
  int32_t nlsf[kSilkMaxOrder];
  silk_nlsf_msvq_read(nlsf, cb, nlsf_ix, s->order);

  int interp;
  silk_range_decode(&interp, rc, silk_cdf_nlsf_interpolation, silk_cdf_nlsf_interpolation_start);
  // The symbol is read even when overridden, to stay in step with the stream. A factor of 4 means
  // no interpolation.
  if (s->first_frame_after_reset == 1) interp = 4;
  p->nlsf_interp_q2 = interp;

  if (full) {
    silk_nlsf_to_lpc_stable(p->pred_coef_q12[1], nlsf, s->order);
    if (interp < 4) {
      int32_t nlsf0[kSilkMaxOrder];
      for (int i = 0; i < s->order; i++) {
        // Moves interp quarters of the way from the previous NLSFs to the new ones: from 1000 to
        // 2000 with interp 1 gives 1250.
        nlsf0[i] = s->prev_nlsf_q15[i] + ((interp * (nlsf[i] - s->prev_nlsf_q15[i])) >> 2);
      }
      silk_nlsf_to_lpc_stable(p->pred_coef_q12[0], nlsf0, s->order);
    } else {
      std::memcpy(p->pred_coef_q12[0], p->pred_coef_q12[1], sizeof(int16_t) * s->order);
    }
  }
  // Must come after the interpolation, which still needs the old values.
  std::memcpy(s->prev_nlsf_q15, nlsf, sizeof(int32_t) * s->order);
  // Slot 0 may hold its own interpolated filter, so each slot is expanded separately after a loss.
  if (s->loss_count) {
    silk_bw_expand(p->pred_coef_q12[0], s->order, 63570);
    silk_bw_expand(p->pred_coef_q12[1], s->order, 63570);
  }

  if (p->signal_type == kSilkVoiced) {
    int lag_ix, contour_ix;
    switch (s->fs_khz) {
      case 8:
        silk_range_decode(&lag_ix, rc, silk_cdf_pitch_lag_8khz, silk_cdf_pitch_lag_8khz_start);
        break;
      case 12:
        silk_range_decode(&lag_ix, rc, silk_cdf_pitch_lag_12khz, silk_cdf_pitch_lag_12khz_start);
        break;
      case 16:
        silk_range_decode(&lag_ix, rc, silk_cdf_pitch_lag_16khz, silk_cdf_pitch_lag_16khz_start);
        break;
      default:
        silk_range_decode(&lag_ix, rc, silk_cdf_pitch_lag_24khz, silk_cdf_pitch_lag_24khz_start);
        break;
    }
    if (s->fs_khz == 8) {
      silk_range_decode(&contour_ix, rc, silk_cdf_pitch_contour_8khz,
                        silk_cdf_pitch_contour_8khz_start);
    } else {
      silk_range_decode(&contour_ix, rc, silk_cdf_pitch_contour, silk_cdf_pitch_contour_start);
    }
    silk_read_pitch_lags(lag_ix, contour_ix, p->pitch_lags, s->fs_khz);

    int per;
    silk_range_decode(&per, rc, silk_cdf_ltp_periodicity, silk_cdf_ltp_periodicity_start);
    p->periodicity = per;
    // The periodicity picks one of three codebooks for the whole frame; each subframe then picks
    // its own row of kSilkLtpOrder taps.
    for (int k = 0; k < kSilkSubframes; k++) {
      int cbk;
      silk_range_decode(&cbk, rc, kLtpGainCdf[per], kLtpGainStart[per]);
      std::memcpy(&p->ltp_coef_q14[k * kSilkLtpOrder], &kLtpCodebook[per][cbk * kSilkLtpOrder],
                  sizeof(int16_t) * kSilkLtpOrder);
    }
    int scale;
    silk_range_decode(&scale, rc, silk_cdf_ltp_scale, silk_cdf_ltp_scale_start);
    p->ltp_scale_q14 = silk_ltp_scales_q14[scale];
  } else {
    // Clears what an earlier voiced frame may have left in the parameters.
    std::memset(p->pitch_lags, 0, sizeof(p->pitch_lags));
    std::memset(p->ltp_coef_q14, 0, sizeof(p->ltp_coef_q14));
    p->periodicity = 0;
    p->ltp_scale_q14 = 0;
  }

  silk_range_decode(&ix, rc, silk_cdf_seed, silk_cdf_seed_start);
  p->seed = ix;
  // Relies on the signal and offset types and the frame length set above, which choose its tables
  // and block count.
  silk_read_pulses(rc, p, pulses, s->frame_length);
  silk_range_decode(&ix, rc, silk_cdf_vad_flag, silk_cdf_vad_flag_start);
  s->vad_flag = ix;
  silk_range_decode(&ix, rc, silk_cdf_frame_termination, silk_cdf_frame_termination_start);
  s->terminator = ix;

  int32_t nbits;
  const int32_t used = silk_range_used_bytes(rc, &nbits);
  // A negative remainder means decoding ran past the payload, for example 52 bytes used of 50. The
  // tail is checked only at exactly 0; a positive remainder is left for the caller in bytes_left.
  s->bytes_left = rc->length - used;
  if (s->bytes_left < 0) rc->error = kSilkRangeBeyondPayload;
  if (s->bytes_left == 0) silk_range_check_tail(rc);
}
