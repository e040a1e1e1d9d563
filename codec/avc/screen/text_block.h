// Text blocks of screen content: each colour plane of the macroblock is coded as flat lines,
// gradients, two-colour bitmaps or small palettes instead of prediction and transform.
#pragma once
#include <cstdint>

#include "codec/base/qrt_status.h"

namespace ns_avc {

class qrtCDecBitstream;
class qrtCCabacEngine;

// Engine slots of the 34 text contexts (the range the 4:2:0 syntax never uses).
inline constexpr int kQrtTextCtxBase = 988;
inline constexpr int kQrtTextCtxCount = 34;

// Coding state of one plane of one text block.
struct qrtTextPlaneRecord {
  uint8_t palette[256];
  int colour_count;  // 2: two-colour mode; palette mode: palette size; 0: every line flat
  uint8_t two_colours[2];
  uint8_t flat_colours[256];  // distinct flat-line colours in order of first appearance
  int flat_colour_count;
  uint8_t orientation;  // 0 rows, 1 columns, 2 no lines
  uint16_t mask;        // bit i: line i is flat
  uint8_t flat_count;
  uint8_t first_flat;
  uint8_t a, b, c;  // each-from-neighbour, plain, shared
};

struct qrtTextBlockState {
  qrtTextPlaneRecord plane[3];
};

// One plane of a text block: where its samples go and which neighbour lines exist. A
// neighbour line is the column left of the block (step = stride) or the row above (step 1);
// null when that neighbour is not a text block of the slice.
struct qrtTextPlaneTarget {
  uint8_t* dst;
  int stride;
  const uint8_t* left;
  const uint8_t* top;
};

class qrtCDecTextParseRecon {
 public:
  virtual ~qrtCDecTextParseRecon() = default;

  // Decodes the three planes of one text block (Y, Cb, Cr); the block becomes the previous one.
  // colour_flag receives the macroblock's colour statistic.
  qrtStatus DecodeMb(const qrtTextPlaneTarget target[3], uint8_t* colour_flag);

  const qrtTextBlockState& Previous() const { return state_[prev_]; }

  // The syntax primitives; ctx is the text context the CABAC reader decides on.
  virtual int Flag(int ctx) = 0;
  virtual uint32_t Bits(int n) = 0;  // n in 0..16
  virtual int Raw() = 0;             // one colour of 8 bits
  virtual int Signed() = 0;          // delta or slope; marks the block when above 255 in magnitude
  virtual uint32_t Mask(int n, uint32_t predicted) = 0;
  // Colour indices (0/1) of one bitmap line of n samples at line[j * step]; prev is the line
  // before it (null for the block's first line).
  virtual void BitmapLine(uint8_t* line, const uint8_t* prev, int step, int n,
                          const uint8_t colours[2]) = 0;

  // The number of bits that tell apart n choices (0 for one choice).
  static int BitsFor(int n) {
    int b = 0;
    while ((1 << b) < n) ++b;
    return b;
  }
  static constexpr uint8_t kGradientWeight[16] = {0, 1,  2,  3,  4,  5,  6,  8,
                                                  9, 10, 11, 12, 13, 14, 15, 16};

 protected:
  void Fail(qrtStatus st) {
    if (qrtSucceeded(status_)) status_ = st;
  }
  void UpdateRun(int now, int before) { run_ = (now == before && run_ < 15) ? run_ + 1 : 0; }
  int run_ = 0;

 private:
  // A line of the block: sample j at at(line, j).
  uint8_t* At(int line, int j) const { return dst_ + line * line_step_ + j * sample_step_; }
  uint8_t* LineStart(int line) const { return dst_ + line * line_step_; }
  qrtStatus DecodePlane(int p, const qrtTextPlaneTarget& t);
  void ReadLineInfo();
  void DecodeFlatLines();
  void DecodeOtherLines();
  void FillLine(int line, int colour);
  void GradientLine(int line, int a, int b);
  bool ReadColour(int* out);
  void DecodeLine(int line, int ref_line);
  void DecodeFirstRow();
  bool ReadPredicted(int c, int ctx, int* out);
  bool ReadTwoPredicted(int p, int r, int* out);
  bool EntryOrNewColour(uint32_t i, int predicted, int* out);
  void AppendPalette(int colour);
  void NoteDiff(int a, int b);

  qrtTextBlockState state_[2] = {};
  int cur_ = 0, prev_ = 1;
  qrtTextPlaneRecord* pc_ = nullptr;        // current plane record
  const qrtTextPlaneRecord* pp_ = nullptr;  // previous block's record of the plane
  bool left_ = false;                       // the left neighbour is a text block
  const uint8_t* nb_ = nullptr;             // the neighbour line of the orientation
  int nb_step_ = 0;
  uint8_t* dst_ = nullptr;
  int plane_ = 0, n_ = 16, log2n_ = 4, line_step_ = 0, sample_step_ = 1;
  const uint8_t* src_list_ = nullptr;
  int src_count_ = 0;
  uint8_t map_[256];  // colour -> palette index, 255 = not in the palette
  qrtStatus status_ = 0;
  uint32_t max_diff_[3] = {};
};

class qrtCDecTextParseReconCavlc : public qrtCDecTextParseRecon {
 public:
  void SetSource(qrtCDecBitstream* bs) { bs_ = bs; }
  int Flag(int ctx) override;
  uint32_t Bits(int n) override;
  int Raw() override;
  int Signed() override;
  uint32_t Mask(int n, uint32_t predicted) override;
  void BitmapLine(uint8_t* line, const uint8_t* prev, int step, int n,
                  const uint8_t colours[2]) override;

 private:
  qrtCDecBitstream* bs_ = nullptr;
};

class qrtCDecTextParseReconCabac final : public qrtCDecTextParseRecon {
 public:
  // Binds the engine of the slice and resets the text contexts.
  void SetSource(qrtCCabacEngine* eng);
  int Flag(int ctx) override;
  uint32_t Bits(int n) override;
  int Raw() override;
  int Signed() override;
  uint32_t Mask(int n, uint32_t predicted) override;
  void BitmapLine(uint8_t* line, const uint8_t* prev, int step, int n,
                  const uint8_t colours[2]) override;

  static const uint8_t kInitialContexts[kQrtTextCtxCount];

 private:
  qrtCCabacEngine* eng_ = nullptr;
};

}  // namespace ns_avc
