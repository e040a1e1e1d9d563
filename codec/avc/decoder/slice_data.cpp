/*
 * Runs one slice macroblock by macroblock: an entropy reader, CABAC or CAVLC, fills one shared
 * syntax record, the macroblock decoder turns that record into samples, and the result goes on to
 * the loop filter and the counters. The parts are built once and reused by every Decode call. The
 * records in mbs must already carry the slice's number when Decode reaches them, since a different
 * number ends the slice with an overlap status. Loop filtering either works on stored strengths of
 * the whole picture or finishes each row as its last macroblock arrives.
 */
#include "codec/avc/decoder/slice_data.h"

#include <cstring>
#include <new>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/decoder/deblock.h"
#include "codec/avc/screen/screen_content.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace {}  // namespace

qrtCDecSliceData::~qrtCDecSliceData() = default;

qrtCDecSliceData* qrtCDecSliceData::Create(uint32_t cpu_word, qrtCDeblock* loop_filter,
                                           bool screen) {
  auto* s = new (std::nothrow) qrtCDecSliceData();
  if (!s) return nullptr;
  s->deblock_ = loop_filter;
  s->cavlc_.reset(new (std::nothrow) qrtCAVLCDecMBSyntax());
  s->cabac_.reset(new (std::nothrow) qrtCABACDecMBSyntax());
  if (screen) {
    // One object under two pointers: mbdec_ owns it, sc_mbdec_ only gives access to the text
    // calls. If its creation returns null, mbdec_ is null too and the check below catches it.
    s->sc_mbdec_ = qrtCScMbDecoder::Create(cpu_word);
    s->mbdec_.reset(s->sc_mbdec_);
  } else {
    s->mbdec_.reset(qrtCMbDecoder::Create(cpu_word));
  }
  s->syntax_.reset(new (std::nothrow) qrtMbSyntax());
  s->collector_.reset(qrtCDecCollector::Create());
  // One test covers every part. Deleting s frees whichever parts were made, while the loop filter
  // stays with its owner.
  if (!s->cavlc_ || !s->cabac_ || !s->mbdec_ || !s->syntax_ || !s->collector_) {
    delete s;
    return nullptr;
  }
  // Decode resets only the header fields between macroblocks, so the coefficients have to start
  // out as zero here.
  std::memset(s->syntax_.get(), 0, sizeof(qrtMbSyntax));
  return s;
}

void qrtCDecSliceData::FilterRowAbove(qrtDecPicture* pic, const qrtDecMb* mbs, int row,
                                      int width_mbs) {
  // Called when the last macroblock of row is decoded. With row 3 done, row 2 is filtered, row 1
  // is padded and FilteredRows() becomes 3. The picture's last row has no row below to trigger it,
  // so it is still unfiltered when the slice ends.
  const int r = row - 1;
  deblock_->FilterPictureRow(r * width_mbs, r, pic->plane[0], pic->plane[1], pic->plane[2], mbs);
  if (r > 0) pic->PadSideRows(r - 1, 1);  // filtering row r changed its last rows
  filtered_rows_ = row;
}

// Inline: called for every macroblock, with little work of its own.
__attribute__((always_inline)) inline void qrtCDecSliceData::FeedLoopFilter(
    qrtDecPicture* pic, const qrtDecMb* mbs, int addr, int col, int row, int width_mbs) {
  const qrtDecMb& m = mbs[addr];
  if (deblock_->WholePicture()) {
    // Other slices may still be decoding on other threads: their edges are done afterwards.
    const bool left = col > 0 && mbs[addr - 1].slice_num == m.slice_num;
    const bool top = row > 0 && mbs[addr - width_mbs].slice_num == m.slice_num;
    deblock_->CalcMbStrength(addr, top, left, mbs, m.t8x8 != 0, addr);
    if (row_filtering_ && col == width_mbs - 1 && row > 0) FilterRowAbove(pic, mbs, row, width_mbs);
    return;
  }
  // Row ring: slices decode one after another, so every decoded neighbour is final.
  const bool left = col > 0 && mbs[addr - 1].kind != kMbNone;
  const bool top = row > 0 && mbs[addr - width_mbs].kind != kMbNone;
  // Strengths are stored by column here, not by picture address, so the next row overwrites them.
  // That is why the row is filtered at once when its last column arrives.
  deblock_->CalcMbStrength(col, top, left, mbs, m.t8x8 != 0, addr);
  if (col == width_mbs - 1)
    deblock_->FilterPictureRow(0, row, pic->plane[0], pic->plane[1], pic->plane[2], mbs);
}

qrtStatus qrtCDecSliceData::Decode(const qrtSliceContext& sc, qrtCDecBitstream* bs,
                                   qrtDecPicture* pic, qrtDecMb* mbs, int width_mbs,
                                   int height_mbs) {
  collector_->Reset();
  qrtDecCollectRecord& counts = *collector_->Record();
  qrtIDecMBSyntax* syn = sc.cabac ? static_cast<qrtIDecMBSyntax*>(cabac_.get()) : cavlc_.get();
  qrtStatus st = syn->StartSlice(sc, bs);
  if (qrtFailed(st)) return st;
  mbdec_->StartSlice(sc, pic);
  if (sc.screen) {
    // A screen slice on an object created without the screen decoder stops here, so the later
    // sc.screen branches can use sc_mbdec_ unchecked. The CABAC engine is handed over after the
    // syntax reader has started the slice on bs.
    st = sc_mbdec_ ? sc_mbdec_->StartTextSlice(sc.screen, bs, sc.cabac ? cabac_->Engine() : nullptr,
                                               sc.parse_only, width_mbs)
                   : ns_status::kSliceDataNoScreenLayer;
    if (qrtFailed(st)) return st;
  }
  access_.SetPicture(mbs, width_mbs, height_mbs);
  qrtMbSyntax* mb = syntax_.get();
  const int total = width_mbs * height_mbs;
  int addr = sc.first_mb;
  // Raster position of the first macroblock: address 100 in a picture 80 wide is column 20 of row
  // 1.
  int mb_x = addr % width_mbs, mb_y = addr / width_mbs;
  int qp = sc.qp;
  for (;;) {
    // Tested before mbs is indexed; it fires when the data goes on past the picture's last
    // macroblock.
    if (addr >= total) return ns_status::kSliceDataTooMany;
    qrtDecMb* cur = &mbs[addr];
    // The macroblock belongs to the next slice: this one overlaps it.
    if (cur->slice_num != sc.slice_num) return ns_status::kSliceDataOverlap;
    // Old contents go before anything is read, as later macroblocks look at this record as a
    // neighbour. Mode 2 is DC, which H.264 assumes for neighbours without 4x4 or 8x8 intra modes.
    cur->kind = kMbNone;
    cur->cbp = 0;
    cur->t8x8 = 0;
    cur->chroma_mode = 0;
    cur->cbf_dc = 0;
    std::memset(cur->nz, 0, sizeof(cur->nz));
    std::memset(cur->mvd, 0, sizeof(cur->mvd));
    std::memset(cur->intra_mode, 2, sizeof(cur->intra_mode));
    access_.SetCurrent(addr, mb_x, mb_y, sc.slice_num);
    // The record is cleared first: predictions go into it while the macroblock is decoded.
    qrtMbRecord* rec = sc.mb_records ? &sc.mb_records[addr] : nullptr;
    if (rec) std::memset(rec, 0, sizeof(*rec));
    mbdec_->SetRecord(rec);
    const uint64_t bits_before = rec ? syn->BitPosition() : 0;
    if (!(mb_x & 3) && sc.slice_type == 0 && !sc.parse_only) mbdec_->PrefetchAhead(access_);
    const bool skipped = syn->ReadSkip(access_);
    if (skipped) {
      cur->kind = kMbPSkip;
      mbdec_->DecodeSkip(access_, qp);  // sets the vectors and references
    } else {
      // Intra macroblocks write no motion of their own, so zero vectors and reference -1 are what
      // their neighbours find.
      std::memset(cur->mv, 0, sizeof(cur->mv));
      for (int i = 0; i < 4; ++i) {
        cur->ref_idx[i] = -1;
        cur->ref_pic[i] = nullptr;
      }
      mb->kind = kMbNone;
      mb->i16_mode = 0;
      mb->cbp = 0;
      mb->t8x8 = false;
      mb->chroma_mode = 0;
      mb->qp_delta = 0;
      for (int i = 0; i < 4; ++i) {
        mb->sub_type[i] = 0;
        mb->ref_idx[i] = 0;
      }
      st = syn->ReadMb(access_, mb);
      if (qrtSucceeded(st))
        st = mb->kind == kMbText ? sc_mbdec_->DecodeText(access_, pic, sc)
                                 : mbdec_->Decode(access_, mb, &qp);
      if (qrtFailed(st)) {
        // Keep the all-zero invariant of the coefficient buffers.
        std::memset(mb, 0, sizeof(qrtMbSyntax));
        cur->kind = kMbNone;
        return st;
      }
    }
    // Skipped macroblocks pass through here too. ColourMbs() is a running total, so it is assigned
    // and not added.
    if (sc.screen) {
      sc_mbdec_->FinishMb(*cur);
      counts.colour_macroblocks = sc_mbdec_->ColourMbs();
    }
    if (deblock_ && !sc.parse_only) FeedLoopFilter(pic, mbs, addr, mb_x, mb_y, width_mbs);
    ++counts.macroblocks;
    counts.qp_sum += cur->qp;
    // Asked before the record is written, so that bits consumed by this call count towards the
    // macroblock just decoded.
    const bool more = syn->MoreData(skipped);
    if (rec) WriteMbRecord(sc, *cur, rec, static_cast<uint32_t>(syn->BitPosition() - bits_before));
    ++addr;
    if (++mb_x == width_mbs) {
      mb_x = 0;
      ++mb_y;
    }
    if (!more) break;
  }
  return 0;
}

void qrtCDecSliceData::WriteMbRecord(const qrtSliceContext& sc, const qrtDecMb& m, qrtMbRecord* rec,
                                     uint32_t bits) const {
  qrtMbRecord& r = *rec;
  r.addr = access_.Addr();
  r.column = access_.X();
  r.row = access_.Y();
  // Counted from 1: a slice starting at macroblock 0 gets id 1, which keeps it apart from a
  // cleared record.
  r.slice_id = sc.first_mb + 1;
  r.kind = static_cast<uint8_t>(m.kind);
  if (m.kind == kMbI4x4)
    for (int b = 0; b < 16; ++b) r.intra_modes[b] = static_cast<uint8_t>(m.intra_mode[b]);
  // The low four bits are the luma 8x8 blocks, the rest is chroma: 47 splits into 15 and 2.
  r.luma_cbp = m.cbp & 15;
  r.chroma_cbp = static_cast<uint8_t>(m.cbp >> 4);
  r.qp = static_cast<uint8_t>(m.qp);
  r.chroma_qp = static_cast<uint8_t>(m.qpc[0]);
  std::memcpy(r.mv, m.mv, sizeof(r.mv));
  for (int k = 0; k < 4; ++k) r.ref_idx[k] = m.ref_idx[k];
  if (m.kind == kMbText) sc_mbdec_->RecordText(rec);
  r.bits = static_cast<int32_t>(bits);
}

}  // namespace ns_avc
