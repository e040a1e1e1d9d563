// Range decoder of SILK payloads.
#pragma once

#include <cstdint>

inline constexpr int32_t kSilkMaxPayload = 1024;

struct silk_range_dec {
  int32_t length;      // payload bytes
  int32_t read_index;  // bytes consumed after the first four
  uint32_t base_q32;
  uint32_t range_q16;
  int32_t error;  // 0 or a negative code; once set every symbol reads as 0
  // Persists across packets: the decoder may look a few bytes past the payload and must then see
  // what earlier packets left here.
  uint8_t buffer[kSilkMaxPayload];
};

enum : int32_t {
  kSilkRangeOutOfCdf = -2,
  kSilkRangeNormalise = -3,
  kSilkRangeZeroInterval = -4,
  kSilkRangeTail = -5,
  kSilkRangeBeyondPayload = -6,
  kSilkRangeBadRate = -7,
  kSilkRangeTooLong = -8,
};

void silk_range_dec_init(silk_range_dec* rc, const uint8_t* payload, int32_t length);
void silk_range_decode(int* symbol, silk_range_dec* rc, const uint16_t* cdf, int start);
void silk_range_decode_multi(int* symbols, silk_range_dec* rc, const uint16_t* const* cdfs,
                             const int* starts, int count);
// Bytes the stream has used so far (whole bytes, rounded up).
int32_t silk_range_used_bytes(const silk_range_dec* rc, int32_t* nbits);
// Checks that a stream ending exactly at the payload's end has its unused tail bits set.
void silk_range_check_tail(silk_range_dec* rc);
