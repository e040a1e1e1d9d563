/*
 * Runs a codec encoder for the engine's send side and prepares what it is fed. CEngineEncoderBase
 * opens the codec through an injected factory or the shared wrapper, then passes it sequence and
 * frame-rate records. The picture builders turn an engine buffer into plane pointers, strides and
 * sizes without copying pixels, so the buffer must stay valid while the picture is used.
 * LayerKeyTracker collects key-picture requests and loss reports per layer; SendRequests delivers
 * them, and OnPicture feeds back what was coded so that later reports can be judged against it.
 */
#include "engine/send/engine_encoder.h"

#include <algorithm>

#include "engine/core/engine_utils.h"
#include "engine/core/shared_registry.h"

namespace Morvia {

// ---- codec encoder ----

CEngineEncoderBase::~CEngineEncoderBase() { CloseCodec(); }

// Reopening first closes the current codec. Every failure after that goes back through CloseCodec
// or returns with nothing held, so a false result leaves no codec and no wrapper.
bool CEngineEncoderBase::OpenCodec(int usage) {
  CloseCodec();
  if (factory_) {
    codec_ = factory_->Create(usage);
  } else {
    wrapper_ = SharedResourceRegistry::Instance().AcquireQrtWrapper();
    if (!wrapper_) return false;
    qrtIReleasable* object = nullptr;
    if (wrapper_->CreateEncoder(&object, usage) == 0) codec_ = static_cast<qrtIEncoder*>(object);
  }
  if (!codec_) {
    CloseCodec();
    return false;
  }
  qrtInitParam init;
  init.event_callback = this;
  if (codec_->Init(&init, 0) != 0) {
    // codec_ready_ is still false here, so CloseCodec destroys the encoder without calling Uninit
    // on it.
    CloseCodec();
    return false;
  }
  codec_ready_ = true;
  ClearLayers();
  return true;
}

// The encoder goes before the wrapper because the wrapper is what releases it. Pointers are
// nulled, so a second call does nothing more; a wrapper acquired without a codec is still given
// back.
void CEngineEncoderBase::CloseCodec() {
  if (codec_) {
    if (codec_ready_) codec_->Uninit();
    if (factory_) {
      factory_->Destroy(codec_);
    } else if (wrapper_) {
      wrapper_->ReleaseEncoder(codec_);
    }
  }
  codec_ = nullptr;
  codec_ready_ = false;
  if (wrapper_) SharedResourceRegistry::Instance().ReleaseQrtWrapper(wrapper_);
  wrapper_ = nullptr;
  ClearLayers();
}

void CEngineEncoderBase::ClearLayers() {
  layer_count_ = 0;
  std::fill(std::begin(temporal_layers_), std::end(temporal_layers_), 0);
}

// A malformed record returns before anything changes, so the earlier layer count stands; a missing
// or refusing codec sets the count to 0.
bool CEngineEncoderBase::SetEncodeParams(const ns_avc::qrtEncSeqParam* seq) {
  if (!seq || seq->nSpatialLayerNum < 0 || seq->nSpatialLayerNum > kMaxEncoderLayers) return false;
  if (seq->nSpatialLayerNum > 0 && !seq->pLayers) return false;
  if (!codec_ || codec_->SetParameter(kQrtEncParamSequence, seq) != 0) {
    layer_count_ = 0;
    return false;
  }
  layer_count_ = uint8_t(seq->nSpatialLayerNum);
  // The count is tested before pLayers is read, so a record with 0 layers may carry a null
  // pointer.
  for (int i = 0; i < kMaxEncoderLayers; ++i)
    temporal_layers_[i] = i < layer_count_ ? uint8_t(seq->pLayers[i].nTemporalLayerNum) : 0;
  return true;
}

// Slot 0 is the input rate, slot 1 the actual rate capped by it, and layers start at slot 2, which
// is why at most 6 fit. With input 15, a 30 fps layer is sent as 15 when capped and as 30
// otherwise; unused slots stay 0.
bool CEngineEncoderBase::SetFrameRates(const ns_avc::qrtEncSeqParam* seq, bool cap_layers) {
  if (!seq || !codec_) return false;
  float rates[8] = {};
  const float input = seq->nInputFrameRate;
  rates[0] = input;
  rates[1] = std::min(input, seq->nActualFrameRate);
  const int n = seq->pLayers ? std::clamp(seq->nSpatialLayerNum, 0, 6) : 0;
  for (int i = 0; i < n; ++i) {
    const float layer = seq->pLayers[i].nFrameRate;
    rates[2 + i] = cap_layers ? std::min(input, layer) : layer;
  }
  return codec_->SetParameter(kQrtEncParamFrameRates, rates) == 0;
}

// ---- input pictures ----

namespace {

void SetPlanes(qrtPicture* p, uint8_t* a, uint8_t* b, uint8_t* c, int32_t sa, int32_t sb,
               int32_t sc, int32_t za, int32_t zb, int32_t zc) {
  p->plane[0] = a;
  p->plane[1] = b;
  p->plane[2] = c;
  p->stride[0] = sa;
  p->stride[1] = sb;
  p->stride[2] = sc;
  p->size[0] = za;
  p->size[1] = zb;
  p->size[2] = zc;
}

void FinishPicture(const VideoFormat& format, const VideoRect& rect, uint32_t code,
                   EncoderInput* out) {
  qrtPicture& p = out->picture;
  p.width = int32_t(format.width);
  p.height = int32_t(format.height);
  VideoRect r = rect;
  // A rectangle with either side 0 selects the whole picture, and its left and top are dropped
  // too.
  if (r.width == 0 || r.height == 0) r = VideoRect{0, 0, format.width, format.height};
  p.crop_x = int32_t(r.left);
  p.crop_y = int32_t(r.top);
  p.crop_width = int32_t(r.width);
  p.crop_height = int32_t(r.height);
  p.bit_depth = 8;
  p.format = code;
  // Points into *out itself: a copy of the EncoderInput would still refer to the original's change
  // record.
  p.aux = &out->change;
  p.aux_size = int32_t(sizeof out->change);
}

// Bytes a picture of the format needs; 0 for a format without a table row.
uint64_t NeededBytes(uint32_t kind, uint64_t w, uint64_t h, uint64_t packed_stride) {
  switch (kind) {
    case 0:  // planar 4:2:0
      return w * h + 2 * ((w / 2 * h) / 2);
    case 1:  // semi-planar 4:2:0
      return w * h + (w * h) / 2;
    default:
      return packed_stride * h;
  }
}

}  // namespace

// Null pointers or a zero dimension return with *out untouched; later refusals leave it reset to
// defaults.
bool BuildVideoPicture(const VideoFormat& format, uint8_t* data, uint32_t length,
                       const VideoRect& rect, EncoderInput* out) {
  if (!data || !out || format.width == 0 || format.height == 0) return false;
  *out = EncoderInput{};
  const uint32_t w = format.width;
  const uint32_t h = format.height;
  const int32_t wh = int32_t(w * h);
  const int32_t len = int32_t(length);
  uint32_t code = 0;
  int32_t packed = 0;
  int kind = 2;
  switch (format.code) {
    case 1: code = kQrtI420; kind = 0; break;
    // Same memory layout as I420, so the planes are set alike and only the format code tells the
    // chroma order.
    case 2: code = kQrtYv12; kind = 0; break;
    case 3: code = kQrtYuy2; packed = int32_t(2 * w); break;
    case 4: code = kQrtUyvy; packed = int32_t(2 * w); break;
    // 24-bit rows are padded to a multiple of 4 bytes: width 10 needs 30 bytes and gets a stride
    // of 32.
    case 5: code = kQrtBgr24; packed = int32_t(((24 * w + 31) & ~31u) / 8); break;
    // Bottom-up is carried by the flag alone; the stride stays positive and the plane starts at
    // the buffer's beginning.
    case 6: code = kQrtBgr24 | kQrtFormatBottomUp; packed = int32_t(((24 * w + 31) & ~31u) / 8); break;
    case 7: code = kQrtRgb24; packed = int32_t(((24 * w + 31) & ~31u) / 8); break;
    case 8: code = kQrtRgb24 | kQrtFormatBottomUp; packed = int32_t(((24 * w + 31) & ~31u) / 8); break;
    case 10: code = kQrtBgrx32; packed = int32_t(4 * w); break;
    case 11: code = kQrtNv12; kind = 1; break;
    case 12: code = kQrtNv21; kind = 1; break;
    default: return false;
  }
  // The size limit comes first: it keeps wh * 5 below at 1342177280 or less, within int32_t, and
  // stops a wrapped w * h from being used.
  if (w > 16384 || h > 16384 || NeededBytes(kind, w, h, uint32_t(packed)) > length) return false;
  if (kind == 0) {
    // For 640x360 the planes start at 0, 230400 and 288000, with 57600 bytes in each chroma plane.
    const int32_t c = int32_t((w / 2 * h) / 2);
    SetPlanes(&out->picture, data, data + wh, data + wh * 5 / 4, int32_t(w), int32_t(w / 2),
              int32_t(w / 2), wh, c, c);
  } else if (kind == 1) {
    // Both chroma pointers address the same interleaved plane, which has full-width rows.
    SetPlanes(&out->picture, data, data + wh, data + wh, int32_t(w), int32_t(w), int32_t(w), wh,
              wh / 2, wh / 2);
  } else {
    SetPlanes(&out->picture, data, data, data, packed, packed, packed, len, len, len);
  }
  FinishPicture(format, rect, code, out);
  return true;
}

bool BuildScreenPicture(const VideoFormat& format, uint8_t* data, uint32_t length,
                        const VideoRect& visible, EncoderInput* out) {
  if (!data || !out || format.width == 0 || format.height == 0) return false;
  *out = EncoderInput{};
  const uint32_t w = format.width;
  const uint32_t h = format.height;
  if (w > 16384 || h > 16384) return false;
  const int32_t wh = int32_t(w * h);
  const int32_t len = int32_t(length);
  uint32_t code = 0;
  // These codes are numbered apart from the camera's: 2 is 32-bit BGRX here but YV12 there.
  switch (format.code) {
    case 1: code = kQrtI420; break;
    case 2: code = kQrtBgrx32; break;
    case 3: code = kQrtBgrx32 | kQrtFormatBottomUp; break;
    case 4: code = kQrtRgbx32; break;
    case 5: code = kQrtRgbx32 | kQrtFormatBottomUp; break;
    // Unlike the camera builder, an unknown code still returns true, and the length check below is
    // skipped for it.
    default: break;
  }
  if (format.code == 1) {
    if (NeededBytes(0, w, h, 0) > length) return false;
    const int32_t c = int32_t((w / 2 * h) / 2);
    SetPlanes(&out->picture, data, data + wh, data + wh * 5 / 4, int32_t(w), int32_t(w / 2),
              int32_t(w / 2), wh, c, c);
  } else {
    if (code != 0 && uint64_t(4) * w * h > length) return false;
    SetPlanes(&out->picture, data, data, data, int32_t(4 * w), int32_t(4 * w), int32_t(4 * w), len,
              len, len);
  }
  FinishPicture(format, visible, code, out);
  return true;
}

// ---- key pictures ----

bool CodecByteIsIdr(uint8_t value, bool screen_usage) { return value == (screen_usage ? 2 : 1); }

// Also puts the last request ids back to -1, which no 16-bit id equals, so the first counted
// request starts at 0 repeats.
void LayerKeyTracker::Clear() { *this = LayerKeyTracker{}; }

// Overrides a pending recovery. pic_id is kept, so repeated calls count as repeats of the same id.
void LayerKeyTracker::RequestKeyFrame(int layer, int layer_count) {
  if (layer < 0 || layer >= layer_count || layer >= kMaxEncoderLayers) return;
  request_[layer].pending = true;
  request_[layer].recovery = false;
}

// The 31000 case is handled before the key-picture filter, so that filter cannot drop it.
void LayerKeyTracker::ReportLoss(int layer, uint16_t first, uint16_t second, bool flag,
                                 int layer_count) {
  if (layer < 0 || layer >= layer_count || layer >= kMaxEncoderLayers) return;
  if (flag && uint16_t(first - second) == 31000) {
    RequestKeyFrame(layer, layer_count);
    return;
  }
  const KeyPicture& key = key_[layer];
  // A 16-bit difference above 0x8000 means first lies before the key picture: with key 100, first
  // 90 gives 65526. Such a report is dropped if the key's two ids are equal. Otherwise a flagged
  // one is dropped when second is not before pic_id2: with pic_id2 95, second 97 is dropped and 93
  // goes on.
  if (key.valid && uint16_t(first - key.pic_id) > 0x8000) {
    if (key.pic_id == key.pic_id2) return;
    if (flag && uint16_t(second - key.pic_id2) <= 0x8000) return;
  }
  Request& r = request_[layer];
  // Reports merge until sent: an unflagged one turns a pending recovery into a plain request, a
  // flagged one can only move its id forward, and a pending plain request is never weakened to a
  // recovery.
  if (!r.pending) {
    r = Request{true, flag, second};
  } else if (r.recovery) {
    if (!flag) {
      r.recovery = false;
    } else if (IsSeqNewer16(second, r.pic_id)) {
      r.pic_id = second;
    }
  }
}

// The codec must not be null once a request is pending.
void LayerKeyTracker::SendRequests(qrtIEncoder* codec, int layer_count, bool count_repeats) {
  for (int layer = 0; layer < kMaxEncoderLayers; ++layer) {
    Request& r = request_[layer];
    if (!r.pending) continue;
    // The layer count may have shrunk since the request was made; dropping it keeps it from firing
    // if the layer returns.
    if (layer >= layer_count) {
      r = Request{};
      continue;
    }
    int result;
    if (r.recovery) {
      const ns_avc::qrtEncReceivedFeedback fb = {layer, 0, r.pic_id};
      if (count_repeats) repeat_[layer] = 0;
      result = codec->SetParameter(kQrtEncParamReceived, &fb);
    } else {
      if (count_repeats) {
        // Plain requests for ids 120, 120, 120, 121 carry 0, 1, 2, 0.
        if (last_request_id_[layer] == int32_t(r.pic_id)) {
          ++repeat_[layer];
        } else {
          last_request_id_[layer] = r.pic_id;
          repeat_[layer] = 0;
        }
      }
      const ns_avc::qrtEncKeyRequest req = {layer, count_repeats ? repeat_[layer] : 0};
      result = codec->SetParameter(kQrtEncParamKeyRequest, &req);
    }
    if (result == 0) r.pending = false;
  }
}

void LayerKeyTracker::OnPicture(int layer, uint16_t pic_id, uint16_t pic_id2, bool idr, bool key,
                                int layer_count) {
  if (layer < 0 || layer >= kMaxEncoderLayers) return;
  // last_idr_ is updated before the key record is written, so an IDR that is also a key picture
  // stores its own id as idr_id.
  if (idr) {
    last_idr_[layer] = pic_id;
  } else if (uint16_t(pic_id - last_idr_[layer]) > kIdrRefreshDistance) {
    // The distance wraps at 16 bits: after IDR 60000, picture 24464 is 30000 away and asks for
    // nothing, while 24465 does. The request waits for the next SendRequests.
    RequestKeyFrame(layer, layer_count);
  }
  if (key) key_[layer] = KeyPicture{true, pic_id, pic_id2, last_idr_[layer]};
}

}  // namespace Morvia
