// Test-only writers of text blocks: an RBSP bit writer (u(n), ue(v), se(v)), a palette-mode
// writer for any block content, and a recording reader that turns a CAVLC text block into the
// bins of the same block in CABAC (coded with the standard's arithmetic encoder).
#pragma once
#include <cstdint>
#include <vector>

#include "codec/avc/decoder/cabac_test_encoder.h"
#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/screen/text_block.h"
#include "codec/avc/tables/h264_tables.h"

namespace ns_avc::test {

using BitWriter = ns_avc::BitWriter;

using CabacWriter = CabacTestEncoder;

// One read of the text-block syntax, as the CAVLC reader saw it.
struct TextEvent {
  enum Kind { kFlag, kBits, kRaw, kSigned, kMask, kBitmap };
  TextEvent(Kind k, int c, int count, int v, uint32_t predicted = 0)
      : kind(k), ctx(c), n(count), value(v), extra(predicted) {}
  Kind kind;
  int ctx;  // kFlag: text context
  int n;    // bits, mask length or bitmap length
  int value;
  uint32_t extra;         // kMask: the predicted mask
  std::vector<int> bins;  // kBitmap: first index, then (ctx, bin) pairs
};

// Reads CAVLC text blocks and records every element, so that the same blocks can be coded
// with CABAC.
class RecordingCavlc : public qrtCDecTextParseReconCavlc {
 public:
  std::vector<TextEvent> events;
  int Flag(int ctx) override {
    const int v = qrtCDecTextParseReconCavlc::Flag(ctx);
    events.push_back({TextEvent::kFlag, ctx, 1, v});
    return v;
  }
  uint32_t Bits(int n) override {
    const uint32_t v = qrtCDecTextParseReconCavlc::Bits(n);
    events.push_back({TextEvent::kBits, 0, n, static_cast<int>(v)});
    return v;
  }
  int Raw() override {
    const int v = qrtCDecTextParseReconCavlc::Raw();
    events.push_back({TextEvent::kRaw, 0, 8, v});
    return v;
  }
  int Signed() override {
    const int v = qrtCDecTextParseReconCavlc::Signed();
    events.push_back({TextEvent::kSigned, 0, 0, v});
    return v;
  }
  uint32_t Mask(int n, uint32_t predicted) override {
    const uint32_t v = qrtCDecTextParseReconCavlc::Mask(n, predicted);
    events.push_back({TextEvent::kMask, 0, n, static_cast<int>(v), predicted});
    return v;
  }
  void BitmapLine(uint8_t* line, const uint8_t* prev, int step, int n,
                  const uint8_t colours[2]) override {
    qrtCDecTextParseReconCavlc::BitmapLine(line, prev, step, n, colours);
    TextEvent e{TextEvent::kBitmap, 0, n, 0};
    int index = line[0] == colours[0] ? 0 : 1;
    e.bins.push_back(index);
    int run = 0;
    for (int j = 1; j < n; ++j) {
      const int cur = line[j * step], before = line[(j - 1) * step];
      const int inc = (prev && prev[j * step] == before) ? 16 : run;
      const int next = cur == colours[index] ? index : 1 - index;
      e.bins.push_back(17 + inc);
      e.bins.push_back(next == index ? 1 : 0);
      index = next;
      run = (cur == before && run < 15) ? run + 1 : 0;
    }
    events.push_back(e);
  }
};

// Codes recorded text-block elements with CABAC.
inline void EncodeTextEvents(const std::vector<TextEvent>& events, CabacWriter* w) {
  auto bits = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) w->Bypass((v >> i) & 1);
  };
  for (const TextEvent& e : events) {
    switch (e.kind) {
      case TextEvent::kFlag:
        w->Decision(kQrtTextCtxBase + e.ctx, e.value);
        break;
      case TextEvent::kBits:
        bits(static_cast<uint32_t>(e.value), e.n);
        break;
      case TextEvent::kRaw:
        bits(static_cast<uint32_t>(e.value), 8);
        break;
      case TextEvent::kSigned: {
        // Order-0 Exp-Golomb of the mapped value, by bypass bins.
        uint32_t k = e.value > 0 ? 2 * e.value - 1 : -2 * e.value;
        int len = 0;
        while (k >= (1u << len)) {
          w->Bypass(1);
          k -= 1u << len;
          ++len;
        }
        w->Bypass(0);
        bits(k, len);
        break;
      }
      case TextEvent::kMask:
        for (int i = 0; i < e.n; ++i)
          w->Decision(kQrtTextCtxBase + 5 + ((e.extra >> i) & 1), (e.value >> i) & 1);
        break;
      case TextEvent::kBitmap:
        w->Bypass(e.bins[0]);
        for (size_t i = 1; i + 1 < e.bins.size(); i += 2)
          w->Decision(kQrtTextCtxBase + e.bins[i], e.bins[i + 1]);
        break;
    }
  }
}

// Writes palette-mode lines of any content (the syntax of DecodeLine and DecodeFirstRow).
// list_nonempty: the block's colour source list has entries, so each new colour is sent raw
// behind a colour-from-list flag of 0.
class PaletteWriter {
 public:
  PaletteWriter(BitWriter* w, bool list_nonempty) : w_(w), list_(list_nonempty) {}

  // The first row of a block without line structure.
  void FirstRow(const uint8_t* row, int n) {
    NewColour(row[0]);
    for (int j = 1; j < n; ++j) {
      w_->U(row[j] == row[j - 1], 1);
      if (row[j] != row[j - 1]) Choose(row[j], row[j - 1], -1);
    }
  }
  // A line predicted from its reference line; samples at line[j * step].
  void Line(const uint8_t* line, const uint8_t* ref, int step, int n) {
    w_->U(line[0] == ref[0], 1);
    if (line[0] != ref[0]) Choose(line[0], ref[0], -1);
    for (int j = 1; j < n; ++j) {
      const int v = line[j * step], p = line[(j - 1) * step], r = ref[j * step];
      w_->U(v == p, 1);
      if (v == p) continue;
      if (r == p) {
        Choose(v, p, -1);
        continue;
      }
      w_->U(v == r, 1);
      if (v != r) Choose(v, p, r);
    }
  }

 private:
  int IndexOf(int c) const {
    for (size_t i = 0; i < palette_.size(); ++i)
      if (palette_[i] == c) return static_cast<int>(i);
    return -1;
  }
  void NewColour(int c) {
    if (list_) w_->U(0, 1);
    w_->U(static_cast<uint32_t>(c), 8);
    palette_.push_back(c);
  }
  // A sample known to differ from its one or two predictions: palette index or escape.
  void Choose(int v, int p, int r) {
    const int kp = IndexOf(p), kr = r >= 0 ? IndexOf(r) : -1;
    const int others = static_cast<int>(palette_.size()) - (kp >= 0) - (kr >= 0);
    int k = IndexOf(v);
    if (k < 0) {
      k = others;
    } else {
      k -= (kp >= 0 && k > kp) + (kr >= 0 && k > kr);
    }
    if (others > 0) w_->U(static_cast<uint32_t>(k), qrtCDecTextParseRecon::BitsFor(others + 1));
    if (k == others) NewColour(v);
  }

  BitWriter* w_;
  bool list_;
  std::vector<int> palette_;
};

// One plane of any content in palette mode without line structure (orientation 2).
inline void WritePalettePlane(BitWriter* w, const uint8_t* block, int n, bool left_text) {
  w->U(0, 1);  // orientation bin 1
  w->U(0, 1);  // orientation bin 2: no lines
  w->U(0, 1);  // palette mode
  PaletteWriter pw(w, left_text);
  pw.FirstRow(block, n);
  for (int i = 1; i < n; ++i) pw.Line(block + i * n, block + (i - 1) * n, 1, n);
}

}  // namespace ns_avc::test
