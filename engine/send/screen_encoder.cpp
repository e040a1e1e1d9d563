/*
 * Encodes screen pictures for several encoder classes that share one picture path. EncodePicture
 * builds the codec input, picks the changed rectangles, runs the caller's hook, encodes, and only
 * then records the frame id that the next picture is judged against. Key and recovery requests
 * reach the codec ahead of a picture, and the output entries are afterwards turned into data,
 * sizes and picture details for the caller. CASEncoder tracks reference pictures itself, while the
 * layered encoders leave that to keys_. Without an open codec and at least one layer, Encode
 * returns false.
 */
#include "engine/send/screen_encoder.h"

#include <algorithm>
#include <new>

#include "engine/core/engine_utils.h"

namespace Morvia {

// ---- changed rectangles and the encode ----

void CScreenEncoderBase::ResetPictureState() {
  // Swapping with an empty vector frees the memory, which clear would keep.
  std::vector<ns_avc::qrtEncRect>().swap(rects_);
  whole_picture_ = true;
  last_frame_id_ = 0;
}

// Passes on the caller's rectangles only if they describe the step from the last encoded frame.
// With last_frame_id_ at 7, frame 8 with rectangles uses them and frame 7 with none gives an empty
// list; frame 9, or frame 8 without rectangles, is coded whole.
bool CScreenEncoderBase::SelectRects(const ScreenPicture& pic, EncoderInput* input) {
  whole_ = {0, 0, int32_t(pic.visible.width), int32_t(pic.visible.height)};
  const bool next_with_rects = pic.rectCount > 0 && pic.rects && pic.frameId == last_frame_id_ + 1;
  const bool same_unchanged = pic.rectCount == 0 && pic.frameId == last_frame_id_;
  if (whole_picture_ || !(next_with_rects || same_unchanged)) {
    // whole_ is a member because this pointer is still used after the function returns.
    input->change.pRects = &whole_;
    input->change.nRectNum = 1;
    return true;
  }
  if (rects_.size() < pic.rectCount) {
    try {
      rects_.resize(pic.rectCount);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  for (uint32_t i = 0; i < pic.rectCount; ++i) {
    const VideoRect& r = pic.rects[i];
    rects_[i] = {int32_t(r.left), int32_t(r.top), int32_t(r.width), int32_t(r.height)};
  }
  input->change.pRects = pic.rectCount ? rects_.data() : nullptr;
  input->change.nRectNum = int32_t(pic.rectCount);
  return true;
}

// before_encode gets the rectangle count and can stop the encode by returning false. A failure at
// any step leaves last_frame_id_ as it was, so if frame 8 fails after 7, frame 9 is coded whole.
template <class F>
bool CScreenEncoderBase::EncodePicture(const ScreenPicture& pic, ns_avc::qrtEncOutput* output,
                                       F&& before_encode) {
  EncoderInput input;
  if (!BuildScreenPicture(pic.format, pic.data, pic.length, pic.visible, &input)) return false;
  if (!SelectRects(pic, &input)) return false;
  if (!before_encode(input.change.nRectNum)) return false;
  *output = ns_avc::qrtEncOutput{};
  if (Codec()->Encode(&input.picture, output) != 0) return false;
  last_frame_id_ = pic.frameId;
  whole_picture_ = false;
  return true;
}

namespace {

// Caps the entries at kMaxEncoderUnits, so the caller's arrays need no more room than that.
uint32_t OutputEntries(const ns_avc::qrtEncOutput& output) {
  return output.pLayers ? std::min<uint32_t>(output.nCapacity, kMaxEncoderUnits) : 0;
}

ns_avc::qrtEncPicInfo InfoOf(const ns_avc::qrtEncLayerOutput& e) {
  return e.pPicInfo ? *e.pPicInfo : ns_avc::qrtEncPicInfo{};
}

constexpr auto kNoPreEncode = [](int32_t) { return true; };

}  // namespace

// ---- CASEncoder ----

void CASEncoder::Clear() {
  last_key_id_ = last_idr_id_ = 0;
  for (RefSlot& s : slots_) s = RefSlot{};
  request_ = Request{};
  ResetPictureState();
}

bool CASEncoder::Init(int mode, IASEncoderSink* sink) {
  Clear();
  if (!OpenCodec(mode == 1 ? 5 : 4)) return false;
  SetTraceSink(sink);
  return true;
}

void CASEncoder::Uninit() {
  CloseCodec();
  SetTraceSink(nullptr);
  Clear();
}

void CASEncoder::RequestKeyFrame() {
  if (LayerCount() == 0) return;
  request_ = Request{true, false, 0, 0};
}

void CASEncoder::ReportUsedIPicture(int layer, uint16_t pic_id) {
  if (!Codec()) return;
  const ns_avc::qrtEncUsedIPicFeedback fb = {layer, pic_id};
  Codec()->SetParameter(kQrtEncParamUsedIPic, &fb);
}

// Tells whether a picture already coded makes up for the loss. The slot's picture must be newer
// than the lost one in wrapping 16-bit order (lost 100, slot 105: the difference 65531 is above
// 0x8000), and its key picture must be newer than the loss or the one the receiver reports. If
// pic_id2 differs from pic_id, the received picture must also be at or past pic_id2.
bool CASEncoder::SlotCovers(const RefSlot& slot, uint16_t lost, bool received_flag,
                            uint16_t received, bool key_flag, uint16_t key) const {
  if (!slot.valid) return false;
  const bool covered = IsSeqNewer16(slot.key_id, lost) || (key_flag && slot.key_id == key);
  if (uint16_t(lost - slot.pic_id) <= 0x8000 || !covered) return false;
  if (slot.pic_id == slot.pic_id2) return true;
  return received_flag && uint16_t(received - slot.pic_id2) <= 0x8000;
}

// Turns loss reports into a single stored request, which Encode sends before the next picture. A
// loss at or after the last key picture asks for a new key unless the receiver holds that key.
// Otherwise the slots are searched first, and no request is made if one of them already covers the
// loss.
void CASEncoder::RequestRecovery(uint8_t t, uint16_t lost, bool lost_flag, uint16_t received,
                                 bool received_flag, uint16_t key, bool key_flag) {
  if (t >= 3) return;
  if (lost == last_key_id_ || IsSeqNewer16(lost, last_key_id_)) {
    if (!(key_flag && key == last_key_id_)) {
      request_ = Request{true, false, 0, 0};
      return;
    }
    // The receiver holds the last key picture but lost one coded after it: the pictures that
    // follow chain from the lost one, so it is answered like any other loss.
    if (lost == last_key_id_) return;
  }
  if (!lost_flag && SlotCovers(slots_[t + 3], lost, received_flag, received, key_flag, key))
    return;
  for (int i = 0; i < t; ++i) {
    if (SlotCovers(slots_[i], lost, received_flag, received, key_flag, key)) return;
  }
  // A pending key request is left alone, since it answers any loss. A report without a received
  // picture turns a pending reference request into a key request; two reference requests merge to
  // the older picture and the lower temporal layer.
  if (!request_.pending) {
    request_ = Request{true, received_flag, received, t};
  } else if (request_.with_reference) {
    if (!received_flag) {
      request_ = Request{true, false, 0, 0};
    } else {
      if (IsSeqNewer16(request_.ref_id, received)) request_.ref_id = received;
      if (t < request_.temporal_layer) request_.temporal_layer = t;
    }
  }
}

bool CASEncoder::Encode(const ScreenPicture& pic, uint32_t* count, const uint8_t** data,
                        uint32_t* sizes, AsNalInfo* infos) {
  if (!count || !data || !sizes || !infos) return false;
  *count = 0;
  if (LayerCount() == 0 || !Codec()) return false;
  if (request_.pending) {
    int result;
    if (request_.with_reference) {
      const ns_avc::qrtEncReceivedFeedback fb = {0, request_.temporal_layer, request_.ref_id};
      result = Codec()->SetParameter(kQrtEncParamReceived, &fb);
    } else {
      const ns_avc::qrtEncKeyRequest req = {0, 0};
      result = Codec()->SetParameter(kQrtEncParamKeyRequest, &req);
    }
    // If the codec refuses the request, it stays pending and is tried again with the next picture.
    if (result == 0) request_.pending = false;
  }
  ns_avc::qrtEncOutput output;
  if (!EncodePicture(pic, &output, kNoPreEncode)) return false;
  uint32_t n = 0;
  for (uint32_t i = 0; i < OutputEntries(output); ++i) {
    const ns_avc::qrtEncLayerOutput& e = output.pLayers[i];
    if (e.reserved0 > 1) return false;
    if (e.nBytes == 0 || !e.pBytes) continue;
    const ns_avc::qrtEncPicInfo info = InfoOf(e);
    if (info.bIdr > 2) return false;
    // The screen session's IDR byte is the frame type (2 IDR, 1 intra); a camera session's 1
    // is its IDR.
    const uint8_t frame_type = info.bIdr;
    const uint8_t tid = info.nTemporalId;
    if (frame_type == 2) last_idr_id_ = info.nPicId;
    if (frame_type == 2 || (frame_type == 1 && tid == 0)) last_key_id_ = info.nPicId;
    // The 16-bit subtraction survives wrapping: picture 4 after an IDR at 65530 is a distance of
    // 10. The key request is stored for the next picture, as this one is already coded.
    if (uint16_t(info.nPicId - last_idr_id_) > kIdrRefreshDistance &&
        info.nDependencyId < LayerCount())
      request_ = Request{true, false, 0, 0};
    // last_key_id_ was updated above, so a key picture's slot names that picture itself as its
    // key.
    if (info.bKeyPicture == 1 && tid < 3)
      slots_[tid] = RefSlot{true, info.nPicId, info.nPicId2, last_key_id_};
    if (info.bBaseTemporalLayer == 1 && tid < 3) {
      slots_[tid + 3].valid = true;
      slots_[tid + 3].pic_id = info.nPicId;
    }
    AsNalInfo& out = infos[n];
    out = AsNalInfo{};
    out.spatialLayer = info.nDependencyId;
    out.temporalId = tid;
    out.baseLayer = info.bBaseTemporalLayer == 1;
    out.keyPicture = info.bKeyPicture == 1;
    out.picId = info.nPicId;
    out.picId2 = info.nPicId2;
    out.keyPicId = last_key_id_;
    out.temporalLayers = TemporalLayers(int(i));
    out.frameType = frame_type;
    // The codec's own output pointer is handed on; the bytes are not copied here.
    data[n] = e.pBytes;
    sizes[n] = e.nBytes;
    ++n;
  }
  *count = n;
  return true;
}

// ---- CASVideoEncoder, CDSEncoder ----

bool CLayeredScreenEncoder::InitLayered(int mode, IEncoderTraceSink* sink) {
  keys_.Clear();
  ResetPictureState();
  // Bit 0 carries the mode and the rest the usage: mode 1 gives 5 for screen usage and 3
  // otherwise.
  const int usage = (mode == 1 ? 1 : 0) | (screen_usage_ ? 4 : 2);
  if (!OpenCodec(usage)) return false;
  SetTraceSink(sink);
  return true;
}

void CLayeredScreenEncoder::UninitLayered() {
  CloseCodec();
  SetTraceSink(nullptr);
  keys_.Clear();
  ResetPictureState();
}

void CLayeredScreenEncoder::RequestKeyFrameAll() {
  for (int layer = 0; layer < LayerCount(); ++layer) keys_.RequestKeyFrame(layer, LayerCount());
}

bool CLayeredScreenEncoder::EncodeLayered(const ScreenPicture& pic, uint32_t* count,
                                          const uint8_t** data, uint32_t* sizes,
                                          AsVideoNalInfo* infos, size_t info_stride) {
  if (!count || !data || !sizes || !infos) return false;
  *count = 0;
  if (LayerCount() == 0 || !Codec()) return false;
  keys_.SendRequests(Codec(), LayerCount(), count_repeats_);
  ns_avc::qrtEncOutput output;
  if (!EncodePicture(pic, &output, kNoPreEncode)) return false;
  uint32_t n = 0;
  for (uint32_t i = 0; i < OutputEntries(output); ++i) {
    const ns_avc::qrtEncLayerOutput& e = output.pLayers[i];
    if (e.reserved0 > 1) return false;
    if (e.nBytes == 0 || !e.pBytes) continue;
    const ns_avc::qrtEncPicInfo info = InfoOf(e);
    const int layer = info.nDependencyId;
    const bool idr = CodecByteIsIdr(info.bIdr, screen_usage_);
    keys_.OnPicture(layer, info.nPicId, info.nPicId2, idr, info.bKeyPicture == 1, LayerCount());
    // infos may be an array of a larger derived type, as CDSEncoder passes, so elements are
    // stepped by the caller's stride rather than by the size of AsVideoNalInfo.
    auto* out = reinterpret_cast<AsVideoNalInfo*>(reinterpret_cast<uint8_t*>(infos) + n * info_stride);
    *out = AsVideoNalInfo{};
    out->spatialLayer = info.nDependencyId;
    out->temporalId = info.nTemporalId;
    out->baseLayer = info.bBaseTemporalLayer == 1;
    out->idr = idr;
    out->keyPicture = info.bKeyPicture == 1;
    out->picId = info.nPicId;
    out->picId2 = info.nPicId2;
    out->idrPicId = layer < kMaxEncoderLayers ? keys_.LastIdr(layer) : 0;
    out->temporalLayers = TemporalLayers(int(i));
    out->averageQp = info.nAverageQp;
    out->picIdCopy = info.nPicId2;
    out->frameKind = idr ? 2 : 0;
    data[n] = e.pBytes;
    sizes[n] = e.nBytes;
    ++n;
  }
  *count = n;
  return true;
}

bool CDSEncoder::Encode(const ScreenPicture& pic, uint32_t* count, const uint8_t** data,
                        uint32_t* sizes, DsNalInfo* infos) {
  if (!EncodeLayered(pic, count, data, sizes, infos, sizeof *infos)) return false;
  for (uint32_t i = 0; i < *count; ++i)
    infos[i].requestRepeat = i < uint32_t(kMaxEncoderLayers) ? Keys().RepeatCount(int(i)) : 0;
  return true;
}

// ---- CASEncoder2 ----

bool CASEncoder2::Init(int mode) {
  std::vector<const uint8_t*>().swap(nal_data_);
  std::vector<uint32_t>().swap(nal_sizes_);
  ResetPictureState();
  if (!OpenCodec(mode == 1 ? 5 : 4)) return false;
  SetTraceSink(nullptr);
  return true;
}

void CASEncoder2::Uninit() {
  CloseCodec();
  std::vector<const uint8_t*>().swap(nal_data_);
  std::vector<uint32_t>().swap(nal_sizes_);
  ResetPictureState();
}

bool CASEncoder2::RequestKeyFrameAll() {
  if (!Codec()) return false;
  bool ok = true;
  for (int layer = 0; layer < LayerCount(); ++layer) {
    const ns_avc::qrtEncKeyRequest req = {layer, 0};
    // The call stands to the left of && so that each layer is asked even after an earlier one
    // failed.
    ok = Codec()->SetParameter(kQrtEncParamKeyRequest, &req) == 0 && ok;
  }
  return ok;
}

bool CASEncoder2::Encode(const ScreenPicture& pic, uint32_t* count, VideoLayerOutput* layers) {
  if (!count || !layers) return false;
  *count = 0;
  if (LayerCount() == 0 || !Codec()) return false;
  ns_avc::qrtEncOutput output;
  // The same picture again: ask for a key picture rather than code nothing new.
  const auto refresh_unchanged = [this](int32_t selected) {
    const int32_t layer = 0;
    // selected is 0 only when SelectRects kept an empty list; a refused refresh ends Encode before
    // the picture is coded.
    return selected != 0 || Codec()->SetParameter(kQrtEncParamRefresh, &layer) == 0;
  };
  if (!EncodePicture(pic, &output, refresh_unchanged)) return false;
  return CollectLayerNals(output, &nal_data_, &nal_sizes_, count, layers);
}

}  // namespace Morvia
