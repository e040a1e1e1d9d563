#include "codec/avc/encoder/qrt_encode_session.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/encoder/qrt_encoder_core.h"
#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_info.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/base/qrt_yuv_pic_base.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"

namespace ns_avc {
namespace {

constexpr uint32_t kVppConvert = 1, kVppRotate = 2, kVppBilinear = 4, kVppDenoise = 8,
                   kVppUpsample = 16;
constexpr int kNalTableSpare = 257;
// Above this many pixels on the top layer the lower layers get pool threads of their own.
constexpr int64_t kParallelPixels = 921600;

constexpr int Even(int x) { return (x + 1) & ~1; }
constexpr int Align16(int x) { return (x + 15) & ~15; }

int CoreCount() {
  int n = ns_util::qrtGetPhysicalCoreCount();
  if (n < 1) n = ns_util::qrtGetLogicalProcessorCount();
  return std::clamp(n, 1, 8);
}

// A record over the visible part of the core's picture.
qrtPicture View(qrtCYuvPicture* p, int width, int height) {
  qrtPicture r;
  r.plane[0] = p->Y();
  r.plane[1] = p->U();
  r.plane[2] = p->V();
  r.stride[0] = p->LumaStride();
  r.stride[1] = r.stride[2] = p->ChromaStride();
  r.size[0] = p->LumaStride() * p->Height();
  r.size[1] = r.size[2] = p->ChromaStride() * (p->Height() / 2);
  r.width = width;
  r.height = height;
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

// Copies src's visible area into dst's at (x, y).
void CopyInto(const qrtPicture& src, qrtPicture* dst, int x, int y) {
  for (int p = 0; p < 3; ++p) {
    const int sh = p ? 1 : 0;
    const int w = src.crop_width >> sh, h = src.crop_height >> sh;
    const uint8_t* s = src.plane[p] + static_cast<ptrdiff_t>(src.crop_y >> sh) * src.stride[p] +
                       (src.crop_x >> sh);
    uint8_t* d = dst->plane[p] + static_cast<ptrdiff_t>((dst->crop_y + y) >> sh) * dst->stride[p] +
                 ((dst->crop_x + x) >> sh);
    for (int r = 0; r < h; ++r)
      std::memcpy(d + static_cast<ptrdiff_t>(r) * dst->stride[p],
                  s + static_cast<ptrdiff_t>(r) * src.stride[p], static_cast<size_t>(w));
  }
}

// The I420 planes hold the visible area (sizes checked when the record gives them).
bool PlanesHold(const qrtPicture& p) {
  if (p.crop_x < 0 || p.crop_y < 0 || p.crop_width <= 0 || p.crop_height <= 0) return false;
  for (int i = 0; i < 3; ++i) {
    const int sh = i ? 1 : 0;
    const int64_t right = (int64_t{p.crop_x} + p.crop_width) >> sh;
    const int64_t rows = (int64_t{p.crop_y} + p.crop_height) >> sh;
    if (!p.plane[i] || p.stride[i] < right) return false;
    if (p.size[i] && int64_t{p.size[i]} < (rows - 1) * p.stride[i] + right) return false;
  }
  return true;
}

// Centres src's visible area in dst's (black border: luma 0, chroma 128).
qrtStatus Centre(const qrtPicture& src, qrtPicture* dst) {
  const int dw = dst->crop_width, dh = dst->crop_height;
  if (src.crop_width > dw || src.crop_height > dh) return ns_status::kEncSessionCentreSmall;
  const int ox = ((dw - src.crop_width) / 2 + 1) & ~1, oy = ((dh - src.crop_height) / 2 + 1) & ~1;
  const int x = std::min(ox, dw - src.crop_width) & ~1, y = std::min(oy, dh - src.crop_height) & ~1;
  if (src.crop_width != dw || src.crop_height != dh) {
    for (int p = 0; p < 3; ++p) {
      const int sh = p ? 1 : 0;
      FillRows(dst->plane[p], dst->stride[p], dst->crop_x >> sh, dst->crop_y >> sh, dw >> sh,
               dh >> sh, p ? 128 : 0);
    }
  }
  CopyInto(src, dst, x, y);
  return 0;
}

}  // namespace

qrtStatus qrtEncI420Buffer::Ensure(int width, int height) {
  const int aw = Align16(width), ah = Align16(height);
  if (pic.width != width || pic.height != height || mem.empty()) {
    const size_t luma = static_cast<size_t>(aw) * ah;
    mem.assign(luma * 3 / 2, 0);
    pic = qrtPicture{};
    pic.plane[0] = mem.data();
    pic.plane[1] = mem.data() + luma;
    pic.plane[2] = pic.plane[1] + luma / 4;
    pic.stride[0] = aw;
    pic.stride[1] = pic.stride[2] = aw / 2;
    pic.size[0] = static_cast<int32_t>(luma);
    pic.size[1] = pic.size[2] = static_cast<int32_t>(luma / 4);
    pic.width = width;
    pic.height = height;
    pic.format = kQrtI420;
  }
  pic.crop_x = pic.crop_y = 0;
  pic.crop_width = width;
  pic.crop_height = height;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Single session.

qrtCEncodeSession::qrtCEncodeSession(const qrtEncSessionEnv& env, int role)
    : env_(env), role_(role) {}

qrtCEncodeSession::~qrtCEncodeSession() { qrtCEncodeSession::Uninit(); }

qrtStatus qrtCEncodeSession::Init(int layer_count, int layer_index, int slot_index) {
  Uninit();
  const unsigned usage = env_.config ? env_.config->Usage() : 0;
  qrtStatus st = 0;
  core_ = qrtCEncoderCore::Create(qrtIsScreenUsage(usage) ? 1 : 0, ns_util::qrtCpuFeatures(), &st);
  trace_.reset(new (std::nothrow) ns_util::qrtCErrHelp(env_.events));
  // Children code on pool threads at the same time: each scales with a processing object of
  // its own.
  if (role_ == kQrtRoleChild && !own_vpp_) {
    own_vpp_ = ns_vpp::qrtCVppWrapper::Create();
    if (own_vpp_ && qrtSucceeded(own_vpp_->Init(nullptr, 0))) env_.vpp = own_vpp_.get();
  }
  if (!core_ || !trace_ || !env_.config || !env_.steps || (role_ == kQrtRoleChild && !own_vpp_)) {
    Uninit();
    return ns_status::kEncSessionInitFailed;
  }
  layer_count_ = layer_count;
  layer_ = layer_index;
  slot_ = slot_index;
  since_idr_ = 0;
  position_ = 0;
  skip_counter_ = 0;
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
  if (trace_armed_ && qrtFailed(st) && trace_) {
    trace_armed_ = 0;
    const qrtEncLayerConfig& c = env_.config->Layer(layer_);
    trace_->Trace("[E]=%d,%d,%dx%d", static_cast<int>(st), kind_, c[kQrtWidth], c[kQrtHeight]);
  }
  env_.steps->OnKeyRequest(layer_, 0);
  return st;
}

qrtStatus qrtCEncodeSession::PreStep(bool* codes) {
  *codes = false;
  if (!initialised_) return ns_status::kEncSessionPreNotInit;
  qrtCEncodeConfig& cfg = *env_.config;
  const unsigned usage = cfg.Usage();
  qrtStatus st = 0;
  if ((usage == 2 || usage == 3) && !cfg.LayerState(layer_).region_update)
    st = env_.steps->RequestRefresh(layer_);
  if (qrtSucceeded(st)) {
    const uint8_t state = cfg.SlotState(slot_);
    if (state == kQrtSlotNew || state == kQrtSlotGridChanged || state == kQrtSlotProfileChanged ||
        state == kQrtSlotRefCountChanged) {
      qrtEncLayerConfig& c = cfg.Layer(layer_);
      // The coding tools the derivation leaves to the session.
      const bool main_tools = c.ProfileIdc() != 66 && c[kQrtMainProfileTools];
      c[kQrtEntropyMode] = main_tools ? 2 : 1;
      c[kQrtMaxThreads] = role_ == kQrtRoleChild ? 1 : CoreCount();
      st = core_->Init(&c);
      since_idr_ = 0;
      position_ = 0;
    }
  }
  if (qrtFailed(st)) return Fail(st);
  *codes = !env_.steps->ShouldSkip(layer_, &skip_counter_);
  return 0;
}

qrtStatus qrtCEncodeSession::Encode(const qrtPicture* input, qrtEncOutput* output) {
  if (!input || !output) return ns_status::kEncSessionReconNull;
  bool codes = false;
  qrtStatus st = PreStep(&codes);
  if (qrtFailed(st) || !codes) return st;
  qrtCEncodeConfig& cfg = *env_.config;
  const uint16_t pic_id = cfg.PicId();
  st = Code(*input, &entry_, pic_id);
  if (qrtFailed(st)) return st;
  if (entry_.nBytes == 0) return 0;
  output->pLayers[0] = entry_;
  output->nFilled = 1;
  cfg.AdvancePicId();
  return 0;
}

qrtStatus qrtCEncodeSession::Code(const qrtPicture& input, qrtEncLayerOutput* out,
                                  uint16_t pic_id) {
  if (!initialised_ || !core_) return ns_status::kEncSessionCodeNotInit;
  qrtCEncodeConfig& cfg = *env_.config;
  qrtEncLayerConfig& c = cfg.Layer(layer_);
  entry_.nBytes = 0;
  entry_.nNalNum = 0;
  kind_ = 0;

  // a. The output buffer: room for the core's largest picture in Annex B form.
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
  // Pictures nothing predicts from are filtered only when someone reads their reconstruction
  // (a decoder filters them all).
  c[kQrtFilterNonRef] = recon_ && recon_->plane[0] ? 1 : 0;
  qrtStatus st = core_->Option(kQrtCoreOptionRecon, nullptr, recon_);
  if (qrtFailed(st)) return Fail(st);

  // b, c. The core's input picture, filled at the layer's size.
  qrtCYuvPicture* pic = nullptr;
  if (qrtFailed(st = core_->AcquireSourcePicture(&pic))) return Fail(st);
  if (!pic) return 0;
  qrtCEncPictureSteps& steps = *env_.steps;
  steps.UpdateRandomAccess(layer_);
  const bool refresh = steps.DecideLongTermRefresh(layer_, since_idr_);
  steps.UpdateSteadyPhase(layer_, since_idr_, refresh);
  if (qrtFailed(st = Preprocess(pic, input))) return Fail(st);

  // e. Kind and temporal id.
  kind_ = steps.DecidePictureKind(layer_, since_idr_, refresh);
  if (kind_ == kQrtPicIdr) {
    since_idr_ = 0;
    position_ = 0;
    trace_armed_ = -1;
  }
  steps.MarkRandomAccess(layer_, kind_);
  temporal_id_ = steps.DecideTemporalId(layer_, kind_, &position_);
  steps.PrepareLayerValues(layer_, kind_, temporal_id_);

  // f. Coding; the core may change kind and temporal id.
  pic->pic_id = pic_id;
  pic->kind = kind_;
  pic->temporal_id = temporal_id_;
  qrtCEncBitstream* writers[qrtCEncoderCore::kMaxThreads] = {};
  int count = 0, nal_count = 0;
  st = core_->EncodePicture(pic, annexb_capacity_, writers, &count, &nal_count);
  if (qrtFailed(st)) return Fail(st);
  kind_ = pic->kind;
  temporal_id_ = pic->temporal_id;
  if (count == 0) return 0;

  // g. Annex B with the NAL table; the total is checked before each piece is copied.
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

  // h. The picture information.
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
  for (int i = 0; i < index.count; ++i)
    nals_[static_cast<size_t>(i)] = {index_[static_cast<size_t>(i)].payload,
                                     static_cast<uint32_t>(index_[static_cast<size_t>(i)].length),
                                     static_cast<uint32_t>(index_[static_cast<size_t>(i)].length2),
                                     &info_, sizeof(qrtEncPicInfo)};

  // i, j. Bookkeeping.
  if (!c[kQrtFrameClock]) skip_counter_ = c[kQrtSkipFrames];
  int32_t static_mbs = 0;
  if (cfg.ConnectMode() == 0 && cfg.Sequence().layers[layer_].nStaticMbRate)
    core_->Option(kQrtCoreOptionStaticCount, nullptr, &static_mbs);
  steps.AfterPicture(layer_, kind_, pic_id, temporal_id_, static_mbs);
  steps.ResetPictureFlags(layer_);
  if (kind_ == kQrtPicIdr || kind_ == kQrtPicIntra) {
    since_idr_ = 0;
    position_ = kind_ == kQrtPicIdr && c[kQrtTemporalLayerNum] > 1 ? 1 : 0;
    trace_armed_ = -1;
  }
  ++since_idr_;

  // k. The layer's output entry.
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

qrtStatus qrtCEncodeSession::ScaleInto(const qrtPicture& src, qrtPicture* dst, int width,
                                       int height, int32_t scale, bool grid_fit) {
  // Scales src's visible area to width x height, then centres that in dst.
  qrtPicture* target = dst;
  const bool centre = width != dst->crop_width || height != dst->crop_height;
  if (centre) {
    stage_[2].Ensure(width, height);
    target = &stage_[2].pic;
  }
  qrtStatus st = 0;
  if (src.crop_width == width && src.crop_height == height) {
    CopyInto(src, target, 0, 0);
  } else {
    const uint32_t id =
        scale < 0x10000 && !grid_fit && src.crop_width > width && src.crop_height > height
            ? kVppBilinear
            : kVppUpsample;
    st = env_.vpp->Process(id, &src, target);
  }
  if (qrtSucceeded(st) && centre) st = Centre(*target, dst);
  return st;
}

qrtStatus qrtCEncodeSession::Preprocess(qrtCYuvPicture* core_picture, const qrtPicture& input) {
  if (!env_.vpp) return ns_status::kEncSessionNoVpp;
  qrtCEncodeConfig& cfg = *env_.config;
  const qrtEncLayerConfig& c = cfg.Layer(layer_);
  const qrtEncPreprocConfig& pp = cfg.Preproc();
  const int lw = c[kQrtWidth], lh = c[kQrtHeight];
  qrtPicture out;
  if (role_ != kQrtRoleParent) {
    if (!core_picture || core_picture->Width() < lw || core_picture->Height() < lh)
      return ns_status::kEncSessionPictureSmall;
    out = View(core_picture, lw, lh);
  }
  qrtStatus st = 0;
  if (role_ == kQrtRoleChild) {
    // From the parent's picture (the top layer's size) to this layer's.
    st = ScaleInto(
        input, &out,
        Even(static_cast<int>((int64_t{input.crop_width} * c[kQrtScaleQ16] + 0x8000) >> 16)),
        Even(static_cast<int>((int64_t{input.crop_height} * c[kQrtScaleQ16] + 0x8000) >> 16)),
        c[kQrtScaleQ16], false);
    if (qrtSucceeded(st) && (out.crop_width > lw || out.crop_height > lh))
      st = ns_status::kEncSessionCentreSmall;
  } else {
    // Colour conversion into the visible size rounded up to even.
    const int w = Even(cfg.VisibleWidth()), h = Even(cfg.VisibleHeight());
    qrtPicture visible = input;
    visible.crop_width = w;
    visible.crop_height = h;
    stage_[0].Ensure(w, h);
    // Quarter turns need the rotation filter.
    if (cfg.Rotation() != 0) return env_.vpp->Process(kVppRotate, &visible, &stage_[0].pic);
    if ((input.format & kQrtFormatCodeMask) == kQrtI420) {
      if (!PlanesHold(visible)) return ns_status::kEncSessionInputPlanes;
      CopyInto(visible, &stage_[0].pic, 0, 0);
    } else
      st = env_.vpp->Process(kVppConvert, &visible, &stage_[0].pic);
    const qrtPicture* cur = &stage_[0].pic;
    if (qrtSucceeded(st) && pp[kQrtPpDenoise]) {
      stage_[1].Ensure(w, h);
      st = env_.vpp->Process(kVppDenoise, cur, &stage_[1].pic);
      cur = &stage_[1].pic;
    }
    if (qrtFailed(st)) return st;
    const int32_t scale = pp[kQrtPpScaleQ16];
    const bool grid = pp[kQrtPpGridFit] != 0;
    const int tw = role_ == kQrtRoleParent ? pp[kQrtPpWidth] : lw;
    const int th = role_ == kQrtRoleParent ? pp[kQrtPpHeight] : lh;
    int sw = Even(static_cast<int>((int64_t{w} * scale + 0x8000) >> 16));
    int sh = Even(static_cast<int>((int64_t{h} * scale + 0x8000) >> 16));
    if (grid) sw = tw, sh = th;
    sw = std::min(sw, tw);
    sh = std::min(sh, th);
    if (role_ == kQrtRoleParent) {
      if (qrtFailed(st = parent_.Ensure(tw, th))) return st;
      st = ScaleInto(*cur, &parent_.pic, sw, sh, scale, grid);
      return st;
    }
    st = ScaleInto(*cur, &out, sw, sh, scale, grid);
  }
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
    : qrtCEncodeSession(env, kQrtRoleParent) {}

qrtCEncodeMultiSpatialSession::~qrtCEncodeMultiSpatialSession() { Uninit(); }

qrtStatus qrtCEncodeMultiSpatialSession::Init(int layer_count, int, int) {
  Uninit();
  for (auto& child : children_) {
    child.reset(new (std::nothrow) qrtCEncodeSession(env_, kQrtRoleChild));
    if (!child) {
      Uninit();
      return ns_status::kEncMultiInitFailed;
    }
  }
  layer_count_ = layer_count;
  initialised_ = true;
  return 0;
}

qrtStatus qrtCEncodeMultiSpatialSession::Uninit() {
  for (auto& child : children_) child.reset();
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
  item->status = item->child->Code(*parent_input_, item->entry, item->pic_id);
  return item->status;
}

qrtStatus qrtCEncodeMultiSpatialSession::Encode(const qrtPicture* input, qrtEncOutput* output) {
  if (!initialised_) return ns_status::kEncMultiNotInit;
  if (!input || !output) return ns_status::kEncSessionReconNull;
  qrtCEncodeConfig& cfg = *env_.config;
  // 1. The parent picture at the top layer's size, shared by every layer.
  if (env_.steps->ShouldSkipInput()) return 0;
  qrtStatus st = Preprocess(nullptr, *input);
  if (qrtFailed(st)) return st;
  parent_input_ = &parent_.pic;

  // 2. Which layers code this input.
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
    if (state == kQrtSlotNew || state == kQrtSlotGridChanged || state == kQrtSlotProfileChanged ||
        state == kQrtSlotRefCountChanged || !child->Initialised()) {
      if (qrtFailed(st = child->Init(1, layer, slot))) return st;
    }
    bool codes = false;
    if (qrtFailed(st = child->PreStep(&codes))) return st;
    if (!codes) continue;
    child->SetReconRecord(recon_array_ ? &recon_array_[layer] : nullptr);
    items_[n] = Item{child, layer, cfg.PicId(), &output->pLayers[layer], 0};
    ++n;
    cfg.AdvancePicId();
  }
  if (n == 0) return 0;

  // 3. Threads: one per item up to the cores, one in all for small top layers.
  const qrtEncLayerParam& top = cfg.TopLayer();
  int threads = std::min(n, CoreCount());
  if (threads > 1 && int64_t{top.stSize.nWidth} * top.stSize.nHeight <= kParallelPixels)
    threads = 1;
  last_threads_ = threads;
  ns_util::qrtCThreadMgr* pool = nullptr;
  if (threads > 1) {
    if (qrtFailed(st = pool_.EnsurePool(threads))) return st;
    pool = pool_.Pool();
  }

  // 4. The top layer on this thread, the others on the pool.
  Item* top_item = nullptr;
  for (int i = 0; i < n; ++i) {
    Item& item = items_[i];
    if (item.layer + 1 == cfg.LayerCount() || !pool) {
      if (item.layer + 1 == cfg.LayerCount()) {
        top_item = &item;
        continue;
      }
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
  int filled = 0;
  for (int i = 0; i < n; ++i)
    if (items_[i].entry->nBytes) ++filled;
  output->nFilled += static_cast<uint32_t>(filled);
  return 0;
}

}  // namespace ns_avc
