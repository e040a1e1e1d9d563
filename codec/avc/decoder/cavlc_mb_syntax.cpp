/*
 * Decodes H.264 macroblock syntax from Exp-Golomb codes and plain bits, the CAVLC counterpart of
 * the CABAC reader. StartSlice stores the slice and bitstream and prepares the residual tables, so
 * it must come first. ReadSkip turns coded skip runs into one answer per macroblock, with
 * skip_run_ holding the rest between calls, and MoreData consults the same counter. ReadMb reads
 * the type, the prediction, the coded block pattern and the qp delta in stream order, then passes
 * the bitstream to the residual parser.
 */
#include "codec/avc/decoder/cavlc_mb_syntax.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/tables/h264_tables.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

qrtStatus qrtCAVLCDecMBSyntax::StartSlice(const qrtSliceContext& sc, qrtCDecBitstream* bs) {
  sc_ = &sc;
  bs_ = bs;
  // -1 means that no run is pending and the next ReadSkip must read one; 0 means that a run has
  // just been used up.
  skip_run_ = -1;
  qrtCResidualCAVLCParser::PrepareTables();
  return 0;
}

bool qrtCAVLCDecMBSyntax::ReadSkip(const qrtCMbAccess&) {
  if (sc_->slice_type == 2) return false;
  if (skip_run_ < 0) {
    const uint32_t run = bs_->Ue();
    skip_run_ = run > 139264 ? 0 : static_cast<int>(run);
    if (run == 0) {
      skip_run_ = -1;
      return false;
    }
  }
  // With a run of 2, two calls return true. The third finds 0, returns false without reading a
  // bit, and resets to -1, because a coded macroblock follows a finished run directly.
  if (skip_run_ > 0) {
    --skip_run_;
    return true;
  }
  skip_run_ = -1;
  return false;
}

uint64_t qrtCAVLCDecMBSyntax::BitPosition() const { return bs_->BitsRead(); }

bool qrtCAVLCDecMBSyntax::MoreData(bool last_skipped) {
  if (bs_->Overrun()) return false;
  // Skips still owed by the run use no bits, so the slice continues even when the RBSP data has
  // ended.
  if (last_skipped && skip_run_ > 0) return true;
  return bs_->MoreRbspData();
}

qrtStatus qrtCAVLCDecMBSyntax::ReadInterPred(const qrtCMbAccess& acc, qrtMbSyntax* mb) {
  qrtDecMb* cur = acc.Cur();
  const int nref = sc_->num_ref_idx_active;
  auto read_ref = [&]() -> int {
    if (nref <= 1) return 0;
    const uint32_t v = bs_->Te(static_cast<uint32_t>(nref - 1));
    // An index outside the active list becomes -1, which the callers report as bad syntax.
    return v < static_cast<uint32_t>(nref) ? static_cast<int>(v) : -1;
  };
  auto fill_mvd = [&](int x, int y, int w, int h, int mx, int my) {
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i) {
        mb->mvd[4 * j + i][0] = static_cast<int16_t>(mx);
        mb->mvd[4 * j + i][1] = static_cast<int16_t>(my);
      }
  };
  auto read_mvd = [&](int* mx, int* my) -> bool {
    // Two declarators are evaluated in order, so x is read before y, as the bitstream requires.
    const int32_t x = bs_->Se(), y = bs_->Se();
    if (x < -8192 || x > 8191 || y < -8192 || y > 8191) return false;
    *mx = x;
    *my = y;
    return true;
  };
  if (mb->kind == kMbP8x8 || mb->kind == kMbP8x8Ref0) {
    for (int i = 0; i < 4; ++i) {
      const uint32_t t = bs_->Ue();
      if (t > 3) return ns_status::kCavlcBadSyntax;
      mb->sub_type[i] = static_cast<int>(t);
    }
    for (int i = 0; i < 4; ++i) {
      // The Ref0 kind implies index 0 for all four blocks and has no index bits.
      const int r = mb->kind == kMbP8x8Ref0 ? 0 : read_ref();
      if (r < 0) return ns_status::kCavlcBadSyntax;
      mb->ref_idx[i] = static_cast<int8_t>(r);
    }
    for (int i = 0; i < 4; ++i) {
      const int x0 = (i & 1) * 2, y0 = (i >> 1) * 2;
      const int st = mb->sub_type[i];
      // Sizes count 4x4 blocks: sub-type 1 is 2 wide and 1 high, so it yields two mvds.
      const int w = (st == 0 || st == 1) ? 2 : 1, h = (st == 0 || st == 2) ? 2 : 1;
      for (int y = 0; y < 2; y += h)
        for (int x = 0; x < 2; x += w) {
          int mx, my;
          if (!read_mvd(&mx, &my)) return ns_status::kCavlcBadSyntax;
          fill_mvd(x0 + x, y0 + y, w, h, mx, my);
        }
    }
  } else {
    const int parts = mb->kind == kMbP16x16 ? 1 : 2;
    for (int p = 0; p < parts; ++p) {
      const int r = read_ref();
      if (r < 0) return ns_status::kCavlcBadSyntax;
      if (mb->kind == kMbP16x16)
        mb->ref_idx[0] = mb->ref_idx[1] = mb->ref_idx[2] = mb->ref_idx[3] = static_cast<int8_t>(r);
      else if (mb->kind == kMbP16x8)
        mb->ref_idx[2 * p] = mb->ref_idx[2 * p + 1] = static_cast<int8_t>(r);
      else
        mb->ref_idx[p] = mb->ref_idx[p + 2] = static_cast<int8_t>(r);
    }
    // A second loop is needed because the reference indices of both partitions precede the first
    // mvd.
    for (int p = 0; p < parts; ++p) {
      int mx, my;
      if (!read_mvd(&mx, &my)) return ns_status::kCavlcBadSyntax;
      if (mb->kind == kMbP16x16)
        fill_mvd(0, 0, 4, 4, mx, my);
      else if (mb->kind == kMbP16x8)
        fill_mvd(0, 2 * p, 4, 2, mx, my);
      else
        fill_mvd(2 * p, 0, 2, 4, mx, my);
    }
  }
  (void)cur;
  return 0;
}

qrtStatus qrtCAVLCDecMBSyntax::ReadMb(const qrtCMbAccess& acc, qrtMbSyntax* mb) {
  qrtDecMb* cur = acc.Cur();
  uint32_t type = bs_->Ue();
  if (sc_->slice_type != 2) {
    if (type < 5) {
      static const int8_t kInter[5] = {kMbP16x16, kMbP16x8, kMbP8x16, kMbP8x8, kMbP8x8Ref0};
      mb->kind = kInter[type];
      type = 100;
    } else {
      type -= 5;
    }
  }
  if (type == 26 && sc_->screen) {
    mb->kind = cur->kind = kMbText;
    return bs_->Overrun() ? ns_status::kCavlcReadPastEnd : 0;
  }
  if (type != 100) {
    if (type > 25) return ns_status::kCavlcBadSyntax;
    if (type == 0) {
      mb->kind = kMbI4x4;
    } else if (type == 25) {
      mb->kind = kMbIPcm;
    } else {
      mb->kind = kMbI16x16;
      mb->i16_mode = static_cast<int>((type - 1) % 4);
      // Type 18 gives mode 17 % 4 = 1, chroma (17 / 4) % 3 = 1 and, being at least 13, full luma:
      // cbp = 16 | 15 = 31.
      mb->cbp = static_cast<int>(((type - 1) / 4) % 3) << 4 | (type >= 13 ? 15 : 0);
    }
  }
  cur->kind = static_cast<int8_t>(mb->kind);

  if (mb->kind == kMbIPcm) {
    bs_->ByteAlign();
    // Checked up front so that the sample loop cannot run past the data.
    if (bs_->BitsLeft() < 384 * 8) return ns_status::kCavlcReadPastEnd;
    for (int i = 0; i < 384; ++i) mb->pcm[i] = static_cast<uint8_t>(bs_->Read(8));
    return 0;
  }

  if (mb->kind == kMbI4x4) {
    if (sc_->transform_8x8 && bs_->ReadBit()) {
      mb->t8x8 = true;
      mb->kind = kMbI8x8;
      cur->kind = kMbI8x8;
    }
    const int n = mb->t8x8 ? 4 : 16;
    for (int i = 0; i < n; ++i) {
      mb->prev_flag[i] = static_cast<int8_t>(bs_->ReadBit());
      mb->rem_mode[i] = mb->prev_flag[i] ? 0 : static_cast<int8_t>(bs_->Read(3));
    }
  }
  if (qrtIsIntra(mb->kind)) {
    const uint32_t cm = bs_->Ue();
    if (cm > 3) return ns_status::kCavlcBadSyntax;
    mb->chroma_mode = static_cast<int>(cm);
  } else {
    const qrtStatus st = ReadInterPred(acc, mb);
    if (qrtFailed(st)) return st;
  }

  if (mb->kind != kMbI16x16) {
    const uint32_t code = bs_->Ue();
    // Bounds the table index; the same code maps to different patterns for intra and inter.
    if (code > 47) return ns_status::kCavlcBadSyntax;
    mb->cbp = tab::kCbpMappingChroma12[code][qrtIsIntra(mb->kind) ? 1 : 2];
    if ((mb->cbp & 15) && sc_->transform_8x8 && !qrtIsIntra(mb->kind)) {
      bool small = false;
      if (mb->kind == kMbP8x8 || mb->kind == kMbP8x8Ref0)
        for (int i = 0; i < 4; ++i) small |= mb->sub_type[i] != 0;
      // Inter macroblocks have this flag after the cbp, and only with luma coefficients and
      // unsplit 8x8 blocks; I_NxN read it before its modes.
      if (!small) mb->t8x8 = bs_->ReadBit() != 0;
    }
  }
  // Stored in cur before the residual is parsed, so the neighbour record matches the syntax just
  // read.
  cur->cbp = static_cast<uint8_t>(mb->cbp);
  cur->t8x8 = mb->t8x8;
  if (mb->cbp || mb->kind == kMbI16x16) {
    const int32_t dq = bs_->Se();
    if (dq < -26 || dq > 25) return ns_status::kCavlcBadSyntax;
    mb->qp_delta = dq;
    const qrtStatus st = qrtCResidualCAVLCParser::Parse(acc, bs_, mb);
    if (qrtFailed(st)) return st;
  }
  // Reads past the end are caught here once, instead of after each code.
  return bs_->Overrun() ? ns_status::kCavlcReadPastEnd : 0;
}

}  // namespace ns_avc
