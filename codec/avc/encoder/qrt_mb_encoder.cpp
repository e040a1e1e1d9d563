/*
 * Codes one macroblock at a time: sets up its neighbourhood, has the mode decision choose a kind,
 * transforms and quantises the residual, rebuilds the samples as a decoder would, and writes the
 * syntax through either CAVLC or CABAC. Init comes first, then AllocRowBuffers, SetBitstream and
 * SetSliceParams; after that EncodeMb runs once per macroblock in raster order, with position and
 * QP already set in the shared context. The decision's result, the coefficient store and the work
 * area are shared by the coding, reconstruction and writing steps. What later macroblocks need
 * (bottom rows, right columns, non-zero counts, last QP) is handed on at the end of each one.
 */
#include "codec/avc/encoder/qrt_mb_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/avc/decoder/inter_polate.h"
#include "codec/avc/encoder/qrt_mode_decision.h"
#include "codec/avc/encoder/qrt_sc_mb_encoder.h"
#include "codec/avc/tables/h264_tables.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

constexpr int kPcmKind = kMbIPcm;

// Quantised levels in scan order to a raster coefficient block (4 x row + column).
void ScanToRaster(const int16_t* scan, int32_t* c) {
  // Unrolled, every position is a constant: 16 loads and stores.
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    // The low two bits are the row and the rest the column, so the index is transposed here: k = 4
    // means column 1, row 0 and lands in c[1].
    const int k = kQrtZigZag4x4[i];  // 4 x column + row
    c[4 * (k & 3) + (k >> 2)] = scan[i];
  }
}

// The array parameter is really a pointer, so the size is spelled out; sizeof lists would give the
// size of a pointer.
void FlatLists(uint8_t lists[6][16]) { std::memset(lists, 16, 6 * 16); }

// True when some level the macroblock will write lies beyond what the CAVLC escape reaches at
// every position (blocks the patterns leave out are not looked at).
bool LevelsOutOfCavlcReach(const qrtEncMbCoeffs& c, bool intra16x16) {
  // One limit is taken for all positions, so a block may be refused although its levels would fit;
  // the price is a PCM macroblock, never an unwritable level.
  const int limit = qrtCavlcMaxLevel(0);
  auto beyond = [&](int b) {
    for (int i = 0; i < c.blocks[b].count; ++i)
      if (std::abs(c.blocks[b].levels[i]) > limit) return true;
    return false;
  };
  // The DC block of intra 16x16 is written whatever the coded pattern says, so it is looked at
  // without asking the pattern.
  if (intra16x16 && beyond(kQrtBlkLumaDc)) return true;
  // Each pattern bit covers four blocks in decoding order: blocks 4 to 7 belong to bit 1.
  for (int b = 0; b < 16; ++b)
    if (((c.cbp_luma >> (b / 4)) & 1) && beyond(b)) return true;
  // The chroma part of the pattern is 0, 16 (DC only) or 32 (DC and AC), hence DC blocks count
  // from 16 on and AC blocks at 32 alone.
  for (int b = kQrtBlkChromaDc; b < kQrtBlkCount; ++b)
    if ((b < kQrtBlkChromaAc ? c.chroma >= 16 : c.chroma == 32) && beyond(b)) return true;
  return false;
}

}  // namespace

// The sum is clamped before the lookup so that it stays inside the table: QP 50 with offset 5
// reads entry 51.
int qrtChromaQp(int qp, int offset) { return tab::kChromaQp[std::clamp(qp + offset, 0, 51)][1]; }

qrtCMbEncoder::qrtCMbEncoder(uint32_t cpu, qrtEncMbContext* ctx, int kind)
    : cpu_(cpu), ctx_(ctx), kind_(kind) {
  std::memset(work_buf_y_, 0, sizeof work_buf_y_);
  std::memset(work_buf_c_, 0, sizeof work_buf_c_);
  // The origin lies one row down and 16 samples in, so that the neighbours at [-1], [-kLumaStride]
  // and [-kLumaStride - 1] are still inside the buffer. The chroma origins do the same with 8
  // samples.
  work_y_ = work_buf_y_ + kLumaStride + 16;
  for (int p = 0; p < 2; ++p) work_c_[p] = work_buf_c_[p] + kChromaStride + 8;
  qrtInitH264Kernels(&k_, cpu);
}

// Kind 1 gives the screen content encoder, any other value the plain one. The caller owns the
// result; ctx is kept by pointer and must outlive it. Null comes back on failure, with the reason
// in *status when status is given.
qrtCMbEncoder* qrtCMbEncoder::Create(int kind, uint32_t cpu, qrtEncMbContext* ctx,
                                     qrtStatus* status) {
  qrtStatus dummy;
  if (!status) status = &dummy;
  *status = 0;
  if (!ctx) {
    *status = ns_status::kMbEncNullParams;
    return nullptr;
  }
  qrtCMbEncoder* enc =
      kind == 1 ? qrtNewScMbEncoder(cpu, ctx) : new (std::nothrow) qrtCMbEncoder(cpu, ctx);
  if (!enc) {
    *status = ns_status::kMbEncNoMemory;
    return nullptr;
  }
  *status = enc->Init();
  // A half-built encoder is never handed out: Init reports through the status, and the object is
  // deleted here.
  if (qrtFailed(*status)) {
    delete enc;
    return nullptr;
  }
  return enc;
}

qrtCMbEncoder::~qrtCMbEncoder() {
  FreeRowBuffers();
  Uninit();
}

// May be called again, since it first drops what an earlier call built. That includes the CABAC
// writers, which only AllocRowBuffers creates, so CABAC needs that call after this one. A failure
// releases everything made so far.
qrtStatus qrtCMbEncoder::Init() {
  Uninit();
  tq_ = qrtCEncTransQuant::Create(cpu_, &coeffs_);
  cavlc_ = qrtCAVLCEncMBSyntax::Create(kind_ == 1 ? 1 : 0);
  flat_scales_.reset(new (std::nothrow) qrtDequantScales());
  matrix_scales_.reset(new (std::nothrow) qrtDequantScales());
  // The residual writer takes the raw pointer of the CAVLC syntax writer, so it is created only
  // when that one exists.
  if (tq_ && cavlc_ && flat_scales_ && matrix_scales_) {
    cavlc_residual_ = qrtCResidualCAVLCWriter::Create(cavlc_.get(), &coeffs_);
  }
  if (!tq_ || !cavlc_ || !cavlc_residual_ || !flat_scales_ || !matrix_scales_) {
    Uninit();
    return ns_status::kMbEncInitFailed;
  }
  uint8_t lists[6][16];
  uint8_t lists8[2][64];
  FlatLists(lists);
  std::memset(lists8, 16, sizeof lists8);
  qrtCReconstruction::BuildScales(flat_scales_.get(), lists, lists8);
  *matrix_scales_ = *flat_scales_;
  scales_ = flat_scales_.get();
  tq_->SetMatrixMode(true);
  qrtStatus s = 0;
  md_.reset(qrtCModeDecision::Create(this, cpu_, &s));
  // A creation that returned null without a failing status is still reported as a failed Init.
  if (!md_) {
    Uninit();
    return qrtFailed(s) ? s : ns_status::kMbEncInitFailed;
  }
  SelectEntropy(false);
  return 0;
}

// Objects go in reverse order of dependence: the mode decision holds this encoder, and each
// residual writer was created on its syntax writer, so these are destroyed before what they refer
// to.
qrtStatus qrtCMbEncoder::Uninit() {
  md_.reset();
  cabac_residual_.reset();
  cavlc_residual_.reset();
  cabac_syntax_.reset();
  cavlc_.reset();
  tq_.reset();
  flat_scales_.reset();
  matrix_scales_.reset();
  scales_ = nullptr;
  syntax_ = nullptr;
  residual_ = nullptr;
  cabac_width_ = cabac_height_ = 0;
  return 0;
}

// Needs Init to have succeeded, and a size in positive multiples of 16. The sample rows carry a
// margin at both ends: for width 640 the luma row has 672 entries and each chroma row 336, with
// macroblock x starting at 16 + 16 * x and 8 + 8 * x. CAVLC is the current coder afterwards, so
// CABAC is to be selected after this call.
qrtStatus qrtCMbEncoder::AllocRowBuffers(int width, int height) {
  FreeRowBuffers();
  if (width <= 0 || height <= 0 || (width & 15) || (height & 15))
    return ns_status::kMbEncRowBuffers;
  const int wmb = width / 16, hmb = height / 16;
  row_y_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(width) + 32]());
  for (auto& r : row_c_) r.reset(new (std::nothrow) uint8_t[static_cast<size_t>(width / 2) + 16]());
  nz_.reset(new (std::nothrow) qrtEncMbNz[static_cast<size_t>(wmb) * hmb]());
  if (cavlc_) cabac_syntax_ = qrtCABACEncMBSyntax::Create(wmb, hmb);
  if (cabac_syntax_)
    cabac_residual_ = qrtCResidualCABACWriter::Create(cabac_syntax_.get(), &coeffs_);
  if (!row_y_ || !row_c_[0] || !row_c_[1] || !nz_ || !cabac_syntax_ || !cabac_residual_) {
    FreeRowBuffers();
    return ns_status::kMbEncRowBuffers;
  }
  row_width_ = width;
  nz_count_ = wmb * hmb;
  cabac_width_ = wmb;
  cabac_height_ = hmb;
  // SetBitstream may have run before the CABAC writer existed; the kept pointer is passed on now.
  if (bs_) cabac_syntax_->SetBitstream(bs_);
  SelectEntropy(cabac_);
  return 0;
}

// If CABAC is current, the encoder falls back to CAVLC before the CABAC objects are destroyed;
// otherwise syntax_ and residual_ would point to freed writers.
void qrtCMbEncoder::FreeRowBuffers() {
  row_y_.reset();
  row_c_[0].reset();
  row_c_[1].reset();
  nz_.reset();
  nz_count_ = 0;
  row_width_ = 0;
  if (cabac_) {
    cabac_ = false;
    syntax_ = cavlc_.get();
    residual_ = cavlc_residual_.get();
  }
  cabac_residual_.reset();
  cabac_syntax_.reset();
  cabac_width_ = cabac_height_ = 0;
}

void qrtCMbEncoder::SetBitstream(qrtCEncBitstream* bs) {
  bs_ = bs;
  if (cavlc_) cavlc_->SetBitstream(bs);
  if (cabac_syntax_) cabac_syntax_->SetBitstream(bs);
}

// The mode decision is given the address of the encoder's own copy, so the caller's structure need
// not live on. The copy is shallow: text_classes still points to the caller's maps.
qrtStatus qrtCMbEncoder::SetSliceParams(const qrtMbCodingParams* params) {
  if (!params) return ns_status::kMbEncNullParams;
  params_ = *params;
  if (tq_) tq_->SetSmallResidual(params_.small_residual);
  if (!md_) return ns_status::kMbEncInitFailed;
  return md_->Configure(&params_);
}

// A request for CABAC without its writer quietly leaves CAVLC current. cabac_ therefore tells what
// is really in use, and the rest of the code asks it rather than the request.
void qrtCMbEncoder::SelectEntropy(bool cabac) {
  cabac_ = cabac && cabac_syntax_ != nullptr;
  if (cabac_) {
    syntax_ = cabac_syntax_.get();
    residual_ = cabac_residual_.get();
  } else {
    syntax_ = cavlc_.get();
    residual_ = cavlc_residual_.get();
  }
}

// CAVLC has no context states to set at the start of a slice, so nothing is done for it.
qrtStatus qrtCMbEncoder::InitEntropy(int cabac_init_idc, int slice_qp) {
  if (!syntax_) return ns_status::kMbEncInitFailed;
  if (cabac_) syntax_->CabacInit(cabac_init_idc, slice_qp);
  return 0;
}

// Null lists or matrix false select the flat scales. The scales used for reconstruction and the
// mode of tq_ change together on both paths; changing one alone would let them disagree.
qrtStatus qrtCMbEncoder::SelectReconstructionPath(const uint8_t lists[6][16], bool matrix) {
  if (!tq_ || !matrix_scales_) return ns_status::kMbEncInitFailed;
  if (!matrix || !lists) {
    scales_ = flat_scales_.get();
    tq_->SetMatrixMode(true);
    return 0;
  }
  // The records keep the lists in coefficient order; the scales want raster order.
  uint8_t raster[6][16];
  // Swaps rows and columns: list entry 1 (x = 0, y = 1) goes to raster position 4.
  for (int l = 0; l < 6; ++l)
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4; ++y) raster[l][4 * y + x] = lists[l][4 * x + y];
  uint8_t lists8[2][64];
  // No 8x8 lists are taken from the caller; these stay flat at 16.
  std::memset(lists8, 16, sizeof lists8);
  qrtCReconstruction::BuildScales(matrix_scales_.get(), raster, lists8);
  scales_ = matrix_scales_.get();
  tq_->SetMatrixMode(false);
  return 0;
}

qrtStatus qrtSelectReconstructionPath(qrtCMbEncoder* enc, const uint8_t lists[6][16], int flag) {
  if (!enc) return ns_status::kMbEncNullParams;
  return enc->SelectReconstructionPath(lists, flag != 0);
}

// Save and restore go to whichever coder is current, so SelectEntropy must not be called between
// the two.
void qrtCMbEncoder::SaveState() {
  if (syntax_) syntax_->SaveState();
}
void qrtCMbEncoder::RestoreState() {
  if (syntax_) syntax_->RestoreState();
}

// The end-of-slice flag exists in CABAC slice data alone; a CAVLC slice ends without one.
void qrtCMbEncoder::EndOfSlice(bool last) {
  if (cabac_) syntax_->EndOfSliceFlag(last ? 1 : 0);
}

// In CAVLC P slices the number of skipped macroblocks precedes each coded one, even when it is 0:
// after three skips this writes 3 and starts counting anew. Skips at the end of a slice stay
// pending in the context until this is called once more.
void qrtCMbEncoder::FlushSkipRun() {
  if (cabac_ || !bs_) return;
  bs_->PutUe(static_cast<uint32_t>(ctx_->skip_run));
  ctx_->skip_run = 0;
}

qrtStatus qrtCMbEncoder::EncodeMb(int slice_type_index) {
  if (!row_y_ || !ctx_->mbs || !bs_) return ns_status::kMbEncNoPicture;
  BeginMb();
  const qrtStatus s = slice_type_index == 2 ? EncodeIMb() : EncodePMb();
  FinishMb();
  return s;
}

void qrtCMbEncoder::BeginMb() {
  qrtEncMbContext& c = *ctx_;
  status_ = 0;
  const int x = c.mb_x, y = c.mb_y, w = c.width_mbs, addr = c.mb_addr;
  const int first = c.first_mb;
  uint8_t avail = 0;
  // A neighbour has to lie inside the picture and inside this slice. With 40 macroblocks a row and
  // first_mb 50, macroblock 90 (x = 10, y = 2) has left (89), top (50) and top right (51), but not
  // top left (49).
  if (x > 0 && addr - 1 >= first) avail |= kAvailLeft;
  if (y > 0 && addr - w >= first) avail |= kAvailTop;
  if (y > 0 && x > 0 && addr - w - 1 >= first) avail |= kAvailTopLeft;
  if (y > 0 && x + 1 < w && addr - w + 1 >= first) avail |= kAvailTopRight;
  c.avail = avail;
  qrtDecMb& cur = c.mbs[addr];
  std::memset(&cur, 0, sizeof cur);
  cur.slice_num = static_cast<int16_t>(c.slice_num);
  cur.kind = kMbNone;
  // Mode 2 is DC, which the standard assumes for a neighbour not coded as intra 4x4; EncodeIntraMb
  // overwrites it for that kind.
  for (auto& m : cur.intra_mode) m = 2;
  // Neighbour samples of the work area.
  if (avail & kAvailTop) {
    // The row buffer still holds the macroblock above at this x, because FinishMb replaces that
    // stretch only when the current one is done. Neighbours that are not available leave old
    // samples in the border, so readers must go by the avail bits.
    std::memcpy(work_y_ - kLumaStride, row_y_.get() + 16 + 16 * x, 16);
    for (int p = 0; p < 2; ++p)
      std::memcpy(work_c_[p] - kChromaStride, row_c_[p].get() + 8 + 8 * x, 8);
  }
  if (avail & kAvailTopRight)
    std::memcpy(work_y_ - kLumaStride + 16, row_y_.get() + 32 + 16 * x, 8);
  // The row buffer cannot supply this corner: the macroblock to the left has already overwritten
  // its stretch with its own bottom row. FinishMb put the sample aside before doing so.
  if (avail & kAvailTopLeft) {
    work_y_[-kLumaStride - 1] = top_left_[0];
    for (int p = 0; p < 2; ++p) work_c_[p][-kChromaStride - 1] = top_left_[1 + p];
  }
  if (avail & kAvailLeft) {
    // Unrolled: every offset is a constant.
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) work_y_[i * kLumaStride - 1] = left_y_[i];
    for (int p = 0; p < 2; ++p)
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) work_c_[p][i * kChromaStride - 1] = left_c_[p][i];
  }
  if (cabac_) {
    int nb = 0;
    if (avail & kAvailLeft) nb |= qrtIEncMBSyntax::kLeft;
    if (avail & kAvailTop) nb |= qrtIEncMBSyntax::kTop;
    syntax_->StartMb(addr, nb);
  }
  // A null neighbour stands for one outside the slice or picture, whose counts must not influence
  // the coding.
  residual_->SetNeighbours((avail & kAvailLeft) ? &nz_[addr - 1] : nullptr,
                           (avail & kAvailTop) ? &nz_[addr - w] : nullptr);
  coeffs_.cbp_luma = 0;
  coeffs_.chroma = 0;
}

void qrtCMbEncoder::FinishMb() {
  qrtEncMbContext& c = *ctx_;
  qrtDecMb& cur = c.mbs[c.mb_addr];
  // PCM and text blocks carry no mb_qp_delta: the predictor stays.
  if (cur.kind != kPcmKind && cur.kind != kMbText) c.last_qp = cur.qp;
  // Copy out the reconstruction and keep the unfiltered edges for the next macroblocks.
  const int x = c.mb_x;
  uint8_t* ry = c.rec_pic[0] + static_cast<ptrdiff_t>(c.mb_y) * 16 * c.rec_stride[0] + 16 * x;
  qrtCInterPolate::CopyBlock(work_y_, kLumaStride, ry, c.rec_stride[0], 16, 16);
  // Must be read before the copy below: the last sample of the row above this macroblock is the
  // top-left neighbour of the next one.
  top_left_[0] = row_y_[16 + 16 * x + 15];
  std::memcpy(row_y_.get() + 16 + 16 * x, work_y_ + 15 * kLumaStride, 16);
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) left_y_[i] = work_y_[i * kLumaStride + 15];
  for (int p = 0; p < 2; ++p) {
    uint8_t* rc = c.rec_pic[1 + p] + static_cast<ptrdiff_t>(c.mb_y) * 8 * c.rec_stride[1] + 8 * x;
    qrtCInterPolate::CopyBlock(work_c_[p], kChromaStride, rc, c.rec_stride[1], 8, 8);
    top_left_[1 + p] = row_c_[p][8 + 8 * x + 7];
    std::memcpy(row_c_[p].get() + 8 + 8 * x, work_c_[p] + 7 * kChromaStride, 8);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) left_c_[p][i] = work_c_[p][i * kChromaStride + 7];
  }
}

// Records the QP a decoder will hold for this macroblock, which can differ from the context's qp
// when no QP delta is written. Both chroma planes share one offset and thus one chroma QP.
void qrtCMbEncoder::SetMbQp(int qp) {
  qrtDecMb& cur = ctx_->mbs[ctx_->mb_addr];
  cur.qp = static_cast<int8_t>(qp);
  cur.qpc[0] = cur.qpc[1] = static_cast<int8_t>(qrtChromaQp(qp, ctx_->chroma_qp_index_offset));
}

// Keeps two records: nz_ for the entropy coding of later neighbours and cur.nz in the picture's
// records. PCM counts as 16 levels in each block, as the standard has it. Skip and text get zeros
// whatever is left in coeffs_, since a macroblock may turn into a skip after its residual was
// quantised.
void qrtCMbEncoder::RecordNz(int kind) {
  qrtDecMb& cur = ctx_->mbs[ctx_->mb_addr];
  qrtEncMbNz& nz = nz_[ctx_->mb_addr];
  if (kind == kPcmKind) {
    std::memset(&nz, 16, sizeof nz);
    std::memset(cur.nz, 16, sizeof cur.nz);
    return;
  }
  if (kind == kMbPSkip || kind == kMbText) {
    nz = {};
    std::memset(cur.nz, 0, sizeof cur.nz);
    return;
  }
  // Example of the reordering: block 2 sits at x = 0, y = 4, so its count goes to raster entry 4.
  nz = qrtMbNzOf(coeffs_);
  // Unrolled: decoding order to raster at constant positions.
#pragma GCC unroll 16
  for (int blk = 0; blk < 16; ++blk)
    cur.nz[4 * (qrtLumaBlockY(blk) / 4) + qrtLumaBlockX(blk) / 4] = nz.luma[blk];
  // Intra 16x16 DC levels count for the loop filter's non-zero test only through intra.
  for (int p = 0; p < 2; ++p)
    for (int b = 0; b < 4; ++b) cur.nz[16 + 4 * p + b] = nz.chroma[p][b];
}

// A failed decision returns before anything is written. The kind is read back from the map after
// coding, as EncodeIntraMb may have changed the decided kind to PCM.
qrtStatus qrtCMbEncoder::EncodeIMb() {
  intra_slice_ = true;
  mb_type_offset_ = 0;
  const qrtStatus s = DecideMb(2);
  if (qrtFailed(s)) return s;
  const qrtStatus e = EncodeIntraMb();
  const int map_kind = ctx_->kind_map ? ctx_->kind_map[ctx_->mb_addr] : md_->Result().kind;
  if (ctx_->static_map) ctx_->static_map[ctx_->mb_addr] = map_kind == kMbText ? 1 : 0;
  RecordMapQp(map_kind);
  return e;
}

qrtStatus qrtCMbEncoder::DecideMb(int slice_type_index) { return md_->Decide(slice_type_index); }

qrtStatus qrtCMbEncoder::EncodePMb() {
  intra_slice_ = false;
  // In P slices the intra macroblock types follow the five P types, so intra 4x4 is written as 5
  // and PCM as 25 + 5 = 30.
  mb_type_offset_ = 5;
  const qrtStatus s = DecideMb(0);
  if (qrtFailed(s)) return s;
  const qrtMdResult& r = md_->Result();
  qrtStatus e;
  // An intra macroblock is certainly not skipped, so this is signalled at once. EncodeInterMb
  // signals it itself, because there the macroblock can still become a skip after quantisation.
  if (qrtIsIntra(r.kind)) {
    if (cabac_)
      syntax_->MbSkipFlag(0);
    else
      FlushSkipRun();
    e = EncodeIntraMb();
  } else {
    e = EncodeInterMb();
  }
  // The map holds the final kind, including a late change to skip or PCM; without a map the
  // decided kind has to serve.
  const int map_kind = ctx_->kind_map ? ctx_->kind_map[ctx_->mb_addr] : r.map_kind;
  const bool still = map_kind == kMbPSkip || map_kind == kQrtMbStaticBackground;
  if (ctx_->static_map) ctx_->static_map[ctx_->mb_addr] = still || map_kind == kMbText ? 1 : 0;
  if (still) ctx_->has_skipped = true;
  RecordMapQp(map_kind);
  qrtDecMb& cur = ctx_->mbs[ctx_->mb_addr];
  if (!qrtIsIntra(cur.kind) && cur.kind != kPcmKind && cur.kind != kMbText) {
    cur.cost = r.cost;
    cur.skip_sad = r.skip_sad;
  }
  return e;
}

// Stores the context's qp and not cur.qp, which is just the predictor when nothing was coded. For
// static background the value is inherited: a copy of a macroblock marked 34 stays at 34 though
// this picture runs at 26.
void qrtCMbEncoder::RecordMapQp(int map_kind) {
  const qrtEncMbContext& c = *ctx_;
  qrtDecMb& cur = c.mbs[c.mb_addr];
  if (cur.kind == kPcmKind || cur.kind == kMbText) {
    cur.map_qp = 0;
  } else if (map_kind == kQrtMbStaticBackground && c.refs && c.refs[0].mbs) {
    // Its samples are the reference's: a coarse QP stays visible until the region is refined.
    cur.map_qp = c.refs[0].mbs[c.mb_addr].map_qp;
  } else {
    cur.map_qp = static_cast<int8_t>(c.qp);
  }
}

// Leaves levels and the chroma pattern in coeffs_, on which tq_ was created; ReconChroma and the
// writers read them from there.
void qrtCMbEncoder::CodeChroma(bool intra) {
  const qrtEncMbContext& c = *ctx_;
  const qrtMdResult& r = md_->Result();
  const int qpc = qrtChromaQp(c.qp, c.chroma_qp_index_offset);
  for (int p = 0; p < 2; ++p) {
    const uint8_t* src =
        c.src_pic[1 + p] + static_cast<ptrdiff_t>(c.mb_y) * 8 * c.src_stride[1] + 8 * c.mb_x;
    tq_->CodeChroma(p, src, c.src_stride[1], r.pred_c[p], 8, qpc, intra);
  }
}

void qrtCMbEncoder::ReconChroma(bool intra) {
  const qrtMdResult& r = md_->Result();
  const int qpc = qrtChromaQp(ctx_->qp, ctx_->chroma_qp_index_offset);
  for (int p = 0; p < 2; ++p) {
    uint8_t* dst = work_c_[p];
    qrtCInterPolate::CopyBlock(r.pred_c[p], 8, dst, kChromaStride, 8, 8);
    // Without coded chroma the prediction just copied is already the result.
    if (!coeffs_.chroma) continue;
    // The scales come in the standard's list order: intra Y, Cb, Cr at 0 to 2, then inter Y, Cb,
    // Cr at 3 to 5.
    const int32_t* ls = scales_->ls4[(intra ? 1 : 4) + p][qpc % 6];
    int32_t dc[4];
    for (int b = 0; b < 4; ++b) dc[b] = coeffs_.scan[kQrtBlkChromaDc + p][b];
    qrtCReconstruction::ChromaDc(dc, ls[0], qpc);
    for (int b = 0; b < 4; ++b) {
      uint8_t* at = dst + (b >> 1) * 4 * kChromaStride + (b & 1) * 4;
      const int blk = kQrtBlkChromaAc + 4 * p + b;
      if (coeffs_.chroma == 32 && coeffs_.total_coeff[blk]) {
        alignas(32) int32_t co[16];
        ScanToRaster(coeffs_.scan[blk], co);
        // The DC level travels in its own block and is already scaled by ChromaDc, so it replaces
        // position 0 after the scan is unpacked. The last argument of recon4x4 is 1 in such cases
        // and 0 where the 16 values come straight from the scan.
        co[0] = dc[b];
        k_.recon4x4(at, kChromaStride, co, ls, qpc, 1);
      } else if (dc[b]) {
        k_.dc_add4x4(at, kChromaStride, dc[b]);
      }
    }
  }
}

// Adds the residual in place, so the prediction of the block must already be in work_y_.
// EncodeIntraMb rebuilds no intra 4x4 luma itself and relies on the work area being complete by
// then. Without levels the prediction stands.
void qrtCMbEncoder::ReconIntra4x4Block(int blk, int qp) {
  if (!coeffs_.total_coeff[blk]) return;
  alignas(32) int32_t co[16];
  ScanToRaster(coeffs_.scan[blk], co);
  uint8_t* at = work_y_ + qrtLumaBlockY(blk) * kLumaStride + qrtLumaBlockX(blk);
  k_.recon4x4(at, kLumaStride, co, scales_->ls4[0][qp % 6], qp, 0);
}

void qrtCMbEncoder::ReconLuma16x16(int qp) {
  const qrtMdResult& r = md_->Result();
  qrtCInterPolate::CopyBlock(r.pred_y, 16, work_y_, kLumaStride, 16, 16);
  const int32_t* ls = scales_->ls4[0][qp % 6];
  int32_t dc[16];
  ScanToRaster(coeffs_.scan[kQrtBlkLumaDc], dc);
  qrtCReconstruction::LumaDc(dc, ls[0], qp);
  for (int blk = 0; blk < 16; ++blk) {
    const int bx = qrtLumaBlockX(blk), by = qrtLumaBlockY(blk);
    uint8_t* at = work_y_ + by * kLumaStride + bx;
    // The DC values are in raster order of the blocks while the loop runs in decoding order: block
    // 4, at x = 8, y = 0, takes dc[2].
    const int32_t d = dc[4 * (by / 4) + bx / 4];
    // With cbp_luma 0 the AC levels are not sent, so they must not be used here even if
    // total_coeff is non-zero; the DC part is still added.
    if (coeffs_.cbp_luma && coeffs_.total_coeff[blk]) {
      alignas(32) int32_t co[16];
      ScanToRaster(coeffs_.scan[blk], co);
      co[0] = d;
      k_.recon4x4(at, kLumaStride, co, ls, qp, 1);
    } else if (d) {
      k_.dc_add4x4(at, kLumaStride, d);
    }
  }
}

void qrtCMbEncoder::ReconInterLuma(int qp) {
  const qrtMdResult& r = md_->Result();
  qrtCInterPolate::CopyBlock(r.pred_y, 16, work_y_, kLumaStride, 16, 16);
  if (!coeffs_.cbp_luma) return;
  const int32_t* ls = scales_->ls4[3][qp % 6];
  for (int blk = 0; blk < 16; ++blk) {
    // Levels in an 8x8 quarter that the pattern leaves out never reach the decoder, so using them
    // would make the two pictures drift apart. Block 9 belongs to bit 2.
    if (!((coeffs_.cbp_luma >> (blk / 4)) & 1) || !coeffs_.total_coeff[blk]) continue;
    alignas(32) int32_t co[16];
    ScanToRaster(coeffs_.scan[blk], co);
    k_.recon4x4(work_y_ + qrtLumaBlockY(blk) * kLumaStride + qrtLumaBlockX(blk), kLumaStride, co,
                ls, qp, 0);
  }
}

// The pattern is not written as it is: the standard maps it to a code number, with different
// tables for intra 4x4 and inter macroblocks.
void qrtCMbEncoder::WriteCbp(int kind, int cbp) {
  syntax_->CodedBlockPattern(qrtCbpCodeNum(cbp, kind == kMbI4x4));
}

void qrtCMbEncoder::WriteIntraNxNModes() {
  const qrtMdResult& r = md_->Result();
  for (int blk = 0; blk < 16; ++blk) {
    syntax_->PrevIntra4x4PredModeFlag(r.prev_flag[blk]);
    if (!r.prev_flag[blk]) syntax_->RemIntra4x4PredMode(r.rem_mode[blk]);
  }
  syntax_->IntraChromaPredMode(r.chroma_mode);
}

void qrtCMbEncoder::WriteIntra16x16Header(int mode, int chroma_mode, int cbp_luma, int cbp_chroma) {
  syntax_->MbType(mb_type_offset_ + 1 + mode + 4 * cbp_chroma + (cbp_luma ? 12 : 0), intra_slice_);
  syntax_->IntraChromaPredMode(chroma_mode);
}

qrtStatus qrtCMbEncoder::EncodeIntraMb() {
  const qrtMdResult& r = md_->Result();
  qrtEncMbContext& c = *ctx_;
  qrtDecMb& cur = c.mbs[c.mb_addr];
  const int qp = c.qp;
  if (r.kind == kPcmKind) return EncodePcmMb();
  if (r.kind != kMbI4x4 && r.kind != kMbI16x16) return 0;
  cur.kind = static_cast<int8_t>(r.kind);
  for (auto& ref : cur.ref_idx) ref = -1;
  cur.chroma_mode = static_cast<uint8_t>(r.chroma_mode);
  CodeChroma(true);
  ReconChroma(true);
  if (r.kind == kMbI16x16) {
    const uint8_t* src =
        c.src_pic[0] + static_cast<ptrdiff_t>(c.mb_y) * 16 * c.src_stride[0] + 16 * c.mb_x;
    tq_->CodeIntra16x16(src, c.src_stride[0], r.pred_y, 16, qp);
  } else {
    coeffs_.cbp_luma = r.cbp_luma;  // the blocks were coded during the decision
  }
  // Levels CAVLC cannot write (very low QPs): the samples go as they are.
  if (!cabac_ && LevelsOutOfCavlcReach(coeffs_, r.kind == kMbI16x16)) return EncodePcmMb();
  if (r.kind == kMbI4x4) {
    for (int blk = 0; blk < 16; ++blk)
      cur.intra_mode[4 * (qrtLumaBlockY(blk) / 4) + qrtLumaBlockX(blk) / 4] = r.i4_modes[blk];
    // Luma uses the low four bits and chroma is already 16 or 32, so the two can be joined
    // directly: 5 and 32 give 37.
    const int cbp = coeffs_.cbp_luma | coeffs_.chroma;
    syntax_->MbType(mb_type_offset_, intra_slice_);
    WriteIntraNxNModes();
    WriteCbp(kMbI4x4, cbp);
    cur.cbp = static_cast<uint8_t>(cbp);
    // Without a coded pattern an intra 4x4 macroblock carries no QP delta and the decoder keeps
    // the previous QP; the record must say the same. Intra 16x16 below writes the delta in any
    // case.
    if (cbp) {
      syntax_->MbQpDelta(qrtMbQpDelta(qp, c.last_qp));
      SetMbQp(qp);
      if (coeffs_.cbp_luma) Keep(residual_->WriteLuma4x4());
      if (coeffs_.chroma) Keep(residual_->WriteChroma());
    } else {
      SetMbQp(c.last_qp);
    }
  } else {
    ReconLuma16x16(qp);
    const int cbp = coeffs_.cbp_luma | coeffs_.chroma;
    WriteIntra16x16Header(r.i16_mode, r.chroma_mode, coeffs_.cbp_luma, coeffs_.chroma >> 4);
    cur.i16_mode = static_cast<uint8_t>(r.i16_mode);
    cur.cbp = static_cast<uint8_t>(cbp);
    syntax_->MbQpDelta(qrtMbQpDelta(qp, c.last_qp));
    SetMbQp(qp);
    Keep(residual_->WriteLuma16x16());
    if (coeffs_.chroma) Keep(residual_->WriteChroma());
  }
  RecordNz(r.kind);
  if (c.kind_map) c.kind_map[c.mb_addr] = static_cast<int8_t>(r.kind);
  if (c.cost_map) c.cost_map[c.mb_addr] = 0;
  if (c.skip_sad) c.skip_sad[c.mb_addr] = 0;
  return status_;
}

// Sends the 256 luma and 2 x 64 chroma samples of the source as bytes, which are then also the
// reconstruction. In a P slice the skip flag or run must already be written. EncodeIntraMb and
// EncodeInterMb turn to this before writing their macroblock type, so the stream holds just one.
qrtStatus qrtCMbEncoder::EncodePcmMb() {
  qrtEncMbContext& c = *ctx_;
  qrtDecMb& cur = c.mbs[c.mb_addr];
  syntax_->MbType(mb_type_offset_ + 25, intra_slice_);
  bs_->AlignWithZeros();
  const uint8_t* src =
      c.src_pic[0] + static_cast<ptrdiff_t>(c.mb_y) * 16 * c.src_stride[0] + 16 * c.mb_x;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) bs_->PutBits(8, src[y * c.src_stride[0] + x]);
    std::memcpy(work_y_ + y * kLumaStride, src + y * c.src_stride[0], 16);
  }
  for (int p = 0; p < 2; ++p) {
    const uint8_t* s =
        c.src_pic[1 + p] + static_cast<ptrdiff_t>(c.mb_y) * 8 * c.src_stride[1] + 8 * c.mb_x;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) bs_->PutBits(8, s[y * c.src_stride[1] + x]);
      std::memcpy(work_c_[p] + y * kChromaStride, s + y * c.src_stride[1], 8);
    }
  }
  syntax_->AfterPcmSamples();
  cur.kind = kPcmKind;
  for (auto& ref : cur.ref_idx) ref = -1;
  // 47 is 15 + 32: luma and chroma count as fully coded for later neighbours. QP 0 is what the
  // standard's loop filter takes for PCM, and FinishMb keeps it out of the QP predictor.
  cur.cbp = 47;
  SetMbQp(0);
  RecordNz(kPcmKind);
  if (c.kind_map) c.kind_map[c.mb_addr] = kPcmKind;
  if (c.cost_map) c.cost_map[c.mb_addr] = 0;
  if (c.skip_sad) c.skip_sad[c.mb_addr] = 0;
  return bs_->Status();
}

// Reached for a decided skip and for an inter macroblock whose residual vanished. No motion or
// residual is written, so the record must carry what the decoder infers: reference 0, the skip
// vector and the previous QP.
qrtStatus qrtCMbEncoder::EncodeSkipMb() {
  qrtEncMbContext& c = *ctx_;
  const qrtMdResult& r = md_->Result();
  qrtDecMb& cur = c.mbs[c.mb_addr];
  cur.kind = kMbPSkip;
  cur.cbp = 0;
  for (int i = 0; i < 4; ++i) {
    cur.ref_idx[i] = 0;
    cur.ref_pic[i] = static_cast<const qrtDecPicture*>(c.refs[0].identity);
  }
  for (auto& mv : cur.mv) {
    mv[0] = r.skip_mv[0];
    mv[1] = r.skip_mv[1];
  }
  SetMbQp(c.last_qp);
  RecordNz(kMbPSkip);
  // For a co-located skip the samples are taken straight from reference 0 and r.pred_y is not
  // read.
  if (r.colocated) {
    const qrtEncRefPic& ref = c.refs[0];
    qrtCInterPolate::CopyBlock(ref.Colocated(0, c.mb_x, c.mb_y), ref.luma_stride, work_y_,
                               kLumaStride, 16, 16);
    for (int p = 0; p < 2; ++p)
      qrtCInterPolate::CopyBlock(ref.Colocated(1 + p, c.mb_x, c.mb_y), ref.chroma_stride,
                                 work_c_[p], kChromaStride, 8, 8);
  } else {
    qrtCInterPolate::CopyBlock(r.pred_y, 16, work_y_, kLumaStride, 16, 16);
    for (int p = 0; p < 2; ++p)
      qrtCInterPolate::CopyBlock(r.pred_c[p], 8, work_c_[p], kChromaStride, 8, 8);
  }
  if (c.kind_map)
    c.kind_map[c.mb_addr] = static_cast<int8_t>(
        r.map_kind == kQrtMbStaticBackground ? kQrtMbStaticBackground : int8_t{kMbPSkip});
  if (cabac_)
    syntax_->MbSkipFlag(1);
  else
    ++c.skip_run;
  return 0;
}

void qrtCMbEncoder::WritePartitionMotion(int kind) {
  const qrtMdResult& r = md_->Result();
  const int parts = kind == 0 ? 1 : 2;
  // The 8x8 block that holds the reference index of each partition: 16x8 (row 1) uses blocks 0 and
  // 2, 8x16 (row 2) blocks 0 and 1.
  static constexpr int kB8[3][2] = {{0, 0}, {0, 2}, {0, 1}};
  const int n = ctx_->num_ref_idx_l0_active;
  // With a single active reference the index is implied and not written. Otherwise the syntax
  // wants the indices of both partitions before the first vector difference.
  if (n > 1)
    for (int p = 0; p < parts; ++p) syntax_->RefIdx(n - 1, r.ref_idx[kB8[kind][p]], 0);
  for (int p = 0; p < parts; ++p) syntax_->Mvd(r.mvd[p][0], r.mvd[p][1]);
}

void qrtCMbEncoder::WriteSubMbMotion(int kind) {
  const qrtMdResult& r = md_->Result();
  syntax_->SubMbTypes(r.sub_type);
  const int n = ctx_->num_ref_idx_l0_active;
  // A sub-partitioned kind other than kMbP8x8 gets no reference indices, even with several active
  // references.
  if (n > 1 && kind == kMbP8x8)
    for (int i = 0; i < 4; ++i) syntax_->RefIdx(n - 1, r.ref_idx[i], 0);
  for (int i = 0; i < r.mvd_count; ++i) syntax_->Mvd(r.mvd[i][0], r.mvd[i][1]);
}

qrtStatus qrtCMbEncoder::EncodeInterMb() {
  qrtEncMbContext& c = *ctx_;
  const qrtMdResult& r = md_->Result();
  if (r.kind == kMbPSkip) return EncodeSkipMb();
  const int qp = c.qp;
  if (r.map_kind != kQrtMbStaticBackground) {
    const uint8_t* src =
        c.src_pic[0] + static_cast<ptrdiff_t>(c.mb_y) * 16 * c.src_stride[0] + 16 * c.mb_x;
    tq_->CodeInterLuma(qp, src, c.src_stride[0], r.pred_y, 16);
    CodeChroma(false);
  } else {
    coeffs_.cbp_luma = 0;
    coeffs_.chroma = 0;
  }
  const int cbp = coeffs_.cbp_luma | coeffs_.chroma;
  // This must stay ahead of the skip flag, the run and the type: once one of them is written, the
  // macroblock can no longer turn into a skip.
  if (md_->BecomesSkip(cbp)) return EncodeSkipMb();
  if (!cabac_ && LevelsOutOfCavlcReach(coeffs_, false)) {
    // PCM is a coded macroblock, so the pending skip run has to go out before its type.
    FlushSkipRun();
    return EncodePcmMb();
  }
  qrtDecMb& cur = c.mbs[c.mb_addr];
  ReconInterLuma(qp);
  ReconChroma(false);
  if (cabac_)
    syntax_->MbSkipFlag(0);
  else
    FlushSkipRun();
  cur.kind = static_cast<int8_t>(r.kind);
  for (int i = 0; i < 4; ++i) {
    cur.ref_idx[i] = static_cast<int8_t>(r.ref_idx[i]);
    cur.ref_pic[i] = static_cast<const qrtDecPicture*>(c.refs[r.ref_idx[i]].identity);
  }
  std::memcpy(cur.mv, r.mv, sizeof cur.mv);
  syntax_->MbType(r.kind, false);
  if (r.kind <= kMbP8x16)
    WritePartitionMotion(r.kind);
  else
    WriteSubMbMotion(r.kind);
  WriteCbp(r.kind, cbp);
  cur.cbp = static_cast<uint8_t>(cbp);
  if (cbp) {
    syntax_->MbQpDelta(qrtMbQpDelta(qp, c.last_qp));
    SetMbQp(qp);
    if (coeffs_.cbp_luma) Keep(residual_->WriteLuma4x4());
    if (coeffs_.chroma) Keep(residual_->WriteChroma());
  } else {
    SetMbQp(c.last_qp);
  }
  RecordNz(r.kind);
  // The map takes map_kind, not kind: static background coded as P 16x16 is marked 13 here while
  // the record keeps the real type.
  if (c.kind_map) c.kind_map[c.mb_addr] = static_cast<int8_t>(r.map_kind);
  if (c.cost_map) c.cost_map[c.mb_addr] = r.cost;
  return status_;
}

}  // namespace ns_avc
