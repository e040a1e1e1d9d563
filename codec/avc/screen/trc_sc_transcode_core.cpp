/*
 * Re-encodes each picture a screen-content decoder reports into a separate H.264 stream, with the
 * picture placed inside a possibly larger frame under overlays. The decoder calls
 * OnDecodedPicture, which fixes size and placement, copies the picture and then either encodes it
 * at once or, in deferred mode, leaves it until a request arrives. Decoded, black, refresh and
 * repeat pictures all become a Plan that EncodePicture carries out: take a picture from the
 * reference list, build list commands and marking, code the slices, finish the reference. Coded
 * bytes gather in pending_ until Collect hands them over. A size must exist before anything can be
 * coded, set through Option or derived from the first decoded picture.
 */
#include "codec/avc/screen/trc_sc_transcode_core.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace st = ns_status;

namespace {

// Bounds macroblocks per picture times frame count. PlaceSequence lowers the frame count to stay
// within it and BlackIdr refuses to go over it.
constexpr int kMaxDpbMbs = 184320;
// OnDecodedPicture rejects a picture with more slices than this before any state changes.
constexpr int kMaxDecodedSlices = 16;
// References handed to the output slices: the decoded picture's first reference leads, and a
// full search over more pictures costs more than screen content gains from them.
constexpr int kMaxActiveRefs = 4;
// Slice QP of a black IDR (its macroblocks choose their own).
constexpr int kBlackSliceQp = 34;

// The decoded stream's references as the decode core holds them while a picture is reported.
class DecodedRefs final : public qrtITrcDecodedRefs {
 public:
  // The list is borrowed and may be null, in which case both lookups answer -1. Use an instance
  // only while the picture is being reported, as the list moves on afterwards.
  DecodedRefs(const qrtCDecReflist* refs, int frame_num, int max_frame_num)
      : refs_(refs), frame_num_(frame_num), max_frame_num_(max_frame_num) {}
  int ShortTermPicId(int pic_num) const override {
    const qrtDecPicture* p =
        refs_ ? refs_->FindShortTerm(pic_num, frame_num_, max_frame_num_) : nullptr;
    return p ? p->pic_id : -1;
  }
  int LongTermPicId(int long_term_pic_num) const override {
    const qrtDecPicture* p = refs_ ? refs_->FindLongTerm(long_term_pic_num) : nullptr;
    return p ? p->pic_id : -1;
  }

 private:
  const qrtCDecReflist* refs_;
  int frame_num_, max_frame_num_;
};

}  // namespace

// Resolves the picture numbers in operations 2 and 3 to picture ids now, so that Find can answer
// later without the decoder's list. Other operations name no picture to unmark and are passed
// over. Without adaptive marking the table ends up empty, and every lookup gives -1.
void qrtCTrcMarkingRefs::Capture(const qrtRefPicMarking& m, int frame_num,
                                 const qrtITrcDecodedRefs& live) {
  count_ = 0;
  if (!m.adaptive_ref_pic_marking_mode_flag) return;
  for (int i = 0; i < m.count && i < static_cast<int>(m.commands.size()); ++i) {
    const qrtRefPicMarking::Command& c = m.commands[static_cast<size_t>(i)];
    Entry e;
    if (c.memory_management_control_operation == 2) {
      e.long_term = true;
      e.num = static_cast<int>(c.long_term_pic_num);
      e.id = live.LongTermPicId(e.num);
    } else if (c.memory_management_control_operation == 3) {
      // Picture numbers count back from the current frame: frame_num 10 with a coded difference of
      // 2 names picture 10 - 2 - 1 = 7. Just after frame_num wraps the result can be negative,
      // which is how H.264 numbers frames from before the wrap.
      e.num = frame_num - static_cast<int>(c.difference_of_pic_nums_minus1 & 0xffff) - 1;
      // An unresolved number is still stored, with id -1, so Find gives the same answer for it as
      // for a number that was not captured.
      e.id = live.ShortTermPicId(e.num);
    } else {
      continue;
    }
    entries_[static_cast<size_t>(count_++)] = e;
  }
}

// The long-term flag is part of the key because the two kinds of number overlap: short-term 3 and
// long-term 3 can be different pictures.
int qrtCTrcMarkingRefs::Find(bool long_term, int num) const {
  for (int i = 0; i < count_; ++i) {
    const Entry& e = entries_[static_cast<size_t>(i)];
    if (e.long_term == long_term && e.num == num) return e.id;
  }
  return -1;
}

// Returns null on failure, with the reason in status when the caller passed one. A half-built
// object is destroyed here, so the destructor must cope with members Init did not reach.
std::unique_ptr<qrtCScTranscodeCore> qrtCScTranscodeCore::Create(uint32_t cpu_word,
                                                                 qrtStatus* status) {
  std::unique_ptr<qrtCScTranscodeCore> c(new (std::nothrow) qrtCScTranscodeCore());
  qrtStatus s = c ? c->Init(cpu_word) : st::kTrcCoreNoMemory;
  if (qrtFailed(s)) c.reset();
  if (status) *status = s;
  return c;
}

qrtCScTranscodeCore::~qrtCScTranscodeCore() {
  // Pictures give their buffers back before the allocator goes.
  if (dpb_) dpb_->Uninit();
}

qrtStatus qrtCScTranscodeCore::Init(uint32_t cpu_word) {
  cpu_ = cpu_word;
  decoder_.reset(qrtCDecodeCore::Create(cpu_word, 1));
  allocator_ = ns_util::qrtCAllocator::Create(nullptr);
  if (!decoder_ || !allocator_) return st::kTrcCoreNoMemory;
  // From here on the decoder calls back into this object, so it has to stay at one address for the
  // decoder's whole life.
  decoder_->SetPictureSink(this);
  allocator_->SetMaxBuffers(17);
  dpb_.reset(new (std::nothrow) qrtCDpbMgr(allocator_.get()));
  qrtStatus s = 0;
  nal_.reset(qrtCNalHdrWriter::Create(&s));
  // Both parameter set writers are created from the NAL header writer, hence the guard on nal_ and
  // the order.
  if (nal_) sps_.reset(qrtCSpsWriter::Create(nal_.get(), &s));
  if (nal_) pps_.reset(qrtCPpsWriter::Create(nal_.get(), &s));
  tmpl_.reset(qrtCSliceHdrWriter::Create(&s));
  coder_ = qrtCTrcScPictureCoder::Create(cpu_word, &s);
  if (!dpb_ || !nal_ || !sps_ || !pps_ || !tmpl_ || !coder_) return st::kTrcCoreNoMemory;
  return 0;
}

// Leaves last_out_, the kept decoded picture and finished bytes in pending_ alone. While
// just_reset_ stands, DeferredEncode works from the last output picture instead of the decoded
// one; the next decoded picture clears it.
void qrtCScTranscodeCore::Reset() {
  decoder_->Reset(true);
  DropOutput();
  just_reset_ = true;
}

// Abandons the picture in progress in both the reference list and the coder, and forgets the
// overlays and the deferred count. Bytes of already finished pictures stay in pending_.
void qrtCScTranscodeCore::DropOutput() {
  reflist_.DropPicture();
  coder_->Discard();
  pending_count_ = 0;
  overlays_.Clear();
}

// Size, level and placement.

qrtStatus qrtCScTranscodeCore::SetSize(const qrtTrcSizeParam* p) {
  if (!p) return st::kTrcSizeNoRecord;
  qrtTrcOutputGeometry g;
  qrtStatus s = qrtTrcCheckOutput(p->width, p->height, p->frames, &g);
  if (qrtFailed(s)) return s;
  const int w = p->width, h = p->height;
  // The offset must fall inside the output and, when an area is given, inside that area too. With
  // width 1280 and area_width 640, x = 640 is refused and x = 639 passes. Negative offsets pass,
  // as they ask for centring.
  if (p->x >= w || p->y >= h || p->area_width > w || p->area_height > h ||
      (p->area_width >= 1 && p->x >= p->area_width) ||
      (p->area_height >= 1 && p->y >= p->area_height))
    return st::kTrcPlacement;
  centre_h_ = p->x < 0;
  centre_v_ = p->y < 0;
  place_x_ = std::max(p->x, 0);
  place_y_ = std::max(p->y, 0);
  area_w_px_ = std::max(p->area_width, 0);
  area_h_px_ = std::max(p->area_height, 0);
  // A call that changes only the placement skips Configure, so the reference pictures survive and
  // no IDR is forced.
  if (g.width != geom_.width || g.height != geom_.height || g.frames != geom_.frames) {
    // Configure reads its macroblock counts from geom_, so the new geometry must be stored first.
    // If Configure fails it clears geom_ again, which leaves the output unset.
    geom_ = g;
    if (qrtFailed(s = Configure(g.width, g.height, g.frames))) return s;
  }
  // The decoded picture may no longer fit where it was: the next sequence start grows the
  // output again.
  if (dec_wm_ > 0 && qrtFailed(s = PlaceSequence(dec_w_px_, dec_h_px_, dec_wm_, dec_hm_))) return s;
  Place();
  return 0;
}

// Rebuilds the picture pool, reference list and parameter sets for the size already in geom_. All
// earlier output pictures are lost, so the next decoded picture must start with an IDR. On failure
// the frame count and geometry go back to zero, and EncodePicture refuses to run until a later
// call succeeds.
qrtStatus qrtCScTranscodeCore::Configure(int w, int h, int n) {
  auto fail = [&](qrtStatus s) {
    configured_frames_ = 0;
    geom_ = qrtTrcOutputGeometry{};
    return s;
  };
  // The list lets go of its current picture and last_out_ is cleared before Uninit, since both
  // refer to pictures of the pool being torn down.
  DropOutput();
  last_out_ = nullptr;
  dpb_->Uninit();
  force_idr_ = true;
  const int W = geom_.width_mbs, H = geom_.height_mbs, mbs = W * H;
  allocator_->SetBatchSize(n + 2);
  const int crop[4] = {0, 0, w, h};
  // Asks for one picture more than the n frames of the reference list, as a new picture is built
  // while the references are still held. For n = 11 that is 12 pictures.
  qrtStatus s = dpb_->Init(crop, 16 * W, 16 * H, n + 1);
  if (qrtFailed(s)) return fail(s);
  if (qrtFailed(s = reflist_.Init(dpb_->Pictures(), dpb_->Count(), n, 16, 16, mbs))) return fail(s);
  reflist_.SetLimits(n - 2);
  qrtTrcFillSps(geom_, sps_.get());
  qrtTrcFillPps(geom_, pps_.get());
  // The placement may come out unchanged, so PlaceCoder needs this flag to notice that the
  // parameter sets were refilled.
  coder_stale_ = true;
  configured_frames_ = n;
  return 0;
}

// Turns the requested placement into macroblock margins. Pixel offsets round down to whole
// macroblocks, so x = 40 gives left_ = 2. A centred picture splits the spare area: 80 macroblocks
// in an area of 120 give left_ = 20 and right_ = 20.
void qrtCScTranscodeCore::Place() {
  const int W = geom_.width_mbs, H = geom_.height_mbs;
  // The area is never taken as smaller than the decoded picture, which keeps the centring
  // difference from going negative.
  const int aw = std::max(area_w_px_ > 0 ? (area_w_px_ + 15) >> 4 : W, dec_wm_);
  const int ah = std::max(area_h_px_ > 0 ? (area_h_px_ + 15) >> 4 : H, dec_hm_);
  left_ = centre_h_ ? (aw - dec_wm_) >> 1 : place_x_ >> 4;
  top_ = centre_v_ ? (ah - dec_hm_) >> 1 : place_y_ >> 4;
  // Never past the output's edge: a picture the output cannot grow for sits at the far side.
  left_ = std::clamp(left_, 0, std::max(W - dec_wm_, 0));
  top_ = std::clamp(top_, 0, std::max(H - dec_hm_, 0));
  right_ = std::max(W - left_ - dec_wm_, 0);
  bottom_ = std::max(H - top_ - dec_hm_, 0);
}

// Makes room for a decoded picture of the given cropped and macroblock size, enlarging the output
// if needed, then recomputes the margins. The output never shrinks here. A fixed offset adds to
// the space needed, while a centred direction needs only the picture itself.
qrtStatus qrtCScTranscodeCore::PlaceSequence(int dec_w_px, int dec_h_px, int dec_wm, int dec_hm) {
  const int need_w = dec_w_px + (centre_h_ ? 0 : 16 * (place_x_ >> 4));
  const int need_h = dec_h_px + (centre_v_ ? 0 : 16 * (place_y_ >> 4));
  const int need_wm = dec_wm + (centre_h_ ? 0 : place_x_ >> 4);
  const int need_hm = dec_hm + (centre_v_ ? 0 : place_y_ >> 4);
  const bool unset = geom_.width == 0;
  const bool small_px = geom_.width < need_w || geom_.height < need_h;
  const bool small_mb = geom_.width_mbs < need_wm || geom_.height_mbs < need_hm;
  // Growing means a full Configure and an IDR, so it happens only when both the pixel and the
  // macroblock size fall short. An output of 1080 lines held in 68 macroblock rows takes an
  // uncropped 1088-line picture as it is.
  if (unset || (small_px && small_mb)) {
    const int w = std::max(geom_.width, (need_w + 1) & ~1);
    // Rounds odd sizes up to even, 1365 to 1366, and keeps the old size in a direction that was
    // already large enough.
    const int h = std::max(geom_.height, (need_h + 1) & ~1);
    const int64_t mbs = int64_t{(w + 15) >> 4} * ((h + 15) >> 4);
    // Larger pictures get fewer frames. At 3840x2160 there are 240 * 135 = 32400 macroblocks and
    // 184320 / 32400 gives 5, so a wish for 11 becomes 5; at 1920x1080 the quotient is 22 and 11
    // stands.
    const int n = static_cast<int>(std::min<int64_t>(kMaxDpbMbs / std::max<int64_t>(mbs, 1),
                                                     geom_.frames ? geom_.frames : 11));
    qrtTrcOutputGeometry g;
    qrtStatus s = qrtTrcCheckOutput(w, h, n, &g);
    if (qrtFailed(s)) return s;
    geom_ = g;
    if (qrtFailed(s = Configure(w, h, n))) return s;
  }
  dec_w_px_ = dec_w_px;
  dec_h_px_ = dec_h_px;
  dec_wm_ = std::min(dec_wm, geom_.width_mbs);
  dec_hm_ = std::min(dec_hm, geom_.height_mbs);
  Place();
  return 0;
}

// Reconfigures the coder only when the placement or the parameter sets changed. Before any decoded
// picture the whole output counts as the decoded area, which lets a black IDR be coded first.
qrtStatus qrtCScTranscodeCore::PlaceCoder() {
  qrtTrcPlacement p;
  p.W = geom_.width_mbs;
  p.H = geom_.height_mbs;
  if (dec_wm_ >= 1 && dec_hm_ >= 1) {
    p.left = left_, p.top = top_, p.right = right_, p.bottom = bottom_;
    p.dec_w = dec_wm_, p.dec_h = dec_hm_;
  } else {
    p.dec_w = p.W, p.dec_h = p.H;
  }
  const qrtTrcPlacement& q = coder_->Placement();
  if (!coder_stale_ && p.W == q.W && p.H == q.H && p.left == q.left && p.top == q.top &&
      p.right == q.right && p.bottom == q.bottom && p.dec_w == q.dec_w && p.dec_h == q.dec_h)
    return 0;
  const qrtStatus s = coder_->Configure(p, sps_.get(), pps_.get());
  // A failed configuration stays marked stale, so the next picture tries again even if the
  // placement is the same.
  coder_stale_ = qrtFailed(s);
  return s;
}

// Decoded pictures.

qrtStatus qrtCScTranscodeCore::KeepDecoded(const qrtDecPictureView& v) {
  const qrtDecPicture& p = *v.picture;
  if (!p.HasSamples()) return st::kTrcDecodedMismatch;
  const int wm = v.width_mbs, hm = v.height_mbs, n = wm * hm;
  try {
    for (int c = 0; c < 3; ++c) {
      // Whole macroblocks are copied, cropped edges included: 16 samples a side for luma and 8 for
      // the 4:2:0 chroma planes. The copy is packed, so its stride equals its width.
      const int w = c ? 8 * wm : 16 * wm, h = c ? 8 * hm : 16 * hm;
      dec_planes_[c].resize(static_cast<size_t>(w) * h);
      dec_stride_[c] = w;
      for (int y = 0; y < h; ++y)
        std::memcpy(dec_planes_[c].data() + static_cast<size_t>(y) * w,
                    p.plane[c] + static_cast<ptrdiff_t>(y) * p.stride[c], static_cast<size_t>(w));
    }
    dec_mbs_.assign(v.mbs, v.mbs + n);
    // Slices as output slices when they are plainly ordered; else the picture goes as one.
    dec_slices_.clear();
    // Slices are kept apart only if they start at 0 and then strictly ascend within the picture.
    // Each count below is the distance to the next start and would be wrong for any other order.
    bool ordered = v.slice_count >= 1 && v.slice_first_mb[0] == 0;
    for (int i = 1; i < v.slice_count && ordered; ++i)
      ordered = v.slice_first_mb[i] > v.slice_first_mb[i - 1] && v.slice_first_mb[i] < n;
    bool any_p = false;
    for (int i = 0; i < v.slice_count; ++i) any_p |= v.slice_types[i] != 2;
    for (int i = 0; i < (ordered ? v.slice_count : 1); ++i) {
      qrtTrcSliceTask t;
      t.kind = kQrtTrcTaskDecoded;
      t.first = ordered ? v.slice_first_mb[i] : 0;
      // With starts 0 and 40 in a 100-macroblock picture, the counts are 40 and 60. The last
      // slice, or the single merged one, runs to the end.
      t.count = (ordered && i + 1 < v.slice_count ? v.slice_first_mb[i + 1] : n) - t.first;
      t.slice_type = (ordered ? v.slice_types[i] != 2 : any_p) ? 0 : 2;
      t.slice_qp = v.slice_qps ? std::clamp(v.slice_qps[i], 0, 51) : 26;
      t.cabac_init_idc = v.slice_cabac_init_idc ? std::clamp(v.slice_cabac_init_idc[i], 0, 2) : 0;
      dec_slices_.push_back(t);
    }
    dec_all_intra_ = !any_p;
  } catch (const std::bad_alloc&) {
    // The planes or tables may be half overwritten by now, so the older picture cannot be used
    // either.
    have_decoded_ = false;
    return st::kTrcTablesNoMemory;
  }
  dec_header_ = *v.first_header;
  dec_pic_id_ = p.pic_id;
  dec_first_ref_id_ = v.first_ref_pic_id;
  // The pictures its marking names, while the decoder still holds them as the marking sees
  // them: a deferred picture is coded after the decoder's list has moved on.
  const DecodedRefs live(v.refs, dec_header_.frame_num, v.max_frame_num);
  dec_marking_refs_.Capture(dec_header_.dec_ref_pic_marking, dec_header_.frame_num, live);
  have_decoded_ = true;
  return 0;
}

// Called by the decoder for each picture it reports. An error returned here goes back to the
// decoder.
qrtStatus qrtCScTranscodeCore::OnDecodedPicture(const qrtDecPictureView& v) {
  if (v.slice_count > kMaxDecodedSlices) return st::kTrcTooManySlices;
  const qrtCSpsNal& sps = *v.sps;
  const int dw = 16 * v.width_mbs - (sps.frame_cropping_flag ? 2 * sps.frame_crop_right_offset : 0);
  const int dh =
      16 * v.height_mbs - (sps.frame_cropping_flag ? 2 * sps.frame_crop_bottom_offset : 0);
  qrtStatus s = 0;
  if (v.new_sequence || geom_.width == 0 || v.width_mbs != dec_wm_ || v.height_mbs != dec_hm_ ||
      dw != dec_w_px_ || dh != dec_h_px_) {
    const bool moved = v.width_mbs != dec_wm_ || v.height_mbs != dec_hm_;
    if (qrtFailed(s = PlaceSequence(std::max(dw, 2), std::max(dh, 2), v.width_mbs, v.height_mbs)))
      return s;
    // Output references still show the picture at its former size, so the stream restarts with an
    // IDR. Configure already forces one when the output grew; this covers a size change that
    // fitted.
    if (moved) force_idr_ = true;
  }
  just_reset_ = false;
  // PlaceSequence may leave the output as it is when the cropped size fits, so the full macroblock
  // size still has to be checked.
  if (v.width_mbs > geom_.width_mbs || v.height_mbs > geom_.height_mbs)
    return st::kTrcDecodedMismatch;
  if (qrtFailed(s = KeepDecoded(v))) return s;
  // Only counted here. DeferredEncode needs to know whether something new arrived, and encodes
  // just the latest.
  if (deferred_) {
    ++pending_count_;
    return 0;
  }
  return EncodeDecoded(false);
}

qrtStatus qrtCScTranscodeCore::EncodeDecoded(bool force_intra) {
  if (!have_decoded_) return st::kTrcRefreshNoDecoded;
  const qrtCSliceNalHeader& h = dec_header_;
  Plan plan;
  // A non-IDR picture sent with the highest reference priority also becomes an output IDR.
  const bool promoted = h.nal_ref_idc == 3 && h.nal_unit_type == 1;
  plan.kind = h.IsIdr() || promoted || force_idr_ || force_intra ? OutKind::kIdr
              : dec_all_intra_                                   ? OutKind::kIntra
                                                                 : OutKind::kP;
  plan.task = kQrtTrcTaskDecoded;
  // Every output picture is made a reference, even if the decoded one was not, so the following P
  // picture can predict from it.
  plan.nal_ref_idc = plan.kind == OutKind::kIdr ? 3 : std::max(h.nal_ref_idc, 1);
  plan.pic_id = dec_pic_id_;
  // Deferred: the decoded first reference may never have been coded; the list then starts
  // with the most recent output picture and every inter decision is made afresh.
  plan.first_ref_id = dec_first_ref_id_;
  // These pointers lead into members, which outlive the plan and stay unchanged until the next
  // decoded picture.
  plan.decoded_marking = &h.dec_ref_pic_marking;
  plan.decoded_frame_num = h.frame_num;
  plan.decoded_idr = h.IsIdr();
  plan.decoded_ref = h.nal_ref_idc > 0;
  plan.refs = &dec_marking_refs_;
  return EncodePicture(plan);
}

// On-request pictures.

qrtCScTranscodeCore::Plan qrtCScTranscodeCore::RequestPlan(OutKind kind, int task) {
  Plan plan;
  plan.kind = kind;
  plan.task = task;
  plan.nal_ref_idc = kind == OutKind::kIdr ? 3 : 1;
  // Decoded outputs carry the decoder's picture ids, so pictures made on request draw theirs from
  // the decoder as well.
  plan.pic_id = FreshId();
  if (have_decoded_ && !dec_slices_.empty()) {
    plan.slice_qp = dec_slices_.front().slice_qp;
    plan.cabac_init_idc = dec_slices_.front().cabac_init_idc;
  }
  return plan;
}

qrtStatus qrtCScTranscodeCore::BlackIdr(qrtTrcOutput* out) {
  if (geom_.width == 0 || configured_frames_ == 0) return st::kTrcBlackNoSize;
  // At 240 * 135 macroblocks the bound allows 5 frames, so an output set up with 6 is refused.
  if (kMaxDpbMbs / (geom_.width_mbs * geom_.height_mbs) < geom_.frames) return st::kTrcBlackFrames;
  Plan plan = RequestPlan(OutKind::kIdr, kQrtTrcTaskBlack);
  plan.slice_qp = kBlackSliceQp;
  plan.cabac_init_idc = 0;
  const qrtStatus s = EncodePicture(plan);
  return qrtFailed(s) ? s : Collect(out, true);
}

// Produces a P picture without new decoded input. The repeat form builds on the last output alone,
// the other form codes the kept decoded picture again under the current overlays.
qrtStatus qrtCScTranscodeCore::OverlayRefresh(qrtTrcOutput* out, bool repeat) {
  if (!have_decoded_) return st::kTrcRefreshNoDecoded;
  if (!last_out_) return st::kTrcReflistNoReference;
  Plan plan = RequestPlan(OutKind::kP, repeat ? kQrtTrcTaskRepeat : kQrtTrcTaskOverlayRefresh);
  plan.refresh_marking = true;
  const qrtStatus s = EncodePicture(plan);
  return qrtFailed(s) ? s : Collect(out, true);
}

qrtStatus qrtCScTranscodeCore::DeferredEncode(const qrtTrcRequest* r) {
  if (!r || !r->output) return st::kTrcDeferredNoRecord;
  if (!deferred_) return st::kTrcDeferredNotOn;
  // An IDR is due but there is no newly decoded picture to make it from.
  if (force_idr_ && (just_reset_ || pending_count_ == 0)) return st::kTrcDeferredNothing;
  const bool force_intra = r->flag != 0;
  if (just_reset_) {
    if (!force_intra) return OverlayRefresh(r->output, true);
    // Intra refresh: the last output picture again, as an IDR.
    if (!last_out_) return st::kTrcReflistNoReference;
    const qrtStatus s = EncodePicture(RequestPlan(OutKind::kIdr, kQrtTrcTaskIntraRefresh));
    return qrtFailed(s) ? s : Collect(r->output, true);
  }
  // Nothing new arrived since the last request, so a refresh of the kept picture is enough unless
  // intra coding was asked for.
  if (pending_count_ == 0 && !force_intra) return OverlayRefresh(r->output, false);
  const qrtStatus s = EncodeDecoded(force_intra);
  pending_count_ = 0;
  return qrtFailed(s) ? s : Collect(r->output, true);
}

// One output picture.

qrtStatus qrtCScTranscodeCore::EncodePicture(const Plan& plan) {
  if (configured_frames_ == 0) return st::kTrcBlackNoSize;
  const bool idr = plan.kind == OutKind::kIdr, intra = idr || plan.kind == OutKind::kIntra;
  const int W = geom_.width_mbs, H = geom_.height_mbs, n = W * H;
  const bool with_decoded =
      plan.task == kQrtTrcTaskDecoded || plan.task == kQrtTrcTaskOverlayRefresh;
  const bool from_last = plan.task == kQrtTrcTaskRepeat || plan.task == kQrtTrcTaskIntraRefresh;
  if (with_decoded && !have_decoded_) return st::kTrcRefreshNoDecoded;
  if (from_last && !last_out_) return st::kTrcReflistNoReference;
  qrtStatus s = PlaceCoder();
  if (qrtFailed(s)) return s;
  // The previous output's composition: repeats keep it, an overlay refresh recodes where an
  // overlay was.
  qrtCYuvPicture* const prev = last_out_;
  // Copied before BeginPicture, so the old composition does not depend on what the list does with
  // its maps from then on.
  const uint8_t* prev_map = prev ? reflist_.RegionMap(prev) : nullptr;
  try {
    if (prev_map)
      prev_map_.assign(prev_map, prev_map + n);
    else
      prev_map_.clear();
  } catch (const std::bad_alloc&) {
    return st::kTrcTablesNoMemory;
  }
  qrtCYuvPicture* rec = nullptr;
  s = reflist_.BeginPicture(plan.pic_id, idr, &rec);
  auto fail = [&](qrtStatus f) {
    DropOutput();
    return f;
  };
  if (qrtFailed(s)) return fail(s);
  // Sample buffers are allocated the first time a picture is used and kept for later turns.
  if (!rec->Y() && qrtFailed(s = rec->AllocBuffer())) return fail(s);
  reflist_.SetLimits(geom_.frames - 2);
  uint8_t* region = reflist_.RegionMap(rec);
  if (from_last && !prev_map_.empty())
    std::copy(prev_map_.begin(), prev_map_.end(), region);
  else if (plan.task == kQrtTrcTaskBlack)
    std::fill_n(region, n, uint8_t{0});
  else
    overlays_.BuildRegionMap(region, W, H, left_, top_, dec_wm_, dec_hm_);

  qrtTrcPictureJob job;
  job.kind = plan.task;
  job.pic.rec = rec;
  job.pic.region_map = region;
  job.pic.prev_region_map = prev_map_.empty() ? nullptr : prev_map_.data();
  qrtRefListModification mod{};
  if (!intra) {
    qrtCYuvPicture* list[kQrtMaxListPictures] = {};
    int count = 0;
    // A decoded P picture asks for its own first reference at the head of the list. Refreshes and
    // repeats pass -1 and start from the latest output.
    if (qrtFailed(s = reflist_.BuildModification(plan.task == kQrtTrcTaskDecoded
                                                     ? plan.first_ref_id
                                                     : -1,
                                                 &mod, list, &count)))
      return fail(s);
    // Commands past the active entries would address entries the slices do not have.
    count = std::min(count, kMaxActiveRefs);
    // Keeps one command per active entry plus the closing one, where operation 3 ends the list in
    // H.264. With 4 active entries and 7 commands, the fifth is overwritten by the end mark and
    // the count becomes 5.
    if (mod.count > count + 1) {
      mod.l0[static_cast<size_t>(count)] = qrtRefListModification::Command{3, 0, 0};
      mod.count = count + 1;
    }
    for (int i = 0; i < count; ++i) {
      job.pic.refs[i] = list[i];
      job.pic.ref_region_maps[i] = reflist_.RegionMap(list[i]);
    }
    job.pic.ref_count = count;
    job.pic.found_first_ref = plan.task == kQrtTrcTaskDecoded && reflist_.FoundFirstReference();
  } else if (plan.task == kQrtTrcTaskIntraRefresh) {
    // Intra refresh slices do not predict from other pictures; the previous output is passed as
    // the picture to be coded again.
    job.pic.refs[0] = prev;
    job.pic.ref_region_maps[0] = prev_map_.data();
    job.pic.ref_count = 1;
  }
  qrtRefPicMarking marking{};
  // The marking is written into the slice headers and later applied by FinishPicture. Both must
  // use the same record, or the receiver's references would drift from the ones kept here.
  if (plan.refresh_marking) {
    s = reflist_.BuildRefreshMarking(&marking);
  } else {
    const qrtRefPicMarking none{};
    const qrtCTrcMarkingRefs no_refs;
    s = reflist_.BuildMarking(plan.decoded_marking ? *plan.decoded_marking : none,
                              plan.decoded_frame_num, plan.decoded_idr, plan.decoded_ref,
                              plan.refs ? *plan.refs : no_refs, &marking);
  }
  if (qrtFailed(s)) return fail(s);

  // Parameter sets go into the first writer ahead of the slices, so a receiver can start at any
  // IDR. NAL types 7 and 8 are the SPS and PPS.
  if (idr) {
    qrtCEncBitstream* w = coder_->Writer(0);
    if (!w) return fail(st::kTrcCoderNoMemory);
    nal_->nal_ref_idc = 3;
    nal_->nal_unit_type = 7;
    if (qrtFailed(s = nal_->Write(w)) || qrtFailed(s = sps_->Write(w))) return fail(s);
    qrtCloseNal(w);
    nal_->nal_unit_type = 8;
    if (qrtFailed(s = nal_->Write(w)) || qrtFailed(s = pps_->Write(w))) return fail(s);
    qrtCloseNal(w);
    if (qrtFailed(s = w->Status())) return fail(s);
  }
  // H.264 requires consecutive IDR pictures to carry different ids. The new value is stored only
  // on success, and wraps from 65535 to 0.
  const uint16_t idr_pic_id = idr ? static_cast<uint16_t>(idr_pic_id_ + 1) : idr_pic_id_;
  qrtCSliceHdrWriter& t = *tmpl_;
  t.nal_ref_idc = plan.nal_ref_idc;
  t.nal_unit_type = idr ? 5 : 1;
  t.SetParamSets(sps_.get(), pps_.get());
  t.slice_type = intra ? 7 : 5;
  t.pic_parameter_set_id = 0;
  t.frame_num = reflist_.FrameNum();
  t.idr_pic_id = idr_pic_id;
  t.pic_order_cnt_lsb = reflist_.PocLsb();
  t.ref_list_modification = mod;
  t.pred_weight_table = qrtPredWeightTable{};
  t.dec_ref_pic_marking = marking;
  t.cabac_init_idc = 0;
  t.disable_deblocking_filter_idc = 0;
  t.slice_alpha_c0_offset_div2 = 0;
  t.slice_beta_offset_div2 = 0;
  job.header = &t;

  qrtTrcDecoded dec;
  if (with_decoded) {
    for (int c = 0; c < 3; ++c) dec.plane[c] = dec_planes_[c].data();
    dec.stride[0] = dec_stride_[0];
    dec.stride[1] = dec_stride_[1];
    dec.mbs = dec_mbs_.data();
    job.decoded = &dec;
  }
  job.overlays = &overlays_;
  std::array<qrtTrcSliceTask, qrtCTrcScPictureCoder::kMaxSlices> tasks;
  if (plan.task == kQrtTrcTaskDecoded) {
    if (dec_slices_.size() > tasks.size()) return fail(st::kTrcTooManySlices);
    for (size_t i = 0; i < dec_slices_.size(); ++i) {
      tasks[i] = dec_slices_[i];
      // An output IDR or I picture codes every slice as I whatever the decoded one was.
      if (intra) tasks[i].slice_type = 2;
    }
    job.slices = tasks.data();
    job.slice_count = static_cast<int>(dec_slices_.size());
  }
  job.slice_qp = plan.slice_qp;
  job.cabac_init_idc = plan.cabac_init_idc;
  // Slices borrow the decoder's threads, which works because the decoder waits while a picture is
  // being encoded.
  job.threads = decoder_->ThreadCount();
  coder_->SetPool(decoder_->Pool());
  if (qrtFailed(s = coder_->EncodePicture(job))) return fail(s);
  const size_t before = pending_.size();
  if (qrtFailed(s = TakeCoded())) return fail(s);
  if (qrtFailed(s = reflist_.FinishPicture(marking))) {
    // Removes the bytes TakeCoded just appended. A picture that never became a reference must not
    // reach the stream, since later pictures could not account for it.
    pending_.resize(before);
    return fail(s);
  }
  if (recon_ && recon_->plane[0]) {
    recon_->format = kQrtI420;
    ns_util::qrtCopyPicBaseToPicture(recon_, *rec);
  }
  if (idr) idr_pic_id_ = idr_pic_id;
  last_out_ = rec;
  last_kind_ = idr ? 2 : intra ? 1 : 0;
  force_idr_ = false;
  overlays_.Clear();
  return 0;
}

qrtStatus qrtCScTranscodeCore::TakeCoded() {
  // What the caller collects must fit its buffer (2 bytes per sample); a picture alone always
  // goes.
  const int64_t cap = 2 * int64_t{geom_.width} * geom_.height;
  const int64_t bytes = coder_->PendingBytes();
  const size_t before = pending_.size();
  // At 1280x720 the limit is 1843200 bytes: with 1800000 waiting, a picture of 50000 is refused
  // until the caller collects.
  if (static_cast<int64_t>(before) + bytes > std::max(cap, bytes)) return st::kTrcOutputFull;
  try {
    pending_.resize(before + static_cast<size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return st::kTrcOutputNoMemory;
  }
  int len = 0;
  const qrtStatus s = coder_->Collect(pending_.data() + before, static_cast<int>(bytes), &len);
  // Trims to the length really written, or back to the old end on failure, so pending_ holds whole
  // pictures only.
  pending_.resize(before + static_cast<size_t>(qrtFailed(s) ? 0 : len));
  return s;
}

// Output.

qrtStatus qrtCScTranscodeCore::Collect(qrtTrcOutput* out, bool any_mode) {
  if (!out) return st::kTrcCollectNull;
  if (deferred_ && !any_mode) return st::kTrcCollectDeferred;
  if (pending_.empty()) return 0;
  // Swapping keeps the handed-out bytes apart from pending_, which goes on growing, and reuses the
  // older buffer's memory.
  out_.swap(pending_);
  pending_.clear();
  // When several pictures are collected together, the kind describes the newest one only.
  frame_info_ = {0, 0, last_kind_, 0};
  out->buffer = out_.data();
  out->capacity = static_cast<int32_t>(out_.capacity());
  out->length = static_cast<int32_t>(out_.size());
  out->frame_info = frame_info_.data();
  out->info_size = 16;
  return 0;
}

// Dispatches by option code. A missing input record is mostly a no-op that returns 0, so a zero
// result does not prove that anything was done.
qrtStatus qrtCScTranscodeCore::Option(int32_t code, const void* in, void* out) {
  switch (code) {
    case kQrtTrcOptSize:
      return in ? SetSize(static_cast<const qrtTrcSizeParam*>(in)) : 0;
    case kQrtTrcOptBlackIdr: {
      const auto* r = static_cast<const qrtTrcRequest*>(in);
      return r ? BlackIdr(r->output) : 0;
    }
    case kQrtTrcOptOverlays: {
      const auto* p = static_cast<const qrtTrcOverlayParam*>(in);
      // Overlays are set against the current output size, so they should follow any size change,
      // which also discards them.
      return p ? overlays_.Set(p->pictures, p->count, p->flags, geom_.width_mbs, geom_.height_mbs)
               : 0;
    }
    case kQrtTrcOptOverlayRefresh: {
      const auto* r = static_cast<const qrtTrcRequest*>(in);
      if (!r) return 0;
      if (deferred_) return st::kTrcRefreshDeferred;
      return OverlayRefresh(r->output, false);
    }
    case kQrtTrcOptDeferred:
      if (in) {
        deferred_ = *static_cast<const int32_t*>(in) != 0;
        // Switching modes, or setting the same one again, forgets how many pictures arrived but
        // keeps the latest decoded one.
        pending_count_ = 0;
      }
      return 0;
    case kQrtTrcOptCollect:
      return out ? Collect(static_cast<qrtTrcOutput*>(out), false) : 0;
    case kQrtTrcOptRecon:
      // The picture stays the caller's and must remain valid while it is set here, as every
      // finished output is copied into it. Passing null ends the copying.
      recon_ = static_cast<qrtPicture*>(out);
      return 0;
    case kQrtTrcOptDeferredEncode:
      return in ? DeferredEncode(static_cast<const qrtTrcRequest*>(in)) : 0;
    case kQrtTrcOptDeblockNonRef:
      if (in) deblock_non_ref_ = *static_cast<const int32_t*>(in) != 0;
      return 0;
    default:
      return 0;
  }
}

}  // namespace ns_avc
