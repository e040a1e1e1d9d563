#include "codec/avc/encoder/qrt_encoder_core.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/encoder/qrt_enc_trans_quant.h"
#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

constexpr uint32_t kI420 = 1280;

bool Cabac(const qrtEncLayerConfig& c) { return c[kQrtEntropyMode] == 2; }
// Weighted prediction is the weighting object's mode (the Main-profile tools switch).
bool Weighted(const qrtEncLayerConfig& c) { return c[kQrtMainProfileTools] == 1; }
bool Matrices(const qrtEncLayerConfig& c) { return c[kQrtScalingMatrices] != 0; }

// The PPS types WriteAllPps writes: bit t for type t (the single PPS of a stream without the
// multiple-PPS switch counts as its type).
int WrittenTypes(const qrtEncLayerConfig& c) {
  const int profile = c.ProfileIdc();
  if (c[kQrtMultiPps]) {
    if (profile == 66) return 1 << 0;
    if (profile == 77) return (1 << 0) | (1 << 1) | (1 << 3);
    if (profile == 100) return 0x1f;
    return 0;
  }
  if (profile == 66) return 1 << 0;
  if (profile != 77 && profile != 100) return 0;
  if (Cabac(c)) return Weighted(c) ? 1 << 3 : 1 << 5;
  return Weighted(c) ? 1 << 1 : 1 << 0;
}

// The tools of PPS type t: entropy, weighted prediction, matrices.
constexpr bool kTypeCabac[6] = {false, false, false, true, true, true};
constexpr bool kTypeWeighted[6] = {false, true, true, true, true, false};
constexpr bool kTypeMatrices[6] = {false, false, true, false, true, false};

}  // namespace

std::unique_ptr<qrtCEncoderCore> qrtCEncoderCore::Create(int screen_content, uint32_t cpu,
                                                         qrtStatus* status) {
  std::unique_ptr<qrtCEncoderCore> c(new (std::nothrow) qrtCEncoderCore(screen_content, cpu));
  qrtStatus st = c ? c->CreateTools() : ns_status::kEncCoreToolsFailed;
  if (status) *status = st;
  if (qrtFailed(st)) return nullptr;
  return c;
}

qrtCEncoderCore::~qrtCEncoderCore() {
  ReleaseResources();
  DestroyTools();
}

qrtStatus qrtCEncoderCore::CreateTools() {
  DestroyTools();
  qrtStatus st = 0;
  callback_.reset(new (std::nothrow) ns_util::qrtCNativeCallBack());
  if (callback_) {
    callback_->SetMaxBuffers(35);
    allocator_ = ns_util::qrtCAllocator::Create(callback_.get());
  }
  if (allocator_) {
    ref_pool_.reset(new (std::nothrow) qrtCDpbMgr(allocator_.get()));
    src_pool_.reset(new (std::nothrow) qrtCDpbMgr(allocator_.get()));
  }
  if (ref_pool_ && src_pool_) {
    srclist_ = qrtCEncSrclist::Create(kMaxFrameNum, list_kind_, cpu_, src_pool_.get(), &st);
    if (srclist_) reflist_ = qrtCEncReflist::Create(kMaxFrameNum, &st, list_kind_, ref_pool_.get());
  }
  nal_.reset(qrtCNalHdrWriter::Create(&st));
  sps_.reset(qrtCSpsWriter::Create(nal_.get(), &st));
  for (auto& p : pps_) p.reset(qrtCPpsWriter::Create(nal_.get(), &st));
  tmpl_.reset(qrtCSliceHdrWriter::Create(&st));
  deblock_.reset(qrtCDeblock::Create(cpu_, &holder_));
  for (auto& a : stats_) a.reset(qrtCPicStats::Create(&st, cpu_, &holder_));
  aq_ = qrtCAdaptQuant::Create(cpu_, &st);
  bg_ = qrtCBackgroundDetect::Create(&st);
  wp_.reset(qrtCEncWeightedPred::Create(cpu_));
  half_planes_.reset(new (std::nothrow) qrtCHalfPlaneCache(cpu_));
  coarse_.reset(new (std::nothrow) qrtCCoarseMotion(cpu_));
  bool ok = callback_ && allocator_ && ref_pool_ && src_pool_ && srclist_ && reflist_ && nal_ &&
            sps_ && tmpl_ && deblock_ && stats_[0] && stats_[1] && aq_ && bg_ && wp_ &&
            half_planes_;
  for (auto& p : pps_) ok = ok && p;
  if (ok) return 0;
  DestroyTools();
  return qrtFailed(st) ? st : ns_status::kEncCoreToolsFailed;
}

void qrtCEncoderCore::DestroyTools() {
  for (auto& s : slices_) s.reset();
  rc_.reset();
  wp_.reset();
  bg_.reset();
  aq_.reset();
  for (auto& a : stats_) a.reset();
  deblock_.reset();
  tmpl_.reset();
  for (auto& p : pps_) p.reset();
  sps_.reset();
  nal_.reset();
  reflist_.reset();
  srclist_.reset();
  ref_pool_.reset();
  src_pool_.reset();
  allocator_.reset();
  callback_.reset();
}

qrtStatus qrtCEncoderCore::ReleaseResources() {
  initialised_ = false;
  for (auto& s : slices_) s.reset();
  FreeBitstreams();
  info_.Free();
  dec_mbs_.clear();
  ref_records_.clear();
  for (auto& a : stats_)
    if (a) a->FreeArrays();
  if (aq_) aq_->Release();
  if (bg_) bg_->Release();
  if (wp_) wp_->Uninit();
  if (half_planes_) half_planes_->Clear();
  if (coarse_) coarse_->Reset();
  bg_map_ = nullptr;
  if (reflist_ && reflist_->Initialised()) reflist_->Uninit();
  if (srclist_ && srclist_->Initialised()) srclist_->Uninit();
  if (ref_pool_) ref_pool_->Uninit();
  if (src_pool_) src_pool_->Uninit();
  rec_ = src_ = nullptr;
  return 0;
}

int qrtCEncoderCore::ChoosePpsType(const qrtEncLayerConfig& c) {
  int type = 0;
  if (c[kQrtMultiPps]) {
    // Only the weighted PPS types carry matrices: without weighting the slices of such a PPS
    // signal default weights.
    const bool weighted = Weighted(c) || Matrices(c);
    for (type = 5; type > 0; --type)
      if (kTypeCabac[type] == Cabac(c) && kTypeWeighted[type] == weighted &&
          kTypeMatrices[type] == Matrices(c))
        break;
    // Type 0 carries CAVLC without weights or matrices only.
    if (type == 0 && (Cabac(c) || Weighted(c) || Matrices(c))) return -1;
    return (WrittenTypes(c) >> type) & 1 ? type : -1;
  }
  // One PPS: its tools must be those asked for.
  const int written = WrittenTypes(c);
  for (int t = 0; t < 6; ++t)
    if ((written >> t) & 1)
      return kTypeCabac[t] == Cabac(c) && kTypeWeighted[t] == Weighted(c) && !Matrices(c) ? 0 : -1;
  return -1;
}

qrtStatus qrtCEncoderCore::CheckTools() const {
  const qrtEncLayerConfig& c = *cfg_;
  const int refs = c[kQrtRefFrameNum];
  if (refs < 1 || refs > 16) return ns_status::kEncCoreRefFrames;
  const int profile = c.ProfileIdc();
  if (profile != 66 && profile != 77 && profile != 100)
    return c[kQrtMultiPps] ? ns_status::kEncCorePpsProfile : ns_status::kEncCoreSinglePpsProfile;
  if (PpsType(c) < 0) return ns_status::kEncCoreToolsNotWritable;
  const int w = c[kQrtAlignedWidth], h = c[kQrtAlignedHeight];
  if (w <= 0 || h <= 0 || w % 16 || h % 16 || c[kQrtWidth] > w || c[kQrtHeight] > h ||
      c[kQrtWidth] <= 0 || c[kQrtHeight] <= 0)
    return ns_status::kEncCoreInitFailed;
  return 0;
}

qrtStatus qrtCEncoderCore::Init(qrtEncLayerConfig* cfg) {
  ReleaseResources();
  if (!cfg || !allocator_) return ns_status::kEncCoreInitFailed;
  cfg_ = cfg;
  qrtStatus st = CheckTools();
  if (qrtFailed(st)) return st;
  const qrtEncLayerConfig& c = *cfg;
  const int w = c[kQrtAlignedWidth], h = c[kQrtAlignedHeight];
  width_mbs_ = w / 16;
  height_mbs_ = h / 16;
  mbs_ = width_mbs_ * height_mbs_;
  const int refs = c[kQrtRefFrameNum];
  auto fail = [&](qrtStatus s) {
    ReleaseResources();
    return qrtFailed(s) ? s : ns_status::kEncCoreInitFailed;
  };

  // A transcoding encoder shares the machine with its decoder: smaller pictures split, into
  // fewer ranges.
  if (helper_)
    holder_.SetReferenceSize(480, 270);
  else
    holder_.SetReferenceSize();
  const int cap = helper_ ? 4 : std::clamp(c[kQrtMaxThreads], 1, kMaxThreads);
  holder_.SetThreadCap(cap);
  threads_ = cap;
  holder_.DecideThreadCount(w, h, &threads_);
  threads_ = std::clamp(threads_, 1, kMaxThreads);
  st = holder_.EnsurePool(threads_);
  if (qrtFailed(st)) return fail(st);

  callback_->SetBatchSize(2 * refs + 3);
  const int crop[4] = {0, 0, c[kQrtWidth], c[kQrtHeight]};
  if (qrtFailed(st = src_pool_->Init(crop, w, h, refs + 2))) return fail(st);
  if (qrtFailed(st = ref_pool_->Init(crop, w, h, refs + 1))) return fail(st);
  if (qrtFailed(st = srclist_->Init(refs))) return fail(st);
  if (qrtFailed(st = reflist_->Init(refs))) return fail(st);
  if (qrtFailed(st = wp_->Init(c, w, h))) return fail(st);
  const int stats_mask = qrtPicStatsArrayMask(qrtPicStatsConfigMask(c));
  for (auto& a : stats_)
    if (qrtFailed(st = a->Init(h, w, stats_mask))) return fail(st);
  if (qrtFailed(st = aq_->Init(c[kQrtAnalysisLevel], w, h))) return fail(st);
  if (qrtFailed(st = bg_->Init(c[kQrtBuStats], w, h))) return fail(st);
  if (qrtFailed(st = AllocBitstreams(mbs_, threads_))) return fail(st);
  if (qrtFailed(st = info_.Alloc(mbs_))) return fail(st);
  dec_mbs_.assign(static_cast<size_t>(mbs_), qrtDecMb{});
  copy_map_.assign(static_cast<size_t>(mbs_), 1);
  ref_records_.assign(static_cast<size_t>(ref_pool_->Count()), {});
  if (qrtFailed(st = deblock_->Init(mbs_))) return fail(st);
  deblock_->SetWholePicture(true);
  // Without memory for the coarse field the searches start from their other candidates.
  if (coarse_) coarse_->Init(w, h);

  rc_.reset(qrtCRateCtrlBase::Create(&st, c[kQrtRcMode], rc_.release()));
  if (!rc_) return fail(st);
  rc_->SetExternalQp(SourceQp());
  if (qrtFailed(st = rc_->SetSliceCount(threads_))) return fail(st);
  if (qrtFailed(st = rc_->Init(c))) return fail(st);

  for (int i = 0; i < threads_; ++i) {
    slices_[i] = qrtCEncSlice::Create(screen_, cpu_, nal_.get(), tmpl_.get(),
                                      coder_factory_ ? coder_factory_() : nullptr, &st);
    if (!slices_[i]) return fail(st);
    if (qrtFailed(st = slices_[i]->SetRateCtrl(rc_.get()))) return fail(st);
  }
  frame_num_ = 0;
  poc_ = 0;
  force_idr_ = true;
  initialised_ = true;
  return 0;
}

qrtStatus qrtCEncoderCore::SetConfig(qrtEncLayerConfig* cfg) {
  if (!cfg) return ns_status::kEncSliceNullConfig;
  cfg_ = cfg;
  tmpl_->disable_deblocking_filter_idc = (*cfg)[kQrtDeblockIdc];
  tmpl_->slice_alpha_c0_offset_div2 = (*cfg)[kQrtDeblockAlphaDiv2];
  tmpl_->slice_beta_offset_div2 = (*cfg)[kQrtDeblockBetaDiv2];
  return 0;
}

qrtStatus qrtCEncoderCore::AllocBitstreams(int n, int t) {
  FreeBitstreams();
  const int64_t size = int64_t{n} * kBytesPerMb + kHeaderRoom + 16 * t;
  if (size > (int64_t{1} << 30)) return ns_status::kEncCoreBitsNoMemory;
  area_ = static_cast<uint8_t*>(ns_util::qrtAlignedMallocZero(static_cast<size_t>(size)));
  area_size_ = static_cast<int>(size);
  for (int i = 0; i < t && area_; ++i) {
    writers_[i].reset(qrtCEncBitstream::Create());
    if (!writers_[i]) break;
    writers_[i]->Attach(area_, 0);
  }
  if (!area_ || !writers_[t - 1]) {
    FreeBitstreams();
    return ns_status::kEncCoreBitsNoMemory;
  }
  return 0;
}

void qrtCEncoderCore::FreeBitstreams() {
  for (auto& w : writers_) w.reset();
  ns_util::qrtAlignedFree(area_);
  area_ = nullptr;
  area_size_ = 0;
  std::fill(std::begin(share_size_), std::end(share_size_), 0);
}

qrtStatus qrtCEncoderCore::AcquireSourcePicture(qrtCYuvPicture** out) {
  if (!srclist_ || !srclist_->Initialised()) return ns_status::kEncCoreAcquireNoList;
  qrtStatus st = 0;
  srclist_->NextCurrent(&st);
  if (qrtFailed(st)) return st;
  qrtCYuvPicture* pic = nullptr;
  st = srclist_->GetNewPicture(&pic);
  if (qrtFailed(st)) return st;
  // GetNewPicture's extra buffer reference is for exporting callers; this one keeps none.
  st = pic->Allocator()->Release(pic->Buffer());
  if (qrtFailed(st)) return st;
  *out = pic;
  return 0;
}

qrtStatus qrtCEncoderCore::DropSourcePicture(int flag) {
  if (!srclist_ || !flag) return ns_status::kEncCoreDropNoList;
  qrtCYuvPicture* cur = srclist_->Current();
  return cur ? cur->Reset() : 0;
}

const uint8_t* qrtCEncoderCore::SourceQp() const {
  const qrtTrcImport* im = helper_ ? helper_->Import() : nullptr;
  return im && im->source ? &im->source->first_qp : nullptr;
}

std::pair<const qrtTrcMbRecord*, const qrtTrcHint*> qrtCEncoderCore::PictureHints() const {
  const qrtTrcImport* im = helper_ ? helper_->Import() : nullptr;
  const size_t n = static_cast<size_t>(width_mbs_) * static_cast<size_t>(height_mbs_);
  if (!im || !im->source || im->target_mb_width != width_mbs_ ||
      im->target_mb_height != height_mbs_ || im->mbs.size() < n || im->hints.size() < n)
    return {nullptr, nullptr};
  return {im->mbs.data(), im->hints.data()};
}

int qrtCEncoderCore::DecideNalRefIdc(int layers, int tid) const {
  // A transcoding encoder keeps every picture a reference, as its source's pictures are
  // references to the decisions it follows; the source's long-term pictures rank higher.
  if (helper_) {
    const qrtTrcImport* im = helper_->Import();
    return im && im->source && (im->source->picture_kind & 8) ? 2 : 1;
  }
  if (tid < 0 || tid >= layers - 1) return tid == 0 ? 3 : 0;
  return tid == 0 ? 3 : 2;
}

std::pair<int, int> qrtCEncoderCore::RangeRows(int i) const {
  const auto* r = ranges_.At(static_cast<size_t>(i));
  if (!r || width_mbs_ == 0) return {0, -1};
  return {static_cast<int>(r->first) / width_mbs_, static_cast<int>(r->last) / width_mbs_};
}

qrtStatus qrtCEncoderCore::PreparePicture(qrtCYuvPicture* p) {
  qrtCYuvPicture* cur = reflist_->Current();
  if (!cur) return ns_status::kEncCoreNoRecon;
  if (force_idr_) p->kind = kQrtPicIdr;
  cur->kind = p->kind;
  cur->temporal_id = cur->kind == kQrtPicIdr ? 0 : p->temporal_id;
  cur->frame_num = cur->kind == kQrtPicIdr ? 0 : frame_num_;
  cur->pic_id = p->pic_id;
  qrtStatus st = reflist_->StartPicture(cfg_);
  if (qrtFailed(st)) return st;
  reflist_->DecideLongTerm();
  reflist_->PromoteToIdr();
  if (cur->kind != kQrtPicIdr && cur->kind != kQrtPicIntra) {
    st = reflist_->BuildCandidates();
    // Without a usable reference the picture becomes an IDR.
    if (qrtFailed(st) || qrtFailed(reflist_->SelectReference())) {
      cur->kind = kQrtPicIdr;
      reflist_->DecideLongTerm();
    }
  }
  if (cur->kind == kQrtPicIdr) cur->frame_num = 0, cur->temporal_id = 0;
  if (qrtFailed(reflist_->AcquireCurrent(&rec_)) || !rec_) {
    rec_ = nullptr;
    return ns_status::kEncCoreNoRecon;
  }
  type_ = cur->kind;
  p->kind = cur->kind;
  p->temporal_id = cur->temporal_id;
  p->frame_num = cur->frame_num;
  p->pic_id = cur->pic_id;
  p->long_term = cur->long_term;
  marking_kind_ = cur->long_term;
  return 0;
}

qrtStatus qrtCEncoderCore::WritePps(qrtCEncBitstream* bs, int index, int type) {
  qrtCPpsWriter* pps = pps_[index % 5].get();
  const qrtEncLayerConfig& c = *cfg_;
  *pps = qrtCPpsWriter(nal_.get());
  pps->nal_ref_idc = 3;
  pps->nal_unit_type = 8;
  pps->pic_parameter_set_id = c[kQrtMultiPps] ? type : 0;
  pps->seq_parameter_set_id = 0;
  pps->entropy_coding_mode_flag = kTypeCabac[type];
  pps->weighted_pred_flag = kTypeWeighted[type];
  pps->num_ref_idx_l0_default_active_minus1 = c[kQrtRefFrameNum] - 1;
  pps->deblocking_filter_control_present_flag = 1;
  pps->extension_present = c.ProfileIdc() == 100;
  if (kTypeMatrices[type]) {
    qrtInitDefaultScalingLists(pps);
    pps->pic_scaling_matrix_present_flag = 1;
  }
  qrtCNalHdrWriter h;
  h.nal_ref_idc = 3;
  h.nal_unit_type = 8;
  qrtStatus st = h.Write(bs);
  if (!qrtFailed(st)) st = pps->Write(bs);
  if (qrtFailed(st)) return st;
  qrtCloseNal(bs);
  return bs->Status();
}

qrtStatus qrtCEncoderCore::WriteParamSets(qrtCEncBitstream* bs) {
  const qrtEncLayerConfig& c = *cfg_;
  qrtCSpsWriter& s = *sps_;
  s = qrtCSpsWriter(nal_.get());
  s.nal_ref_idc = 3;
  s.nal_unit_type = 7;
  s.profile_idc = c.ProfileIdc();
  s.level_idc = c.LevelIdc();
  s.reserved_zero_bits = static_cast<uint8_t>(SpsReservedBits() & 7);
  s.seq_parameter_set_id = 0;
  s.log2_max_frame_num_minus4 = 12;
  s.pic_order_cnt_type = 0;
  s.log2_max_pic_order_cnt_lsb_minus4 = 12;
  s.max_num_ref_frames = c[kQrtRefFrameNum];
  s.gaps_in_frame_num_value_allowed_flag = c[kQrtGapsAllowed] ? 1 : 0;
  s.pic_width_in_mbs_minus1 = std::max(0, width_mbs_ - 1);
  s.pic_height_in_map_units_minus1 = std::max(0, height_mbs_ - 1);
  s.frame_mbs_only_flag = 1;
  s.direct_8x8_inference_flag = 1;
  const int w = width_mbs_ * 16, h = height_mbs_ * 16;
  const int vw = c[kQrtWidth], vh = c[kQrtHeight];
  if ((w > vw || h > vh) && w >= vw && h >= vh) {
    s.frame_cropping_flag = 1;
    s.frame_crop_right_offset = (w - vw) / 2;
    s.frame_crop_bottom_offset = (h - vh) / 2;
  }
  if (c[kQrtVui]) {
    s.vui_parameters_present_flag = 1;
    s.vui = qrtVuiParams{};
    s.vui.aspect_ratio_info_present_flag = 1;
    s.vui.aspect_ratio_idc = 1;
  }
  qrtCNalHdrWriter hdr;
  hdr.nal_ref_idc = 3;
  hdr.nal_unit_type = 7;
  qrtStatus st = hdr.Write(bs);
  if (!qrtFailed(st)) st = s.Write(bs);
  if (qrtFailed(st)) return st;
  qrtCloseNal(bs);

  return WriteAllPps(bs);
}

int qrtCEncoderCore::SpsReservedBits() const { return (*cfg_)[kQrtSpsMarker] & 7; }

qrtStatus qrtCEncoderCore::WriteAllPps(qrtCEncBitstream* bs) {
  const qrtEncLayerConfig& c = *cfg_;
  qrtStatus st = 0;
  const int profile = c.ProfileIdc();
  if (c[kQrtMultiPps]) {
    static const int kTypes66[] = {0}, kTypes77[] = {0, 1, 3}, kTypes100[] = {0, 1, 2, 3, 4};
    const int* types = profile == 66 ? kTypes66 : profile == 77 ? kTypes77 : kTypes100;
    const int n = profile == 66 ? 1 : profile == 77 ? 3 : profile == 100 ? 5 : 0;
    if (!n) return ns_status::kEncCorePpsProfile;
    for (int i = 0; i < n; ++i)
      if (qrtFailed(st = WritePps(bs, types[i], types[i]))) return st;
    return 0;
  }
  int type;
  if (profile == 66)
    type = 0;
  else if (profile == 77 || profile == 100)
    type = Cabac(c) ? (Weighted(c) ? 3 : 5) : (Weighted(c) ? 1 : 0);
  else
    return ns_status::kEncCoreSinglePpsProfile;
  return WritePps(bs, 0, type);
}

qrtStatus qrtCEncoderCore::Run(void* arg) {
  auto* w = static_cast<Work*>(arg);
  if (!w) return ns_status::kEncCoreNullWork;
  const auto* r = ranges_.At(static_cast<size_t>(w->index));
  w->bits = 0;
  w->slices = 0;
  w->status = 0;
  if (!r) return 0;
  qrtCEncSlice* s = w->slice;
  s->SetRange(static_cast<int>(r->first), static_cast<int>(r->last));
  s->SetSliceIndex(w->index);
  const uint32_t before = w->bs->BitCount();
  w->status = s->Encode(*w->src, w->rec, w->bs);
  w->bits = w->bs->BitCount() - before;
  w->slices = s->Collector()[qrtCEncCollector::kSlices];
  return w->status;
}

qrtCYuvPicture* qrtCEncoderCore::KeptPicture(const qrtCYuvPicture* p) const {
  qrtCYuvPicture* kept = nullptr;
  if (qrtFailed(srclist_->GetPreviousPicture(&kept)) || !kept) return nullptr;
  // A kept picture recycled since (as this one, or without samples) is gone.
  if (kept == p || !kept->Buffer() || kept->Width() != p->Width() || kept->Height() != p->Height())
    return nullptr;
  return kept;
}

qrtCYuvPicture* qrtCEncoderCore::FirstRefSource() const {
  qrtCYuvPicture* r = nullptr;
  if (qrtFailed(srclist_->GetListPicture(0, &r)) || !r || !r->Buffer()) return nullptr;
  return r;
}

bool qrtCEncoderCore::MotionExplains(const qrtCYuvPicture& cur, const qrtCYuvPicture& prev,
                                     int* share) {
  if (share) *share = 100;
  if (!coarse_ || !initialised_) return false;
  coarse_->Estimate(cur.Y(), cur.LumaStride(), &cur, prev.Y(), prev.LumaStride(), &prev);
  if (!coarse_->Field()) return false;
  // A cut leaves most of what stays in view unpredicted at every vector, also to the sample.
  if (coarse_->UnpredictedPercent() >= kQrtRefinedShare)
    coarse_->RefineUnpredicted(cur.Y(), cur.LumaStride(), prev.Y(), prev.LumaStride());
  if (share) *share = coarse_->UnpredictedPercent();
  return coarse_->UnpredictedPercent() < kQrtCutShare;
}

void qrtCEncoderCore::StoreLumaSum(qrtCYuvPicture* p) {
  if (!p->analysis) return;
  const uint32_t sum =
      qrtCWeightedPredict::SumBlock(p->Y(), p->LumaStride(), p->Width(), p->Height());
  std::memcpy(p->analysis, &sum, sizeof sum);
}

namespace {

// The coarse motion field of a picture against its reference's source, as a pool job.
struct CoarseJob final : ns_util::qrtIThreadRoutine {
  CoarseJob(qrtCCoarseMotion* m, const qrtCYuvPicture* c, const qrtCYuvPicture* r)
      : motion(m), cur(c), ref(r) {}
  qrtCCoarseMotion* motion;
  const qrtCYuvPicture* cur;
  const qrtCYuvPicture* ref;
  qrtStatus Run(void*) override {
    motion->Estimate(cur->Y(), cur->LumaStride(), cur, ref->Y(), ref->LumaStride(), ref);
    return 0;
  }
};

}  // namespace

qrtStatus qrtCEncoderCore::AnalysePicture(qrtCYuvPicture* p) {
  const qrtEncLayerConfig& c = *cfg_;
  qrtCPicStats& a1 = *stats_[0];
  qrtStatus st = 0;
  weights_signalled_ = false;
  qrtCEncWeightedPred::ClearTable(&wtable_);
  bg_map_ = nullptr;
  self_analysis_ = false;
  // Weighted prediction compares luma sums with the reference's: intra and repeat pictures keep
  // theirs whenever weights may follow, so the first P picture after them can be weighted too.
  const bool luma_sum = (c[kQrtLumaSum] != 0 || c[kQrtMainProfileTools] == 1) && !helper_;
  if (type_ == kQrtPicIdr || type_ == kQrtPicIntra) {
    // Against the kept picture; with none (the first picture), against itself.
    qrtCYuvPicture* kept = c[kQrtIdrRestart] == 1 ? nullptr : KeptPicture(p);
    self_analysis_ = !kept;
    st = kept ? a1.Compute(p, kept, c, 31, 13) : a1.Compute(p, p, c, 31, 5);
    if (qrtFailed(st)) return st;
    if (qrtFailed(st = rc_->SetPictureStats(&a1.Arrays()))) return st;
    if (luma_sum) StoreLumaSum(p);
    return 0;
  }
  qrtCYuvPicture* ref_src = FirstRefSource();
  const bool repeat = type_ == kQrtPicLongTermRefresh;
  if (!ref_src)
    return repeat ? ns_status::kEncCoreRepeatNoRefSource : ns_status::kEncCorePNoRefSource;
  if (qrtFailed(st = a1.Compute(p, ref_src, c, 31, repeat ? 0 : 30))) return st;
  // The coarse motion field and the background detection read the pictures only: with workers
  // the field is made beside the detection.
  const bool coarse = !repeat && coarse_ && list0_count_ > 0;
  ns_util::qrtCThreadMgr* pool = holder_.Pool();
  CoarseJob job{coarse_.get(), p, ref_src};
  const bool beside = coarse && threads_ > 1 && pool && qrtSucceeded(pool->Run(&job, nullptr));
  st = bg_->Detect(a1.Arrays(), ref_src, c[kQrtBuStats], p, type_);
  if (beside) pool->WaitAll();
  if (qrtFailed(st)) return st;
  if (repeat) {
    if (luma_sum) StoreLumaSum(p);
  } else {
    if (coarse) {
      if (!beside) job.Run(nullptr);
      ref_pics_[0].coarse_mv = coarse_->Field();
      // An area the coarse field saw move is no still background, however flat: a copy of its
      // co-located samples would show the old picture's grain there.
      bg_->ClearMoved(coarse_->Field());
    }
    uint32_t sum = 0, ref_sum = 0;
    if (ref_src->analysis) std::memcpy(&ref_sum, ref_src->analysis, sizeof ref_sum);
    st = wp_->Analyze(*p, c, &wtable_, &sum, ref_sum, reflist_->Ref(0), bg_->Percentage());
    if (qrtFailed(st)) return st;
    if (p->analysis && c[kQrtMainProfileTools] == 1) std::memcpy(p->analysis, &sum, sizeof sum);
    if (wtable_.luma_weight_l0_flag[0]) {
      if (Weighted(c) && AllowsWeights()) {
        // The weighted reference takes over: no macroblock is the unweighted co-located one.
        weights_signalled_ = true;
        bg_->ClearMap();
        if (wp_->HasWeightedPicture()) {
          qrtCYuvPicture* r0 = reflist_->Ref(0);
          qrtPicture rec{};
          rec.width = rec.crop_width = p->Width();
          rec.height = rec.crop_height = p->Height();
          rec.format = kI420;
          rec.plane[0] = const_cast<uint8_t*>(wp_->WeightedLuma());
          rec.plane[1] = r0->U();
          rec.plane[2] = r0->V();
          rec.stride[0] = wp_->WeightedStride();
          rec.stride[1] = rec.stride[2] = r0->ChromaStride();
          weighted_pic_.WrapPicture(rec);
          const int layers = std::max(1, c[kQrtTemporalLayerNum]);
          const int mask = temporal_id_ >= layers - 1 ? 14 : 2;
          if (qrtFailed(st = a1.Compute(p, &weighted_pic_, c, 31, mask))) return st;
        }
      } else {
        qrtCEncWeightedPred::ClearTable(&wtable_);
      }
    }
  }
  if (qrtFailed(st = rc_->SetPictureStats(&a1.Arrays()))) return st;
  rc_->SetPictureSad(a1.Total());
  if (bg_->Mode() == 1) bg_map_ = bg_->Map();
  // A repeat that nothing predicts from shows its first reference as it stands: every macroblock
  // copies it (coding its source again, even finer, would change what is shown).
  if (repeat && nal_ref_idc_ == 0) bg_map_ = copy_map_.data();
  rc_->SetStaticMbMap(bg_map_);
  return 0;
}

qrtStatus qrtCEncoderCore::QuantisePicture(qrtCYuvPicture* p) {
  const qrtEncLayerConfig& c = *cfg_;
  const int mode = c[kQrtAnalysisLevel];
  const qrtPicStatsArrays* stats = &stats_[0]->Arrays();
  int self = c[kQrtIdrRestart], kind = type_;
  if (self_analysis_) self = 1, kind = kQrtPicIdr;
  if (type_ == kQrtPicLongTermRefresh) {
    stats = &stats_[1]->Arrays();
  } else if (type_ == kQrtPicP) {
    const int layers = std::max(1, c[kQrtTemporalLayerNum]);
    if (temporal_id_ < layers - 1 && mode != 0) {
      // Below the top layer the offsets follow the change since the kept picture.
      qrtCYuvPicture* kept = KeptPicture(p);
      qrtStatus st = kept ? stats_[1]->Compute(p, kept, c, 12, 12) : 0;
      if (qrtFailed(st)) return st;
      stats = &stats_[1]->Arrays();
    }
  }
  const qrtStatus st = aq_->Apply(self, kind, rc_->GetQp(), mode, *stats);
  if (!qrtFailed(st) && rc_->HoldsQp()) aq_->DropNegativeOffsets();
  // The slice QP carries the offsets' average; the macroblock QPs stay the rate control's
  // plus each offset.
  if (!qrtFailed(st)) rc_->SetQpDelta(static_cast<int8_t>(aq_->AverageOffset()));
  return st;
}

void qrtCEncoderCore::ApplyWeights() {
  if (!weights_signalled_ || list0_count_ < 1) return;
  qrtPredWeightTable& t = tmpl_->pred_weight_table;
  t.luma_log2_weight_denom = wtable_.luma_log2_weight_denom;
  t.chroma_log2_weight_denom = wtable_.chroma_log2_weight_denom;
  t.luma_weight_l0_flag[0] = 1;
  t.luma_weight_l0[0] = wtable_.luma_weight_l0[0];
  t.luma_offset_l0[0] = wtable_.luma_offset_l0[0];
  qrtEncRefPic& r = ref_pics_[0];
  r.weighted = true;
  r.luma_log2_denom = wtable_.luma_log2_weight_denom;
  r.luma_weight = wtable_.luma_weight_l0[0];
  r.luma_offset = wtable_.luma_offset_l0[0];
  r.chroma_log2_denom = wtable_.chroma_log2_weight_denom;
  for (int k = 0; k < 2; ++k) {
    r.chroma_weight[k] = 1 << wtable_.chroma_log2_weight_denom;
    r.chroma_offset[k] = 0;
  }
  if (wp_->HasWeightedPicture()) {
    r.weighted_luma = wp_->WeightedLuma();
    r.weighted_stride = wp_->WeightedStride();
  }
}

void qrtCEncoderCore::AttachHalfPlanes() {
  if (screen_) return;  // screen pictures search few vectors: building planes costs more
  const uint8_t* in_use[16];
  for (int i = 0; i < list0_count_; ++i) in_use[i] = list0_[i]->Y();
  for (int i = 0; i < list0_count_; ++i) {
    qrtEncRefPic& r = ref_pics_[i];
    r.half = nullptr;
    if (r.weighted && r.weighted_luma) continue;  // the searches read the weighted luma
    const qrtCYuvPicture& pic = *list0_[i];
    const qrtCHalfPlanes* planes =
        half_planes_->Get(pic.Y(), pic.LumaStride(), pic.Width(), pic.Height(),
                          ns_util::qrtCYuvPicBase::kLumaMargin, in_use, list0_count_);
    r.half = planes;  // null when short of memory: the searches interpolate
  }
}

int qrtCEncoderCore::CountStaticMbs() const {
  if (!pps_chosen_ || pps_chosen_->weighted_pred_flag) return 0;
  int n = 0;
  for (int a = 0; a < mbs_; ++a) {
    const qrtDecMb& m = dec_mbs_[static_cast<size_t>(a)];
    if (m.kind == kMbPSkip || qrtIsIntra(m.kind) || info_.cost[a] != 0) continue;
    bool still = true;
    for (int q = 0; q < 4 && still; ++q) {
      const int b = (q >> 1) * 8 + (q & 1) * 2;  // first 4x4 block of the quarter, raster
      still = m.ref_idx[q] == 0 && m.mv[b][0] == 0 && m.mv[b][1] == 0;
    }
    n += still;
  }
  return n;
}

qrtStatus qrtCEncoderCore::RunSlices() {
  ns_util::qrtCThreadMgr* pool = holder_.Pool();
  if (!pool) return ns_status::kEncCoreNoPool;
  // The last range runs on the calling thread, which would only wait: a picture of one range
  // costs no hand-over to a worker and back.
  for (int i = 0; i + 1 < range_count_; ++i) {
    const qrtStatus st = pool->Run(this, &work_[i]);
    if (qrtFailed(st)) {
      pool->WaitAll();
      return st;
    }
  }
  if (range_count_ > 0) Run(&work_[range_count_ - 1]);
  qrtStatus st = pool->WaitAll();
  // The first failing range's status, in range order.
  for (int i = 0; i < range_count_ && !qrtFailed(st); ++i) st = work_[i].status;
  return st;
}

namespace {

// The deblocking strengths of a band of macroblock rows, on the worker pool: each band writes only
// its own macroblocks' entries and reads the finished records.
struct StrengthBand final : ns_util::qrtIThreadRoutine {
  qrtCDeblock* deblock = nullptr;
  const qrtDecMb* mbs = nullptr;
  int width = 0, first = 0, end = 0;  // macroblock addresses [first, end)

  qrtStatus Run(void*) override {
    for (int a = first; a < end; ++a) {
      const int x = a % width, y = a / width;
      const bool left = x > 0 && mbs[a - 1].slice_num == mbs[a].slice_num;
      const bool top = y > 0 && mbs[a - width].slice_num == mbs[a].slice_num;
      deblock->CalcMbStrength(a, top, left, mbs, false, a);
    }
    return 0;
  }
};

}  // namespace

qrtStatus qrtCEncoderCore::FilterPicture() {
  const qrtEncLayerConfig& c = *cfg_;
  const int w = width_mbs_;
  // Slices are runs of macroblocks with one slice number.
  std::vector<int> starts;
  for (int a = 0; a < mbs_; ++a)
    if (a == 0 || dec_mbs_[static_cast<size_t>(a)].slice_num !=
                      dec_mbs_[static_cast<size_t>(a - 1)].slice_num)
      starts.push_back(a);
  deblock_->SetGeometry(rec_->LumaStride(), rec_->ChromaStride(), w);
  for (size_t i = 0; i < starts.size(); ++i) {
    const int first = starts[i];
    const int end = i + 1 < starts.size() ? starts[i + 1] : mbs_;
    deblock_->SetSliceParams(first, end, c[kQrtDeblockIdc], 2 * c[kQrtDeblockAlphaDiv2],
                             2 * c[kQrtDeblockBetaDiv2]);
  }
  const qrtDecMb* mbs = dec_mbs_.data();
  // With several workers the strengths come in bands of rows and the rows are filtered as a
  // wavefront (each row behind the one above); the samples are those of the filter in raster
  // order.
  ns_util::qrtCThreadMgr* pool = holder_.Pool();
  const int bands = pool ? std::clamp(std::min(threads_, height_mbs_), 1, kMaxThreads) : 1;
  StrengthBand band[kMaxThreads];
  for (int i = 0; i < bands; ++i) {
    band[i].deblock = deblock_.get();
    band[i].mbs = mbs;
    band[i].width = w;
    band[i].first = height_mbs_ * i / bands * w;
    band[i].end = height_mbs_ * (i + 1) / bands * w;
    // A band the pool refuses runs here.
    if (i + 1 == bands || qrtFailed(pool->Run(&band[i], nullptr))) band[i].Run(nullptr);
  }
  if (bands > 1) pool->WaitAll();
  for (size_t i = 1; i < starts.size(); ++i) {
    const int first = starts[i];
    const int end = i + 1 < starts.size() ? starts[i + 1] : mbs_;
    deblock_->CalcEdgeStrengthRun(first, mbs, std::min(end - first, w));
  }
  // A failed hand-over leaves rows unfiltered: the picture fails.
  if (bands > 1)
    return deblock_->FilterPictureThreaded(rec_->Y(), rec_->U(), rec_->V(), mbs, height_mbs_);
  for (int r = 0; r < height_mbs_; ++r)
    deblock_->FilterPictureRow(r * w, r, rec_->Y(), rec_->U(), rec_->V(), mbs);
  return 0;
}

std::vector<qrtDecMb>* qrtCEncoderCore::RecordsOf(const qrtCYuvPicture* pic) {
  qrtCYuvPicture** pics = ref_pool_->Pictures();
  for (int i = 0; i < ref_pool_->Count() && i < static_cast<int>(ref_records_.size()); ++i)
    if (pics[i] == pic) return &ref_records_[static_cast<size_t>(i)];
  return nullptr;
}

void qrtCEncoderCore::DropCurrentPicture() {
  // The fetched reconstruction goes back to the list (repeated failures would exhaust the
  // pool), and decoders get a fresh start.
  if (rec_) reflist_->ResetCurrent();
  rec_ = nullptr;
  if (srclist_->Current()) srclist_->Current()->ResetState();
  force_idr_ = true;
}

qrtStatus qrtCEncoderCore::EncodePicture(qrtCYuvPicture* p, int capacity,
                                         qrtCEncBitstream** writers, int* writer_count,
                                         int* nal_count) {
  *writer_count = 0;
  *nal_count = 0;
  if (!initialised_) return ns_status::kEncCoreNotInit;
  if (!p) return ns_status::kEncCoreNullWork;
  if (p->kind == kQrtPicLongTermRefresh && p->temporal_id != 0) return 0;
  const qrtStatus st = Encode(p, capacity, writers, writer_count, nal_count);
  if (qrtFailed(st)) {
    DropCurrentPicture();
    *writer_count = 0;
    *nal_count = 0;
  }
  return st;
}

qrtStatus qrtCEncoderCore::Encode(qrtCYuvPicture* p, int capacity, qrtCEncBitstream** writers,
                                  int* writer_count, int* nal_count) {
  qrtEncLayerConfig& c = *cfg_;
  src_ = p;
  pic_id_ = pic_id_copy_[0] = pic_id_copy_[1] = p->pic_id;
  temporal_id_ = p->temporal_id;
  info_.StartPicture();

  qrtStatus st = PreparePicture(p);
  if (qrtFailed(st)) return st;
  // The reconstruction is written again: planes built from its earlier content are stale.
  half_planes_->Forget(rec_->Y());
  const bool type4_ref = c[kQrtType4Ref] != 0;
  if (type_ == kQrtPicLongTermRefresh && !type4_ref)
    nal_ref_idc_ = 0;
  else if (type_ == kQrtPicIdr)
    nal_ref_idc_ = 3;
  else
    nal_ref_idc_ = DecideNalRefIdc(std::max(1, c[kQrtTemporalLayerNum]), temporal_id_);
  // A picture marked long-term must stay a reference.
  if (nal_ref_idc_ == 0 && rec_->long_term) nal_ref_idc_ = 1;
  const bool intra = type_ == kQrtPicIdr || type_ == kQrtPicIntra;
  const int slice_type = intra ? 2 : 0;
  if (type_ == kQrtPicIdr) {
    idr_pic_id_ = static_cast<uint16_t>(idr_pic_id_ + 1);
    frame_num_ = 0;
    poc_ = 0;
    p->frame_num = rec_->frame_num = 0;
  }

  if (qrtFailed(st = PrepareLists(intra))) return st;
  if (type_ == kQrtPicLongTermRefresh) {
    // The picture repeats its first reference.
    qrtCYuvPicture* r = FirstRefSource();
    if (!r) return ns_status::kEncCoreRepeatNoRefSource;
    if (qrtFailed(st = ns_util::qrtCopyPicBase(*r, p))) return st;
  }
  if (qrtFailed(st = AnalysePicture(p))) return st;
  if (frame_time_us_ >= 0) rc_->SetFrameClockTime(frame_time_us_);
  if (qrtFailed(st = rc_->StartPicture(c, intra, type_ == kQrtPicLongTermRefresh && !type4_ref,
                                       type_ == kQrtPicLongTermRefresh && type4_ref, temporal_id_)))
    return st;
  if (qrtFailed(st = QuantisePicture(p))) return st;

  // A picture nothing predicts from needs no filtering, unless its reconstruction goes out:
  // decoders show it filtered.
  const bool shown = outside_recon_ && outside_recon_->plane[0];
  filter_mode_ =
      c[kQrtDeblockIdc] == 1 || (!c[kQrtFilterNonRef] && nal_ref_idc_ == 0 && !shown) ? 0 : 1;

  // Ranges of macroblock rows, moved by one row between odd and even frame_num, and bit writer
  // shares sized by them.
  ranges_.SetScale(true);
  range_count_ = threads_;
  ns_util::qrtSplitRows(frame_num_ & 1, &ranges_, static_cast<unsigned>(width_mbs_),
                        static_cast<unsigned>(height_mbs_), &range_count_);
  int offset = 0;
  for (int i = 0; i < threads_; ++i) {
    int share = 0;
    if (i < range_count_) {
      const auto* r = ranges_.At(static_cast<size_t>(i));
      share = static_cast<int>(r->last - r->first + 1) * kBytesPerMb + (i == 0 ? kHeaderRoom : 0);
    }
    share = std::min(share, area_size_ - offset) & ~15;
    share_size_[i] = share;
    writers_[i]->Attach(area_ + offset, share);
    writers_[i]->ClearNalEnds();
    offset += share;
  }

  if (intra && qrtFailed(st = WriteParamSets(writers_[0].get()))) return st;
  const int pps_type = PpsType(c);
  pps_chosen_ = nullptr;
  for (auto& pp : pps_)
    if (pp->pic_parameter_set_id == (c[kQrtMultiPps] ? pps_type : 0) &&
        pp->seq_parameter_set_id == 0)
      pps_chosen_ = pp.get();
  if (pps_type < 0 || !pps_chosen_) return ns_status::kEncCorePpsNotWritten;

  // The slice header template.
  nal_->nal_ref_idc = nal_ref_idc_;
  nal_->nal_unit_type = type_ == kQrtPicIdr ? 5 : 1;
  tmpl_->nal_ref_idc = nal_ref_idc_;
  tmpl_->nal_unit_type = nal_->nal_unit_type;
  tmpl_->SetParamSets(sps_.get(), pps_chosen_);
  tmpl_->slice_type = slice_type;
  tmpl_->pic_parameter_set_id = pps_chosen_->pic_parameter_set_id;
  tmpl_->frame_num = frame_num_;
  tmpl_->idr_pic_id = idr_pic_id_;
  tmpl_->pic_order_cnt_lsb = poc_;
  tmpl_->num_ref_idx_l0_active_minus1 = std::max(0, list0_count_ - 1);
  tmpl_->ref_list_modification = mod_;
  tmpl_->pred_weight_table = qrtPredWeightTable{};
  ApplyWeights();
  if (!intra) AttachHalfPlanes();
  tmpl_->dec_ref_pic_marking = marking_;
  tmpl_->cabac_init_idc = 0;
  SetConfig(cfg_);

  const auto [hint_mbs, hints] = PictureHints();
  for (int i = 0; i < range_count_; ++i) {
    qrtCEncSlice* s = slices_[i].get();
    if (qrtFailed(st = s->SetConfig(cfg_))) return st;
    s->SetHints(hint_mbs, hints);
    st = s->PrepareSlices(&info_, dec_mbs_.data(), width_mbs_, height_mbs_, type_);
    if (qrtFailed(st)) return st;
    if (!intra && qrtFailed(st = s->SetRefList(list0_, ref_pics_, list0_count_))) return st;
    s->SetMaps(intra ? nullptr : bg_map_, aq_->Offsets(), aq_->MaxQp());
    s->SetScreenMaps(intra ? nullptr : region_map_, intra ? nullptr : scroll_map_);
    work_[i] = Work{};
    work_[i].index = i;
    work_[i].src = p;
    work_[i].rec = rec_;
    work_[i].bs = writers_[i].get();
    work_[i].slice = s;
  }
  if (qrtFailed(st = type_ == kQrtPicIdr ? EncodeIdrSlices() : RunSlices())) return st;

  // Collect the writers in range order.
  uint32_t bits = 0;
  for (int i = 0; i < range_count_; ++i) {
    qrtCEncBitstream* bs = writers_[i].get();
    if (bs->Overflowed()) return ns_status::kEncCoreShareFull;
    if (bs->BitCount() == 0) continue;
    bits += bs->BitCount();
    *nal_count += bs->NalCount();
    writers[(*writer_count)++] = bs;
  }
  if ((static_cast<int64_t>(bits) + 7) / 8 > capacity) return ns_status::kEncCoreOutputTooSmall;

  static_mbs_ = CountStaticMbs();
  // Finish: filter, pad, advance the counters, mark.
  if (filter_mode_ == 1 && qrtFailed(st = FilterPicture())) return st;
  const bool is_ref = nal_ref_idc_ > 0;
  if (is_ref) {
    // Later pictures read what this one coded (co-located kinds and vectors).
    if (std::vector<qrtDecMb>* keep = RecordsOf(rec_)) {
      // The coders write every macroblock's record before anything reads it (the screen
      // core's attempts save and restore records within the picture), so the next picture
      // may start from the replaced records instead of a copy of these.
      if (keep->size() == dec_mbs_.size())
        keep->swap(dec_mbs_);
      else
        *keep = dec_mbs_;
    }
    rec_->PadBorders();
    frame_num_ = (frame_num_ + 1) % kMaxFrameNum;
  }
  poc_ = (poc_ + 1) % kMaxFrameNum;
  int skip = 0;
  rc_->EndPicture(temporal_id_, &skip, bits);
  c[kQrtSkipFrames] = skip;  // the session paces the layer by it
  if (qrtFailed(st = MarkPicture(is_ref))) return st;
  if (outside_recon_ && outside_recon_->plane[0]) {
    outside_recon_->format = kI420;
    if (qrtFailed(st = ns_util::qrtCopyPicBaseToPicture(outside_recon_, *rec_))) return st;
  }
  force_idr_ = false;
  rec_ = nullptr;
  return reflist_->NextCurrent(nullptr);
}

void qrtCEncoderCore::FillList0() {
  list0_count_ = std::min(list0_count_, reflist_->RefCount());
  for (int i = 0; i < list0_count_; ++i) {
    qrtCYuvPicture* r = reflist_->Ref(i);
    list0_[i] = r;
    qrtEncRefPic& e = ref_pics_[i];
    e = qrtMakeEncRefPic(*r);
    const std::vector<qrtDecMb>* rec = RecordsOf(r);
    e.mbs = rec && !rec->empty() ? rec->data() : nullptr;
    e.pic_type = r->kind;
  }
}

qrtStatus qrtCEncoderCore::PrepareLists(bool intra) {
  // List 0 and its source pictures.
  list0_count_ = 0;
  mod_ = qrtRefListModification{};
  int active = 0;
  qrtStatus st = 0;
  if (!intra) {
    if (qrtFailed(st = reflist_->BuildReordering(&mod_, &active))) return st;
    // The report's picture id copy names the reference this picture is predicted from, so that
    // a receiver admits it once it holds that one: after a loss the receiver confirms an older
    // picture, and a recovery picture predicted from it must not name the newest one it lacks.
    if (qrtFailed(st = reflist_->GetReferencePictureId(&pic_id_copy_[0]))) return st;
    list0_count_ = active;
    FillList0();
  }
  if (qrtFailed(st = reflist_->BuildMarkingCommands(&marking_))) return st;
  st = srclist_->SetMarkingInfo(&marking_, &mod_, reflist_->NextLongTermIndex(),
                                reflist_->LongTermSlots());
  if (qrtFailed(st) || intra) return st;
  if (qrtFailed(st = srclist_->BuildList0())) return st;
  return srclist_->SetModification(active, &mod_);
}

qrtStatus qrtCEncoderCore::MarkPicture(bool is_ref) {
  const qrtStatus st = srclist_->Mark(is_ref);
  return qrtFailed(st) ? st : reflist_->EndPicture(is_ref);
}

qrtStatus qrtCEncoderCore::Option(uint32_t code, void* object, void* value) {
  switch (code) {
    case kQrtCoreOptionHelper:
      // Takes effect for the thread geometry at the next Init.
      helper_ = static_cast<qrtCTrcVidHelper*>(object);
      helper_word_ = helper_ ? helper_->State() : 0;
      // The controller must not keep reading a source that is gone.
      if (rc_) rc_->SetExternalQp(SourceQp());
      return 0;
    case kQrtCoreOptionFrameTime:
      if (!value) return ns_status::kEncCoreNullWork;
      frame_time_us_ = std::max<int64_t>(*static_cast<const int64_t*>(value), 0);
      return 0;
    case kQrtCoreOptionRateSkip:
      if (rc_) {
        if (frame_time_us_ >= 0) rc_->SetFrameClockTime(frame_time_us_);
        rc_->NoteSkippedInput();
      }
      return 0;
    case kQrtCoreOptionStaticCount:
      if (!value) return ns_status::kEncCoreNullWork;
      *static_cast<int*>(value) = static_mbs_;
      return 0;
    case kQrtCoreOptionRecon:
      outside_recon_ = static_cast<qrtPicture*>(value);
      return 0;
    case kQrtCoreOptionReport: {
      if (!value) return ns_status::kEncCoreNullWork;
      auto* r = static_cast<qrtEncCoreReport*>(value);
      r->pic_id = pic_id_;
      r->layer_id = layer_id_;
      r->temporal_id = temporal_id_;
      r->idr = type_ == kQrtPicIdr;
      r->base_layer = temporal_id_ == 0;
      r->pic_id_copy = pic_id_copy_[0];
      r->type_is_idr = type_ == kQrtPicIdr;
      r->rc_value = rc_ ? rc_->GetAverageQp() : 0;
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace ns_avc
