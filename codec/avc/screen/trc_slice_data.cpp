/*
 * Codes the slices of one output picture from a placed decoded picture, its black margins and the
 * overlays laid over it. Run checks that everything needed has been set, then hands the task to
 * RunDecoded, which walks decoded macroblocks and weaves the margins in, or to RunOutputRange,
 * which walks output addresses. Both open a NAL with StartNal, code macroblocks in raster order
 * through CodeMb or CodeBlackMb, and close it with EndNal. The setters and these steps share ctx_,
 * which the macroblock encoder works on. SetGeometry has to come before SetPicture, because it
 * clears the picture and SetPicture measures its planes against the placement.
 */
#include "codec/avc/screen/trc_slice_data.h"

#include <algorithm>
#include <new>

#include "codec/avc/encoder/qrt_param_set_writers.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace st = ns_status;

namespace {

// QP of margin macroblocks that an overlay covers.
constexpr int kMarginQp = 24;

}  // namespace

// Margins may be 0 but the decoded picture needs at least one macroblock each way. The two sums
// must match exactly, which lets later address arithmetic go without bounds checks of its own.
bool qrtTrcPlacement::Valid() const {
  return W >= 1 && H >= 1 && left >= 0 && top >= 0 && right >= 0 && bottom >= 0 && dec_w >= 1 &&
         dec_h >= 1 && left + dec_w + right == W && top + dec_h + bottom == H;
}

// With W 4, left 1, top 1 and dec_w 2, decoded macroblock 1 gives (0 + 1) * 4 + 1 + 1 = 6.
// Macroblock 2 starts a row and gives (1 + 1) * 4 = 8, the row's start, although the macroblock
// itself lies at 9.
int qrtCTrcScSliceData::OutputAddress(const qrtTrcPlacement& p, int a) {
  const int row = a / p.dec_w, col = a % p.dec_w;
  return col > 0 ? (row + p.top) * p.W + col + p.left : (row + p.top) * p.W;
}

// The caller owns the returned worker. A null status pointer is allowed: the result then goes to a
// local dummy.
qrtCTrcScSliceData* qrtCTrcScSliceData::Create(uint32_t cpu, qrtStatus* status) {
  qrtStatus dummy;
  if (!status) status = &dummy;
  auto* s = new (std::nothrow) qrtCTrcScSliceData();
  if (!s) {
    *status = st::kTrcSliceNoMemory;
    return nullptr;
  }
  qrtStatus e = 0;
  // The encoder is given the address of this object's ctx_, so the worker has to stay where it was
  // allocated.
  s->enc_.reset(qrtCTrcScMbEncoder::Create(cpu, &s->ctx_, &e));
  if (!s->enc_) {
    // The encoder's own failure code is passed on if it set one; a null encoder with no failing
    // code becomes kTrcSliceInitFailed.
    delete s;
    *status = qrtFailed(e) ? e : st::kTrcSliceInitFailed;
    return nullptr;
  }
  // Decisions made afresh (overlays, refreshes) search as the camera encoder's full level does.
  s->params_.complexity_level = 4;
  s->params_.metric_level = 2;
  *status = 0;
  return s;
}

qrtCTrcScSliceData::~qrtCTrcScSliceData() = default;

// The placement and the sizes in ctx_ change only after the row buffers have been allocated, so a
// refused geometry leaves both as they were.
qrtStatus qrtCTrcScSliceData::SetGeometry(const qrtTrcPlacement& p) {
  if (!p.Valid()) return st::kTrcSliceGeometry;
  const qrtStatus s = enc_->AllocRowBuffers(16 * p.W, 16 * p.H);
  if (qrtFailed(s)) return s;
  place_ = p;
  ctx_.width = 16 * p.W;
  ctx_.height = 16 * p.H;
  ctx_.width_mbs = p.W;
  ctx_.height_mbs = p.H;
  // Parameter sets may arrive later; until then level_idc 51 sets the vertical vector limit, and
  // SetParamSets replaces it with the real level's.
  params_.max_mv_y = qrtMaxVerticalMv(sps_ ? sps_->level_idc : 51);
  // A writer or entropy mode set earlier is handed to the encoder again, so those setters may run
  // before or after this one.
  if (bs_) enc_->SetBitstream(bs_);
  enc_->SelectEntropy(cabac_);
  // The picture was checked against the old size. Clearing it makes Run refuse tasks until
  // SetPicture is called again.
  pic_ = {};
  return 0;
}

// The empty placement is not Valid, so SetPicture fails until SetGeometry runs again, and with
// pic_ cleared Run fails as well.
void qrtCTrcScSliceData::ReleaseGeometry() {
  enc_->FreeRowBuffers();
  place_ = {};
  pic_ = {};
}

// Both pointers are kept and read again by later slices, so the parameter sets must outlive their
// use here.
qrtStatus qrtCTrcScSliceData::SetParamSets(const qrtCSpsNal* sps, const qrtCPpsNal* pps) {
  if (!sps || !pps) return st::kTrcSliceNoParamSets;
  sps_ = sps;
  pps_ = pps;
  cabac_ = pps->entropy_coding_mode_flag != 0;
  params_.cabac = cabac_;
  params_.max_mv_y = qrtMaxVerticalMv(sps->level_idc);
  enc_->SelectEntropy(cabac_);
  uint8_t lists[6][16];
  for (int l = 0; l < 6; ++l) std::copy_n(pps->scaling_lists.List(l), 16, lists[l]);
  const qrtStatus s =
      qrtSelectReconstructionPath(enc_.get(), lists, pps->pic_scaling_matrix_present_flag);
  if (qrtFailed(s)) return s;
  ctx_.chroma_qp_index_offset = pps->chroma_qp_index_offset;
  header_.SetParamSets(sps, pps);
  return 0;
}

// The assignment replaces the whole header writer, including the parameter sets it held, so the
// worker's own are attached again afterwards.
void qrtCTrcScSliceData::SetHeader(const qrtCSliceHdrWriter& header) {
  header_ = header;
  header_.SetParamSets(sps_, pps_);
}

qrtStatus qrtCTrcScSliceData::SetWriter(qrtCEncBitstream* bs) {
  if (!bs) return st::kTrcSliceNoWriter;
  bs_ = bs;
  enc_->SetBitstream(bs);
  return 0;
}

// Nothing is taken into pic_ or ctx_ until the planes, the maps and each reference have passed
// their checks. The planes and maps stay the caller's and must live until the picture's slices are
// coded.
qrtStatus qrtCTrcScSliceData::SetPicture(const qrtTrcOutputPicture& pic) {
  const int w = 16 * place_.W, h = 16 * place_.H;
  // Larger pictures pass: the planes only have to cover the W x H macroblocks of the output.
  auto fits = [&](const qrtCYuvPicture* p) {
    return p && p->Y() && p->U() && p->V() && p->Width() >= w && p->Height() >= h;
  };
  if (!place_.Valid() || !fits(pic.rec) || !pic.src[0] || !pic.src[1] || !pic.src[2] || !pic.mbs ||
      !pic.region_map)
    return st::kTrcSliceNoOutputPicture;
  if (pic.ref_count < 0 || pic.ref_count > qrtTrcOutputPicture::kMaxRefs)
    return st::kTrcSliceBadReference;
  for (int i = 0; i < pic.ref_count; ++i) {
    const qrtCYuvPicture* r = pic.refs[i];
    if (!fits(r)) return st::kTrcSliceBadReference;
    ref_pics_[i] = qrtMakeEncRefPic(*r);
  }
  pic_ = pic;
  // Reference 0's region map matters to kept vectors only where it holds overlays.
  const uint8_t* map = pic.ref_count > 0 ? pic.ref_region_maps[0] : nullptr;
  // Map values from 2 up are overlays. StartNal passes reference 0's map on only when this flag is
  // set, and null otherwise.
  ref0_overlays_ = map && std::any_of(map, map + place_.W * place_.H,
                                      [](uint8_t v) { return v >= 2; });
  ctx_.src_pic[0] = pic.src[0];
  ctx_.src_pic[1] = pic.src[1];
  ctx_.src_pic[2] = pic.src[2];
  ctx_.src_stride[0] = pic.src_stride[0];
  ctx_.src_stride[1] = pic.src_stride[1];
  ctx_.rec_pic[0] = pic.rec->Y();
  ctx_.rec_pic[1] = pic.rec->U();
  ctx_.rec_pic[2] = pic.rec->V();
  ctx_.rec_stride[0] = pic.rec->LumaStride();
  ctx_.rec_stride[1] = pic.rec->ChromaStride();
  ctx_.mbs = pic.mbs;
  ctx_.kind_map = nullptr;
  ctx_.refs = ref_pics_;
  return 0;
}

// Only the pointers can be checked here; the strides and the dec_w x dec_h records are taken as
// the caller gives them.
qrtStatus qrtCTrcScSliceData::SetDecoded(const qrtTrcDecoded& decoded) {
  if (!decoded.mbs || !decoded.plane[0] || !decoded.plane[1] || !decoded.plane[2])
    return st::kTrcSliceNoDecoded;
  dec_ = decoded;
  return 0;
}

// The task's first and count are decoded macroblocks for kQrtTrcTaskDecoded and output macroblocks
// for the other kinds, so each branch checks the range against its own total.
qrtStatus qrtCTrcScSliceData::Run(const qrtTrcSliceTask& task) {
  if (!bs_) return st::kTrcSliceNoWriter;
  if (!sps_ || !pps_) return st::kTrcSliceNoParamSets;
  if (!pic_.rec) return st::kTrcSliceNoOutputPicture;
  if (task.slice_type != 0 && task.slice_type != 2) return st::kTrcSliceBadTask;
  switch (task.kind) {
    case kQrtTrcTaskDecoded:
      return RunDecoded(task);
    case kQrtTrcTaskOverlayRefresh:
    case kQrtTrcTaskRepeat:
    case kQrtTrcTaskIntraRefresh:
    case kQrtTrcTaskBlack:
      return RunOutputRange(task);
    default:
      return st::kTrcSliceBadTask;
  }
}

void qrtCTrcScSliceData::SetPosition(int out_addr) {
  ctx_.mb_addr = out_addr;
  ctx_.mb_x = out_addr % place_.W;
  ctx_.mb_y = out_addr / place_.W;
}

// Writes the NAL and slice headers and resets the per-slice state. It must precede any CodeMb or
// CodeBlackMb call, which rely on slice_type_ and the entropy coder set up here.
qrtStatus qrtCTrcScSliceData::StartNal(int first_out, int slice_type, int slice_qp,
                                       int cabac_init_idc) {
  // Refused before a bit is written, so the writer stays as it was.
  if (slice_type == 0 && pic_.ref_count < 1) return st::kTrcSliceBadReference;
  slice_qp = std::clamp(slice_qp, 0, 51);
  header_.first_mb_in_slice = first_out;
  header_.slice_type = slice_type;
  // The header carries the slice QP relative to 26 plus the PPS offset: slice QP 30 with
  // pic_init_qp_minus26 at -2 gives 30 - 26 + 2 = 6.
  header_.slice_qp_delta = slice_qp - 26 - pps_->pic_init_qp_minus26;
  header_.cabac_init_idc = std::clamp(cabac_init_idc, 0, 2);
  if (slice_type == 0) {
    // The picture's reference count can differ from the PPS default, so P slices state it
    // themselves, less one: 3 references are written as 2.
    header_.num_ref_idx_active_override_flag = 1;
    header_.num_ref_idx_l0_active_minus1 = pic_.ref_count - 1;
  }
  qrtCNalHdrWriter nal;
  nal.nal_ref_idc = header_.nal_ref_idc;
  nal.nal_unit_type = header_.nal_unit_type;
  qrtStatus s = nal.Write(bs_);
  if (qrtSucceeded(s)) s = header_.Write(bs_);
  if (qrtFailed(s)) return s;
  // CABAC slice data has to start on a byte boundary, and the standard fills the gap after the
  // header with one bits.
  if (cabac_) bs_->AlignWithOnes();
  enc_->SetBitstream(bs_);
  enc_->SelectEntropy(cabac_);
  s = enc_->SetSliceParams(&params_);
  if (qrtSucceeded(s))
    s = enc_->InitEntropy(slice_type == 2 ? 3 : header_.cabac_init_idc, slice_qp);
  if (qrtFailed(s)) return s;
  slice_type_ = slice_type;
  // Taking the number from the first address gives slices of one picture different numbers, up to
  // address 32767, without a counter shared between workers.
  ctx_.slice_num = first_out & 0x7fff;
  ctx_.first_mb = first_out;
  // The first macroblock's QP delta is taken against the slice QP, so the running QP starts there.
  ctx_.last_qp = slice_qp;
  ctx_.skip_run = 0;
  ctx_.num_ref_idx_l0_active = slice_type == 2 ? 0 : pic_.ref_count;
  enc_->TrcDecision()->SetSlice(pic_.found_first_ref,
                                ref0_overlays_ ? pic_.ref_region_maps[0] : nullptr);
  return bs_->Status();
}

// In CAVLC a run of skipped macroblocks is written ahead of the next coded one. A run that reaches
// the slice's end has none to follow it, so it is flushed before the NAL is closed.
qrtStatus qrtCTrcScSliceData::EndNal() {
  if (cabac_) {
    bs_->AlignWithZeros();
    bs_->Flush();
    bs_->MarkNalEnd();
  } else {
    if (ctx_.skip_run) enc_->FlushSkipRun();
    qrtCloseNal(bs_);
  }
  return bs_->Status();
}

qrtStatus qrtCTrcScSliceData::CodeMb(int out_addr, const qrtTrcMbHint& hint, int qp, bool last) {
  SetPosition(out_addr);
  ctx_.qp = std::clamp(qp, 0, 51);
  const qrtStatus s = enc_->EncodeMbWith(hint, slice_type_);
  if (qrtFailed(s)) return s;
  // Called after each macroblock and not just the last, as CABAC codes an end-of-slice flag after
  // every one.
  enc_->EndOfSlice(last);
  return bs_->Status();
}

qrtStatus qrtCTrcScSliceData::CodeBlackMb(int out_addr, bool last) {
  SetPosition(out_addr);
  const uint8_t* ref_map = pic_.ref_count > 0 ? pic_.ref_region_maps[0] : nullptr;
  const bool ref_black = slice_type_ == 0 && ref_map && ref_map[out_addr] == 0;
  const qrtStatus s = enc_->EncodeBlack(slice_type_, ref_black);
  if (qrtFailed(s)) return s;
  enc_->EndOfSlice(last);
  return bs_->Status();
}

// Codes count consecutive output addresses within the open slice. Only end_after lets the final
// one end the slice; callers pass false when decoded macroblocks follow.
qrtStatus qrtCTrcScSliceData::CodeMargins(int first_out, int count, bool end_after) {
  for (int k = 0; k < count; ++k) {
    const int out = first_out + k;
    const bool last = end_after && k == count - 1;
    qrtStatus s;
    if (pic_.region_map[out] == 0) {
      s = CodeBlackMb(out, last);
    } else {
      qrtTrcMbHint hint;  // an overlay covers the margin
      s = CodeMb(out, hint, kMarginQp, last);
    }
    if (qrtFailed(s)) return s;
  }
  return 0;
}

qrtStatus qrtCTrcScSliceData::MarginSlice(int first_out, int count, const qrtTrcSliceTask& task) {
  qrtStatus s = StartNal(first_out, task.slice_type, task.slice_qp, task.cabac_init_idc);
  if (qrtSucceeded(s)) s = CodeMargins(first_out, count, true);
  if (qrtSucceeded(s)) s = EndNal();
  return s;
}

// Chooses how a decoded macroblock is carried over and at which QP. The hint points into dec_.mbs,
// so the records must stay in place while it is coded.
qrtTrcMbHint qrtCTrcScSliceData::DecodedHint(int a, int* qp) const {
  const qrtDecMb& m = dec_.mbs[a];
  qrtTrcMbHint hint;
  hint.decoded = &m;
  int kind = m.kind;
  const bool known =
      (kind >= kMbP16x16 && kind <= kMbPSkip) || (kind >= kMbI4x4 && kind <= kMbText);
  if (!known) kind = kQrtTrcDecideAfresh;
  if (kind == kMbPSkip) {
    // A skip whose vector reaches the decoded picture's edge where the output has a margin
    // would predict from black: it gets a residual.
    const int col = a % place_.dec_w, row = a / place_.dec_w;
    // Vectors are in quarter samples and the shift rounds down, so -1 counts as a whole sample to
    // the left.
    const int x = 16 * col + (m.mv[0][0] >> 2), y = 16 * row + (m.mv[0][1] >> 2);
    const int w = 16 * place_.dec_w, h = 16 * place_.dec_h;
    // The upper limit follows from the six-tap filter, which reads 3 samples past the block: with
    // w 640, x 622 covers 622 to 637 and reads up to 640, one beyond the last decoded column, and
    // 622 > 621 catches it.
    if ((place_.left && x < 3) || (place_.right && x > w - 19) || (place_.top && y <= 2) ||
        (place_.bottom && y > h - 19))
      kind = kQrtTrcSkipAsP16x16;
  }
  // Kinds decided afresh and kMbText go on at the running QP; the others keep the QP they were
  // decoded with.
  hint.kind = kind;
  *qp = (kind == kMbText || kind == kQrtTrcDecideAfresh) ? ctx_.last_qp : m.qp;
  return hint;
}

qrtStatus qrtCTrcScSliceData::RunDecoded(const qrtTrcSliceTask& task) {
  if (!dec_.mbs) return st::kTrcSliceNoDecoded;
  const qrtTrcPlacement& p = place_;
  const int total = p.dec_w * p.dec_h;
  const int a = task.first, c = task.count;
  // Comparing with total - c avoids the sum a + c, which could overflow for large inputs.
  if (a < 0 || c < 1 || a > total - c) return st::kTrcSliceBadRange;
  qrtStatus s = 0;
  if (a == 0 && p.top > 0) s = MarginSlice(0, p.top * p.W, task);
  const int first_out = OutputAddress(p, a);
  if (qrtSucceeded(s)) s = StartNal(first_out, task.slice_type, task.slice_qp, task.cabac_init_idc);
  // When a starts a row, first_out is the row's start, so the left margin has to be coded before
  // the first decoded macroblock.
  if (qrtSucceeded(s) && a % p.dec_w == 0 && p.left > 0) s = CodeMargins(first_out, p.left, false);
  for (int i = 0; i < c && qrtSucceeded(s); ++i) {
    const int d = a + i, col = d % p.dec_w, row = d / p.dec_w;
    const int out = (row + p.top) * p.W + col + p.left;
    int qp;
    qrtTrcMbHint hint = DecodedHint(d, &qp);
    if (pic_.region_map[out] >= 2) {  // under an overlay: the overlay is what gets coded
      hint.kind = kQrtTrcDecideAfresh;
      qp = ctx_.last_qp;
    }
    // With W 4, left, right and top 1 and dec_w 2, decoded macroblock 1 sits at 6. If the slice
    // goes on, m is 2 and covers addresses 7 and 8, and decoded macroblock 2 follows at 9. At the
    // slice's end m is 1, and that margin macroblock closes the slice instead.
    const bool more = i + 1 < c;
    // After a decoded row: its right margin, then the next row's left one while the slice goes on.
    const int m = col == p.dec_w - 1 ? p.right + (more ? p.left : 0) : 0;
    s = CodeMb(out, hint, qp, !more && m == 0);
    if (qrtSucceeded(s) && m) s = CodeMargins(out + 1, m, !more);
  }
  if (qrtSucceeded(s)) s = EndNal();
  if (qrtSucceeded(s) && a + c == total && p.bottom > 0)
    s = MarginSlice((p.dec_h + p.top) * p.W, p.bottom * p.W, task);
  return s;
}

qrtStatus qrtCTrcScSliceData::RunOutputRange(const qrtTrcSliceTask& task) {
  const int total = place_.W * place_.H;
  const int first = task.first, count = task.count;
  if (first < 0 || count < 1 || first > total - count) return st::kTrcSliceBadRange;
  const bool intra = task.kind == kQrtTrcTaskIntraRefresh || task.slice_type == 2;
  if (task.kind == kQrtTrcTaskIntraRefresh && pic_.ref_count < 1) return st::kTrcSliceBadReference;
  if ((task.kind == kQrtTrcTaskOverlayRefresh || task.kind == kQrtTrcTaskRepeat) && intra)
    return st::kTrcSliceBadTask;
  qrtStatus s = StartNal(first, intra ? 2 : 0, task.slice_qp, task.cabac_init_idc);
  for (int k = 0; k < count && qrtSucceeded(s); ++k) {
    const int out = first + k;
    const bool last = k == count - 1;
    qrtTrcMbHint hint;  // decided afresh
    switch (task.kind) {
      case kQrtTrcTaskBlack:
        s = CodeBlackMb(out, last);
        // Goes on to the next address, past the CodeMb call below.
        continue;
      case kQrtTrcTaskRepeat:
        hint.kind = kQrtTrcStatic;
        break;
      // A macroblock with map value 0 now and 2 before is coded afresh, which takes the old
      // overlay off. Without a previous map only the present overlays count.
      case kQrtTrcTaskOverlayRefresh:
        // Where an overlay lies now or lay before, the new composition is coded.
        if (pic_.region_map[out] < 2 && !(pic_.prev_region_map && pic_.prev_region_map[out] >= 2))
          hint.kind = kQrtTrcStatic;
        break;
      default:
        break;
    }
    // Static macroblocks stay at the running QP, so they ask for no QP change.
    s = CodeMb(out, hint, hint.kind == kQrtTrcStatic ? ctx_.last_qp : task.slice_qp, last);
  }
  if (qrtSucceeded(s)) s = EndNal();
  return s;
}

}  // namespace ns_avc
