#pragma once
// Text-block writers: the syntax of a text block (line orientation, flat-line mask and flags,
// flat-line values, then two-colour bitmaps or palette-coded samples) for each plane of a text
// macroblock, in the order the screen-content decoder reads it. qrtCEncTextWriter walks the
// block; its two forms code the elements as plain bits (CAVLC slices) or CABAC bins with 34
// contexts of their own (CABAC slices).

#include <cstdint>
#include <memory>

#include "codec/avc/encoder/qrt_cabac_enc_engine.h"
#include "codec/avc/encoder/qrt_cavlc_enc_syntax.h"
#include "codec/avc/encoder/qrt_text_quant_recon.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

inline constexpr int kQrtEncTextContexts = 34;

class qrtCEncTextWriter {
 public:
  virtual ~qrtCEncTextWriter() = default;

  // Resets the text contexts; called at the start of every slice.
  virtual void BeginBlock() {}

  // Writes one plane (0 luma, 1 and 2 chroma) of a text block: record as the quantiser left it,
  // recon the rebuilt block (stride apart), nb the rebuilt samples beside it that are text
  // blocks of the slice (null where not). The planes of a macroblock go in order 0, 1, 2.
  void WriteBlock(int plane, const qrtTextBlockRecord& record, const uint8_t* recon, int stride,
                  const qrtTextNeighbours& nb);

 protected:
  // The elements. ctx is the text context (0..33) a CABAC writer codes the bin with.
  virtual void WriteFlag(int ctx, int bin) = 0;
  virtual void WriteBits(uint32_t value, int n) = 0;  // n low bits, most significant first
  virtual void WriteByte(int value) = 0;
  virtual void WriteSe(int value) = 0;  // -255..255
  // Bit i of mask (i < n) is line i's flag; predicted is the left block's mask in row mode.
  virtual void WriteLineMask(uint32_t mask, int n, uint32_t predicted) = 0;
  // One line of a two-colour block: n samples at line[j * step], prev the line before (null for
  // the first), colours the two palette colours.
  virtual void WriteBitmapLine(const uint8_t* line, const uint8_t* prev, int step, int n,
                               const uint8_t colours[2]) = 0;

  void UpdateRun(int now, int before) { run_ = (now == before && run_ < 15) ? run_ + 1 : 0; }
  static int BitsFor(int n) {
    int b = 0;
    while ((1 << b) < n) ++b;
    return b;
  }
  int run_ = 0;

 private:
  // What the next block of the plane predicts from (the same the decoder keeps).
  struct PlaneState {
    uint8_t orientation = 2;
    uint16_t mask = 0;
    uint8_t a = 0, b = 0, c = 0;  // all same, all flat, one value
    int colour_count = 0;         // 2: two colours; palette size; 0: every line flat
    uint8_t palette[256] = {};
    uint8_t flat_colours[16] = {};
    int flat_colour_count = 0;
  };

  const uint8_t* At(int line, int j) const { return block_ + line * line_step_ + j * sample_step_; }
  void WriteFlatLines(const qrtTextBlockRecord& r);
  void WriteOtherLines(const qrtTextBlockRecord& r);
  void WriteColour(int v);
  void Append(int v);
  void WritePredicted(int v, int predictor, int ctx);
  void WriteTwoPredicted(int v, int left, int above);
  void EscapeIfNew(int v);
  void WriteLine(int line, int ref_line);
  void RecordFlat(int colour);

  PlaneState prev_[3];
  PlaneState cur_;
  const PlaneState* pp_ = nullptr;
  bool left_ = false;
  const uint8_t* block_ = nullptr;
  int n_ = 16, line_step_ = 0, sample_step_ = 1;
  const uint8_t* side_ = nullptr;  // neighbour samples beside the lines
  int side_step_ = 0;
  const uint8_t* src_list_ = nullptr;
  int src_count_ = 0;
  uint8_t map_[256] = {};  // colour -> palette index, 255 = not in the palette
};

// Plain bits through the screen-content CAVLC syntax writer.
class qrtCEncTextWriterCavlc final : public qrtCEncTextWriter {
 public:
  static std::unique_ptr<qrtCEncTextWriterCavlc> Create(qrtIEncMBSyntax* syntax,
                                                        qrtStatus* status = nullptr);

 protected:
  void WriteFlag(int, int bin) override { syntax_->ScBit(bin); }
  void WriteBits(uint32_t value, int n) override {
    if (n) syntax_->ScBits(n, value);
  }
  void WriteByte(int value) override { syntax_->ScBits(8, static_cast<uint32_t>(value) & 255); }
  void WriteSe(int value) override { syntax_->ScSe(value); }
  void WriteLineMask(uint32_t mask, int n, uint32_t) override { syntax_->ScBits(n, mask); }
  void WriteBitmapLine(const uint8_t* line, const uint8_t*, int step, int n,
                       const uint8_t colours[2]) override;

 private:
  explicit qrtCEncTextWriterCavlc(qrtIEncMBSyntax* syntax) : syntax_(syntax) {}
  qrtIEncMBSyntax* syntax_;
};

// CABAC bins through the slice's arithmetic coder, with the text contexts kept here.
class qrtCEncTextWriterCabac final : public qrtCEncTextWriter {
 public:
  static std::unique_ptr<qrtCEncTextWriterCabac> Create(qrtCCabacEncEngine* engine,
                                                        qrtStatus* status = nullptr);
  void BeginBlock() override;

  static const uint8_t kInitialContexts[kQrtEncTextContexts];

 protected:
  void WriteFlag(int ctx, int bin) override { eng_->Decision(&ctx_[ctx], bin); }
  void WriteBits(uint32_t value, int n) override;
  void WriteByte(int value) override { WriteBits(static_cast<uint32_t>(value) & 255, 8); }
  void WriteSe(int value) override;
  void WriteLineMask(uint32_t mask, int n, uint32_t predicted) override;
  void WriteBitmapLine(const uint8_t* line, const uint8_t* prev, int step, int n,
                       const uint8_t colours[2]) override;

 private:
  explicit qrtCEncTextWriterCabac(qrtCCabacEncEngine* engine) : eng_(engine) { BeginBlock(); }
  qrtCCabacEncEngine* eng_;
  alignas(32) uint8_t ctx_[kQrtEncTextContexts] = {};
};

}  // namespace ns_avc
