#include "codec/avc/screen/trc_sc_transcode_core.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/avc/encoder/qrt_rate_ctrl.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace st = ns_status;

// Macroblock QPs of the output picture: the decoded picture's where it shows, so re-encoding
// spends what the sender spent.
class qrtCTrcQpMap final : public qrtCRateCtrlBase {
 public:
  void SetMap(const uint8_t* map, int count) {
    map_ = map;
    count_ = count;
  }
  void StartSlice(int, int, int first_mb, int, const qrtCEncBitstream&) override {
    slice_qp_ = At(first_mb);
  }
  void EndSlice(int, int, const qrtCEncBitstream&) override {}
  void StartMb(int, int mb, uint8_t* qp, const qrtCEncBitstream&) override { *qp = At(mb); }
  void EndMb(int, int, int, const qrtCEncBitstream&) override {}
  uint8_t GetQp() override { return slice_qp_; }
  int SetFrameRate(uint32_t) override { return 0; }
  int SetBitrate(int32_t) override { return 0; }
  uint8_t ClampQp(int, int qp) override { return static_cast<uint8_t>(std::clamp(qp, 0, 51)); }

 private:
  uint8_t At(int mb) const { return map_ && mb >= 0 && mb < count_ ? map_[mb] : 26; }
  const uint8_t* map_ = nullptr;
  int count_ = 0;
  uint8_t slice_qp_ = 26;
};

namespace {

constexpr int kMaxDpbMbs = 184320;
constexpr int kMaxDecodedSlices = 16;
// References handed to the output slices: the decoded picture's first reference leads, and a
// full search over more pictures costs more than screen content gains from them.
constexpr int kMaxActiveRefs = 4;
// Bytes the bit writer may take per macroblock (above the PCM size), and for parameter sets.
constexpr int64_t kBytesPerMb = 512, kHeaderRoom = 4096;
// Margins are flat black: at this QP the DC the first margin macroblock of a slice codes
// rebuilds it exactly, and every later one copies its neighbours.
constexpr uint8_t kMarginQp = 10;

// The decoded stream's references as the decode core holds them while a picture is reported.
class DecodedRefs final : public qrtITrcDecodedRefs {
 public:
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

void FillPlane(uint8_t* p, int stride, int w, int h, uint8_t v) {
  for (int y = 0; y < h; ++y) std::memset(p + static_cast<ptrdiff_t>(y) * stride, v, w);
}

}  // namespace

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
  slice_.reset();
  src_.reset();
  if (dpb_) dpb_->Uninit();
  info_.Free();
}

qrtStatus qrtCScTranscodeCore::Init(uint32_t cpu_word) {
  cpu_ = cpu_word;
  decoder_.reset(qrtCDecodeCore::Create(cpu_word, 1));
  allocator_ = ns_util::qrtCAllocator::Create(nullptr);
  if (!decoder_ || !allocator_) return st::kTrcCoreNoMemory;
  decoder_->SetPictureSink(this);
  allocator_->SetMaxBuffers(17);
  dpb_.reset(new (std::nothrow) qrtCDpbMgr(allocator_.get()));
  qrtStatus s = 0;
  nal_.reset(qrtCNalHdrWriter::Create(&s));
  if (nal_) sps_.reset(qrtCSpsWriter::Create(nal_.get(), &s));
  if (nal_) pps_.reset(qrtCPpsWriter::Create(nal_.get(), &s));
  tmpl_.reset(qrtCSliceHdrWriter::Create(&s));
  deblock_.reset(qrtCDeblock::Create(cpu_word, &pool_));
  rc_.reset(new (std::nothrow) qrtCTrcQpMap());
  bs_.reset(qrtCEncBitstream::Create());
  if (!dpb_ || !nal_ || !sps_ || !pps_ || !tmpl_ || !deblock_ || !rc_ || !bs_)
    return st::kTrcCoreNoMemory;
  slice_ = qrtCEncSlice::Create(0, cpu_word, nal_.get(), tmpl_.get(), nullptr, &s);
  if (!slice_) return qrtFailed(s) ? s : st::kTrcCoreNoMemory;
  if (qrtFailed(s = slice_->SetRateCtrl(rc_.get()))) return s;
  return 0;
}

void qrtCScTranscodeCore::Reset() {
  decoder_->Reset(true);
  DropOutput();
  just_reset_ = true;
}

void qrtCScTranscodeCore::DropOutput() {
  reflist_.DropPicture();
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
  if (g.width != geom_.width || g.height != geom_.height || g.frames != geom_.frames) {
    geom_ = g;
    if (qrtFailed(s = Configure(g.width, g.height, g.frames))) return s;
  }
  // The decoded picture may no longer fit where it was: the next sequence start grows the
  // output again.
  if (dec_wm_ > 0 && qrtFailed(s = PlaceSequence(dec_w_px_, dec_h_px_, dec_wm_, dec_hm_))) return s;
  Place();
  return 0;
}

qrtStatus qrtCScTranscodeCore::Configure(int w, int h, int n) {
  auto fail = [&](qrtStatus s) {
    configured_frames_ = 0;
    geom_ = qrtTrcOutputGeometry{};
    return s;
  };
  DropOutput();
  src_.reset();
  last_out_ = nullptr;
  dpb_->Uninit();
  force_idr_ = true;
  const int W = geom_.width_mbs, H = geom_.height_mbs, mbs = W * H;
  allocator_->SetBatchSize(n + 2);
  const int crop[4] = {0, 0, w, h};
  qrtStatus s = dpb_->Init(crop, 16 * W, 16 * H, n + 1);
  if (qrtFailed(s)) return fail(s);
  if (qrtFailed(s = reflist_.Init(dpb_->Pictures(), dpb_->Count(), n, 16, 16, mbs))) return fail(s);
  reflist_.SetLimits(n - 2);
  src_ = qrtCYuvPicture::Create(allocator_.get(), 16 * W, 16 * H);
  if (!src_ || qrtFailed(src_->AllocBuffer())) return fail(st::kTrcTablesNoMemory);
  if (qrtFailed(s = info_.Alloc(mbs))) return fail(st::kTrcTablesNoMemory);
  if (qrtFailed(s = deblock_->Init(mbs))) return fail(s);
  deblock_->SetWholePicture(true);
  const int64_t bytes = int64_t{mbs} * kBytesPerMb + kHeaderRoom;
  try {
    records_.assign(static_cast<size_t>(dpb_->Count()), std::vector<qrtDecMb>(mbs, qrtDecMb{}));
    mbs_.assign(static_cast<size_t>(mbs), qrtDecMb{});
    qp_map_.assign(static_cast<size_t>(mbs), 26);
    bits_.assign(static_cast<size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    return fail(st::kTrcTablesNoMemory);
  }
  cfg_ = qrtEncLayerConfig{};
  cfg_[kQrtModeDecisionLevel] = 3;
  cfg_[kQrtModeCostLevel] = 2;
  cfg_.SetProfileLevel(100, static_cast<uint8_t>(geom_.level_idc));
  if (qrtFailed(s = slice_->SetConfig(&cfg_))) return fail(s);
  qrtTrcFillSps(geom_, sps_.get());
  qrtTrcFillPps(geom_, pps_.get());
  configured_frames_ = n;
  return 0;
}

void qrtCScTranscodeCore::Place() {
  const int W = geom_.width_mbs, H = geom_.height_mbs;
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

qrtStatus qrtCScTranscodeCore::PlaceSequence(int dec_w_px, int dec_h_px, int dec_wm, int dec_hm) {
  const int need_w = dec_w_px + (centre_h_ ? 0 : 16 * (place_x_ >> 4));
  const int need_h = dec_h_px + (centre_v_ ? 0 : 16 * (place_y_ >> 4));
  const int need_wm = dec_wm + (centre_h_ ? 0 : place_x_ >> 4);
  const int need_hm = dec_hm + (centre_v_ ? 0 : place_y_ >> 4);
  const bool unset = geom_.width == 0;
  const bool small_px = geom_.width < need_w || geom_.height < need_h;
  const bool small_mb = geom_.width_mbs < need_wm || geom_.height_mbs < need_hm;
  if (unset || (small_px && small_mb)) {
    const int w = std::max(geom_.width, (need_w + 1) & ~1);
    const int h = std::max(geom_.height, (need_h + 1) & ~1);
    const int64_t mbs = int64_t{(w + 15) >> 4} * ((h + 15) >> 4);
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

// Decoded pictures.

qrtStatus qrtCScTranscodeCore::KeepDecoded(const qrtDecPictureView& v) {
  const qrtDecPicture& p = *v.picture;
  if (!p.HasSamples()) return st::kTrcDecodedMismatch;
  const int wm = v.width_mbs, hm = v.height_mbs, n = wm * hm;
  try {
    for (int c = 0; c < 3; ++c) {
      const int w = c ? 8 * wm : 16 * wm, h = c ? 8 * hm : 16 * hm;
      dec_planes_[c].resize(static_cast<size_t>(w) * h);
      dec_stride_[c] = w;
      for (int y = 0; y < h; ++y)
        std::memcpy(dec_planes_[c].data() + static_cast<size_t>(y) * w,
                    p.plane[c] + static_cast<ptrdiff_t>(y) * p.stride[c], static_cast<size_t>(w));
    }
    dec_qp_.resize(static_cast<size_t>(n));
    for (int a = 0; a < n; ++a)
      dec_qp_[static_cast<size_t>(a)] = static_cast<uint8_t>(std::clamp<int>(v.mbs[a].qp, 0, 51));
    // Slices as output slices when they are plainly ordered; else the picture goes as one.
    dec_slices_.clear();
    bool ordered = v.slice_count >= 1 && v.slice_first_mb[0] == 0;
    for (int i = 1; i < v.slice_count && ordered; ++i)
      ordered = v.slice_first_mb[i] > v.slice_first_mb[i - 1] && v.slice_first_mb[i] < n;
    if (ordered)
      dec_slices_.assign(v.slice_first_mb, v.slice_first_mb + v.slice_count);
    else
      dec_slices_.push_back(0);
  } catch (const std::bad_alloc&) {
    have_decoded_ = false;
    return st::kTrcTablesNoMemory;
  }
  dec_all_intra_ = true;
  for (int i = 0; i < v.slice_count; ++i) dec_all_intra_ &= v.slice_types[i] == 2;
  dec_header_ = *v.first_header;
  dec_pic_id_ = p.pic_id;
  have_decoded_ = true;
  return 0;
}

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
    if (moved) force_idr_ = true;
  }
  just_reset_ = false;
  if (v.width_mbs > geom_.width_mbs || v.height_mbs > geom_.height_mbs)
    return st::kTrcDecodedMismatch;
  if (qrtFailed(s = KeepDecoded(v))) return s;
  if (deferred_) {
    ++pending_count_;
    return 0;
  }
  return EncodeDecoded(&v, false);
}

qrtStatus qrtCScTranscodeCore::EncodeDecoded(const qrtDecPictureView* v, bool force_intra) {
  if (!have_decoded_) return st::kTrcRefreshNoDecoded;
  const qrtCSliceNalHeader& h = dec_header_;
  Plan plan;
  const bool promoted = h.nal_ref_idc == 3 && h.nal_unit_type == 1;
  plan.kind = h.IsIdr() || promoted || force_idr_ || force_intra ? OutKind::kIdr
              : dec_all_intra_                                   ? OutKind::kIntra
                                                                 : OutKind::kP;
  plan.nal_ref_idc = plan.kind == OutKind::kIdr ? 3 : std::max(h.nal_ref_idc, 1);
  plan.pic_id = dec_pic_id_;
  plan.slice_starts = &dec_slices_;
  const DecodedRefs refs(v ? v->refs : nullptr, h.frame_num, v ? v->max_frame_num : 16);
  if (v) {
    plan.first_ref_id = v->first_ref_pic_id;
    plan.decoded_marking = &h.dec_ref_pic_marking;
    plan.decoded_frame_num = h.frame_num;
    plan.decoded_idr = h.IsIdr();
    plan.decoded_ref = h.nal_ref_idc > 0;
    plan.refs = &refs;
  }
  return EncodePicture(plan);
}

// On-request pictures.

qrtStatus qrtCScTranscodeCore::BlackIdr(qrtTrcOutput* out) {
  if (geom_.width == 0 || configured_frames_ == 0) return st::kTrcBlackNoSize;
  if (kMaxDpbMbs / (geom_.width_mbs * geom_.height_mbs) < geom_.frames) return st::kTrcBlackFrames;
  Plan plan;
  plan.kind = OutKind::kIdr;
  plan.nal_ref_idc = 3;
  plan.pic_id = FreshId();
  plan.black = true;
  const qrtStatus s = EncodePicture(plan);
  return qrtFailed(s) ? s : Collect(out, true);
}

qrtStatus qrtCScTranscodeCore::OverlayRefresh(qrtTrcOutput* out, bool repeat) {
  if (!have_decoded_) return st::kTrcRefreshNoDecoded;
  if (!last_out_) return st::kTrcReflistNoReference;
  Plan plan;
  plan.kind = OutKind::kP;
  plan.nal_ref_idc = 1;
  plan.pic_id = FreshId();
  plan.repeat = repeat;
  plan.refresh_marking = true;
  const qrtStatus s = EncodePicture(plan);
  return qrtFailed(s) ? s : Collect(out, true);
}

qrtStatus qrtCScTranscodeCore::DeferredEncode(const qrtTrcRequest* r) {
  if (!r || !r->output) return st::kTrcDeferredNoRecord;
  if (!deferred_) return st::kTrcDeferredNotOn;
  if (force_idr_ && (just_reset_ || pending_count_ == 0)) return st::kTrcDeferredNothing;
  const bool force_intra = r->flag != 0;
  if (just_reset_) {
    if (!force_intra) return OverlayRefresh(r->output, true);
    // Intra refresh: the last output picture again, as an IDR.
    if (!last_out_) return st::kTrcReflistNoReference;
    Plan plan;
    plan.kind = OutKind::kIdr;
    plan.nal_ref_idc = 3;
    plan.pic_id = FreshId();
    plan.repeat = true;
    const qrtStatus s = EncodePicture(plan);
    return qrtFailed(s) ? s : Collect(r->output, true);
  }
  if (pending_count_ == 0 && !force_intra) return OverlayRefresh(r->output, false);
  const qrtStatus s = EncodeDecoded(nullptr, force_intra);
  pending_count_ = 0;
  return qrtFailed(s) ? s : Collect(r->output, true);
}

// One output picture.

std::vector<qrtDecMb>* qrtCScTranscodeCore::RecordsOf(const qrtCYuvPicture* pic) {
  qrtCYuvPicture** pics = dpb_->Pictures();
  for (int i = 0; i < dpb_->Count() && i < static_cast<int>(records_.size()); ++i)
    if (pics[i] == pic) return &records_[static_cast<size_t>(i)];
  return nullptr;
}

void qrtCScTranscodeCore::Compose(const Plan& plan, uint8_t* region) {
  const int W = geom_.width_mbs, H = geom_.height_mbs, n = W * H;
  uint8_t* plane[3] = {src_->Y(), src_->U(), src_->V()};
  const int stride[3] = {src_->LumaStride(), src_->ChromaStride(), src_->ChromaStride()};
  const uint8_t base_qp =
      dec_qp_.empty() ? 26
                      : static_cast<uint8_t>(26 + pps_->pic_init_qp_minus26 +
                                             std::clamp(dec_header_.slice_qp_delta, -26, 25));
  std::fill(qp_map_.begin(), qp_map_.end(), std::clamp<uint8_t>(base_qp, 0, 51));
  if (plan.repeat && last_out_) {
    // The previous output again, region map and all.
    const uint8_t* from[3] = {last_out_->Y(), last_out_->U(), last_out_->V()};
    const int fs[3] = {last_out_->LumaStride(), last_out_->ChromaStride(),
                       last_out_->ChromaStride()};
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < (c ? 8 : 16) * H; ++y)
        std::memcpy(plane[c] + static_cast<ptrdiff_t>(y) * stride[c],
                    from[c] + static_cast<ptrdiff_t>(y) * fs[c],
                    static_cast<size_t>((c ? 8 : 16) * W));
    if (const uint8_t* prev = reflist_.RegionMap(last_out_)) std::copy_n(prev, n, region);
    return;
  }
  for (int c = 0; c < 3; ++c)
    FillPlane(plane[c], stride[c], (c ? 8 : 16) * W, (c ? 8 : 16) * H, c ? 128 : 0);
  if (plan.black || !have_decoded_) {
    std::fill_n(region, n, uint8_t{0});
    std::fill(qp_map_.begin(), qp_map_.end(), kMarginQp);
    return;
  }
  for (int c = 0; c < 3; ++c) {
    const int s = c ? 8 : 16;
    for (int y = 0; y < s * dec_hm_; ++y)
      std::memcpy(plane[c] + static_cast<ptrdiff_t>(s * top_ + y) * stride[c] + s * left_,
                  dec_planes_[c].data() + static_cast<size_t>(y) * dec_stride_[c],
                  static_cast<size_t>(s * dec_wm_));
  }
  const int src_wm = dec_stride_[0] / 16;
  for (int y = 0; y < dec_hm_; ++y)
    for (int x = 0; x < dec_wm_; ++x)
      qp_map_[static_cast<size_t>((y + top_) * W + x + left_)] =
          dec_qp_[static_cast<size_t>(y * src_wm + x)];
  overlays_.BuildRegionMap(region, W, H, left_, top_, dec_wm_, dec_hm_);
  for (int a = 0; a < n; ++a)
    if (region[a] == 0) qp_map_[static_cast<size_t>(a)] = kMarginQp;
  // Overlay samples over the composition: 16 x 16 per macroblock from the overlay's planes,
  // its valid part only; alpha overlays blend into what is below.
  for (int a = 0; a < n; ++a) {
    if (region[a] < 2) continue;
    const qrtTrcOverlay& o = overlays_.At(region[a] - 2);
    const int mx = a % W, my = a / W, ox = mx - o.x, oy = my - o.y;
    for (int c = 0; c < 3; ++c) {
      const int s = c ? 8 : 16, sub = c ? 2 : 1;
      const int os = c ? o.chroma_stride : o.luma_stride;
      const int valid_w = (o.width + sub - 1) / sub - s * ox;
      const int valid_h = (o.height + sub - 1) / sub - s * oy;
      for (int y = 0; y < std::min(s, valid_h); ++y) {
        const uint8_t* from = o.plane[c] + static_cast<ptrdiff_t>(s * oy + y) * os + s * ox;
        uint8_t* to = plane[c] + static_cast<ptrdiff_t>(s * my + y) * stride[c] + s * mx;
        const uint8_t* alpha =
            o.alpha ? o.alpha + static_cast<ptrdiff_t>(sub * (s * oy + y)) * o.luma_stride +
                          sub * s * ox
                    : nullptr;
        for (int x = 0; x < std::min(s, valid_w); ++x) {
          if (!alpha) {
            to[x] = from[x];
          } else {
            const int al = alpha[sub * x];
            to[x] = static_cast<uint8_t>((from[x] * al + to[x] * (256 - al) + 128) >> 8);
          }
        }
      }
    }
  }
}

qrtStatus qrtCScTranscodeCore::EncodePicture(const Plan& plan) {
  if (configured_frames_ == 0 || !src_) return st::kTrcBlackNoSize;
  const bool idr = plan.kind == OutKind::kIdr, intra = idr || plan.kind == OutKind::kIntra;
  const int W = geom_.width_mbs, H = geom_.height_mbs;
  // The source of a repeat is the last output: taken before a new picture may reuse nothing
  // of it (it stays a reference until this one is marked).
  qrtCYuvPicture* rec = nullptr;
  qrtStatus s = reflist_.BeginPicture(plan.pic_id, idr, &rec);
  auto fail = [&](qrtStatus f) {
    DropOutput();
    return f;
  };
  if (qrtFailed(s)) return fail(s);
  if (!rec->Y() && qrtFailed(s = rec->AllocBuffer())) return fail(s);
  reflist_.SetLimits(geom_.frames - 2);
  uint8_t* region = reflist_.RegionMap(rec);

  qrtCYuvPicture* list[kQrtMaxListPictures] = {};
  int count = 0;
  qrtRefListModification mod{};
  if (!intra) {
    if (qrtFailed(s = reflist_.BuildModification(plan.first_ref_id, &mod, list, &count)))
      return fail(s);
    // Commands past the active entries would address entries the slices do not have.
    count = std::min(count, kMaxActiveRefs);
    if (mod.count > count + 1) {
      mod.l0[static_cast<size_t>(count)] = qrtRefListModification::Command{3, 0, 0};
      mod.count = count + 1;
    }
  }
  qrtRefPicMarking marking{};
  if (plan.refresh_marking) {
    s = reflist_.BuildRefreshMarking(&marking);
  } else {
    const qrtRefPicMarking none{};
    const DecodedRefs no_refs(nullptr, 0, 16);
    s = reflist_.BuildMarking(plan.decoded_marking ? *plan.decoded_marking : none,
                              plan.decoded_frame_num, plan.decoded_idr, plan.decoded_ref,
                              plan.refs ? *plan.refs : no_refs, &marking);
  }
  if (qrtFailed(s)) return fail(s);

  Compose(plan, region);
  rc_->SetMap(qp_map_.data(), W * H);
  bs_->Attach(bits_.data(), static_cast<int>(bits_.size()));
  bs_->ClearNalEnds();
  if (idr) {
    nal_->nal_ref_idc = 3;
    nal_->nal_unit_type = 7;
    if (qrtFailed(s = nal_->Write(bs_.get())) || qrtFailed(s = sps_->Write(bs_.get())))
      return fail(s);
    qrtCloseNal(bs_.get());
    nal_->nal_unit_type = 8;
    if (qrtFailed(s = nal_->Write(bs_.get())) || qrtFailed(s = pps_->Write(bs_.get())))
      return fail(s);
    qrtCloseNal(bs_.get());
  }
  const uint16_t idr_pic_id = idr ? static_cast<uint16_t>(idr_pic_id_ + 1) : idr_pic_id_;
  nal_->nal_ref_idc = plan.nal_ref_idc;
  nal_->nal_unit_type = idr ? 5 : 1;
  qrtCSliceHdrWriter& t = *tmpl_;
  t.nal_ref_idc = plan.nal_ref_idc;
  t.nal_unit_type = nal_->nal_unit_type;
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
  if (qrtFailed(s = EncodeSlices(plan, rec, intra ? 2 : 0, list, count, bs_.get()))) return fail(s);
  if (bs_->Overflowed()) return fail(st::kTrcOutputFull);

  // The access unit must fit what the caller may collect before anything is marked.
  const int64_t cap = 2 * int64_t{geom_.width} * geom_.height;
  const size_t before = pending_.size();
  const int64_t bytes = qrtAnnexBBound((bs_->BitCount() + 7) / 8, bs_->NalCount());
  if (static_cast<int64_t>(before) + bytes > std::max<int64_t>(cap, bytes))
    return fail(st::kTrcOutputFull);
  pending_.resize(before + static_cast<size_t>(bytes));
  int len = 0;
  s = qrtWriteAnnexBNals(nullptr, bs_->NalEnds(), bs_->NalCount(), pending_.data() + before,
                         static_cast<int>(bytes), bits_.data(), &len);
  pending_.resize(before + static_cast<size_t>(qrtFailed(s) ? 0 : len));
  if (qrtFailed(s)) return fail(s);

  FilterPicture(rec);
  rec->PadBorders();
  if (qrtFailed(s = reflist_.FinishPicture(marking))) {
    pending_.resize(before);
    return fail(s);
  }
  if (std::vector<qrtDecMb>* keep = RecordsOf(rec)) *keep = mbs_;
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

qrtStatus qrtCScTranscodeCore::EncodeSlices(const Plan& plan, qrtCYuvPicture* rec, int slice_type,
                                            qrtCYuvPicture* const* list, int count,
                                            qrtCEncBitstream* bs) {
  const int W = geom_.width_mbs, H = geom_.height_mbs, total = W * H;
  // Output slices: the top margin, each decoded slice with the margins of its rows, the
  // bottom margin; pictures made without a decoded picture go as one slice.
  std::vector<std::pair<int, int>> ranges;
  if (plan.slice_starts && !plan.black && !plan.repeat && have_decoded_) {
    const std::vector<int>& starts = *plan.slice_starts;
    const int dw = dec_stride_[0] / 16, dec_end = (dec_hm_ + top_) * W;
    auto out_addr = [&](int a) {
      const int r = a / dw + top_, c = a % dw;
      return c > 0 ? r * W + c + left_ : r * W;
    };
    if (top_ > 0) ranges.emplace_back(0, top_ * W - 1);
    for (size_t i = 0; i < starts.size(); ++i) {
      const int first = out_addr(starts[i]);
      const int end = i + 1 < starts.size() ? out_addr(starts[i + 1]) : dec_end;
      if (first < end && end <= total) ranges.emplace_back(first, end - 1);
    }
    if (dec_end < total) ranges.emplace_back(dec_end, total - 1);
  } else {
    ranges.emplace_back(0, total - 1);
  }
  const int pic_type = plan.kind == OutKind::kIdr     ? kQrtPicIdr
                       : plan.kind == OutKind::kIntra ? kQrtPicIntra
                                                      : kQrtPicP;
  info_.StartPicture();
  std::fill(mbs_.begin(), mbs_.end(), qrtDecMb{});
  qrtStatus s = slice_->PrepareSlices(&info_, mbs_.data(), W, H, pic_type);
  if (qrtFailed(s)) return s;
  if (slice_type == 0) {
    for (int i = 0; i < count; ++i) {
      qrtEncRefPic& e = ref_pics_[static_cast<size_t>(i)];
      e = qrtEncRefPic{};
      e.plane[0] = list[i]->Y();
      e.plane[1] = list[i]->U();
      e.plane[2] = list[i]->V();
      e.luma_stride = list[i]->LumaStride();
      e.chroma_stride = list[i]->ChromaStride();
      e.identity = list[i];
      const std::vector<qrtDecMb>* r = RecordsOf(list[i]);
      e.mbs = r && !r->empty() ? r->data() : nullptr;
      e.pic_type = list[i]->kind;
    }
    if (qrtFailed(s = slice_->SetRefList(list, ref_pics_.data(), count))) return s;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    slice_->SetRange(ranges[i].first, ranges[i].second);
    slice_->SetSliceIndex(0);
    if (qrtFailed(s = slice_->Encode(*src_, rec, bs))) return s;
  }
  return 0;
}

void qrtCScTranscodeCore::FilterPicture(qrtCYuvPicture* rec) {
  const int w = geom_.width_mbs, n = w * geom_.height_mbs;
  std::vector<int> starts;
  for (int a = 0; a < n; ++a)
    if (a == 0 ||
        mbs_[static_cast<size_t>(a)].slice_num != mbs_[static_cast<size_t>(a - 1)].slice_num)
      starts.push_back(a);
  deblock_->SetGeometry(rec->LumaStride(), rec->ChromaStride(), w);
  for (size_t i = 0; i < starts.size(); ++i)
    deblock_->SetSliceParams(starts[i], i + 1 < starts.size() ? starts[i + 1] : n, 0, 0, 0);
  const qrtDecMb* mbs = mbs_.data();
  for (int a = 0; a < n; ++a) {
    const int x = a % w, y = a / w;
    const bool left = x > 0 && mbs[a - 1].slice_num == mbs[a].slice_num;
    const bool top = y > 0 && mbs[a - w].slice_num == mbs[a].slice_num;
    deblock_->CalcMbStrength(a, top, left, mbs, false, a);
  }
  for (size_t i = 1; i < starts.size(); ++i) {
    const int end = i + 1 < starts.size() ? starts[i + 1] : n;
    deblock_->CalcEdgeStrengthRun(starts[i], mbs, std::min(end - starts[i], w));
  }
  for (int r = 0; r < geom_.height_mbs; ++r)
    deblock_->FilterPictureRow(r * w, r, rec->Y(), rec->U(), rec->V(), mbs);
}

// Output.

qrtStatus qrtCScTranscodeCore::Collect(qrtTrcOutput* out, bool any_mode) {
  if (!out) return st::kTrcCollectNull;
  if (deferred_ && !any_mode) return st::kTrcCollectDeferred;
  if (pending_.empty()) return 0;
  out_.swap(pending_);
  pending_.clear();
  frame_info_ = {0, 0, last_kind_, 0};
  out->buffer = out_.data();
  out->capacity = static_cast<int32_t>(out_.capacity());
  out->length = static_cast<int32_t>(out_.size());
  out->frame_info = frame_info_.data();
  out->info_size = 16;
  return 0;
}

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
        pending_count_ = 0;
      }
      return 0;
    case kQrtTrcOptCollect:
      return out ? Collect(static_cast<qrtTrcOutput*>(out), false) : 0;
    case kQrtTrcOptRecon:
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
