/*
 * Turns one packet into interleaved PCM. A state comes from alac_create, gets its parameters from
 * alac_set_info, or by filling the fields and calling alac_allocate_buffers, and only then can
 * alac_decode_frame run. One bit_reader walks the packet in order: header, predictor parameters,
 * split-off low bytes, then each channel's residuals, which decode_residuals unpacks and predict
 * turns into samples; escaped frames carry raw samples instead. A last pass undoes the stereo mix
 * and writes the bytes. The working buffers belong to the state, so it handles one frame at a
 * time.
 */
#include "player/alac.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace ns_liveplay {
namespace {

// Most-significant-bit-first reader that never reads past the packet; reading beyond it sets
// `overrun` and yields zeros so the frame can be refused afterwards.
class bit_reader {
 public:
  bit_reader(const uint8_t* data, size_t length)
      : data_(data), bytes_(length), bits_(uint64_t(length) * 8) {}

  // The next 32 bits, most significant first, zeros past the end; the position stays.
  uint32_t peek32() const {
    // The shift by pos_ & 7 leaves at least 57 bits of the 8-byte window, enough for 32 at any
    // offset. At pos_ 13 it starts at byte 1 and drops 5 bits.
    const uint64_t byte = pos_ >> 3;
    uint64_t window;
    if (byte + 8 <= bytes_) {
      uint64_t v;
      std::memcpy(&v, data_ + byte, 8);
      window = __builtin_bswap64(v);
    } else {
      window = 0;
      for (uint64_t i = 0; i < 8; ++i)
        window = (window << 8) | (byte + i < bytes_ ? data_[byte + i] : 0);
    }
    return uint32_t((window << (pos_ & 7)) >> 32);
  }
  void skip(int n) {
    pos_ += uint64_t(n);
    if (pos_ > bits_) {
      overrun = true;
      pos_ = bits_;
    }
  }
  uint32_t read(int n) {  // n in 0..32
    if (n <= 0) return 0;
    if (pos_ + uint64_t(n) > bits_) {
      // A read that would run over yields 0, not the bits that are left, and moves to the end so
      // that later reads of one or more bits fail too.
      overrun = true;
      pos_ = bits_;
      return 0;
    }
    const uint32_t v = n == 32 ? peek32() : peek32() >> (32 - n);
    pos_ += uint64_t(n);
    return v;
  }
  uint32_t read_bit() { return read(1); }
  bool overrun = false;

 private:
  const uint8_t* data_;
  uint64_t bytes_;
  uint64_t bits_;
  uint64_t pos_ = 0;
};

inline int clz32(uint32_t x) { return x ? __builtin_clz(x) : 32; }

// Keeps only the low `bits` bits and extends their sign, so larger values wrap: 0xFFFF with 16
// bits gives -1.
inline int32_t sign_extend(uint32_t v, int bits) {
  if (bits >= 32) return int32_t(v);
  uint32_t shift = uint32_t(32 - bits);
  return int32_t(v << shift) >> shift;
}

// Reads a run of ones, its closing zero and k bits e. The result is ones * (2^k - 1) + e - 1, but
// for e of 0 or 1 it is the product alone and only k - 1 bits are consumed; the last bit starts
// the next code. With k = 3, bits 1 0 101 give 7 + 5 - 1 = 11, and bits 1 0 00 give 7.
uint32_t decode_value(bit_reader& br, int read_size, int k, uint32_t mask) {
  const uint32_t w = br.peek32();
  const uint32_t ones = uint32_t(clz32(~w));
  if (ones > 8) {  // nine ones: an escaped value follows
    br.skip(9);
    uint32_t v = br.read(read_size);
    return read_size >= 32 ? v : v & ((1u << read_size) - 1);
  }
  const uint32_t x = ones;
  if (k <= 1) {
    br.skip(int(ones) + 1);
    return x;
  }
  // The k bits after the terminating zero, still inside the 32-bit window when ones + 1 + k <= 32.
  uint32_t e;
  if (ones + 1 + uint32_t(k) <= 32) {
    e = (w << (ones + 1)) >> (32 - k);
    br.skip(int(ones) + 1);
  } else {
    br.skip(int(ones) + 1);
    e = br.peek32() >> (32 - k);
  }
  const uint32_t m = x * (((1u << k) - 1) & mask);
  if (e > 1) {
    br.skip(k);
    return m + e - 1;
  }
  br.skip(k - 1);
  return m;
}

// Derives k from a running average of recent codes. Callers must test br.overrun afterwards, since
// an early return leaves the rest of out as it was.
void decode_residuals(const alac_state_t* s, bit_reader& br, int32_t* out, uint32_t count,
                      int read_size, uint32_t history_mult) {
  uint32_t history = s->rice_initial_history;
  const int limit = s->rice_limit;
  const uint32_t mask = limit >= 32 ? 0xFFFFFFFFu : (1u << limit) - 1;
  uint32_t sign_modifier = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Together these two lines give k = min(floor(log2((history >> 9) + 3)), limit). A history of
    // 10 with limit 14 makes clz32(3) = 30 and k = -13, which becomes 1.
    int k = 31 - limit - clz32((history >> 9) + 3);
    k = k < 0 ? k + limit : limit;
    uint32_t v = decode_value(br, read_size, k, 0xFFFFFFFFu) + sign_modifier;
    // Even codes are the non-negative values and odd ones the negatives: 0, 1, 2, 3 become 0, -1,
    // 1, -2.
    out[i] = (v & 1) ? -int32_t((v >> 1) + 1) : int32_t(v >> 1);
    sign_modifier = 0;
    if (v > 0xFFFF) {
      history = 0xFFFF;
    } else {
      history += v * history_mult - ((history * history_mult) >> 9);
    }
    // A low average means near silence, so a count of zero residuals follows unless no samples
    // remain. It is clipped to the room left in out. The residual after the run was coded one
    // lower, and sign_modifier adds that one back.
    if (history < 128 && i + 1 < count) {
      int rk = clz32(history) + int((history + 16) / 64) - 24;
      uint32_t n = decode_value(br, 16, rk, mask);
      uint32_t room = count - i - 1;
      uint32_t zeros = n < room ? n : room;
      std::memset(out + i + 1, 0, zeros * sizeof(int32_t));
      i += zeros;
      sign_modifier = n <= 0xFFFF ? 1 : 0;
      history = 0;
    }
    if (br.overrun) return;
  }
}

// From index n + 1 on, an output is the base sample n + 1 places back, plus the weighted
// differences of the n samples after it, plus the residual. The weights adapt after each sample,
// so the samples must be rebuilt strictly in order.
void predict(const int32_t* residuals, int32_t* output, uint32_t count, int read_size,
             int16_t* coefs, int n, int quant) {
  if (count == 0) return;
  output[0] = residuals[0];
  if (n == 0) {
    std::memcpy(output + 1, residuals + 1, (count - 1) * sizeof(int32_t));
    return;
  }
  if (n == 31) {
    for (uint32_t i = 1; i < count; ++i)
      output[i] = sign_extend(uint32_t(output[i - 1]) + uint32_t(residuals[i]), read_size);
    return;
  }
  // The first n samples after the initial one have too little history and are plain running sums.
  // A frame of at most n + 1 samples ends here.
  uint32_t warm = uint32_t(n) < count ? uint32_t(n) : count - 1;
  for (uint32_t i = 0; i < warm; ++i)
    output[i + 1] = sign_extend(uint32_t(output[i]) + uint32_t(residuals[i + 1]), read_size);
  const uint32_t round = quant > 0 ? 1u << (quant - 1) : 0;
  // Coefficients in history order (c[i] weighs output[p - n + i]) so both run forward.
  int32_t c[32];
  for (int i = 0; i < n; ++i) c[i] = coefs[n - 1 - i];
  for (uint32_t p = uint32_t(n) + 1; p < count; ++p) {
    const int32_t* hist = output + p - n;
    const int32_t base = hist[-1];
    uint32_t sum = 0;  // wraps like the reference arithmetic
    for (int i = 0; i < n; ++i) sum += uint32_t(hist[i] - base) * uint32_t(c[i]);
    const int32_t pred = int32_t(sum + round) >> quant;
    int32_t e = residuals[p];
    output[p] = sign_extend(uint32_t(pred) + uint32_t(base) + uint32_t(e), read_size);
    if (e != 0) {
      const int esign = e > 0 ? 1 : -1;
      // Steps the weights by one, oldest sample first, until the residual is used up. With e = 5,
      // quant = 4 and d = -32, s is -1, the weight grows by 1 and e falls by 2 * 1 to 3; the next
      // index counts double.
      for (int i = 0; i < n && e * esign > 0; ++i) {
        const int32_t d = base - hist[i];
        const int s = ((d > 0) - (d < 0)) * esign;
        c[i] = int32_t(int16_t(c[i] - s));
        e = int32_t(uint32_t(e) - uint32_t((d * s) >> quant) * uint32_t(i + 1));
      }
    }
  }
  for (int i = 0; i < n; ++i) coefs[n - 1 - i] = int16_t(c[i]);
}

struct channel_params {
  int prediction_type;
  int quant;
  int rice_modifier;
  int coef_count;
  int16_t coefs[32];
};

void read_channel_params(bit_reader& br, channel_params& c) {
  c.prediction_type = int(br.read(4));
  c.quant = int(br.read(4));
  c.rice_modifier = int(br.read(3));
  c.coef_count = int(br.read(5));
  for (int i = 0; i < c.coef_count; ++i) c.coefs[i] = int16_t(br.read(16));
}

}  // namespace

// The caller owns the result and releases it with alac_destroy. Its buffers are still null, which
// makes alac_decode_frame return -1 until they are allocated.
alac_state_t* alac_create(int32_t sample_size, int32_t channels) {
  if ((sample_size != 16 && sample_size != 24) || channels < 1 || channels > 2) return nullptr;
  auto* s = new (std::nothrow) alac_state_t;
  if (!s) return nullptr;
  s->sample_size = sample_size;
  s->channels = channels;
  s->bytes_per_frame = channels * (sample_size / 8);
  return s;
}

static void free_buffers(alac_state_t* s) {
  for (int32_t** b : {&s->residuals_a, &s->residuals_b, &s->samples_a, &s->samples_b, &s->wasted_a,
                      &s->wasted_b}) {
    std::free(*b);
    *b = nullptr;
  }
}

int32_t alac_allocate_buffers(alac_state_t* s) {
  if (!s || s->frame_length < 1 || s->frame_length > kAlacMaxFrameLength) return -1;
  free_buffers(s);
  for (int32_t** b : {&s->residuals_a, &s->residuals_b, &s->samples_a, &s->samples_b, &s->wasted_a,
                      &s->wasted_b}) {
    *b = static_cast<int32_t*>(std::calloc(s->frame_length, sizeof(int32_t)));
    if (!*b) {
      free_buffers(s);
      return -1;
    }
  }
  return 0;
}

int32_t alac_set_info(alac_state_t* s, const uint8_t* c, size_t length) {
  if (!s || !c || length < 48) return -1;
  c += 24;
  auto be32 = [](const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  s->frame_length = be32(c);
  s->compatible_version = c[4];
  s->bit_depth = c[5];
  s->rice_history_mult = c[6];
  s->rice_initial_history = c[7];
  s->rice_limit = c[8];
  s->channel_count = c[9];
  s->max_run = uint16_t(c[10] << 8 | c[11]);
  s->max_frame_bytes = be32(c + 12);
  s->avg_bit_rate = be32(c + 16);
  s->sample_rate = be32(c + 20);
  return alac_allocate_buffers(s);
}

int32_t alac_decode_frame(alac_state_t* s, const uint8_t* in, size_t length, uint8_t* out,
                          size_t capacity, uint32_t* out_size) {
  if (out_size) *out_size = 0;
  if (!s || !in || !out || !out_size || !s->samples_a) return -1;
  if (s->bit_depth != 16 && s->bit_depth != 24) return -1;
  bit_reader br(in, length);

  const uint32_t layout = br.read(3);
  if (layout > 1) return -1;
  const int frame_channels = int(layout) + 1;
  if (frame_channels > s->channels) return -1;
  uint32_t samples = s->frame_length;

  br.read(4);
  br.read(12);
  const bool has_size = br.read_bit();
  const int wasted_bytes = int(br.read(2));
  const bool escape = br.read_bit();
  // Without its own count a frame has frame_length samples; a shorter one states it in 32 bits.
  // More than frame_length would not fit the state's buffers.
  if (has_size) {
    samples = br.read(32);
    if (samples > s->frame_length) return -1;
  }
  if (br.overrun) return -1;
  const uint64_t bytes = uint64_t(samples) * uint32_t(s->bytes_per_frame);
  if (bytes > capacity) return -1;

  const int depth = s->bit_depth;
  int shift = 0, weight = 0;
  int used_wasted = 0;
  int32_t* chan[2] = {s->samples_a, s->samples_b};

  if (!escape) {
    // Stereo needs one extra bit because a channel may hold the difference of two: 16-bit stereo
    // with one low byte split off gives 16 - 8 + 2 - 1 = 9.
    const int read_size = depth - 8 * wasted_bytes + frame_channels - 1;
    if (read_size < 1 || read_size > 32) return -1;
    shift = int(br.read(8));
    weight = int(br.read(8));
    if (shift > 31) return -1;
    channel_params cp[2];
    for (int c = 0; c < frame_channels; ++c) read_channel_params(br, cp[c]);
    int32_t* wasted[2] = {s->wasted_a, s->wasted_b};
    // The low bytes precede the residuals in the packet, so they are read now and joined to the
    // samples in the last pass.
    if (wasted_bytes) {
      used_wasted = wasted_bytes;
      for (uint32_t i = 0; i < samples; ++i)
        for (int c = 0; c < frame_channels; ++c) wasted[c][i] = int32_t(br.read(8 * wasted_bytes));
    }
    if (br.overrun) return -1;
    for (int c = 0; c < frame_channels; ++c)
      if (cp[c].prediction_type != 0) return -2;
    int32_t* res[2] = {s->residuals_a, s->residuals_b};
    for (int c = 0; c < frame_channels; ++c) {
      // rice_modifier counts quarters: 4 leaves a rice_history_mult of 40 at 40.
      uint32_t mult = uint32_t(cp[c].rice_modifier) * s->rice_history_mult / 4;
      decode_residuals(s, br, res[c], samples, read_size, mult);
      if (br.overrun) return -1;
      predict(res[c], chan[c], samples, read_size, cp[c].coefs, cp[c].coef_count, cp[c].quant);
    }
  } else {
    for (uint32_t i = 0; i < samples; ++i) {
      for (int c = 0; c < frame_channels; ++c) {
        if (depth <= 16) {
          chan[c][i] = sign_extend(br.read(depth), depth);
        } else {
          uint32_t hi = br.read(16);
          uint32_t lo = br.read(depth - 16);
          chan[c][i] = sign_extend((hi << (depth - 16)) | lo, 24);
        }
      }
    }
    if (br.overrun) return -1;
  }

  const int stride = s->channels;
  const uint32_t wasted_shift = uint32_t(8 * used_wasted);
  const uint32_t wasted_mask = (1u << wasted_shift) - 1;
  for (uint32_t i = 0; i < samples; ++i) {
    int32_t l, r = 0;
    if (frame_channels == 2) {
      int32_t a = s->samples_a[i], b = s->samples_b[i];
      // Undoes the mix, where b is left minus right. For a = 100, b = 8, weight 1 and shift 1: r =
      // 100 - 4 = 96 and l = 104.
      if (weight) {
        r = int32_t(uint32_t(a) - uint32_t(int32_t(uint32_t(b) * uint32_t(weight)) >> shift));
        l = int32_t(uint32_t(r) + uint32_t(b));
      } else {
        l = a;
        r = b;
      }
    } else {
      l = s->samples_a[i];
    }
    if (used_wasted) {
      l = int32_t((uint32_t(l) << wasted_shift) | (uint32_t(s->wasted_a[i]) & wasted_mask));
      if (frame_channels == 2)
        r = int32_t((uint32_t(r) << wasted_shift) | (uint32_t(s->wasted_b[i]) & wasted_mask));
    }
    if (s->sample_size == 16) {
      uint8_t* o = out + size_t(i) * stride * 2;
      const int16_t pair[2] = {int16_t(l), int16_t(r)};
      std::memcpy(o, pair, size_t(frame_channels) * 2);
    } else {
      uint8_t* o = out + size_t(i) * stride * 3;
      o[0] = uint8_t(l);
      o[1] = uint8_t(l >> 8);
      o[2] = uint8_t(l >> 16);
      if (frame_channels == 2) {
        o[3] = uint8_t(r);
        o[4] = uint8_t(r >> 8);
        o[5] = uint8_t(r >> 16);
      }
    }
  }
  *out_size = uint32_t(bytes);
  return 0;
}

void alac_destroy(alac_state_t* s) {
  if (!s) return;
  free_buffers(s);
  delete s;
}

}  // namespace ns_liveplay
