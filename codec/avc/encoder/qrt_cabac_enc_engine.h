#pragma once
// The CABAC arithmetic encoder of the macroblock syntax writers: decision, equiprobable and
// terminate bins over context states in their packed form (2 x pStateIdx + valMPS), with the
// outstanding-bit rule for carries, writing through the encoder's bit writer.

#include <cstdint>

#include "codec/avc/encoder/qrt_enc_bitstream.h"

namespace ns_avc {

inline constexpr int kQrtCabacContexts = 460;

// The initial packed states of the 460 frame-coding contexts for a slice: cabac_init_idc 0..2,
// or -1 for I slices.
void qrtCabacInitStates(uint8_t* states, int init_idc, int slice_qp);
// The precomputed states behind it: context set 0..2 (cabac_init_idc) or 3 (I slices), QP 0..51.
const uint8_t* qrtCabacInitTable(int set, int slice_qp);

class qrtCCabacEncEngine {
 public:
  // The coder state without the contexts: enough to take back the macroblocks written since,
  // together with rewinding the bit writer to the position taken with it. Only the end-of-slice
  // rollback may use it: context states changed since are not restored.
  struct State {
    uint32_t low, range;
    uint32_t outstanding;
    bool first;
    uint32_t bit_position;
  };

  // Starts a slice's arithmetic coding (after the slice header, at a byte boundary).
  void Start(qrtCEncBitstream* bs);
  void Decision(uint8_t* state, int bin);
  void Bypass(int bin);
  // The terminate bin; 1 also flushes the coder (the last bit written is the stop bit or the bit
  // before the PCM alignment).
  void Terminate(int bin);

  State Save() const { return {low_, range_, outstanding_, first_, bs_->BitCount()}; }
  // Takes the coder and the bit writer back to a saved state. The next bin must be the
  // terminate bin 1 that ends the slice (checked in debug builds).
  void Restore(const State& s);

 private:
  void Renorm();
  void PutBit(int b);

  qrtCEncBitstream* bs_ = nullptr;
  uint32_t low_ = 0, range_ = 510;
  uint32_t outstanding_ = 0;
  bool first_ = true;
  bool rolled_back_ = false;
};

}  // namespace ns_avc
