/*
 * Decodes a macroblock stored as text lines: flat or sloped lines first, then the remaining lines
 * as a two-colour bitmap or as samples predicted from neighbours through a growing palette. The
 * base class holds the whole procedure and writes samples straight into the target planes, while
 * the CAVLC and CABAC subclasses supply only the reading of flags, numbers, masks and bitmap
 * lines. Two records per plane, swapped after each macroblock, let the left block's orientation,
 * mask and colours predict the next. A syntax error is kept in status_, which DecodePlane returns,
 * so helpers may run on for a while after a failure.
 */
#include "codec/avc/screen/text_block.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/decoder/cabac_engine.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// Text contexts (offsets into the 34).
constexpr int kCtxOrient1 = 0, kCtxOrient2 = 2, kCtxAllFlat = 3, kCtxMask = 5, kCtxFlagB = 7,
              kCtxFlagA = 9;
// kCtxRun is a base to which run_ is added. BitmapLine also adds 16, which lands on 33, so it
// shares kCtxSameAsRef with DecodeLine.
constexpr int kCtxFlagC = 11, kCtxTwoColour = 13, kCtxReuse = 15, kCtxFromList = 16, kCtxRun = 17;
constexpr int kCtxSameRef = 32, kCtxSameAsRef = 33;
// Longest prefix Signed accepts in CABAC; it ends a run of one bins in damaged data and keeps the
// shifts inside 32 bits.
constexpr int kMaxEgPrefix = 24;

}  // namespace

// Indexed by the kCtx offsets above, so the order of the entries must follow them.
const uint8_t qrtCDecTextParseReconCabac::kInitialContexts[kQrtTextCtxCount] = {
    29, 89, 113, 16, 89, 8,  49, 41, 97, 48, 57, 48, 64, 32, 33,  8, 8,
    32, 14, 0,   15, 15, 15, 15, 17, 15, 15, 9,  15, 9,  8,  124, 7, 57};

// The colour flag needs success in all three planes, luma steps of at most 63 and a step above 8
// in either chroma plane. Testing success first matters, because planes after a failed one still
// hold the previous block's max_diff_.
qrtStatus qrtCDecTextParseRecon::DecodeMb(const qrtTextPlaneTarget target[3],
                                          uint8_t* colour_flag) {
  qrtStatus st = 0;
  for (int p = 0; p < 3 && qrtSucceeded(st); ++p) st = DecodePlane(p, target[p]);
  // The swap happens on failure too.
  std::swap(cur_, prev_);  // the block just decoded predicts the next one
  *colour_flag = qrtSucceeded(st) && max_diff_[0] <= 63 && (max_diff_[1] > 8 || max_diff_[2] > 8);
  return st;
}

qrtStatus qrtCDecTextParseRecon::DecodePlane(int p, const qrtTextPlaneTarget& t) {
  plane_ = p;
  n_ = p ? 8 : 16;
  log2n_ = p ? 3 : 4;
  dst_ = t.dst;
  status_ = 0;
  max_diff_[p] = 0;
  pc_ = &state_[cur_].plane[p];
  pp_ = &state_[prev_].plane[p];
  // The previous record belongs to the left neighbour only when the caller passes left samples;
  // otherwise pp_ describes some other block and must not steer contexts or prediction.
  left_ = t.left != nullptr;
  pc_->flat_colour_count = 0;
  pc_->colour_count = 0;

  int orientation;
  if (Flag(kCtxOrient1 + (left_ && pp_->orientation == 0)))
    orientation = 0;
  else
    orientation = Flag(kCtxOrient2) ? 1 : 2;
  pc_->orientation = static_cast<uint8_t>(orientation);
  // Rows: lines follow at the stride, samples at 1; columns the other way round.
  line_step_ = orientation == 1 ? 1 : t.stride;
  sample_step_ = orientation == 1 ? t.stride : 1;
  // Rows continue from the column on the left, columns from the row above. nb_ may be null at an
  // edge, and DecodeFlatLines then reads raw colours.
  nb_ = orientation == 0 ? t.left : t.top;
  nb_step_ = orientation == 0 ? t.stride : 1;
  const uint32_t all = (1u << n_) - 1;

  // Orientation 2 has no flat lines: the plane is coded row by row and its empty mask sends every
  // row to DecodeOtherLines.
  if (orientation == 2) {
    pc_->mask = 0;
    pc_->flat_count = pc_->first_flat = 0;
    pc_->a = pc_->b = pc_->c = 0;
  } else {
    // Flat lines must be complete before the others, which use them as reference lines and may
    // take colours from their list.
    ReadLineInfo();
    if (qrtFailed(status_)) return status_;
    DecodeFlatLines();
    if (qrtFailed(status_)) return status_;
  }
  if (pc_->mask != all) {
    // Here colour_count is only the mode, 2 for a bitmap and 1 for a palette; palette mode resets
    // it to 0 and then counts real entries. A left palette that ended with two entries therefore
    // selects the same context as a bitmap.
    pc_->colour_count = Flag(kCtxTwoColour + (left_ && pp_->colour_count == 2)) ? 2 : 1;
    DecodeOtherLines();
  }
  return status_;
}

void qrtCDecTextParseRecon::ReadLineInfo() {
  const uint32_t all = (1u << n_) - 1;
  uint32_t predicted = 0;
  if (pc_->orientation == 0 && left_ && pp_->orientation == 0) predicted = pp_->mask;
  uint32_t mask;
  if (Flag(kCtxAllFlat + (predicted == all))) {
    mask = all;
  } else {
    mask = Mask(n_, predicted) & all;
    // An empty mask is refused because orientation 2 already expresses it, and the bit scan below
    // is undefined for zero.
    if (mask == 0) {
      Fail(ns_status::kTextZeroMask);
      return;
    }
  }
  pc_->mask = static_cast<uint16_t>(mask);
  pc_->flat_count = static_cast<uint8_t>(__builtin_popcount(mask));
  pc_->first_flat = static_cast<uint8_t>(__builtin_ctz(mask));
  pc_->a = pc_->b = pc_->c = 0;
  // Each flag is read only if the earlier ones leave it open: b (lines without slope) needs two or
  // more flat lines, a (each line copies its neighbour) needs b, and c (one shared colour) needs b
  // without a. A single flat line thus always carries a slope.
  if (pc_->flat_count > 1) {
    pc_->b = static_cast<uint8_t>(Flag(kCtxFlagB + (left_ ? pp_->b : 0)));
    if (pc_->b) {
      pc_->a = static_cast<uint8_t>(Flag(kCtxFlagA + (left_ ? pp_->a : 0)));
      if (!pc_->a) pc_->c = static_cast<uint8_t>(Flag(kCtxFlagC + (left_ ? pp_->c : 0)));
    }
  }
}

void qrtCDecTextParseRecon::FillLine(int line, int colour) {
  for (int j = 0; j < n_; ++j) *At(line, j) = static_cast<uint8_t>(colour);
}

// The rounding term is half the divisor, 8 for 16 samples and 4 for 8, so slope 0 leaves the line
// at a. Results wrap to 8 bits and are not clamped.
void qrtCDecTextParseRecon::GradientLine(int line, int a, int b) {
  const int round = 1 << (log2n_ - 1);
  for (int j = 0; j < n_; ++j)
    *At(line, j) = static_cast<uint8_t>(a + ((kGradientWeight[j] * b + round) >> log2n_));
}

void qrtCDecTextParseRecon::DecodeFlatLines() {
  qrtTextPlaneRecord& r = *pc_;
  // Keeps distinct colours in order of first use, at most one per line; a sloped line contributes
  // its base colour only.
  auto record = [&](int colour) {
    for (int i = 0; i < r.flat_colour_count; ++i)
      if (r.flat_colours[i] == colour) return;
    r.flat_colours[r.flat_colour_count++] = static_cast<uint8_t>(colour);
  };
  auto neighbour = [&](int line) { return static_cast<int>(nb_[line * nb_step_]); };
  if (r.a || r.c) {
    int shared = 0;
    // Without neighbours, both a and c come down to one raw colour for all flat lines. Otherwise c
    // adds a difference modulo 256: neighbour 250 and difference 10 give 4.
    if (!nb_)
      shared = Raw();
    else if (r.c)
      shared = (neighbour(r.first_flat) + Signed()) & 255;
    for (int i = r.first_flat; i < n_; ++i) {
      if (!((r.mask >> i) & 1)) continue;
      const int colour = (r.a && nb_) ? neighbour(i) : shared;
      FillLine(i, colour);
      record(colour);
    }
    return;
  }
  int last = 0;
  for (int i = r.first_flat; i < n_; ++i) {
    if (!((r.mask >> i) & 1)) continue;
    int colour;
    // Only the first flat line can need a raw colour; later ones take a difference from their own
    // neighbour or, at an edge, from the flat line before.
    if (i == r.first_flat && !nb_)
      colour = Raw();
    else
      colour = ((nb_ ? neighbour(i) : last) + Signed()) & 255;
    if (r.b)
      FillLine(i, colour);
    else
      GradientLine(i, colour, Signed());
    record(colour);
    last = colour;
  }
}

void qrtCDecTextParseRecon::NoteDiff(int a, int b) {
  const uint32_t d = static_cast<uint32_t>(std::abs(a - b));
  max_diff_[plane_] = std::max(max_diff_[plane_], d);
}

bool qrtCDecTextParseRecon::ReadColour(int* out) {
  if (src_count_ == 0 || !Flag(kCtxFromList)) {
    *out = Raw();
    return true;
  }
  // The index is read in whole bits, so a list of 3 can yield index 3, which is refused.
  const uint32_t i = Bits(BitsFor(src_count_));
  if (i >= static_cast<uint32_t>(src_count_)) {
    Fail(ns_status::kTextListIndex);
    return false;
  }
  *out = src_list_[i];
  return true;
}

// map_ is the inverse of the palette, from colour to index, with 255 for absent. A full palette
// stays as it is.
void qrtCDecTextParseRecon::AppendPalette(int colour) {
  if (pc_->colour_count >= 256) return;
  map_[colour] = static_cast<uint8_t>(pc_->colour_count);
  pc_->palette[pc_->colour_count++] = static_cast<uint8_t>(colour);
}

bool qrtCDecTextParseRecon::ReadPredicted(int c, int ctx, int* out) {
  if (Flag(ctx)) {
    *out = c;
    return true;
  }
  const int count = pc_->colour_count;
  const int k = map_[c];
  const bool in = k != 255;
  // The flag has already ruled out c, so its entry is left out of the numbering. With palette 10,
  // 20, 30 and c = 20, index 0 means 10, 1 becomes 2 and means 30, and 2 becomes 3, the escape. If
  // c is the sole entry, no bits are read and the escape follows.
  const int choices = count + !in;  // the other entries and the escape
  uint32_t i = choices > 1 ? Bits(BitsFor(choices)) : 0;
  if (in && i >= static_cast<uint32_t>(k)) ++i;
  return EntryOrNewColour(i, c, out);
}

bool qrtCDecTextParseRecon::EntryOrNewColour(uint32_t i, int predicted, int* out) {
  if (i < static_cast<uint32_t>(pc_->colour_count)) {
    *out = pc_->palette[i];
  } else {
    // The escape: a new colour joins the palette.
    if (!ReadColour(out)) return false;
    AppendPalette(*out);
  }
  NoteDiff(*out, predicted);
  return true;
}

bool qrtCDecTextParseRecon::ReadTwoPredicted(int p, int r, int* out) {
  if (Flag(kCtxRun + run_)) {
    *out = p;
    return true;
  }
  if (Flag(kCtxSameRef)) {
    *out = r;
    NoteDiff(r, p);
    return true;
  }
  const int count = pc_->colour_count;
  const int kp = map_[p], kr = map_[r];
  const int others = count - (kp != 255) - (kr != 255);
  if (others < 0) {
    Fail(ns_status::kTextPaletteState);
    return false;
  }
  uint32_t i = others > 0 ? Bits(BitsFor(others + 1)) : 0;
  const int lo = std::min(kp, kr), hi = std::max(kp, kr);
  // Skip the lower excluded entry first, since the second test compares an index already moved
  // past it. With four entries and 0 and 2 excluded, 0 becomes 1, 1 becomes 3 and 2 becomes 4, the
  // escape.
  if (lo != 255 && i >= static_cast<uint32_t>(lo)) ++i;
  if (hi != 255 && i >= static_cast<uint32_t>(hi)) ++i;
  return EntryOrNewColour(i, p, out);
}

void qrtCDecTextParseRecon::DecodeFirstRow() {
  int v;
  if (!ReadColour(&v)) return;
  *At(0, 0) = static_cast<uint8_t>(v);
  AppendPalette(v);
  run_ = 0;
  for (int j = 1; j < n_; ++j) {
    const int before = *At(0, j - 1);
    // On failure the sample keeps what the target held; the error reaches the caller through
    // status_.
    if (ReadPredicted(before, kCtxRun + run_, &v)) *At(0, j) = static_cast<uint8_t>(v);
    UpdateRun(*At(0, j), before);
  }
}

void qrtCDecTextParseRecon::DecodeLine(int line, int ref_line) {
  int v;
  if (ReadPredicted(*At(ref_line, 0), kCtxSameRef, &v)) *At(line, 0) = static_cast<uint8_t>(v);
  run_ = 0;
  for (int j = 1; j < n_; ++j) {
    const int p = *At(line, j - 1), r = *At(ref_line, j);
    // When the sample before and the one in the reference line agree there is one candidate to
    // rule out, otherwise two.
    const bool ok = r == p ? ReadPredicted(p, kCtxSameAsRef, &v) : ReadTwoPredicted(p, r, &v);
    if (ok) *At(line, j) = static_cast<uint8_t>(v);
    UpdateRun(*At(line, j), p);
  }
}

void qrtCDecTextParseRecon::DecodeOtherLines() {
  qrtTextPlaneRecord& r = *pc_;
  // Colours come from the left block if there is one, even when this block has flat lines of its
  // own.
  if (left_) {
    src_list_ = pp_->colour_count ? pp_->palette : pp_->flat_colours;
    src_count_ = pp_->colour_count ? pp_->colour_count : pp_->flat_colour_count;
  } else {
    src_list_ = r.flat_colours;
    src_count_ = r.flat_count ? r.flat_colour_count : 0;
  }
  if (r.colour_count == 2) {
    int c[2];
    if (src_count_ == 2 && Flag(kCtxReuse)) {
      c[0] = src_list_[0];
      c[1] = src_list_[1];
    } else {
      for (int k = 0; k < 2; ++k)
        if (!ReadColour(&c[k])) return;
    }
    // The palette copy lets the next block use these colours as its source list.
    r.two_colours[0] = r.palette[0] = static_cast<uint8_t>(c[0]);
    r.two_colours[1] = r.palette[1] = static_cast<uint8_t>(c[1]);
    const uint8_t* prev = nullptr;
    for (int i = 0; i < n_; ++i) {
      if (!((r.mask >> i) & 1)) BitmapLine(LineStart(i), prev, sample_step_, n_, r.two_colours);
      prev = LineStart(i);
    }
    NoteDiff(c[0], c[1]);
    return;
  }
  r.colour_count = 0;
  std::memset(map_, 255, sizeof(map_));
  if (r.orientation == 2) {
    DecodeFirstRow();
    for (int i = 1; i < n_; ++i) DecodeLine(i, i - 1);
    return;
  }
  for (int i = r.first_flat - 1; i >= 0; --i) DecodeLine(i, i + 1);
  for (int i = r.first_flat + 1; i < n_; ++i)
    if (!((r.mask >> i) & 1)) DecodeLine(i, i - 1);
}

// ---- CAVLC: u(n) and se(v) ----

int qrtCDecTextParseReconCavlc::Flag(int) { return static_cast<int>(bs_->ReadBit()); }

uint32_t qrtCDecTextParseReconCavlc::Bits(int n) { return n ? bs_->Read(n) : 0; }

int qrtCDecTextParseReconCavlc::Raw() { return static_cast<int>(bs_->Read(8)); }

int qrtCDecTextParseReconCavlc::Signed() {
  const int32_t v = bs_->Se();
  if (v < -255 || v > 255) {
    Fail(ns_status::kTextSignedRangeCavlc);
    return 0;
  }
  return v;
}

uint32_t qrtCDecTextParseReconCavlc::Mask(int n, uint32_t) { return bs_->Read(n); }

void qrtCDecTextParseReconCavlc::BitmapLine(uint8_t* line, const uint8_t*, int step, int n,
                                            const uint8_t colours[2]) {
  const uint32_t v = bs_->Read(n);
  // The lowest bit is the first sample: 0x00ff gives the first eight samples colours[1].
  for (int j = 0; j < n; ++j) line[j * step] = colours[(v >> j) & 1];
}

// ---- CABAC: text contexts and bypass bins ----

void qrtCDecTextParseReconCabac::SetSource(qrtCCabacEngine* eng) {
  // Each call puts the text contexts back to their starting states, discarding what they have
  // adapted to.
  eng_ = eng;
  for (int k = 0; k < kQrtTextCtxCount; ++k)
    eng->SetState(kQrtTextCtxBase + k, kInitialContexts[k]);
}

int qrtCDecTextParseReconCabac::Flag(int ctx) { return eng_->Decision(kQrtTextCtxBase + ctx); }

uint32_t qrtCDecTextParseReconCabac::Bits(int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | static_cast<uint32_t>(eng_->Bypass());
  return v;
}

int qrtCDecTextParseReconCabac::Raw() { return static_cast<int>(Bits(8)); }

// Exp-Golomb in bypass bins, with odd k positive and even k negative: bins 1 0 0 give k = 1 and
// +1, bins 1 0 1 give k = 2 and -1. The limit of 510 corresponds to -255.
int qrtCDecTextParseReconCabac::Signed() {
  uint32_t k = 0;
  int len = 0;
  while (eng_->Bypass()) {
    k += 1u << len;
    if (++len > kMaxEgPrefix) {
      Fail(ns_status::kTextSignedRangeCabac);
      return 0;
    }
  }
  while (len--) k += static_cast<uint32_t>(eng_->Bypass()) << len;
  if (k > 510) {
    Fail(ns_status::kTextSignedRangeCabac);
    return 0;
  }
  return (k & 1) ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
}

uint32_t qrtCDecTextParseReconCabac::Mask(int n, uint32_t predicted) {
  uint32_t mask = 0;
  for (int i = 0; i < n; ++i)
    mask |= static_cast<uint32_t>(Flag(kCtxMask + ((predicted >> i) & 1))) << i;
  return mask;
}

void qrtCDecTextParseReconCabac::BitmapLine(uint8_t* line, const uint8_t* prev, int step, int n,
                                            const uint8_t colours[2]) {
  int index = eng_->Bypass();
  line[0] = colours[index];
  run_ = 0;
  for (int j = 1; j < n; ++j) {
    // Each flag says whether the colour repeats. If the line before has that same colour at this
    // position, one shared context replaces the run-based one.
    const int inc = (prev && prev[j * step] == line[(j - 1) * step]) ? 16 : run_;
    if (!Flag(kCtxRun + inc)) index ^= 1;
    line[j * step] = colours[index];
    UpdateRun(line[j * step], line[(j - 1) * step]);
  }
}

}  // namespace ns_avc
