// CABAC arithmetic decoding engine: context init, decision, bypass and terminate bins.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ns_avc {

class qrtCCabacEngine {
 public:
  static constexpr int kNumContexts = 1024;

  // Contexts hold (pStateIdx << 1) | valMPS. The LPS tables are indexed by (codIRange & 0xc0) +
  // pStateIdx: the range's part of the address is one AND.
  struct Tabs {
    uint8_t range_lps[256];
    uint8_t lps_shift[256];  // renormalisation after an LPS, known before the bin is
    uint8_t next_mps[128];   // by context byte
    uint8_t next_lps[128];
  };

  // The arithmetic decoder's position without the contexts. Hot loops copy it into a local:
  // context updates are byte stores, which may alias anything in memory, so a coder kept in
  // the engine would be reloaded after every bin.
  struct Coder {
    const Tabs* t;
    const uint8_t* data;
    size_t length;
    size_t pos;      // may run past length: counted so Overrun() can tell
    uint64_t value;  // the 9-bit offset of the standard above `ahead` bits read in advance
    int ahead;
    uint32_t range;

    // A bin's dependency chain is an AND, the LPS table load, a subtraction and a select: the
    // LPS path's renormalisation comes from a table and the MPS path's is at most one bit.
    // Most bins are MPS in a well-adapted context, so the branch is mostly right.
    __attribute__((always_inline)) int Decision(uint8_t* ctx) {
      const unsigned st = *ctx;
      const size_t i = (range & 0xc0) + (st >> 1);
      const uint32_t lps = t->range_lps[i];
      const uint32_t mps = range - lps;
      const uint64_t scaled = static_cast<uint64_t>(mps) << ahead;
      int bin;
      if (value >= scaled) {
        value -= scaled;
        const int shift = t->lps_shift[i];
        range = lps << shift;
        ahead -= shift;
        *ctx = t->next_lps[st];
        bin = static_cast<int>(~st & 1);
      } else {
        range = mps < 256 ? mps * 2 : mps;  // an MPS range is at least 128
        ahead += static_cast<int>(mps >> 8) - 1;
        *ctx = t->next_mps[st];
        bin = static_cast<int>(st & 1);
      }
      if (ahead < 16) Refill();
      return bin;
    }

    __attribute__((always_inline)) int Bypass() {
      --ahead;
      const uint64_t scaled = static_cast<uint64_t>(range) << ahead;
      const unsigned bin = value >= scaled;  // signs and suffixes: as good as random
      value -= scaled & (uint64_t{0} - bin);
      if (ahead < 16) Refill();
      return static_cast<int>(bin);
    }

    int Terminate() {
      range -= 2;
      if (value >= static_cast<uint64_t>(range) << ahead) return 1;
      if (range < 256) {
        range <<= 1;
        --ahead;
        if (ahead < 16) Refill();
      }
      return 0;
    }

    __attribute__((always_inline)) void Refill() {
      uint32_t word;
      if (__builtin_expect(pos + 4 <= length, 1)) {
        std::memcpy(&word, data + pos, 4);
        word = __builtin_bswap32(word);
      } else {
        word = TailWord(data, length, pos);
      }
      pos += 4;
      value = (value << 32) | word;
      ahead += 32;
    }

    // The last bytes, then zeros; kept out of the decoding loops.
    __attribute__((noinline, cold)) static uint32_t TailWord(const uint8_t* data, size_t length,
                                                             size_t pos) {
      uint32_t word = 0;
      for (size_t i = pos; i < pos + 4; ++i) word = (word << 8) | (i < length ? data[i] : 0u);
      return word;
    }
  };

  // Contexts from the (m, n) pairs of the slice type (init_idc -1 for I slices) at slice QP.
  void InitContexts(int init_idc, int slice_qp);
  // Starts decoding at data[0..length); the reader never reads past length.
  void Start(const uint8_t* data, size_t length);

  __attribute__((always_inline)) int Decision(int ctx_idx) { return c_.Decision(&state_[ctx_idx]); }
  int Bypass() { return c_.Bypass(); }
  int Terminate() { return c_.Terminate(); }
  void SetState(int ctx_idx, uint8_t state) { state_[ctx_idx] = state; }

  // For hot loops: take the coder into a local, decode with States(), then put it back.
  Coder TakeCoder() const { return c_; }
  void PutCoder(const Coder& c) { c_ = c; }
  uint8_t* States() { return state_; }

  // Byte position following the bits consumed so far, rounded up (I_PCM samples start there).
  size_t AlignedBytePosition() const { return (BitsConsumed() + 7) >> 3; }
  uint64_t BitsConsumed() const {
    return static_cast<uint64_t>(c_.pos) * 8 - static_cast<uint64_t>(c_.ahead);
  }
  bool Overrun() const { return BitsConsumed() > static_cast<uint64_t>(c_.length) * 8; }
  const uint8_t* Data() const { return c_.data; }
  size_t Length() const { return c_.length; }

 private:
  static const Tabs& Tables();

  Coder c_{&Tables(), nullptr, 0, 0, 0, 0, 0};
  uint8_t state_[kNumContexts] = {};
};

}  // namespace ns_avc
