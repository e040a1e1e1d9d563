#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/base/qrt_status_codes.h"

#include <cstring>

namespace ns_avc {

void qrtCDecBitstream::Start(const uint8_t* data, size_t length) {
  start_ = data;
  length_ = data ? length : 0;
  cur_ = Cursor{};
  overrun_ = false;
  tail_base_ = length_ > 8 ? length_ - 8 : 0;
  std::memset(tail_, 0, sizeof(tail_));
  if (length_) std::memcpy(tail_, start_ + tail_base_, length_ - tail_base_);
  // The stop bit is the last 1 bit of the RBSP; trailing zero bytes (cabac_zero_words) follow it.
  stop_bit_ = -1;
  for (size_t i = length_; i > 0; --i) {
    const uint8_t b = start_[i - 1];
    if (b != 0) {
      stop_bit_ = static_cast<int64_t>((i - 1) * 8 + 7 - static_cast<size_t>(__builtin_ctz(b)));
      break;
    }
  }
  Refill(cur_);
}

uint32_t qrtCDecBitstream::ReadExpGolomb(int max_zeros) {
  Fill(cur_);
  if (cur_.cache >> 32 == 0) {
    // 32 or more leading zeros: no valid code; consume what was seen.
    cur_.cache <<= 32;
    cur_.bits -= 32;
    return kQrtUeInvalid;
  }
  const int lz = __builtin_clzll(cur_.cache);
  if (lz > max_zeros) {
    Skip(lz);
    return kQrtUeInvalid;
  }
  if (lz <= 15) {  // the whole code (2 lz + 1 <= 31 bits) is in the cache
    const int len = 2 * lz + 1;
    const uint32_t v = static_cast<uint32_t>(cur_.cache >> (64 - len));
    cur_.cache <<= len;
    cur_.bits -= len;
    return v - 1;
  }
  Skip(lz + 1);
  const uint64_t r = Read(lz);
  return static_cast<uint32_t>((uint64_t{1} << lz) - 1 + r);
}

bool qrtCDecBitstream::MoreRbspData() const {
  return stop_bit_ >= 0 && BitsRead() < static_cast<uint64_t>(stop_bit_);
}

namespace {

// True when one of the 8 bytes at p is zero.
inline bool HasZeroByte(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

// Copies whole 8-byte words from src[*i] on while they hold no zero byte, and so neither an
// escape nor a start code; returns whether any was copied.
inline bool CopyZeroFreeRun(const uint8_t* src, size_t len, size_t* i, uint8_t* dst, size_t* out) {
  const size_t first = *i;
  while (*i + 8 <= len && !HasZeroByte(src + *i)) {
    std::memcpy(dst + *out, src + *i, 8);
    *out += 8;
    *i += 8;
  }
  return *i != first;
}

size_t TrimZeros(const uint8_t* dst, size_t n) {
  while (n > 0 && dst[n - 1] == 0) --n;
  return n;
}

}  // namespace

qrtStatus qrtScanAnnexB(const uint8_t* src, size_t len, uint8_t* dst, bool trim,
                        size_t* payload_len, size_t* next_offset) {
  if (payload_len) *payload_len = 0;
  if (next_offset) *next_offset = 0;
  if (!src || !dst || !payload_len || !next_offset) return ns_status::kTrimZerosNullArgument;
  if (len < 1) return ns_status::kTrimZerosEmpty;
  size_t out = 0;
  size_t zeros = 0;
  size_t next = len;
  for (size_t i = 0; i < len; ++i) {
    if (zeros < 2) {
      if (CopyZeroFreeRun(src, len, &i, dst, &out)) zeros = 0;
      if (i >= len) break;
    }
    const uint8_t b = src[i];
    if (zeros >= 2 && b == 0x03) {
      // Emulation prevention byte: drop it; the byte after it is data whatever its value.
      zeros = 0;
      if (++i < len) {
        dst[out++] = src[i];
        zeros = src[i] == 0 ? 1 : 0;
      }
      continue;
    }
    if (zeros >= 2 && b == 0x01) {
      out -= zeros;
      zeros = 0;
      if (out == 0) continue;  // leading start code: the unit begins after it
      next = i + 1;
      break;
    }
    dst[out++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (trim) out = TrimZeros(dst, out);
  std::memset(dst + out, 0, kQrtRbspPadding);
  *payload_len = out;
  *next_offset = next;
  return 0;
}

qrtStatus qrtUnescapeNal(const uint8_t* src, size_t len, uint8_t* dst, bool trim,
                         size_t* payload_len) {
  if (payload_len) *payload_len = 0;
  if (!src || !dst || !payload_len) return ns_status::kUnescapeNullArgument;
  if (len < 1) return ns_status::kUnescapeEmpty;
  size_t out = 0;
  size_t zeros = 0;
  for (size_t i = 0; i < len; ++i) {
    if (zeros < 2) {
      if (CopyZeroFreeRun(src, len, &i, dst, &out)) zeros = 0;
      if (i >= len) break;
    }
    const uint8_t b = src[i];
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    dst[out++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (trim) out = TrimZeros(dst, out);
  std::memset(dst + out, 0, kQrtRbspPadding);
  *payload_len = out;
  return 0;
}

}  // namespace ns_avc
