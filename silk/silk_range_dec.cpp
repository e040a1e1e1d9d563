/*
 * Range decoder that turns payload bytes into symbols against 16-bit cumulative tables. Init loads
 * the first four bytes into the base, decode calls then narrow the range and pull in further
 * bytes, and the tail check comes after the last symbol. The first error sticks in the state until
 * the next successful init: later decodes give 0 and read nothing.
 */
#include "silk/silk_range_dec.h"

#include <cstring>

#include "silk/silk_sigproc.h"

void silk_range_dec_init(silk_range_dec* rc, const uint8_t* payload, int32_t length) {
  if (length > kSilkMaxPayload) {
    rc->error = kSilkRangeTooLong;
    return;
  }
  if (length > 0) std::memcpy(rc->buffer, payload, static_cast<size_t>(length));
  rc->length = length < 0 ? 0 : length;
  rc->read_index = 0;
  rc->base_q32 = (uint32_t{rc->buffer[0]} << 24) | (uint32_t{rc->buffer[1]} << 16) |
                 (uint32_t{rc->buffer[2]} << 8) | rc->buffer[3];
  rc->range_q16 = 0xFFFF;
  rc->error = 0;
}

// Past the payload's length it gives 0 and leaves the index alone, so read_index never exceeds
// length. The 4 skips the bytes init put in the base.
static inline uint32_t next_byte(const silk_range_dec* rc, int32_t* index) {
  if (*index >= rc->length) return 0;  // nothing shifted in
  const int32_t pos = *index + 4;
  ++*index;
  return pos < kSilkMaxPayload ? rc->buffer[pos] : 0;
}

// Finds ix with range * cdf[ix] <= base < range * cdf[ix + 1]; start only sets where the search
// begins.
void silk_range_decode(int* symbol, silk_range_dec* rc, const uint16_t* cdf, int start) {
  if (rc->error) {
    *symbol = 0;
    return;
  }
  uint32_t base = rc->base_q32;
  uint32_t range = rc->range_q16;
  int ix = start;
  uint32_t high = cdf[ix];
  uint32_t low;
  if (range * high > base) {
    for (;;) {
      low = cdf[--ix];
      if (range * low <= base) break;
      high = low;
      if (high == 0) {
        rc->error = kSilkRangeOutOfCdf;
        *symbol = 0;
        return;
      }
    }
  } else {
    for (;;) {
      low = high;
      high = cdf[++ix];
      if (range * high > base) {
        ix--;
        break;
      }
      // The table ends here: a base of 0xFFFFFFFF lies above even 0xFFFF * 0xFFFF.
      if (high == 0xFFFF) {
        rc->error = kSilkRangeOutOfCdf;
        *symbol = 0;
        return;
      }
    }
  }
  *symbol = ix;
  base -= range * low;
  const uint32_t range32 = range * (high - low);
  int32_t index = rc->read_index;
  if (range32 & 0xFF000000u) {
    range = range32 >> 16;
  } else if (range32 & 0xFFFF0000u) {
    // A range of 0xFFFF and an interval 0x100 wide give 0xFFFF00, so range returns to 0xFFFF and
    // one byte comes in.
    range = range32 >> 8;
    if (base >> 24) {
      rc->error = kSilkRangeNormalise;
      return;
    }
    base = (base << 8) | next_byte(rc, &index);
  } else {
    range = range32;
    if (base >> 16) {
      rc->error = kSilkRangeNormalise;
      return;
    }
    base = (base << 8) | next_byte(rc, &index);
    base = (base << 8) | next_byte(rc, &index);
  }
  if (range == 0) {
    rc->error = kSilkRangeZeroInterval;
    return;
  }
  rc->base_q32 = base;
  rc->range_q16 = range;
  rc->read_index = index;
}

void silk_range_decode_multi(int* symbols, silk_range_dec* rc, const uint16_t* const* cdfs,
                             const int* starts, int count) {
  for (int k = 0; k < count; k++) silk_range_decode(&symbols[k], rc, cdfs[k], starts[k]);
}

// Right after init, range 0xFFFF gives 16 - 14 = 2 bits, so 1 byte.
int32_t silk_range_used_bytes(const silk_range_dec* rc, int32_t* nbits) {
  *nbits = (rc->read_index << 3) + silk_lead_zeros32(static_cast<int32_t>(rc->range_q16 - 1)) - 14;
  return (*nbits + 7) >> 3;
}

void silk_range_check_tail(silk_range_dec* rc) {
  int32_t nbits;
  const int32_t bytes = silk_range_used_bytes(rc, &nbits);
  if (bytes < 1 || bytes - 1 >= rc->length) {
    rc->error = kSilkRangeTail;
    return;
  }
  // Unused low bits of the last byte must be ones: 10 bits used gives mask 0x3F.
  if (nbits & 7) {
    const uint32_t mask = 0xFFu >> (nbits & 7);
    if ((rc->buffer[bytes - 1] & mask) != mask) rc->error = kSilkRangeTail;
  }
}
