/*
 * Packs values of up to 32 bits, most significant bit first, into a caller's buffer and turns
 * finished payloads into Annex B units. Bits gather at the low end of acc_, with free_ counting
 * the room left, and go out as whole words at byte offset pos_. Attach must come before any
 * writing, and Flush before the buffer is read. Running out of room sets overflow_, which then
 * blocks all storing until Clear or Attach. MarkNalEnd records ends as bit positions, the unit in
 * which qrtWriteAnnexBNals expects them.
 */
#include "codec/avc/encoder/qrt_enc_bitstream.h"
#include "codec/base/qrt_status_codes.h"

#include <cassert>
#include <cstring>
#include <new>

namespace ns_avc {

namespace {

// ue(v) code lengths: for v + 1 below 256 the first table at v, above it the second table at
// (v + 1) >> 8.
struct UeLengthTables {
  uint8_t small[256];
  uint8_t large[256];
  // A code for v takes 2 * floor(log2(v + 1)) + 1 bits. For v = 4, v + 1 is 5, c is 2 and the
  // length is 5. For v = 299, the high byte of 300 is 1, c is 0 and the large table gives 17.
  constexpr UeLengthTables() : small(), large() {
    for (int v = 0; v < 256; ++v) {
      int c = 0;
      while (((v + 1) >> (c + 1)) != 0) ++c;
      small[v] = static_cast<uint8_t>(2 * c + 1);
    }
    large[0] = 0;  // unused: v + 1 >= 256 has a non-zero high byte
    for (int k = 1; k < 256; ++k) {
      int c = 0;
      while ((k >> (c + 1)) != 0) ++c;
      large[k] = static_cast<uint8_t>(2 * (8 + c) + 1);
    }
  }
};
constexpr UeLengthTables kUeLength;

// x must not be 0, for which the builtin is undefined; the callers pass v + 1 widened to 64 bits,
// so it is at least 1.
int FloorLog2(uint64_t x) { return 63 - __builtin_clzll(x); }

}  // namespace

qrtCEncBitstream* qrtCEncBitstream::Create() { return new (std::nothrow) qrtCEncBitstream(); }

// status may be null. A size of 0 is accepted, and the first store then overflows.
qrtCEncBitstream* qrtCEncBitstream::CreateOver(uint8_t* buffer, int size, qrtStatus* status) {
  if (status) *status = 0;
  if (!buffer || size < 0) {
    if (status) *status = ns_status::kEncBitsNoBuffer;
    return nullptr;
  }
  qrtCEncBitstream* w = new (std::nothrow) qrtCEncBitstream();
  if (!w) {
    if (status) *status = ns_status::kEncBitsNoMemory;
    return nullptr;
  }
  w->Attach(buffer, size);
  return w;
}

// Drops the buffer but keeps the entries of nal_ends_; with nal_count_ at 0 they are ignored, and
// MarkNalEnd overwrites them.
void qrtCEncBitstream::Clear() {
  start_ = nullptr;
  capacity_ = 0;
  pos_ = 0;
  acc_ = 0;
  free_ = 32;
  overflow_ = false;
  nal_count_ = 0;
}

void qrtCEncBitstream::Attach(uint8_t* start, int size) {
  nal_ends_.clear();
  nal_count_ = 0;
  start_ = start;
  // A null buffer or a size below 1 becomes capacity 0, so Store overflows before it touches the
  // pointer.
  capacity_ = start && size > 0 ? size : 0;
  pos_ = 0;
  acc_ = 0;
  free_ = 32;
  overflow_ = false;
}

// n is limited by the capacity, not by what was written, and bits still in acc_ are not in the
// buffer before a Flush.
void qrtCEncBitstream::CopyOut(uint8_t* dst, int n) const {
  if (n > capacity_) n = capacity_;
  if (n > 0) std::memcpy(dst, start_, static_cast<size_t>(n));
}

void qrtCEncBitstream::CopyIn(const uint8_t* src, int n) {
  if (n > capacity_) n = capacity_;
  if (n > 0) std::memcpy(start_, src, static_cast<size_t>(n));
}

// Writes a whole word at pos_ without moving it, since Flush advances by fewer bytes than
// PutBitsAndStore. Four bytes of room are needed even when fewer will count.
bool qrtCEncBitstream::Store(uint32_t word) {
  if (overflow_ || pos_ > capacity_ - 4) {
    overflow_ = true;
    return false;
  }
  const uint32_t be = qrtByteSwap32(word);
  std::memcpy(start_ + pos_, &be, 4);
  return true;
}

// Needs n >= free_, or rest would be negative. With free_ = 5 and n = 8, the top 5 bits of value
// complete the word and rest = 3 bits stay behind. The 64-bit shift keeps free_ = 32 defined.
void qrtCEncBitstream::PutBitsAndStore(int n, uint32_t value) {
  assert(n >= 0 && n <= 32);
  assert(n == 32 || (value >> n) == 0);
  if (overflow_) return;
  // The accumulator fills: its free bits take the top of value and the word is stored.
  const int rest = n - free_;
  const uint32_t word =
      static_cast<uint32_t>((static_cast<uint64_t>(acc_) << free_) | (value >> rest));
  if (!Store(word)) return;
  pos_ += 4;
  // Takes value whole: the bits already stored sit above the low rest bits and are shifted out
  // when the next word is formed.
  acc_ = value;
  free_ = 32 - rest;
}

void qrtCEncBitstream::Flush() {
  if (overflow_) return;
  const uint32_t word = free_ == 32 ? 0 : acc_ << free_;
  if (!Store(word)) return;
  // Counts only the bytes in use. With free_ = 20, 12 bits are pending and pos_ moves by 4 - 2 = 2
  // bytes, the last one padded with zeros.
  pos_ += 4 - free_ / 8;
  acc_ = 0;
  free_ = 32;
}

// Moves the write position back to an earlier bit. Recorded NAL ends are not changed; RemoveNalEnd
// does that.
void qrtCEncBitstream::Rewind(uint32_t pos) {
  assert(pos <= BitCount());
  if (pos > BitCount()) return;
  const int byte = static_cast<int>(pos / 8);
  const int r = static_cast<int>(pos % 8);
  if (byte < pos_) {
    // The target lies in stored bytes, so the partial byte is loaded back. For pos = 13, byte 1 is
    // reopened with its top 5 bits in acc_ and free_ = 27.
    pos_ = byte;
    free_ = 32 - r;
    acc_ = r == 0 ? 0 : static_cast<uint32_t>(start_[byte] >> (8 - r));
  } else {
    // The target is still in the accumulator, so its last e bits are dropped.
    const int e = static_cast<int>(BitCount() - pos);
    acc_ = static_cast<uint32_t>(static_cast<uint64_t>(acc_) >> e);
    free_ += e;
  }
}

void qrtCEncBitstream::AlignWithStopBit() {
  PutBits(1, 1);
  AlignWithZeros();
}

int qrtCEncBitstream::UeLength(uint32_t v) {
  if (v < 255) return kUeLength.small[v];
  // At v = 65535 the index would be 256, one past the table.
  if (v < 65535) return kUeLength.large[(v + 1) >> 8];
  return 2 * FloorLog2(static_cast<uint64_t>(v) + 1) + 1;
}

void qrtCEncBitstream::PutUe(uint32_t v) {
  if (v >= 65535) {
    PutUeLong(v);
    return;
  }
  // The leading zeros come from the width alone: v = 4 is written as 5 in 5 bits, 00101. Below
  // 65535 the length is at most 31, within the limit of PutBits.
  PutBits(UeLength(v), v + 1);
}

// Handles codes too long for one PutBits call. For v = 65535 the code is 65536 and c = 16, giving
// 16 zeros and then 17 bits.
void qrtCEncBitstream::PutUeLong(uint32_t v) {
  const uint64_t code = static_cast<uint64_t>(v) + 1;
  const int c = FloorLog2(code);
  if (2 * c + 1 <= 32) {
    PutBits(2 * c + 1, static_cast<uint32_t>(code));
    return;
  }
  // c leading zeros, then the c + 1 bits of the code (33 for v = 2^32 - 1).
  PutBits(c, 0);
  if (c + 1 > 32) {
    PutBits(1, 1);
    PutBits(32, static_cast<uint32_t>(code));
  } else {
    PutBits(c + 1, static_cast<uint32_t>(code));
  }
}

void qrtCEncBitstream::MarkNalEnd() {
  const uint32_t end = BitCount();
  if (static_cast<size_t>(nal_count_) < nal_ends_.size()) {
    nal_ends_[static_cast<size_t>(nal_count_)] = end;
  } else {
    nal_ends_.push_back(end);
  }
  ++nal_count_;
}

// Removes the first entry equal to pos and keeps the order of the rest. A position that is not
// found still returns 0; only an empty list is an error.
qrtStatus qrtCEncBitstream::RemoveNalEnd(uint32_t pos) {
  if (nal_ends_.empty() || nal_count_ == 0) return ns_status::kEncNoNalEnd;
  for (int i = 0; i < nal_count_; ++i) {
    if (nal_ends_[static_cast<size_t>(i)] == pos) {
      nal_ends_.erase(nal_ends_.begin() + i);
      --nal_count_;
      break;
    }
  }
  return 0;
}

uint32_t qrtByteSwap32(uint32_t v) { return __builtin_bswap32(v); }

namespace {

// Copies src[from, to) to dst + *i with emulation prevention; false when dst would overflow.
bool EscapeRun(const uint8_t* src, int from, int to, uint8_t* dst, int cap, int* i) {
  // Counts the zeros just written. It starts afresh for each run, so zeros ending the previous
  // unit do not matter. 00 00 01 becomes 00 00 03 01, and five zeros become 00 00 03 00 00 03 00.
  int z = 0;
  int o = *i;
  for (int j = from; j < to; ++j) {
    const uint8_t b = src[j];
    if (z == 2 && b <= 3) {
      if (o >= cap) {
        *i = o;
        return false;
      }
      dst[o++] = 3;
      z = 0;
    }
    if (o >= cap) {
      *i = o;
      return false;
    }
    dst[o++] = b;
    z = b == 0 ? z + 1 : 0;
  }
  *i = o;
  return true;
}

bool PutStartCode(uint8_t* dst, int cap, int* i) {
  if (*i > cap - 4) return false;
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  std::memcpy(dst + *i, kStart, 4);
  *i += 4;
  return true;
}

}  // namespace

// Unit k runs from the previous end to nal_ends[k] / 8 in src, whose size is not passed, so the
// ends must lie within it. A null index is allowed and leaves the units unrecorded; otherwise
// entries are added from index->count on.
qrtStatus qrtWriteAnnexBNals(qrtNalIndex* index, const uint32_t* nal_ends, int count, uint8_t* dst,
                             int dst_capacity, const uint8_t* src, int* out_len) {
  if (out_len) *out_len = 0;
  if (!src || !dst) return ns_status::kAnnexBNullArgument;
  if (!nal_ends) return ns_status::kAnnexBNoNalEnds;
  if (count <= 0) return 0;
  int i = 0;
  int j = 0;
  qrtStatus status = 0;
  for (int k = 0; k < count; ++k) {
    const int end = static_cast<int>(nal_ends[k] / 8);
    if (!PutStartCode(dst, dst_capacity, &i)) {
      status = ns_status::kAnnexBStartCodeTooSmall;
      break;
    }
    const int payload = i;
    qrtNalIndexEntry* entry = index && index->entries && index->count < index->capacity
                                  ? &index->entries[index->count]
                                  : nullptr;
    // Set before the payload is copied; if the copy fails, index->count does not advance and the
    // entry does not count.
    if (entry) entry->payload = dst + payload;
    if (!EscapeRun(src, j, end, dst, dst_capacity, &i)) {
      status = ns_status::kAnnexBPayloadTooSmall;
      break;
    }
    // An end that does not move forward gives a bare start code and no index entry.
    if (end > j) j = end;
    if (index && i > payload) {
      if (!entry) {
        status = ns_status::kAnnexBNalEndRange;
        break;
      }
      entry->length = i - payload;
      entry->length2 = i - payload;
      // A full index stops the output while units remain.
      if (++index->count >= index->capacity && k + 1 < count) {
        status = ns_status::kAnnexBNalEndRange;
        break;
      }
    }
  }
  // After a failure too, this is the number of bytes already placed in dst.
  if (out_len) *out_len = i;
  return status;
}

qrtStatus qrtEscapeNal(const uint8_t* src, uint8_t* dst, int len, int dst_capacity, int* out_len) {
  if (out_len) *out_len = 0;
  if (!src || !dst) return ns_status::kEscapeNullArgument;
  if (len < 1) return ns_status::kEscapeEmpty;
  int i = 0;
  qrtStatus status = 0;
  // The start code goes first, and the payload is not tried if it does not fit.
  if (!PutStartCode(dst, dst_capacity, &i) || !EscapeRun(src, 0, len, dst, dst_capacity, &i)) {
    status = ns_status::kEscapeTooSmall;
  }
  if (out_len) *out_len = i;
  return status;
}

}  // namespace ns_avc
