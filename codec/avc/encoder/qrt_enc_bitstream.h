#pragma once
// Bit writer of the encoder and its Annex B output.
//
// qrtCEncBitstream writes the RBSP bits of NAL units one after another into a caller's buffer
// and remembers where each unit ends. Bits gather in a 32-bit accumulator that is stored a whole
// word at a time, so every store needs 4 bytes of room at the write position. The writer is
// bounded: a store that would pass the capacity is not made, the writer stops taking bits and a
// sticky overflow flag is set (Status() then reports kind 0xff80); Reset or Attach clear it.
//
// A syntax writer closes each NAL unit with PutBits(1, 1), Flush() and MarkNalEnd(), so every
// recorded end is byte aligned.

#include <cassert>
#include <cstdint>
#include <vector>

#include "codec/base/qrt_status.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

struct qrtEncBuffer {
  uint8_t* start = nullptr;
  int size = 0;
};

class qrtCEncBitstream {
 public:
  qrtCEncBitstream() = default;
  qrtCEncBitstream(const qrtCEncBitstream&) = delete;
  qrtCEncBitstream& operator=(const qrtCEncBitstream&) = delete;
  virtual ~qrtCEncBitstream() = default;

  // A writer without a buffer.
  static qrtCEncBitstream* Create();
  // A writer over buffer[0, size); a null buffer or a negative size gives null and a status.
  static qrtCEncBitstream* CreateOver(uint8_t* buffer, int size, qrtStatus* status = nullptr);

  void Clear();
  void Reset(const qrtEncBuffer& buffer) { Attach(buffer.start, buffer.size); }
  void Attach(uint8_t* start, int size);
  void GetBuffer(uint8_t** start, int* size) const {
    *start = start_;
    *size = capacity_;
  }
  // Copies the first n bytes of the buffer out, or n bytes into its start (n is clamped to the
  // capacity).
  void CopyOut(uint8_t* dst, int n) const;
  void CopyIn(const uint8_t* src, int n);

  // Appends the n (0..32) low bits of value, most significant first; value < 2^n.
  void PutBits(int n, uint32_t value) {
    assert(n >= 0 && n <= 32);
    assert(n == 32 || (value >> n) == 0);
    if (n < free_ && !overflow_) {  // the accumulator keeps room: no store
      acc_ = static_cast<uint32_t>((static_cast<uint64_t>(acc_) << n) | value);
      free_ -= n;
      return;
    }
    PutBitsAndStore(n, value);
  }
  void PutBit(uint32_t bit) { PutBits(1, bit); }
  void PutOneBit() { PutBits(1, 1); }
  // Stores the pending bits and moves to the next byte boundary (zero padding).
  void Flush();
  // Continues writing at bit position pos (at most BitCount()).
  void Rewind(uint32_t pos);
  void AlignWithZeros() { PutBits(free_ & 7, 0); }
  void AlignWithOnes() { PutBits(free_ & 7, (1u << (free_ & 7)) - 1); }
  void AlignWithStopBit();

  // Exp-Golomb codes. PutUe takes its length from tables up to 65534 and falls back to the long
  // form above, so every 32-bit value is written correctly.
  void PutUe(uint32_t v);
  void PutSe(int32_t v) { PutUe(SeCode(v)); }
  void PutTe(uint32_t v, uint32_t range) {
    if (range < 2) {
      PutBits(1, (v & 1) ^ 1);
    } else {
      PutUe(v);
    }
  }
  void PutUeLong(uint32_t v);
  static int UeLength(uint32_t v);
  static int SeLength(int32_t v) { return UeLength(SeCode(v)); }
  static int TeLength(uint32_t v, uint32_t range) { return range < 2 ? 1 : UeLength(v); }

  void MarkNalEnd();
  uint32_t BitCount() const { return static_cast<uint32_t>(pos_ * 8 + 32 - free_); }
  void ResetNalCount() { nal_count_ = 0; }
  qrtStatus RemoveNalEnd(uint32_t pos);
  void ClearNalEnds() {
    nal_ends_.clear();
    nal_count_ = 0;
  }
  const uint32_t* NalEnds() const { return nal_ends_.data(); }
  int NalCount() const { return nal_count_; }

  bool Overflowed() const { return overflow_; }
  qrtStatus Status() const { return overflow_ ? ns_status::kEncBitsOverflow : 0; }

  static uint32_t SeCode(int32_t v) {
    return v > 0 ? 2 * static_cast<uint32_t>(v) - 1
                 : static_cast<uint32_t>(-static_cast<int64_t>(v)) * 2;
  }

 private:
  // PutBits when the accumulator fills (or the writer has overflowed).
  void PutBitsAndStore(int n, uint32_t value);
  // Stores one big-endian word at the write position when it fits; false (and the overflow
  // flag) otherwise.
  bool Store(uint32_t word);

  uint8_t* start_ = nullptr;
  int capacity_ = 0;
  int pos_ = 0;       // bytes stored and complete so far
  uint32_t acc_ = 0;  // pending bits, the newest lowest; older bits may sit above them
  int free_ = 32;     // free bits in the accumulator, 1..32
  bool overflow_ = false;
  std::vector<uint32_t> nal_ends_;  // bit positions; entries past nal_count_ are stale
  int nal_count_ = 0;
};

uint32_t qrtByteSwap32(uint32_t v);

// Per-layer index of written NAL units: for each unit its payload start (after the start code)
// and its length twice; the two preset words are the caller's.
struct qrtNalIndexEntry {
  uint8_t* payload = nullptr;
  int32_t length = 0;
  int32_t length2 = 0;
  int32_t preset[2] = {0, 0};
};
struct qrtNalIndex {
  qrtNalIndexEntry* entries = nullptr;
  int capacity = 0;
  int count = 0;
};

// Writes count NAL units of src (ends as bit positions, as a writer records them) to dst as an
// Annex B stream: 00 00 00 01 before each unit and emulation prevention inside it. The start
// codes and inserted bytes are counted against dst_capacity; a stream that does not fit stops
// before the first byte past it with kind 0xff80 (out_len then holds the bytes written). index
// may be null.
qrtStatus qrtWriteAnnexBNals(qrtNalIndex* index, const uint32_t* nal_ends, int count, uint8_t* dst,
                             int dst_capacity, const uint8_t* src, int* out_len);

// One payload of length len as a NAL unit with its start code and emulation prevention.
qrtStatus qrtEscapeNal(const uint8_t* src, uint8_t* dst, int len, int dst_capacity, int* out_len);

// Bytes an Annex B copy of len payload bytes in units NAL units may take at most.
inline int64_t qrtAnnexBBound(int64_t len, int units) {
  return len + len / 2 + 4 * static_cast<int64_t>(units) + 1;
}

}  // namespace ns_avc
