#include "codec/avc/encoder/qrt_encode_session.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/encoder/qrt_enc_slice_threads.h"
#include "codec/avc/encoder/qrt_encoder_core.h"
#include "codec/avc/encoder/qrt_sc_encoder_core.h"
#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_info.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/base/qrt_yuv_pic_base.h"

namespace ns_avc {
namespace {

constexpr int kNalTableSpare = 257;
// Above this many pixels on the top layer the lower layers get pool threads of their own.
constexpr int64_t kParallelPixels = 921600;
// Pictures the rate history holds: how long a scene cut's cost counts against its successors.
constexpr int kCutHistoryPictures = 8;
// A P picture whose macroblocks are all skipped or copied is no larger than this for each of its
// slices plus a byte for every 32 macroblocks.
constexpr int64_t kEmptyPictureBytes = 32;

// The cores this process may use (its affinity), within the caller's cap.
int UsableThreads(const qrtCEncodeConfig& cfg) {
  const int cap = cfg.ThreadCap() > 0 ? cfg.ThreadCap() : kQrtMaxSliceThreads;
  return std::clamp(std::min(ns_util::qrtGetUsableCoreCount(), cap), 1, kQrtMaxSliceThreads);
}

// A record over the core's picture, its crop the layer's size.
qrtPicture View(const qrtCYuvPicture* p, int width, int height) {
  qrtPicture r;
  r.plane[0] = p->Y();
  r.plane[1] = p->U();
  r.plane[2] = p->V();
  r.stride[0] = p->LumaStride();
  r.stride[1] = r.stride[2] = p->ChromaStride();
  r.size[0] = p->LumaStride() * p->Height();
  r.size[1] = r.size[2] = p->ChromaStride() * (p->Height() / 2);
  r.width = p->Width();
  r.height = p->Height();
  r.crop_width = width;
  r.crop_height = height;
  r.format = kQrtI420;
  return r;
}

void FillRows(uint8_t* p, int stride, int x, int y, int w, int h, uint8_t v) {
  if (w <= 0 || h <= 0) return;
  for (int r = 0; r < h; ++r)
    std::memset(p + static_cast<ptrdiff_t>(y + r) * stride + x, v, static_cast<size_t>(w));
}

bool Restarts(uint8_t state) {
  return state == kQrtSlotNew || state == kQrtSlotGridChanged || state == kQrtSlotProfileChanged ||
         state == kQrtSlotRefCountChanged;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Single session.

qrtCEncodeSession::qrtCEncodeSession(const qrtEncSessionEnv& env) : env_(env) {}

qrtCEncodeSession::~qrtCEncodeSession() { qrtCEncodeSession::Uninit(); }

qrtStatus qrtCEncodeSession::Init(int layer_count, int layer_index, int slot_index) {
  Uninit();
  const unsigned usage = env_.config ? env_.config->Usage() : 0;
  qrtStatus st = 0;
  const uint32_t cpu = ns_util::qrtCpuFeatures();
  if (qrtIsScreenUsage(usage))
    core_ = qrtCScEncoderCore::Create(cpu, &st);
  else
    core_ = qrtCEncoderCore::Create(0, cpu, &st);
  trace_.reset(new (std::nothrow) ns_util::qrtCErrHelp(env_.events));
  if (!core_ || !trace_ || !env_.config || !env_.scheduler || !env_.preprocess) {
    Uninit();
    return ns_status::kEncSessionInitFailed;
  }
  layer_count_ = layer_count;
  layer_ = layer_index;
  slot_ = slot_index;
  since_idr_ = 0;
  position_ = 0;
  initialised_ = true;
  return 0;
}

qrtStatus qrtCEncodeSession::Uninit() {
  core_.reset();
  trace_.reset();
  ns_util::qrtAlignedFree(annexb_);
  annexb_ = nullptr;
  annexb_capacity_ = 0;
  index_.clear();
  nals_.clear();
  entry_ = qrtEncLayerOutput{};
  pic_ = nullptr;
  initialised_ = false;
  trace_armed_ = -1;
  return 0;
}

qrtStatus qrtCEncodeSession::Option(uint32_t type, void* object, void* value) {
  if (type == kQrtCoreOptionRecon) {
    if (!value) return ns_status::kEncSessionReconNull;
    recon_ = *static_cast<qrtPicture**>(value);
    return 0;
  }
  if (!core_) return ns_status::kEncSessionOptionNoCore;
  return core_->Option(type, object, value);
}

qrtStatus qrtCEncodeSession::Fail(qrtStatus st) {
  if (core_) core_->DropSourcePicture(1);
  pic_ = nullptr;
  if (trace_armed_ && qrtFailed(st) && trace_) {
    trace_armed_ = 0;
    const qrtEncLayerConfig& c = env_.config->Layer(layer_);
    trace_->Trace("[E]=%d,%d,%dx%d", static_cast<int>(st), kind_, c[kQrtWidth], c[kQrtHeight]);
  }
  const qrtEncKeyRequest key{layer_, 0};
  env_.scheduler->OnKeyRequest(key);
  return st;
}

qrtStatus qrtCEncodeSession::PreStep(bool* codes) {
  *codes = false;
  if (!initialised_) return ns_status::kEncSessionPreNotInit;
  qrtCEncodeConfig& cfg = *env_.config;
  const unsigned usage = cfg.Usage();
  qrtStatus st = 0;
  if ((usage == 2 || usage == 3) && !cfg.LayerState(layer_).region_update)
    st = env_.scheduler->RequestRefresh(layer_);
  // The core reads the transcoding source's hints through the video helper, this picture only.
  if (qrtSucceeded(st))
    st =
        core_->Option(kQrtCoreOptionHelper, cfg.SourceAttached() ? cfg.Helper() : nullptr, nullptr);
  if (qrtSucceeded(st) && Restarts(cfg.SlotState(slot_))) {
    qrtEncLayerConfig& c = cfg.Layer(layer_);
    // The coding tools the derivation leaves to the session.
    // CABAC wherever the profile has it: it costs less than CAVLC at every rate.
    c[kQrtEntropyMode] = c.ProfileIdc() != 66 ? 2 : 1;
    // One slice per thread: unless the caller asks for more, only as many as keep the frame
    // rate, since every slice boundary costs prediction.
    const float rate = c.FrameRate() > 0 ? c.FrameRate() : cfg.Sequence().input_rate;
    const qrtSliceThreadNeed need{int64_t{c[kQrtAlignedWidth] / 16} * (c[kQrtAlignedHeight] / 16),
                                  rate, ns_util::qrtGetUsableCoreCount(), cfg.ThreadCap()};
    c[kQrtMaxThreads] =
        layer_count_ > 1 || cfg.ConnectMode() == 3 ? 1 : qrtChooseSliceThreads(need);
    c[kQrtRepeatFirstIdr] = qrtIsScreenUsage(usage) ? 1 : 0;
    // Text blocks only where the full decision may choose them: other screen streams and all
    // camera streams stay standard H.264 (the SPS field after the constraint flags is 0).
    c[kQrtSpsMarker] = qrtIsScreenUsage(usage) && c[kQrtModeDecisionLevel] >= 4 ? 1 : 0;
    st = core_->Init(&c);
    since_idr_ = 0;
    since_cut_ = kCutHistoryPictures;
    position_ = 0;
    step_share_ = coded_share_ = 0;
    if (chain_)
      chain_->Init(c[kQrtAlignedWidth], c[kQrtAlignedHeight], c[kQrtWidth], c[kQrtHeight]);
  }
  if (qrtFailed(st)) return Fail(st);
  if (cfg.Layer(layer_)[kQrtFrameClock]) {
    // Every input advances the rate control's clock, coded or skipped, so that skipped
    // pictures give their time back to the budget.
    const double rate = cfg.Sequence().input_rate;
    if (rate > 0) {
      // From one frame interval on: a zero time means "not stamped" to the history.
      auto us = static_cast<int64_t>(static_cast<double>(inputs_ + 1) * 1e6 / rate);
      core_->Option(kQrtCoreOptionFrameTime, nullptr, &us);
    }
  }
  ++inputs_;
  *codes = !env_.scheduler->ShouldSkip(layer_);
  return 0;
}

qrtStatus qrtCEncodeSession::Encode(const qrtPicture* input, qrtEncOutput* output) {
  if (!input || !output) return ns_status::kEncSessionReconNull;
  bool codes = false;
  qrtStatus st = PreStep(&codes);
  if (qrtFailed(st)) return st;
  qrtCEncodeConfig& cfg = *env_.config;
  if (!chain_) {
    // Made on the first input (the multi-spatial session's children do without).
    chain_.reset(new (std::nothrow) qrtCInputChain(ns_util::qrtCpuFeatures()));
    const qrtEncLayerConfig& c = cfg.Layer(layer_);
    if (chain_)
      chain_->Init(c[kQrtAlignedWidth], c[kQrtAlignedHeight], c[kQrtWidth], c[kQrtHeight]);
  }
  if (chain_) chain_->Add(*input);
  // A skip that only the rate control asked for does not hold back a scene cut (camera usages):
  // the input is prepared, which measures the cut, and coded only when it is one.
  const bool rate_skip = !codes && env_.scheduler->SkippedForRate(layer_);
  const bool cut_check = rate_skip && !qrtIsScreenUsage(cfg.Usage());
  if (rate_skip && !cut_check) core_->Option(kQrtCoreOptionRateSkip, nullptr, nullptr);
  if (!codes && !cut_check) return KeepDroppedChanges(*input);
  bool ready = false;
  // A transcoding source numbers the pictures.
  const uint16_t pic_id = cfg.Source() ? cfg.Source()->picture_id : cfg.PicId();
  if (qrtFailed(st = Prepare(*input, pic_id, &ready)) || !ready) return st;
  if (cut_check && !cfg.Layer(layer_)[kQrtForceIdr]) {
    core_->DropSourcePicture(1);
    pic_ = nullptr;
    core_->Option(kQrtCoreOptionRateSkip, nullptr, nullptr);
    return 0;
  }
  if (qrtFailed(st = Code(&entry_))) return st;
  if (entry_.nBytes == 0) return 0;
  if (chain_) chain_->Restart();
  coded_share_ = step_share_;
  output->pLayers[0] = entry_;
  output->nFilled = 1;
  cfg.AdvancePicId();
  return 0;
}

qrtStatus qrtCEncodeSession::Prepare(const qrtPicture& input, uint16_t pic_id, bool* ready) {
  *ready = false;
  if (!initialised_ || !core_) return ns_status::kEncSessionCodeNotInit;
  qrtCEncodeConfig& cfg = *env_.config;
  qrtEncLayerConfig& c = cfg.Layer(layer_);
  entry_.nBytes = 0;
  entry_.nNalNum = 0;
  kind_ = 0;
  pic_id_ = pic_id;

  // The output buffer: room for the core's largest picture in Annex B form.
  const int64_t mbs = int64_t{c[kQrtAlignedWidth] / 16} * (c[kQrtAlignedHeight] / 16);
  const int64_t want = std::max<int64_t>(
      2 * int64_t{c[kQrtAlignedWidth]} * c[kQrtAlignedHeight],
      qrtAnnexBBound(mbs * qrtCEncoderCore::kBytesPerMb + qrtCEncoderCore::kHeaderRoom, 1 << 12));
  if (want > (int64_t{1} << 30)) return Fail(ns_status::kEncSessionNoMemory);
  if (annexb_capacity_ < want) {
    ns_util::qrtAlignedFree(annexb_);
    annexb_ = static_cast<uint8_t*>(ns_util::qrtAlignedMallocZero(static_cast<size_t>(want)));
    annexb_capacity_ = annexb_ ? static_cast<int>(want) : 0;
    if (!annexb_) return Fail(ns_status::kEncSessionNoMemory);
  }
  qrtStatus st = core_->Option(kQrtCoreOptionRecon, nullptr, recon_);
  if (qrtFailed(st)) return Fail(st);

  // The core's input picture, filled unless a long-term refresh codes the last one again.
  qrtCYuvPicture* pic = nullptr;
  if (qrtFailed(st = core_->AcquireSourcePicture(&pic))) return Fail(st);
  if (!pic) return KeepDroppedChanges(input);
  qrtCEncScheduler& sched = *env_.scheduler;
  sched.UpdateRandomAccess(layer_);
  sched.DecideLongTermRefresh(layer_, since_idr_);
  step_share_ = 0;
  if (!sched.LongTermRefreshDue(layer_)) {
    sched.UpdateSteadyPhase(layer_, since_idr_);
    // In the steady phase a scene change is measured against the last coded picture's source.
    // A reference chosen by receiver feedback is not looked up: no measurement then.
    qrtPicture scene_view;
    const qrtPicture* scene = nullptr;
    const qrtCYuvPicture* prev = nullptr;
    if (c[kQrtSteadyPhase] && !sched.FeedbackMatched(layer_)) {
      if ((prev = core_->PreviousSourcePicture(pic))) {
        scene_view = View(prev, c[kQrtWidth], c[kQrtHeight]);
        scene = &scene_view;
      }
    }
    // A fresh start asked for (the caller's IDR, a receiver's refresh request) is kept whatever
    // the motion; only the scene-change test's own cut is checked against it.
    const bool asked = c[kQrtForceIdr] != 0;
    if (qrtFailed(st = Preprocess(pic, input, scene))) return Fail(st);
    // The test counts changed blocks at the zero vector: a fast pan (or one doubled by dropped
    // inputs) changes them all, yet predicts well at its vector, and an IDR picture there costs
    // several P pictures' bits and the drops that pay for it. A cut is judged between
    // consecutive inputs: a move followed through the dropped inputs is none, however far it
    // took the content from the last coded picture (then mostly intra macroblocks of a P
    // picture), and neither is a fade, which comes step by step.
    if (!asked && c[kQrtForceIdr] && prev) {
      bool cut = !core_->MotionExplains(*pic, *prev, &step_share_);
      if (cut && !(chain_ && chain_->Judge(coded_share_, &cut, &step_share_)))
        cut = qrtIsCut(coded_share_, step_share_);
      if (!cut) c[kQrtForceIdr] = 0;
    }
  } else if (qrtFailed(st = KeepDroppedChanges(input))) {
    // The refresh codes the previous input again; this one's changes come with the next.
    return Fail(st);
  }
  if (qrtFailed(st = UpdateHelper())) return Fail(st);
  pic_ = pic;
  *ready = true;
  return 0;
}

qrtStatus qrtCEncodeSession::UpdateHelper() {
  qrtCEncodeConfig& cfg = *env_.config;
  qrtCTrcVidHelper* helper = cfg.Helper();
  if (!cfg.Source() || !helper || !helper->Import()) return 0;
  qrtEncLayerConfig& c = cfg.Layer(layer_);
  const int mbw = c[kQrtAlignedWidth] / 16, mbh = c[kQrtAlignedHeight] / 16;
  if (qrtStatus st = helper->SetMbCount(mbw * mbh); qrtFailed(st)) return st;
  qrtTrcImport* im = helper->Import();
  im->target_mb_width = mbw;
  im->target_mb_height = mbh;
  im->crop_x = im->crop_y = 0;
  im->width = c[kQrtWidth];
  im->height = c[kQrtHeight];
  qrtVidHelperUpdateSource(im);
  qrtVidHelperDecideMode(im);
  qrtVidHelperConvert(im);
  // How far mode decision follows the source: closely for a direct copy, less when converted,
  // not at all without hints.
  if (im->mode < 0 || im->mode > 2) return ns_status::kEncSessionSourceMode;
  c[kQrtModeDecisionLevel] = c[kQrtModeCostLevel] = im->mode + 1;
  return 0;
}

qrtStatus qrtCEncodeSession::Code(qrtEncLayerOutput* out) {
  if (!initialised_ || !core_ || !pic_) return ns_status::kEncSessionCodeNotInit;
  qrtCEncodeConfig& cfg = *env_.config;
  qrtEncLayerConfig& c = cfg.Layer(layer_);
  qrtCEncScheduler& sched = *env_.scheduler;
  qrtCYuvPicture* pic = pic_;
  pic_ = nullptr;

  // Kind and temporal id.
  kind_ = sched.DecidePictureKind(layer_, since_idr_);
  if (kind_ == kQrtPicIdr) {
    since_idr_ = 0;
    position_ = 0;
    trace_armed_ = -1;
  }
  sched.MarkRandomAccess(layer_, kind_);
  temporal_id_ = static_cast<uint8_t>(sched.DecideTemporalId(layer_, kind_, &position_));
  sched.PrepareLayerValues(layer_, kind_, temporal_id_, env_.preprocess->content_info());

  // An unchanged input coded while a still screen is refined.
  c[kQrtStillRefine] = qrtIsScreenUsage(cfg.Usage()) && !cfg.LayerState(layer_).region_update &&
                       kind_ == kQrtPicP && empty_refines_ < 2;
  // Coding; the core may change kind and temporal id.
  pic->pic_id = pic_id_;
  pic->kind = kind_;
  pic->temporal_id = temporal_id_;
  qrtCEncBitstream* writers[qrtCEncoderCore::kMaxThreads] = {};
  int count = 0, nal_count = 0;
  qrtStatus st = core_->EncodePicture(pic, annexb_capacity_, writers, &count, &nal_count);
  if (qrtFailed(st)) return Fail(st);
  kind_ = pic->kind;
  temporal_id_ = pic->temporal_id;
  if (count == 0) return 0;

  // Annex B with the NAL table; the total is checked before each piece is copied.
  const size_t table = static_cast<size_t>(nal_count) + kNalTableSpare;
  if (index_.size() < table) {
    index_.resize(table);
    nals_.resize(table);
  }
  qrtNalIndex index{index_.data(), static_cast<int>(index_.size()), 0};
  int bytes = 0;
  for (int i = 0; i < count; ++i) {
    if (!writers[i]) return Fail(ns_status::kEncSessionMissingPiece);
    uint8_t* src = nullptr;
    int src_cap = 0;
    writers[i]->GetBuffer(&src, &src_cap);
    const int64_t need = qrtAnnexBBound((writers[i]->BitCount() + 7) / 8, writers[i]->NalCount());
    int len = 0;
    if (bytes + need > annexb_capacity_ ||
        qrtFailed(qrtWriteAnnexBNals(&index, writers[i]->NalEnds(), writers[i]->NalCount(),
                                     annexb_ + bytes, annexb_capacity_ - bytes, src, &len))) {
      entry_.nBytes = 0;
      return Fail(ns_status::kEncSessionAnnexBFull);
    }
    bytes += len;
  }

  // The picture information.
  qrtEncCoreReport report{};
  if (qrtFailed(st = core_->Option(kQrtCoreOptionReport, nullptr, &report))) return Fail(st);
  info_ = qrtEncPicInfo{};
  info_.nPicId = report.pic_id;
  info_.nDependencyId = static_cast<uint8_t>(layer_);
  info_.nTemporalId = temporal_id_;
  info_.bKeyPicture = report.idr;
  info_.bBaseTemporalLayer = temporal_id_ == 0;
  info_.nPicId2 = report.pic_id_copy;
  info_.bIdr = report.type_is_idr;
  info_.nAverageQp = report.rc_value;
  for (int i = 0; i < index.count; ++i) {
    const qrtNalIndexEntry& e = index_[static_cast<size_t>(i)];
    nals_[static_cast<size_t>(i)] = {e.payload, static_cast<uint32_t>(e.length),
                                     static_cast<uint32_t>(e.length2), &info_,
                                     sizeof(qrtEncPicInfo)};
  }

  // Bookkeeping: the inputs the rate control asks this layer to drop. A scene cut's IDR picture
  // overspends while it stays in the rate history; the new scene is coded meanwhile, the
  // overspend paid back through smaller frame targets, so that it does not show late.
  if (c[kQrtForceIdr] && kind_ == kQrtPicIdr) since_cut_ = 0;
  sched.SetSkipCounter(layer_, since_cut_ < kCutHistoryPictures ? 0 : c[kQrtSkipFrames]);
  since_cut_ = std::min(since_cut_ + 1, kCutHistoryPictures);
  if (qrtIsScreenUsage(cfg.Usage()) && kind_ != kQrtPicLongTermRefresh)
    NoteRefinement(bytes, nal_count);
  int32_t static_mbs = 0;
  if (cfg.ConnectMode() == 0 && cfg.Sequence().layers[layer_].nStaticMbRate)
    core_->Option(kQrtCoreOptionStaticCount, nullptr, &static_mbs);
  sched.AfterPicture(layer_, kind_, pic_id_, temporal_id_, static_mbs);
  sched.ResetPictureFlags(layer_);
  if (kind_ == kQrtPicIdr || kind_ == kQrtPicIntra) {
    since_idr_ = 0;
    trace_armed_ = -1;
  }
  ++since_idr_;

  // The layer's output entry.
  entry_.pBytes = annexb_;
  entry_.nCapacity = static_cast<uint32_t>(annexb_capacity_);
  entry_.nBytes = static_cast<uint32_t>(bytes);
  entry_.pPicInfo = &info_;
  entry_.nPicInfoSize = sizeof(qrtEncPicInfo);
  entry_.pNals = nals_.data();
  entry_.nNalCapacity = static_cast<uint32_t>(nals_.size());
  entry_.nNalNum = static_cast<uint32_t>(index.count);
  if (out != &entry_) *out = entry_;
  return 0;
}

void qrtCEncodeSession::NoteRefinement(int64_t bytes, int slices) {
  const qrtEncLayerConfig& c = env_.config->Layer(layer_);
  const bool changed =
      env_.config->LayerState(layer_).region_update || kind_ == kQrtPicIdr || kind_ == kQrtPicIntra;
  const int64_t mbs = int64_t{c[kQrtAlignedWidth] / 16} * (c[kQrtAlignedHeight] / 16);
  // Two in a row: one that kept the last picture's QP after an overshoot may find nothing at
  // that QP.
  if (changed || bytes > kEmptyPictureBytes * std::max(slices, 1) + mbs / 32)
    empty_refines_ = 0;
  else
    ++empty_refines_;
  env_.scheduler->SetRefining(layer_, empty_refines_ < 2);
}

qrtStatus qrtCEncodeSession::Preprocess(qrtCYuvPicture* core_picture, const qrtPicture& input,
                                        const qrtPicture* scene) {
  qrtCEncodeConfig& cfg = *env_.config;
  qrtEncLayerConfig& c = cfg.Layer(layer_);
  qrtCEncPreprocess& pre = *env_.preprocess;
  pre.SetUsage(cfg.Usage());
  pre.SetConnect(cfg.ConnectMode(), cfg.ConnectFlags());
  pre.SetConfig(&cfg.Preproc(), &c);
  pre.SetOutsidePictures(nullptr, scene);
  const int lw = c[kQrtWidth], lh = c[kQrtHeight];
  if (!core_picture || core_picture->Width() < lw || core_picture->Height() < lh)
    return ns_status::kPreFinalCopy;
  qrtPicture out = View(core_picture, lw, lh);
  qrtStatus st = pre.Run(&out, &input);
  if (qrtFailed(st)) return st;
  // The coded area beyond the layer's size: black.
  const int cw = core_picture->Width(), ch = core_picture->Height();
  FillRows(core_picture->Y(), core_picture->LumaStride(), lw, 0, cw - lw, ch, 0);
  FillRows(core_picture->Y(), core_picture->LumaStride(), 0, lh, lw, ch - lh, 0);
  for (uint8_t* p : {core_picture->U(), core_picture->V()}) {
    FillRows(p, core_picture->ChromaStride(), lw / 2, 0, (cw - lw) / 2, ch / 2, 128);
    FillRows(p, core_picture->ChromaStride(), 0, lh / 2, lw / 2, (ch - lh) / 2, 128);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Multi-spatial session.

qrtCEncodeMultiSpatialSession::qrtCEncodeMultiSpatialSession(const qrtEncSessionEnv& env)
    : qrtCEncodeSession(env) {}

qrtCEncodeMultiSpatialSession::~qrtCEncodeMultiSpatialSession() { Uninit(); }

qrtStatus qrtCEncodeMultiSpatialSession::Init(int layer_count, int, int) {
  Uninit();
  for (int slot = 0; slot < 4; ++slot) {
    qrtStatus st = 0;
    child_pre_[slot] = qrtCEncPreprocess::CreateChild(env_.preprocess, &st);
    if (child_pre_[slot]) {
      qrtEncSessionEnv env = env_;
      env.preprocess = child_pre_[slot].get();
      children_[slot].reset(new (std::nothrow) qrtCEncodeSession(env));
    }
    if (!child_pre_[slot] || !children_[slot]) {
      Uninit();
      return qrtFailed(st) ? st : ns_status::kEncMultiInitFailed;
    }
  }
  layer_count_ = layer_count;
  initialised_ = true;
  return 0;
}

qrtStatus qrtCEncodeMultiSpatialSession::Uninit() {
  for (auto& child : children_) child.reset();
  for (auto& pre : child_pre_) pre.reset();
  initialised_ = false;
  return 0;
}

qrtStatus qrtCEncodeMultiSpatialSession::Option(uint32_t type, void* object, void* value) {
  if (type == kQrtCoreOptionRecon) {
    if (!value) return ns_status::kEncSessionReconNull;
    recon_array_ = *static_cast<qrtPicture**>(value);
    return 0;
  }
  qrtStatus st = 0;
  for (auto& child : children_) {
    if (!child) continue;
    st = child->Option(type, object, value);
    if (qrtSucceeded(st)) break;
  }
  return st;
}

qrtStatus qrtCEncodeMultiSpatialSession::Run(void* arg) {
  auto* item = static_cast<Item*>(arg);
  item->status = item->child->Code(item->entry);
  return item->status;
}

qrtStatus qrtCEncodeMultiSpatialSession::Encode(const qrtPicture* input, qrtEncOutput* output) {
  if (!initialised_) return ns_status::kEncMultiNotInit;
  if (!input || !output) return ns_status::kEncSessionReconNull;
  qrtCEncodeConfig& cfg = *env_.config;
  // 1. The parent picture at the top layer's size, shared by every layer.
  if (env_.scheduler->ShouldSkipInput()) {
    for (int slot = 0; slot < 4; ++slot) {
      const uint8_t state = cfg.SlotState(slot);
      if (state != kQrtSlotNone && state != kQrtSlotRemoved && children_[slot]->Initialised())
        children_[slot]->CountDroppedInput();
    }
    return env_.preprocess->CarryDroppedChanges(*input);
  }
  qrtCEncPreprocess& pre = *env_.preprocess;
  pre.SetUsage(cfg.Usage());
  pre.SetConnect(cfg.ConnectMode(), cfg.ConnectFlags());
  pre.SetConfig(&cfg.Preproc(), &cfg.Layer(cfg.LayerCount() - 1));
  pre.SetOutsidePictures(nullptr, nullptr);
  qrtStatus st = pre.Run(&parent_, input);
  if (qrtFailed(st)) return st;

  // 2. Which layers code this input; their pictures are prepared here, on the caller's thread.
  int n = 0;
  for (int slot = 0; slot < 4; ++slot) {
    const uint8_t state = cfg.SlotState(slot);
    if (state == kQrtSlotNone) continue;
    qrtCEncodeSession* child = children_[slot].get();
    if (state == kQrtSlotRemoved) {
      child->Uninit();
      continue;
    }
    const int layer = cfg.SlotLayer(slot);
    if (layer < 0) return ns_status::kEncMultiLayerIndex;
    if (Restarts(state) || !child->Initialised()) {
      if (qrtFailed(st = child->Init(cfg.LayerCount(), layer, slot))) return st;
    }
    bool codes = false;
    if (qrtFailed(st = child->PreStep(&codes))) return st;
    if (!codes) {
      if (qrtFailed(st = child->KeepDroppedChanges(parent_))) return st;
      continue;
    }
    child->SetReconRecord(recon_array_ ? &recon_array_[layer] : nullptr);
    bool ready = false;
    if (qrtFailed(st = child->Prepare(parent_, cfg.PicId(), &ready))) return st;
    cfg.AdvancePicId();
    if (!ready) continue;
    items_[n] = Item{child, layer, &output->pLayers[layer], 0};
    ++n;
  }
  if (n == 0) return 0;

  // 3. Threads: one per item up to the usable cores and the caller's cap, one in all for small
  // top layers.
  const qrtEncLayerParam& top = cfg.TopLayer();
  int threads = n;
  if (threads > 1 && int64_t{top.stSize.nWidth} * top.stSize.nHeight <= kParallelPixels)
    threads = 1;
  if (threads > 1) threads = std::min(threads, UsableThreads(cfg));
  last_threads_ = threads;
  ns_util::qrtCThreadMgr* pool = nullptr;
  if (threads > 1) {
    if (qrtFailed(st = pool_.EnsurePool(threads))) return st;
    pool = pool_.Pool();
  }

  // 4. The top layer on this thread, the others on the pool (or here, in order, without one).
  Item* top_item = nullptr;
  for (int i = 0; i < n; ++i) {
    Item& item = items_[i];
    if (item.layer + 1 == cfg.LayerCount()) {
      top_item = &item;
    } else if (!pool) {
      Run(&item);
    } else if (qrtFailed(st = pool->Run(this, &item))) {
      pool->WaitAll();
      pool->Result();
      return st;
    }
  }
  if (top_item) Run(top_item);
  if (pool) {
    pool->WaitAll();
    pool->Result();
  }
  // The first failing layer's status, in layer order.
  for (int i = 0; i < n; ++i)
    if (qrtFailed(items_[i].status)) return items_[i].status;
  for (int i = 0; i < n; ++i)
    if (items_[i].entry->nBytes) ++output->nFilled;
  return 0;
}

}  // namespace ns_avc
