#pragma once
// Reader of one NAL unit's RBSP: fixed-length fields, Exp-Golomb codes and more_rbsp_data().
//
// The reader knows where its data ends. Reads past the end yield zero bits and set a sticky
// overrun flag that parsers test after a field or at the end of a loop, so no read ever touches
// memory outside [start, start + length). Exp-Golomb codes longer than a reader supports give
// the out-of-range values kQrtUeInvalid / kQrtSeInvalid, which every range check refuses.

#include <cstddef>
#include <cstdint>

#include "codec/base/qrt_status.h"

namespace ns_avc {

// Zeroed bytes kept after every RBSP in scratch buffers, so vector code may over-read safely.
inline constexpr size_t kQrtRbspPadding = 64;

inline constexpr uint32_t kQrtUeInvalid = 0xffffffffu;
inline constexpr int32_t kQrtSeInvalid = INT32_MIN;

class qrtCDecBitstream {
 public:
  // The read position. Hot parsers copy it into a local (Take/Put) so that it stays in
  // registers while they read; the reader's own operations work on its member copy.
  struct Cursor {
    uint64_t cache =
        0;           // unread bits, left-aligned; bits past `bits` are the stream's next bits or 0
    size_t pos = 0;  // bytes loaded into the cache so far (past the end: virtual zeros)
    int bits = 0;    // valid bits in the cache
  };

  qrtCDecBitstream() = default;
  qrtCDecBitstream(const uint8_t* data, size_t length) { Start(data, length); }
  virtual ~qrtCDecBitstream() = default;

  // Positions the reader at the first bit of data[0..length).
  void Start(const uint8_t* data, size_t length);

  const uint8_t* Data() const { return start_; }
  size_t Length() const { return length_; }
  // Bits consumed so far (may exceed Length() * 8 after an overrun).
  uint64_t BitsRead() const { return cur_.pos * 8 - cur_.bits; }
  uint64_t BitsLeft() const {
    const uint64_t total = static_cast<uint64_t>(length_) * 8;
    return BitsRead() >= total ? 0 : total - BitsRead();
  }
  bool Overrun() const { return overrun_ || BitsRead() > static_cast<uint64_t>(length_) * 8; }
  bool ByteAligned() const { return (BitsRead() & 7) == 0; }

  // n in 1..32.
  uint32_t Peek(int n) {
    Fill(cur_);
    return static_cast<uint32_t>(cur_.cache >> (64 - n));
  }
  void Skip(int n) {  // n in 0..32
    Fill(cur_);
    cur_.cache <<= n;
    cur_.bits -= n;
  }
  uint32_t Read(int n) {  // n in 1..32
    const uint32_t v = Peek(n);
    cur_.cache <<= n;
    cur_.bits -= n;
    return v;
  }
  uint32_t ReadBit() { return Read(1); }
  uint32_t ReadWord() { return Read(32); }
  void ByteAlign() { Skip(static_cast<int>(cur_.bits & 7)); }

  // Exp-Golomb codes with up to 15 leading zeros (ue/se) or 31 (the long forms).
  uint32_t Ue() { return ShortExpGolomb(); }
  int32_t Se() { return ToSigned(ShortExpGolomb()); }
  uint32_t UeLong() { return ReadExpGolomb(31); }
  int32_t SeLong() { return ToSigned(ReadExpGolomb(31)); }
  // te(v): a range below 2 codes one inverted bit, otherwise ue(v).
  uint32_t Te(uint32_t range) { return range < 2 ? 1 - ReadBit() : Ue(); }

  // True while syntax data remains before the RBSP stop bit.
  bool MoreRbspData() const;

  // Start of CABAC data (after ByteAlign): returns the next 24 bits (the 9-bit initial offset
  // and 15 look-ahead bits) and consumes 9 of them.
  uint32_t CabacStart() {
    const uint32_t v = Peek(24);
    Skip(9);
    return v;
  }

  Cursor Take() const { return cur_; }
  void Put(const Cursor& c) { cur_ = c; }
  // Keeps at least 32 valid bits in c's cache.
  __attribute__((always_inline)) void Fill(Cursor& c) const {
    if (c.bits < 32) Refill(c);
  }
  // Tops the cache up to 56..63 valid bits with one 8-byte load. Near the end the load comes
  // from a zero-padded copy of the last bytes, so nothing outside the data is ever read.
  __attribute__((always_inline)) void Refill(Cursor& c) const {
    const uint8_t* src = c.pos + 8 <= length_
                             ? start_ + c.pos
                             : tail_ + (c.pos - tail_base_ < 8 ? c.pos - tail_base_ : 8);
    uint64_t v;
    __builtin_memcpy(&v, src, 8);
    c.cache |= __builtin_bswap64(v) >> c.bits;
    c.pos += static_cast<size_t>((63 - c.bits) >> 3);
    c.bits |= 56;
  }

 private:
  // ue(v) with up to 15 leading zeros; the common short codes without a call.
  uint32_t ShortExpGolomb() {
    Fill(cur_);
    const uint64_t cache = cur_.cache;
    if (cache >> 48) {  // the whole code (2 lz + 1 <= 31 bits) is in the cache
      const int len = 2 * __builtin_clzll(cache) + 1;
      cur_.cache <<= len;
      cur_.bits -= len;
      return static_cast<uint32_t>(cache >> (64 - len)) - 1;
    }
    return ReadExpGolomb(15);
  }
  uint32_t ReadExpGolomb(int max_zeros);
  static int32_t ToSigned(uint32_t k) {
    if (k == kQrtUeInvalid) return kQrtSeInvalid;
    return (k & 1) ? static_cast<int32_t>((k >> 1) + 1) : -static_cast<int32_t>(k >> 1);
  }

  const uint8_t* start_ = nullptr;
  size_t length_ = 0;
  Cursor cur_;
  size_t tail_base_ = 0;   // offset of tail_[0] in the data
  uint8_t tail_[16] = {};  // the data's last (up to) 8 bytes, then zeros
  int64_t stop_bit_ = -1;  // bit index of the RBSP stop bit, -1 when there is none
  bool overrun_ = false;
};

// Annex B scanner: copies the next NAL unit of src into dst without emulation-prevention bytes.
// dst needs room for len + kQrtRbspPadding bytes; the padding after the payload is zeroed.
// Reports the payload length and the offset in src where the following NAL unit starts.
qrtStatus qrtScanAnnexB(const uint8_t* src, size_t len, uint8_t* dst, bool trim,
                        size_t* payload_len, size_t* next_offset);

// Unescapes one NAL unit without start code into dst (room for len + kQrtRbspPadding bytes).
qrtStatus qrtUnescapeNal(const uint8_t* src, size_t len, uint8_t* dst, bool trim,
                         size_t* payload_len);

}  // namespace ns_avc
