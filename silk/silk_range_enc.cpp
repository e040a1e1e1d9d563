// Range encoder of SILK payloads and the writers of frame parameters and excitation pulses, in the
// order the decoder reads them.
#include <cstring>

#include "silk/silk_enc_state.h"
#include "silk/silk_sigproc.h"
#include "silk/silk_tables.h"

namespace {

// Adds one to the number formed by the bytes already written. A byte that wraps to 0 passes the
// carry on to the byte before it, so 12 FF FF becomes 13 00 00.
void propagate_carry(silk_range_encoder* rc) {
  for (int i = rc->index - 1; i >= 0; i--) {
    if (++rc->buffer[i] != 0) break;
  }
}

int clz32(uint32_t x) {
  if (x < 65536) return 16 + silk_lead_zeros16(static_cast<int32_t>(x));
  return silk_lead_zeros16(static_cast<int32_t>(x >> 16));
}

// Only the left child is coded, since the right one is parent minus left. A parent of 0 forces
// both to 0 and writes nothing. Each parent value has its own row in the table.
void shell_split(silk_range_encoder* rc, int left, int parent, const uint16_t* table) {
  if (parent > 0) silk_range_encode(rc, left, &table[silk_shell_table_offsets[parent]]);
}

// Codes one block of 16 magnitudes as a tree of sums, left halves first.
void shell_encode(silk_range_encoder* rc, const int* q) {
  int p1[8], p2[4], p3[2];
  for (int i = 0; i < 8; i++) p1[i] = q[2 * i] + q[2 * i + 1];
  for (int i = 0; i < 4; i++) p2[i] = p1[2 * i] + p1[2 * i + 1];
  for (int i = 0; i < 2; i++) p3[i] = p2[2 * i] + p2[2 * i + 1];
  const int total = p3[0] + p3[1];
  shell_split(rc, p3[0], total, silk_cdf_shell_split_16);
  for (int h = 0; h < 2; h++) {
    shell_split(rc, p2[2 * h], p3[h], silk_cdf_shell_split_8);
    for (int qd = 2 * h; qd < 2 * h + 2; qd++) {
      shell_split(rc, p1[2 * qd], p2[qd], silk_cdf_shell_split_4);
      for (int pr = 2 * qd; pr < 2 * qd + 2; pr++)
        shell_split(rc, q[2 * pr], p1[pr], silk_cdf_shell_split_2);
    }
  }
}

constexpr int kRateLevels = 9;

}  // namespace

void silk_range_enc_init(silk_range_encoder* rc) {
  rc->length = kSilkEncMaxPayload;
  rc->index = 0;
  rc->base_q32 = 0;
  rc->range_q16 = 0xFFFF;
  rc->error = 0;
}

// Narrows the interval to the symbol's share, cdf[symbol] to cdf[symbol + 1], and shifts out
// finished leading bytes. That share must not be empty: with a width of at least 1, range_q16
// stays between 256 and 65535 from symbol to symbol.
void silk_range_encode(silk_range_encoder* rc, int symbol, const uint16_t* cdf) {
  if (rc->error) return;
  const uint32_t low = cdf[symbol];
  const uint32_t high = cdf[symbol + 1];
  const uint32_t old_base = rc->base_q32;
  uint32_t base = old_base + rc->range_q16 * low;
  const uint32_t range32 = rc->range_q16 * (high - low);
  // A sum below the old base means the unsigned addition wrapped. The carry belongs to the bytes
  // already in the buffer, so it is added before new ones follow them.
  if (base < old_base) propagate_carry(rc);
  int index = rc->index;
  uint32_t range;
  int writes;
  // Brings the range back to 16 bits: a range32 of 0x01000000 becomes 0x100 with no byte out,
  // 0x00010000 becomes 0x100 with one byte, and 0x0000FFFF stays as it is with two.
  if (range32 & 0xFF000000u) {
    range = range32 >> 16;
    writes = 0;
  } else if (range32 & 0xFFFF0000u) {
    range = range32 >> 8;
    writes = 1;
  } else {
    range = range32;
    writes = 2;
  }
  for (int w = 0; w < writes; w++) {
    if (index >= rc->length) {
      // Index, base and range are stored only after the loop, so they keep their values from
      // before the symbol that did not fit.
      rc->error = -1;
      return;
    }
    rc->buffer[index++] = static_cast<uint8_t>(base >> 24);
    base <<= 8;
  }
  rc->base_q32 = base;
  rc->range_q16 = range;
  rc->index = index;
}

// Counts the bits needed if the stream ended now, with the bytes rounded up. Beyond the whole
// bytes this takes 2 to 10 bits: a fresh encoder has clz32(65534) = 16, so 2 bits and 1 byte.
int32_t silk_range_length(const silk_range_encoder* rc, int32_t* bytes) {
  const int32_t bits = 8 * rc->index + clz32(rc->range_q16 - 1) - 14;
  *bytes = (bits + 7) >> 3;
  return bits;
}

void silk_range_finish(silk_range_encoder* rc) {
  int32_t bytes;
  const int32_t bits = silk_range_length(rc, &bytes);
  const int extra = bits - 8 * rc->index;
  uint32_t base24 = rc->base_q32 >> 8;
  // Adds one unit of the last kept bit and clears everything below it, giving a multiple of that
  // unit above the base. This may overflow 24 bits, and the carry must reach the older bytes
  // before index moves.
  base24 += 0x800000u >> (extra - 1);
  base24 &= 0xFFFFFFFFu << (24 - extra);
  if (base24 & 0x01000000u) propagate_carry(rc);
  if (rc->index < rc->length) {
    rc->buffer[rc->index++] = static_cast<uint8_t>(base24 >> 16);
    if (extra > 8 && rc->index < rc->length)
      rc->buffer[rc->index++] = static_cast<uint8_t>((base24 >> 8) & 0xFF);
  }
  // Sets the unused low bits to one, as silk_range_check_tail expects. For a fresh encoder this
  // turns 0x40 into 0x7F.
  if ((bits & 7) && bytes - 1 < rc->length)
    rc->buffer[bytes - 1] |= static_cast<uint8_t>(0xFF >> (bits & 7));
}

// Writes rate level, block sums, shell trees, low bits and signs, in that order. Magnitudes go out
// in blocks of 16, so frame_length has to be a multiple of 16.
void silk_encode_pulses(silk_range_encoder* rc, int signal_type, int offset_type,
                        const int8_t* pulses, int frame_length) {
  const int blocks = frame_length / 16;
  int abs_q[kSilkMaxFrame];
  for (int i = 0; i < frame_length; i++) abs_q[i] = pulses[i] < 0 ? -pulses[i] : pulses[i];

  int sums[kSilkMaxFrame / 16];
  int shifts[kSilkMaxFrame / 16];
  int shifted[kSilkMaxFrame];  // magnitudes after the block's down-shifts
  for (int b = 0; b < blocks; b++) {
    int* q = &shifted[16 * b];
    for (int i = 0; i < 16; i++) q[i] = abs_q[16 * b + i];
    shifts[b] = 0;
    // Halves the whole block until its sums over 2, 4, 8 and 16 samples all fit silk_max_pulses.
    // The bits lost here are sent later from abs_q.
    for (;;) {
      bool over = false;
      int s2[8], s4[4], s8[2];
      for (int i = 0; i < 8; i++) over |= (s2[i] = q[2 * i] + q[2 * i + 1]) > silk_max_pulses[0];
      for (int i = 0; i < 4; i++) over |= (s4[i] = s2[2 * i] + s2[2 * i + 1]) > silk_max_pulses[1];
      for (int i = 0; i < 2; i++) over |= (s8[i] = s4[2 * i] + s4[2 * i + 1]) > silk_max_pulses[2];
      const int s16 = s8[0] + s8[1];
      over |= s16 > silk_max_pulses[3];
      if (!over) {
        sums[b] = s16;
        break;
      }
      shifts[b]++;
      for (int i = 0; i < 16; i++) q[i] >>= 1;
    }
  }

  // Takes the rate level with the lowest table cost; on a tie the lower level stays. A shifted
  // block counts only as its first 19, because its later symbols use table 9 at every level.
  int level = 0;
  int32_t best = INT32_MAX;
  for (int k = 0; k < kRateLevels; k++) {
    int32_t bits = silk_rate_level_bits_q6[signal_type][k];
    for (int b = 0; b < blocks; b++)
      bits += silk_pulses_per_block_bits_q6[k][shifts[b] > 0 ? 19 : sums[b]];
    if (bits < best) {
      best = bits;
      level = k;
    }
  }
  silk_range_encode(rc, level, silk_cdf_rate_level[signal_type]);

  for (int b = 0; b < blocks; b++) {
    if (shifts[b] == 0) {
      silk_range_encode(rc, sums[b], silk_cdf_pulses_per_block[level]);
    } else {
      // Each 19 stands for one halving. Three shifts give 19 from the level's table, then 19, 19
      // and the sum from table 9.
      silk_range_encode(rc, 19, silk_cdf_pulses_per_block[level]);
      for (int k = 1; k < shifts[b]; k++) silk_range_encode(rc, 19, silk_cdf_pulses_per_block[9]);
      silk_range_encode(rc, sums[b], silk_cdf_pulses_per_block[9]);
    }
  }
  for (int b = 0; b < blocks; b++) {
    if (sums[b] > 0) shell_encode(rc, &shifted[16 * b]);
  }
  for (int b = 0; b < blocks; b++) {
    if (shifts[b] == 0) continue;
    for (int i = 0; i < 16; i++) {
      const int a = abs_q[16 * b + i];
      // High bit first, and for every sample of the block, because one that was halved to 0 may
      // still have low bits set.
      for (int j = shifts[b] - 1; j >= 0; j--) silk_range_encode(rc, (a >> j) & 1, silk_cdf_lsb);
    }
  }
  // Signs come last because the non-zero samples are known only once the low bits are in. The test
  // uses pulses, so a 1 that was halved to 0 still gets its sign.
  const uint16_t sign_cdf[3] = {0, silk_cdf_sign[9 * (2 * signal_type + offset_type) + level],
                                65535};
  for (int i = 0; i < frame_length; i++) {
    if (pulses[i] != 0) silk_range_encode(rc, pulses[i] > 0 ? 1 : 0, sign_cdf);
  }
}

void silk_encode_frame_params(silk_range_encoder* rc, const silk_frame_control* c,
                              const int8_t* pulses, int fs_khz, int first,
                              int32_t* type_offset_prev, const silk_nlsf_codebook* cb,
                              int vad_flag) {
  if (first) {
    // Rates 8, 12 and 16 give 0, 1 and 2; any other value ends the loop at 3, the index for 24
    // kHz.
    int ix = 0;
    while (ix < 3 && (ix == 0 ? 8 : ix == 1 ? 12 : 16) != fs_khz) ix++;
    silk_range_encode(rc, ix, silk_cdf_sampling_rate);
  }
  const int type_offset = 2 * c->signal_type + c->offset_type;
  if (first) {
    silk_range_encode(rc, type_offset, silk_cdf_type_offset_first);
  } else {
    // The previous frame's type selects the table, so the caller must pass the same variable for
    // all frames of a payload.
    silk_range_encode(rc, type_offset, silk_cdf_type_offset_joint[*type_offset_prev]);
  }
  *type_offset_prev = type_offset;

  if (first) {
    silk_range_encode(rc, c->gain_index[0], silk_cdf_gain_independent[c->signal_type]);
  } else {
    silk_range_encode(rc, c->gain_index[0], silk_cdf_gain_delta);
  }
  for (int k = 1; k < kSilkSubframes; k++)
    silk_range_encode(rc, c->gain_index[k], silk_cdf_gain_delta);

  for (int s = 0; s < cb->stages; s++)
    silk_range_encode(rc, c->nlsf_index[s], &cb->cdf[cb->stage[s][4]]);
  silk_range_encode(rc, c->nlsf_interp_q2, silk_cdf_nlsf_interpolation);

  if (c->signal_type == kSilkVoiced) {
    switch (fs_khz) {
      case 8:
        silk_range_encode(rc, c->lag_index, silk_cdf_pitch_lag_8khz);
        break;
      case 12:
        silk_range_encode(rc, c->lag_index, silk_cdf_pitch_lag_12khz);
        break;
      case 16:
        silk_range_encode(rc, c->lag_index, silk_cdf_pitch_lag_16khz);
        break;
      default:
        silk_range_encode(rc, c->lag_index, silk_cdf_pitch_lag_24khz);
        break;
    }
    silk_range_encode(rc, c->contour_index,
                      fs_khz == 8 ? silk_cdf_pitch_contour_8khz : silk_cdf_pitch_contour);
    silk_range_encode(rc, c->periodicity, silk_cdf_ltp_periodicity);
    // periodicity is coded before these indices because it selects their table; it must be 0, 1 or
    // 2.
    const uint16_t* gain_cdf[3] = {silk_cdf_ltp_gain_periodicity0, silk_cdf_ltp_gain_periodicity1,
                                   silk_cdf_ltp_gain_periodicity2};
    for (int k = 0; k < kSilkSubframes; k++)
      silk_range_encode(rc, c->ltp_index[k], gain_cdf[c->periodicity]);
    silk_range_encode(rc, c->ltp_scale_index, silk_cdf_ltp_scale);
  }
  silk_range_encode(rc, c->seed, silk_cdf_seed);
  silk_encode_pulses(rc, c->signal_type, c->offset_type, pulses, 20 * fs_khz);
  silk_range_encode(rc, vad_flag, silk_cdf_vad_flag);
}
