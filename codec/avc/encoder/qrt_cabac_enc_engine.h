#pragma once
// The CABAC arithmetic encoder of the macroblock syntax writers: decision, equiprobable and
// terminate bins over context states in their packed form (2 x pStateIdx + valMPS), with the
// outstanding-bit rule for carries, writing through the encoder's bit writer.

#include <cassert>
#include <cstdint>

#include "codec/avc/encoder/qrt_enc_bitstream.h"

namespace ns_avc {

inline constexpr int kQrtCabacContexts = 460;

// The initial packed states of the 460 frame-coding contexts for a slice: cabac_init_idc 0..2,
// or -1 for I slices.
void qrtCabacInitStates(uint8_t* states, int init_idc, int slice_qp);
// The precomputed states behind it: context set 0..2 (cabac_init_idc) or 3 (I slices), QP 0..51.
const uint8_t* qrtCabacInitTable(int set, int slice_qp);

// Transitions of the packed states, and rangeTabLPS by packed state: [state][(range >> 6) & 3].
// next[state][bin] is the state after coding bin.
struct qrtCabacEncTables {
  uint8_t next_mps[128], next_lps[128];
  uint8_t lps[128][4];
  uint8_t next[128][2];
};
extern const qrtCabacEncTables kQrtCabacEncTables;

// The low register keeps the coded value's unresolved bits: the 10-bit window of the standard's
// codILow at the bottom, the bits shifted out above it until a byte is complete, and a carry
// above those. Complete bytes wait in a one-byte cache followed by a run of 0xff bytes, the only
// ones a later carry can still change; anything else goes to the bit writer as a byte.
class qrtCCabacEncEngine {
 public:
  class Local;

  // The coder state without the contexts: enough to take back the macroblocks written since,
  // together with rewinding the bit writer to the position taken with it. Only the end-of-slice
  // rollback may use it: context states changed since are not restored.
  struct State {
    uint32_t low, range;
    int queued;
    uint32_t run;
    int cache;
    uint32_t bit_position;
  };

  // Starts a slice's arithmetic coding (after the slice header, at a byte boundary).
  void Start(qrtCEncBitstream* bs);
  void Decision(uint8_t* state, int bin) {
    assert(!rolled_back_ && "after a rollback only the slice end may follow");
    Regs r{low_, range_, queued_};
    DecisionOn(&r, state, bin);
    Take(r);
  }
  void Bypass(int bin) {
    assert(!rolled_back_ && "after a rollback only the slice end may follow");
    Regs r{low_, range_, queued_};
    BypassOn(&r, bin);
    Take(r);
  }
  // The terminate bin; 1 also flushes the coder (the last bit written is the stop bit or the bit
  // before the PCM alignment).
  void Terminate(int bin);

  State Save() const { return {low_, range_, queued_, run_, cache_, bs_->BitCount()}; }
  // Takes the coder and the bit writer back to a saved state. The next bin must be the
  // terminate bin 1 that ends the slice (checked in debug builds).
  void Restore(const State& s);

 private:
  // The registers the bins change; the bytes leave through PutByte.
  struct Regs {
    uint32_t low, range;
    int queued;
  };
  void Take(const Regs& r) {
    low_ = r.low;
    range_ = r.range;
    queued_ = r.queued;
  }
  // A decision without branches on the bin's value: the range renormalises by the shift that
  // brings it back to 256 or more (0 when it is there already).
  void DecisionOn(Regs* r, uint8_t* state, int bin) {
    const uint32_t s = *state;
    const uint32_t lps = kQrtCabacEncTables.lps[s][(r->range >> 6) & 3];
    const uint32_t mps_range = r->range - lps;
    const uint32_t is_lps = (s ^ static_cast<uint32_t>(bin)) & 1;
    const uint32_t mask = 0u - is_lps;
    const uint32_t low = r->low + (mps_range & mask);
    const uint32_t range = is_lps ? lps : mps_range;
    *state = kQrtCabacEncTables.next[s][bin & 1];
    const int n = __builtin_clz(range) - 23;
    r->range = range << n;
    r->low = low << n;
    r->queued += n;
    if (r->queued >= 8) PutByteOn(r);
  }
  void BypassOn(Regs* r, int bin) {
    r->low = (r->low << 1) + (bin ? r->range : 0u);
    if (++r->queued >= 8) PutByteOn(r);
  }
  void PutByteOn(Regs* r) {
    // The usual byte: a cache waiting, no run of 0xff behind it and not 0xff itself (with its
    // carry); it goes straight out, anything else takes the full path.
    const int shift = r->queued + 2;
    const uint32_t out = r->low >> shift;
    if (__builtin_expect(cache_ >= 0 && run_ == 0 && (out & 0xff) != 0xff, 1)) {
      bs_->PutBits(8, static_cast<uint32_t>(cache_) + (out >> 8));
      cache_ = static_cast<int>(out & 0xff);
      r->low &= (1u << shift) - 1;
      r->queued -= 8;
      return;
    }
    low_ = r->low;
    queued_ = r->queued;
    PutByte();
    r->low = low_;
    r->queued = queued_;
  }
  void Renorm() {
    const int n = __builtin_clz(range_) - 23;  // shifts that bring the range to 256 or more
    range_ <<= n;
    low_ <<= n;
    queued_ += n;
    if (queued_ >= 8) PutByte();
  }
  // Moves the oldest 8 queued bits (with the carry above them) into the cache.
  void PutByte();

  qrtCEncBitstream* bs_ = nullptr;
  uint32_t low_ = 0, range_ = 510;
  // Bits above the window not yet in bytes; it starts at -1 because the first bit the standard's
  // coder would write is never sent (it is the carry position of the first byte, always 0).
  int queued_ = -1;
  uint32_t run_ = 0;  // 0xff bytes after the cache
  int cache_ = -1;    // -1: no byte yet
  bool rolled_back_ = false;
};

// The coder's registers held in locals for a run of bins written in one place (a residual
// block): stores to context states then cannot force them back to memory after every bin. While
// one is alive its engine takes no bins of its own; the destructor hands the registers back.
class qrtCCabacEncEngine::Local {
 public:
  explicit Local(qrtCCabacEncEngine* e) : e_(e), r_{e->low_, e->range_, e->queued_} {
    assert(!e->rolled_back_ && "after a rollback only the slice end may follow");
  }
  ~Local() { e_->Take(r_); }
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  void Decision(uint8_t* state, int bin) { e_->DecisionOn(&r_, state, bin); }
  void Bypass(int bin) { e_->BypassOn(&r_, bin); }
  // Exp-Golomb code of order k in equiprobable bins.
  void ExpGolomb(uint32_t value, int k) {
    while (value >= (1u << k)) {
      Bypass(1);
      value -= 1u << k;
      ++k;
    }
    Bypass(0);
    while (k--) Bypass(static_cast<int>((value >> k) & 1));
  }

 private:
  qrtCCabacEncEngine* e_;
  Regs r_;
};

}  // namespace ns_avc
