/*
 * Builds random but decodable SILK packets for tests with a range encoder. A packet starts with
 * begin, takes one or more frames and ends with finish, which flushes the coder and hands over the
 * bytes. Each frame codes its symbols in bitstream order, mostly drawn at random from the
 * decoder's own tables, and the signed pulses are kept in last_pulses. The coder's base, range and
 * buffer run on across the frames of a packet, so symbols cannot be reordered or left out alone.
 */
#include "silk/silk_test_writer.h"

#include <tuple>
#include <utility>

#include "silk/silk_tables.h"

// Narrows the interval to the symbol's share, then shifts out settled bytes. The symbol must have
// non-zero width, or the range would drop to 0 and nothing could follow.
void SilkTestWriter::encode(int symbol, const uint16_t* cdf) {
  const uint32_t low = cdf[symbol];
  const uint32_t high = cdf[symbol + 1];
  const uint32_t before = base_;
  base_ += range_ * low;
  const uint32_t range32 = range_ * (high - low);
  // A wrapped sum means a carry. It ripples back through 0xFF bytes, so 12 FF becomes 13 00.
  if (base_ < before) {  // carry into the bytes already written
    for (size_t i = buf_.size(); i-- > 0;) {
      if (++buf_[i] != 0) break;
    }
  }
  // Brings the range back to 16 bits, emitting no, one or two bytes. From 0xFFFF, a symbol of
  // width 0x4000 gives 0x3FFFC000, so the range becomes 0x3FFF and no byte leaves.
  if (range32 & 0xFF000000u) {
    range_ = range32 >> 16;
  } else {
    if (range32 & 0xFFFF0000u) {
      range_ = range32 >> 8;
    } else {
      range_ = range32;
      buf_.push_back(static_cast<uint8_t>(base_ >> 24));
      base_ <<= 8;
    }
    buf_.push_back(static_cast<uint8_t>(base_ >> 24));
    base_ <<= 8;
  }
}

// Writes just enough bits to name a value inside the final interval: store is 2 for a wide range
// and up to 10 for a narrow one. With nothing coded, base is 0 and store is 2, so the single byte
// is 0x40, padded with ones to 0x7F.
std::vector<uint8_t> SilkTestWriter::finish() {
  const int nbits = static_cast<int>(buf_.size()) * 8 + __builtin_clz(range_ - 1) - 14;
  const int nbytes = (nbits + 7) >> 3;
  const int store = nbits - static_cast<int>(buf_.size()) * 8;
  uint32_t base24 = base_ >> 8;
  // Adds one unit of the last kept bit before truncating, so the result lands above base. This can
  // carry into bit 24, handled below.
  base24 += 0x00800000u >> (store - 1);
  base24 &= 0xFFFFFFFFu << (24 - store);
  if (base24 & 0x01000000u) {
    for (size_t i = buf_.size(); i-- > 0;) {
      if (++buf_[i] != 0) break;
    }
  }
  buf_.push_back(static_cast<uint8_t>(base24 >> 16));
  if (store > 8) buf_.push_back(static_cast<uint8_t>(base24 >> 8));
  buf_.resize(static_cast<size_t>(nbytes));
  if (nbits & 7) buf_[static_cast<size_t>(nbytes - 1)] |= static_cast<uint8_t>(0xFF >> (nbits & 7));
  std::vector<uint8_t> out;
  out.swap(buf_);
  // The coder is reset but the frame count is not, so the next packet still needs begin to get its
  // sampling rate symbol.
  base_ = 0;
  range_ = 0xFFFF;
  return out;
}

// Redraws until the symbol has non-zero width, then codes and returns it. At least one symbol must
// have width, or the loop never ends.
int SilkTestWriter::pick(const uint16_t* cdf, int symbols) {
  for (;;) {
    const int s = static_cast<int>(rng_() % static_cast<uint32_t>(symbols));
    if (cdf[s + 1] > cdf[s]) {
      encode(s, cdf);
      return s;
    }
  }
}

void SilkTestWriter::begin(int fs_khz) {
  fs_khz_ = fs_khz;
  frames_ = 0;
  buf_.clear();
  base_ = 0;
  range_ = 0xFFFF;
}

// Codes the rate level, all block sums, all splits, the low bits and then the signs, each group
// complete before the next.
void SilkTestWriter::write_pulses(int frame_length, int signal_type, int offset_type,
                                  int lsb_escapes) {
  const int level = pick(silk_cdf_rate_level[signal_type], 9);
  const int blocks = frame_length / 16;
  std::vector<int> sums(static_cast<size_t>(blocks));
  for (int b = 0; b < blocks; b++) {
    const uint16_t* cdf = silk_cdf_pulses_per_block[level];
    if (b == 0) {
      for (int e = 0; e < lsb_escapes; e++) {
        // Symbol 19 is an escape: it announces one more low bit per sample, and the count that
        // follows is read from row 9. Only block 0 gets escapes.
        encode(19, cdf);
        cdf = silk_cdf_pulses_per_block[9];
      }
    }
    int s;
    do {
      s = static_cast<int>(rng_() % 19);
    } while (cdf[s + 1] <= cdf[s] || s > 6);  // small counts keep the test speech moderate
    encode(s, cdf);
    sums[static_cast<size_t>(b)] = s;
  }
  std::vector<int> q(static_cast<size_t>(frame_length), 0);
  const uint16_t* tables[4] = {silk_cdf_shell_split_16, silk_cdf_shell_split_8,
                               silk_cdf_shell_split_4, silk_cdf_shell_split_2};
  // Codes how many pulses fall in the left half; the rest go right, so 5 with 2 on the left leaves
  // 3. A total of zero codes nothing.
  auto split = [&](int total, int level_ix) {
    if (total <= 0) return std::pair<int, int>{0, 0};
    const uint16_t* cdf = &tables[level_ix][silk_shell_table_offsets[total]];
    const int left = pick(cdf, total + 1);
    return std::pair<int, int>{left, total - left};
  };
  for (int b = 0; b < blocks; b++) {
    const int t = sums[static_cast<size_t>(b)];
    if (t == 0) continue;
    int* p0 = &q[static_cast<size_t>(16 * b)];
    int p3[2], p2[4], p1[8];
    // Halves 16 samples down to single ones, depth first and left side first. The order of these
    // lines is the order of the symbols in the stream.
    std::tie(p3[0], p3[1]) = split(t, 0);
    std::tie(p2[0], p2[1]) = split(p3[0], 1);
    std::tie(p1[0], p1[1]) = split(p2[0], 2);
    std::tie(p0[0], p0[1]) = split(p1[0], 3);
    std::tie(p0[2], p0[3]) = split(p1[1], 3);
    std::tie(p1[2], p1[3]) = split(p2[1], 2);
    std::tie(p0[4], p0[5]) = split(p1[2], 3);
    std::tie(p0[6], p0[7]) = split(p1[3], 3);
    std::tie(p2[2], p2[3]) = split(p3[1], 1);
    std::tie(p1[4], p1[5]) = split(p2[2], 2);
    std::tie(p0[8], p0[9]) = split(p1[4], 3);
    std::tie(p0[10], p0[11]) = split(p1[5], 3);
    std::tie(p1[6], p1[7]) = split(p2[3], 2);
    std::tie(p0[12], p0[13]) = split(p1[6], 3);
    std::tie(p0[14], p0[15]) = split(p1[7], 3);
  }
  for (int k = 0; k < 16 && lsb_escapes > 0; k++) {
    for (int e = 0; e < lsb_escapes; e++) {
      const int bit = pick(silk_cdf_lsb, 2);
      // Bits arrive highest first: 3 followed by 1 and 0 becomes 7, then 14. Zero samples take
      // bits too.
      q[static_cast<size_t>(k)] = q[static_cast<size_t>(k)] * 2 + bit;
    }
  }
  last_pulses = q;
  // A two-symbol distribution built around one table entry: type 1, offset 1 and level 2 pick
  // index 9 * 3 + 2 = 29.
  const uint16_t sign_cdf[3] = {0, silk_cdf_sign[9 * (2 * signal_type + offset_type) + level],
                                65535};
  for (int& v : last_pulses) {
    // Zero pulses carry no sign, and symbol 0 means negative.
    if (v > 0 && pick(sign_cdf, 2) == 0) v = -v;
  }
}

void SilkTestWriter::frame(const FrameOptions& opt) {
  const bool first = frames_ == 0;
  if (first) {
    const int ix = fs_khz_ == 8 ? 0 : fs_khz_ == 12 ? 1 : fs_khz_ == 16 ? 2 : 3;
    encode(ix, silk_cdf_sampling_rate);
  }
  const uint16_t* type_cdf =
      first ? silk_cdf_type_offset_first : silk_cdf_type_offset_joint[type_offset_prev_];
  int type_offset;
  // Draws until the symbol can be coded and matches the requested type; a negative request takes
  // either. The high bit is the signal type and the low bit the offset type, so 3 is unvoiced with
  // offset type 1.
  do {
    type_offset = static_cast<int>(rng_() % 4);
  } while (type_cdf[type_offset + 1] <= type_cdf[type_offset] ||
           (opt.signal_type >= 0 && (type_offset >> 1) != opt.signal_type));
  encode(type_offset, type_cdf);
  type_offset_prev_ = type_offset;
  const int signal_type = type_offset >> 1;

  if (first) {
    // The first frame has no earlier gain to build on, so it codes an absolute index from 20 to
    // max_gain_index - 1. The limit must be above 20.
    encode(20 + static_cast<int>(rng_() % static_cast<uint32_t>(opt.max_gain_index - 20)),
           silk_cdf_gain_independent[signal_type]);
  } else {
    encode(4, silk_cdf_gain_delta);
  }
  for (int k = 1; k < 4; k++) encode(3 + static_cast<int>(rng_() % 3), silk_cdf_gain_delta);

  const bool narrow = fs_khz_ == 8;
  const int16_t(*stages)[5] = narrow ? (signal_type ? silk_nlsf_cb_order10_unvoiced_stages
                                                    : silk_nlsf_cb_order10_voiced_stages)
                                     : (signal_type ? silk_nlsf_cb_order16_unvoiced_stages
                                                    : silk_nlsf_cb_order16_voiced_stages);
  const uint16_t* cdf =
      narrow ? (signal_type ? silk_nlsf_cb_order10_unvoiced_cdf : silk_nlsf_cb_order10_voiced_cdf)
             : (signal_type ? silk_nlsf_cb_order16_unvoiced_cdf : silk_nlsf_cb_order16_voiced_cdf);
  const int nstages = narrow ? 6 : 10;
  // Each stage has its own distribution, found through column 4, with as many symbols as column 1
  // says.
  for (int s = 0; s < nstages; s++) pick(&cdf[stages[s][4]], stages[s][1]);
  pick(silk_cdf_nlsf_interpolation, 5);

  if (signal_type == 0) {
    switch (fs_khz_) {
      case 8:
        pick(silk_cdf_pitch_lag_8khz, 129);
        break;
      case 12:
        pick(silk_cdf_pitch_lag_12khz, 193);
        break;
      case 16:
        pick(silk_cdf_pitch_lag_16khz, 257);
        break;
      default:
        pick(silk_cdf_pitch_lag_24khz, 385);
        break;
    }
    if (narrow) {
      pick(silk_cdf_pitch_contour_8khz, 11);
    } else {
      pick(silk_cdf_pitch_contour, 34);
    }
    // The periodicity symbol decides which gain table, and how many symbols, the four subframes
    // use.
    const int per = pick(silk_cdf_ltp_periodicity, 3);
    const uint16_t* gain_cdf[3] = {silk_cdf_ltp_gain_periodicity0, silk_cdf_ltp_gain_periodicity1,
                                   silk_cdf_ltp_gain_periodicity2};
    const int sizes[3] = {10, 20, 40};
    for (int k = 0; k < 4; k++) pick(gain_cdf[per], sizes[per]);
    pick(silk_cdf_ltp_scale, 3);
  }
  pick(silk_cdf_seed, 4);
  // 20 ms of samples: 320 at 16 kHz, which is 20 blocks of 16.
  write_pulses(20 * fs_khz_, signal_type, type_offset & 1, opt.lsb_escapes);
  encode(opt.vad, silk_cdf_vad_flag);
  encode(opt.terminator, silk_cdf_frame_termination);
  frames_++;
}

// Writes one frame per terminator, in order, with the other options at their defaults.
std::vector<uint8_t> SilkTestWriter::packet(int fs_khz, const std::vector<int>& terminators) {
  begin(fs_khz);
  for (int t : terminators) {
    FrameOptions opt;
    opt.terminator = t;
    frame(opt);
  }
  return finish();
}
