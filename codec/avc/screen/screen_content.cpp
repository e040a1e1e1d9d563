/*
 * Decodes the text macroblocks of a slice and keeps the colour flag of each picture.
 * StartTextSlice binds the CAVLC or CABAC reader behind one pointer and must run before the other
 * per-slice calls. DecodeText then points that reader at the picture, or at a small ring when only
 * parsing, and leaves a colour value that FinishMb adds to the slice's count. CompletePicture
 * turns a count into a flag stored by picture pointer, and FinishMb of later slices looks it up
 * for inter macroblocks.
 */
#include "codec/avc/screen/screen_content.h"

#include <algorithm>
#include <new>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/decoder/cabac_engine.h"
#include "codec/avc/decoder/dec_collector.h"
#include "codec/avc/decoder/mb_access.h"
#include "codec/avc/tables/h264_tables.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {
constexpr uint8_t kTextFlagContexts[3] = {68, 9, 89};

// The sum is clamped to 0..51 before the lookup: with qp 0, an offset of -5 reads row 0 and an
// offset of 5 reads row 5.
inline int ChromaQp(int qp, int offset) {
  return tab::kChromaQp[std::clamp(qp + offset, 0, 51)][1];
}
}  // namespace

qrtCScreenContent* qrtCScreenContent::Create() { return new (std::nothrow) qrtCScreenContent(); }

// Null stands for both lack of memory and a failed Init; a half-built decoder is deleted here. The
// caller owns the result.
qrtCScMbDecoder* qrtCScMbDecoder::Create(uint32_t cpu_word) {
  auto* d = new (std::nothrow) qrtCScMbDecoder();
  if (d && !d->Init(cpu_word)) {
    delete d;
    return nullptr;
  }
  return d;
}

qrtStatus qrtCScMbDecoder::StartTextSlice(const qrtCScreenContent* content, qrtCDecBitstream* bs,
                                          qrtCCabacEngine* eng, bool parse_only, int width_mbs) {
  content_ = content;
  bs_ = bs;
  eng_ = eng;
  colour_mbs_ = 0;
  if (eng) {
    for (int i = 0; i < 3; ++i) eng->SetState(kQrtTextFlagCtx + i, kTextFlagContexts[i]);
    cabac_.SetSource(eng);
    text_ = &cabac_;
  } else {
    cavlc_.SetSource(bs);
    text_ = &cavlc_;
  }
  parse_only_ = parse_only;
  // The ring is rebuilt only when the width changes. For 120 macroblocks the luma stride is 1920,
  // giving 1920 * 32 = 61440 bytes, and each chroma plane takes a quarter, 960 * 16 = 15360.
  // Samples of earlier slices may remain in it.
  if (parse_only && ring_width_ != 16 * width_mbs) {
    ring_width_ = 16 * width_mbs;
    const size_t y = static_cast<size_t>(ring_width_) * 32, c = y / 4;
    ring_[0].assign(y, 0);
    ring_[1].assign(c, 0);
    ring_[2].assign(c, 0);
    if (ring_[0].size() != y || ring_[2].size() != c) return ns_status::kScreenRingBuffers;
  }
  return 0;
}

qrtStatus qrtCScMbDecoder::DecodeText(const qrtCMbAccess& acc, qrtDecPicture* pic,
                                      const qrtSliceContext& sc) {
  qrtDecMb* cur = acc.Cur();
  cur->qp = 0;
  cur->qpc[0] = static_cast<int8_t>(ChromaQp(0, sc.chroma_qp_offset[0]));
  cur->qpc[1] = static_cast<int8_t>(ChromaQp(0, sc.chroma_qp_offset[1]));
  // Neighbour samples are offered to the reader only beside a text macroblock. In the ring this is
  // essential, since other kinds write nothing there and the bytes would be stale.
  const bool left = acc.A() && acc.A()->kind == kMbText;
  const bool top = acc.B() && acc.B()->kind == kMbText;
  qrtTextPlaneTarget t[3];
  for (int p = 0; p < 3; ++p) {
    const int size = p ? 8 : 16;
    uint8_t* dst;
    const uint8_t* above;
    int stride;
    if (parse_only_) {
      // Even macroblock rows use the first half of the ring, odd rows the second.
      stride = p ? ring_width_ / 2 : ring_width_;
      uint8_t* ring = ring_[p].data();
      const int half = acc.Y() & 1;
      dst = ring + static_cast<ptrdiff_t>(half) * size * stride + size * acc.X();
      above =
          ring + static_cast<ptrdiff_t>(half ? size - 1 : 2 * size - 1) * stride + size * acc.X();
    } else {
      stride = pic->stride[p];
      dst = pic->plane[p] + static_cast<ptrdiff_t>(acc.Y()) * size * stride + size * acc.X();
      above = dst - stride;  // still unfiltered: the loop filter stays at least a row behind
    }
    t[p] = {dst, stride, left ? dst - 1 : nullptr, top ? above : nullptr};
  }
  const qrtStatus st = text_->DecodeMb(t, &mb_colour_);
  if (qrtFailed(st)) return st;
  // Reads past the end give zeros; a block that needed them is refused.
  return (eng_ ? eng_->Overrun() : bs_->Overrun()) ? ns_status::kScreenPastTheEnd : 0;
}

// Call it before the next DecodeText, while the reader's previous block is still this one.
void qrtCScMbDecoder::RecordText(qrtMbRecord* rec) const {
  const qrtTextPlaneRecord& y = text_->Previous().plane[0];  // the block just decoded
  rec->text_orientation = y.orientation;
  rec->text_mask = y.mask;
  rec->text_flat_count = y.flat_count;
  rec->text_first_flat = y.first_flat;
  rec->text_flags[0] = y.a;
  rec->text_flags[1] = y.b;
  rec->text_flags[2] = y.c;
}

// Run after DecodeText for a text macroblock, because mb_colour_ holds only the latest block's
// value. An inter macroblock adds at most 1, however many of its references are colourful, and the
// remaining kinds add 0.
void qrtCScMbDecoder::FinishMb(const qrtDecMb& mb) {
  int colour = 0;
  if (mb.kind == kMbText) {
    colour = mb_colour_;
  } else if (mb.kind >= kMbP16x16 && mb.kind <= kMbPSkip) {
    // An inter macroblock copies colour from a colourful reference.
    for (int i = 0; i < 4; ++i)
      if (mb.ref_pic[i] && content_->PictureColour(mb.ref_pic[i])) colour = 1;
  }
  colour_mbs_ += colour;
}

// A picture that was never completed counts as colourless.
int qrtCScreenContent::PictureColour(const qrtDecPicture* pic) const {
  for (const auto& [p, c] : picture_colour_)
    if (p == pic) return c;
  return 0;
}

// With 396 macroblocks, 19 colour ones give 1900 < 1980 and flag 0, while 20 give 2000 and flag 1.
// A reused picture overwrites its entry, so each pointer appears once.
int qrtCScreenContent::CompletePicture(const qrtDecPicture* pic, int colour_mbs, int mb_count) {
  colour_flag_ = ColourFlagFor(colour_mbs, mb_count);
  for (auto& [p, c] : picture_colour_)
    if (p == pic) {
      c = static_cast<uint8_t>(colour_flag_);
      return colour_flag_;
    }
  picture_colour_.emplace_back(pic, static_cast<uint8_t>(colour_flag_));
  return colour_flag_;
}

}  // namespace ns_avc
