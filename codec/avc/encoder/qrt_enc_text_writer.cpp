/*
 * Codes one plane of a text block from its reconstruction: first the lines that are flat along one
 * direction, then the remaining samples through a palette and their neighbours. The base class
 * fixes the order of the syntax, and the two derived writers decide how flags, bits and signed
 * differences reach the stream, as plain bits or as CABAC bins. The block being coded builds up in
 * cur_, which is stored per plane at the end. The next block takes contexts and colour candidates
 * from it whenever it has a left neighbour, so the order of blocks matters.
 */
#include "codec/avc/encoder/qrt_enc_text_writer.h"

#include <cstring>
#include <new>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// Text contexts.
constexpr int kCtxRows = 0, kCtxColumns = 2, kCtxAllLinesFlat = 3, kCtxMask = 5, kCtxAllFlat = 7,
              kCtxAllSame = 9, kCtxOneValue = 11, kCtxTwoColours = 13, kCtxCandidates = 15,
              kCtxIsCandidate = 16, kCtxRun = 17, kCtxAbove = 32, kCtxSame = 33;

}  // namespace

const uint8_t qrtCEncTextWriterCabac::kInitialContexts[kQrtEncTextContexts] = {
    29, 89, 113, 16, 89, 8,  49, 41, 97, 48, 57, 48, 64, 32, 33,  8, 8,
    32, 14, 0,   15, 15, 15, 15, 17, 15, 15, 9,  15, 9,  8,  124, 7, 57};

void qrtCEncTextWriter::WriteBlock(int plane, const qrtTextBlockRecord& r, const uint8_t* recon,
                                   int stride, const qrtTextNeighbours& nb) {
  n_ = plane ? 8 : 16;
  pp_ = &prev_[plane];
  cur_ = PlaneState{};
  left_ = nb.left != nullptr;
  block_ = recon;
  const uint32_t all = (1u << n_) - 1;
  // A block without flat lines is coded with orientation 2 whatever its mode, and its mask then
  // stays 0.
  const int orientation = (r.mode <= 1 && r.mask) ? r.mode : 2;
  cur_.orientation = static_cast<uint8_t>(orientation);

  WriteFlag(kCtxRows + (left_ && pp_->orientation == 0), orientation == 0);
  if (orientation != 0) WriteFlag(kCtxColumns, orientation == 1);
  // From here on a line is a row or a column depending on these steps, so the code below handles
  // both alike. The side samples lie across the lines: the left neighbour's for rows, the top
  // one's for columns.
  line_step_ = orientation == 1 ? 1 : stride;
  sample_step_ = orientation == 1 ? stride : 1;
  side_ = orientation == 0 ? nb.left : nb.top;
  side_step_ = orientation == 0 ? stride : 1;
  if (orientation == 0 && nb.left) side_step_ = nb.left_stride;

  if (orientation != 2) {
    cur_.mask = static_cast<uint16_t>(r.mask & all);
    // The left block's mask predicts this one only if both have rows, as only then do their lines
    // continue each other.
    const uint32_t predicted = (orientation == 0 && left_ && pp_->orientation == 0) ? pp_->mask : 0;
    WriteFlag(kCtxAllLinesFlat + (predicted == all), cur_.mask == all);
    if (cur_.mask != all) WriteLineMask(cur_.mask, n_, predicted);
    // With a single flat line the three shortcuts are not sent and stay 0, so that line is written
    // with its value and ramp delta.
    if (r.flat_count > 1) {
      cur_.b = r.all_flat ? 1 : 0;
      WriteFlag(kCtxAllFlat + (left_ ? pp_->b : 0), cur_.b);
      if (cur_.b) {
        cur_.a = r.all_same ? 1 : 0;
        WriteFlag(kCtxAllSame + (left_ ? pp_->a : 0), cur_.a);
        if (!cur_.a) {
          cur_.c = r.one_value ? 1 : 0;
          WriteFlag(kCtxOneValue + (left_ ? pp_->c : 0), cur_.c);
        }
      }
    }
    WriteFlatLines(r);
  }
  if (cur_.mask != all) WriteOtherLines(r);
  // Stored last, because the contexts and the candidate list read the left block's state through
  // pp_ until here.
  prev_[plane] = cur_;
}

// Keeps each colour once; the list serves as colour candidates for this block or the next.
void qrtCEncTextWriter::RecordFlat(int colour) {
  for (int i = 0; i < cur_.flat_colour_count; ++i)
    if (cur_.flat_colours[i] == colour) return;
  cur_.flat_colours[cur_.flat_colour_count++] = static_cast<uint8_t>(colour);
}

void qrtCEncTextWriter::WriteFlatLines(const qrtTextBlockRecord& r) {
  int first = -1;
  for (int i = 0; i < n_; ++i)
    if ((cur_.mask >> i) & 1) {
      first = i;
      break;
    }
  if (first < 0) return;
  auto side = [&](int line) { return static_cast<int>(side_[line * side_step_]); };
  if (cur_.a || cur_.c) {
    // One value for every line, or every line a copy of the sample beside it.
    const int shared = r.line_value[first];
    if (!side_)
      WriteByte(shared);
    else if (cur_.c)
      WriteSe(shared - side(first));
    // Nothing is sent for lines that copy their side samples, but their colours are recorded all
    // the same.
    for (int i = first; i < n_; ++i)
      if ((cur_.mask >> i) & 1) RecordFlat((cur_.a && side_) ? side(i) : shared);
    return;
  }
  int last = 0;
  for (int i = first; i < n_; ++i) {
    if (!((cur_.mask >> i) & 1)) continue;
    const int colour = r.line_value[i];
    // Without side samples the first value goes out whole and the later ones as steps: 50, 52, 52
    // become 50, 2, 0.
    if (i == first && !side_)
      WriteByte(colour);
    else
      WriteSe(colour - (side_ ? side(i) : last));
    if (!cur_.b) WriteSe(r.ramp_delta[i]);
    RecordFlat(colour);
    last = colour;
  }
}

void qrtCEncTextWriter::WriteColour(int v) {
  if (src_count_ == 0) {
    WriteByte(v);
    return;
  }
  int index = -1;
  for (int k = 0; k < src_count_ && index < 0; ++k)
    if (src_list_[k] == v) index = k;
  WriteFlag(kCtxIsCandidate, index >= 0);
  if (index >= 0)
    WriteBits(static_cast<uint32_t>(index), BitsFor(src_count_));
  else
    WriteByte(v);
}

// In map_ 255 means that a colour is not in the palette yet.
void qrtCEncTextWriter::Append(int v) {
  if (cur_.colour_count >= 256) return;
  map_[v] = static_cast<uint8_t>(cur_.colour_count);
  cur_.palette[cur_.colour_count++] = static_cast<uint8_t>(v);
}

// After the code of a sample that is not its predictor: a colour new to the palette follows.
void qrtCEncTextWriter::EscapeIfNew(int v) {
  if (map_[v] == 255) {
    WriteColour(v);
    Append(v);
  }
}

void qrtCEncTextWriter::WritePredicted(int v, int predictor, int ctx) {
  WriteFlag(ctx, v == predictor);
  if (v == predictor) return;
  const int count = cur_.colour_count;
  const int k = map_[predictor];
  const bool in = k != 255;
  // The choices are the palette without the predictor, plus the escape. With 3 colours and the
  // predictor at index 1, index 2 is sent as 1 and a new colour as 2. The predictor can be missing
  // from the palette, for example when it comes from a flat line.
  const int choices = count + !in;
  int code;
  if (map_[v] != 255) {
    code = map_[v];
    if (in && code > k) --code;
  } else {
    code = choices - 1;  // the escape
  }
  if (choices > 1) WriteBits(static_cast<uint32_t>(code), BitsFor(choices));
  EscapeIfNew(v);
}

// Needs left and above to differ, since both are taken out of the index. With 4 colours, left at 0
// and above at 2, index 3 becomes 1 and the escape is 2.
void qrtCEncTextWriter::WriteTwoPredicted(int v, int left, int above) {
  WriteFlag(kCtxRun + run_, v == left);
  if (v == left) return;
  WriteFlag(kCtxAbove, v == above);
  if (v == above) return;
  const int kl = map_[left], ka = map_[above];
  const int others = cur_.colour_count - (kl != 255) - (ka != 255);
  int code;
  if (map_[v] != 255) {
    const int idx = map_[v];
    code = idx - (kl != 255 && idx > kl) - (ka != 255 && idx > ka);
  } else {
    code = others;
  }
  if (others > 0) WriteBits(static_cast<uint32_t>(code), BitsFor(others + 1));
  EscapeIfNew(v);
}

void qrtCEncTextWriter::WriteLine(int line, int ref_line) {
  WritePredicted(*At(line, 0), *At(ref_line, 0), kCtxAbove);
  run_ = 0;
  for (int j = 1; j < n_; ++j) {
    const int v = *At(line, j), left = *At(line, j - 1), above = *At(ref_line, j);
    if (above == left)
      WritePredicted(v, left, kCtxSame);
    else
      WriteTwoPredicted(v, left, above);
    UpdateRun(v, left);
  }
}

void qrtCEncTextWriter::WriteOtherLines(const qrtTextBlockRecord& r) {
  if (left_) {
    // A left block that built no palette offers its flat colours instead.
    src_list_ = pp_->colour_count ? pp_->palette : pp_->flat_colours;
    src_count_ = pp_->colour_count ? pp_->colour_count : pp_->flat_colour_count;
  } else {
    src_list_ = cur_.flat_colours;
    src_count_ = cur_.mask ? cur_.flat_colour_count : 0;
  }
  const bool two = r.palette_size == 2;
  WriteFlag(kCtxTwoColours + (left_ && pp_->colour_count == 2), two);
  if (two) {
    const uint8_t c[2] = {r.first_colours[0], r.first_colours[1]};
    bool reuse = false;
    // Reuse needs the same two colours in the same order; with any other number of candidates the
    // flag is not sent.
    if (src_count_ == 2) {
      reuse = src_list_[0] == c[0] && src_list_[1] == c[1];
      WriteFlag(kCtxCandidates, reuse);
    }
    if (!reuse)
      for (int k = 0; k < 2; ++k) WriteColour(c[k]);
    cur_.colour_count = 2;
    cur_.palette[0] = c[0];
    cur_.palette[1] = c[1];
    const uint8_t* prev = nullptr;
    for (int i = 0; i < n_; ++i) {
      if (!((cur_.mask >> i) & 1)) WriteBitmapLine(At(i, 0), prev, sample_step_, n_, c);
      // Flat lines are not written but still serve as context for the line after them.
      prev = At(i, 0);
    }
    return;
  }
  cur_.colour_count = 0;
  std::memset(map_, 255, sizeof(map_));
  if (cur_.orientation == 2) {
    WriteColour(*At(0, 0));
    Append(*At(0, 0));
    run_ = 0;
    for (int j = 1; j < n_; ++j) {
      const int v = *At(0, j), before = *At(0, j - 1);
      WritePredicted(v, before, kCtxRun + run_);
      UpdateRun(v, before);
    }
    for (int i = 1; i < n_; ++i) WriteLine(i, i - 1);
    return;
  }
  const int first = __builtin_ctz(cur_.mask);
  for (int i = first - 1; i >= 0; --i) WriteLine(i, i + 1);
  for (int i = first + 1; i < n_; ++i)
    if (!((cur_.mask >> i) & 1)) WriteLine(i, i - 1);
}

// ---- plain bits ----

std::unique_ptr<qrtCEncTextWriterCavlc> qrtCEncTextWriterCavlc::Create(qrtIEncMBSyntax* syntax,
                                                                       qrtStatus* status) {
  std::unique_ptr<qrtCEncTextWriterCavlc> w(new (std::nothrow) qrtCEncTextWriterCavlc(syntax));
  if (status) *status = w ? 0 : ns_status::kTextWriterNoMemory;
  return w;
}

void qrtCEncTextWriterCavlc::WriteBitmapLine(const uint8_t* line, const uint8_t*, int step, int n,
                                             const uint8_t colours[2]) {
  // Bit j tells sample j's colour, so the last sample goes first.
  uint32_t v = 0;
  for (int j = 0; j < n; ++j) v |= static_cast<uint32_t>(line[j * step] != colours[0]) << j;
  syntax_->ScBits(n, v);
}

// ---- CABAC bins ----

std::unique_ptr<qrtCEncTextWriterCabac> qrtCEncTextWriterCabac::Create(qrtCCabacEncEngine* engine,
                                                                       qrtStatus* status) {
  std::unique_ptr<qrtCEncTextWriterCabac> w(new (std::nothrow) qrtCEncTextWriterCabac(engine));
  if (status) *status = w ? 0 : ns_status::kTextWriterNoMemory;
  return w;
}

// Restarts every context, so nothing learned in an earlier block carries over.
void qrtCEncTextWriterCabac::BeginBlock() { std::memcpy(ctx_, kInitialContexts, sizeof(ctx_)); }

void qrtCEncTextWriterCabac::WriteBits(uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) eng_->Bypass(static_cast<int>((value >> i) & 1));
}

void qrtCEncTextWriterCabac::WriteSe(int value) {
  // Exp-Golomb of order 0 in bypass bins.
  uint32_t k = qrtCEncBitstream::SeCode(value);
  int len = 0;
  // For k = 4 this takes off 1 and then 2, sending two ones; after the zero the remaining 1
  // follows in two bits, giving 11001.
  while (k >= (1u << len)) {
    k -= 1u << len;
    eng_->Bypass(1);
    ++len;
  }
  eng_->Bypass(0);
  while (len--) eng_->Bypass(static_cast<int>((k >> len) & 1));
}

void qrtCEncTextWriterCabac::WriteLineMask(uint32_t mask, int n, uint32_t predicted) {
  for (int i = 0; i < n; ++i)
    eng_->Decision(&ctx_[kCtxMask + ((predicted >> i) & 1)], static_cast<int>((mask >> i) & 1));
}

void qrtCEncTextWriterCabac::WriteBitmapLine(const uint8_t* line, const uint8_t* prev, int step,
                                             int n, const uint8_t colours[2]) {
  int index = line[0] != colours[0];
  eng_->Bypass(index);
  run_ = 0;
  for (int j = 1; j < n; ++j) {
    const int now = line[j * step], before = line[(j - 1) * step];
    // Offset 16 is kCtxSame (17 + 16 = 33), used when the sample beside it in the previous line
    // equals the one before.
    const int inc = (prev && prev[j * step] == before) ? 16 : run_;
    const int next = now != colours[0];
    // Codes whether the colour stays the same, not which one it is; only the first sample names
    // its colour.
    eng_->Decision(&ctx_[kCtxRun + inc], next == index);
    index = next;
    UpdateRun(now, before);
  }
}

}  // namespace ns_avc
