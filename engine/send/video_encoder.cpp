/*
 * Turns engine pictures into codec input and the codec's output table into records for the caller.
 * In both classes Encode reads the frame through ReadEngineFrame, lets BuildVideoPicture fill an
 * EncoderInput and then calls the codec, so Init has to open it first. CVideoEncoder sends the
 * requests pending in keys_ ahead of the picture and reports coded pictures back to that tracker.
 * CVideoEncoder2 keeps no such state; CollectLayerNals gathers NAL pointers into two vectors that
 * the returned layers point into.
 */
#include "engine/send/video_encoder.h"

#include <algorithm>

namespace Morvia {

bool ReadEngineFrame(IVideoFrame* frame, VideoFormat* format, uint8_t** data, uint32_t* length,
                     VideoRect* rect, uint32_t* flags) {
  if (!frame) return false;
  *data = nullptr;
  *length = 0;
  *flags = 0;
  if (frame->GetFormat(format) < 0 || frame->GetDataPointer(data) < 0 ||
      frame->GetDataLength(length) < 0 || frame->GetRect(rect) < 0)
    return false;
  // The result of GetFlags is not checked: a getter that fails without writing leaves the 0 set
  // above.
  frame->GetFlags(flags);
  return *data != nullptr;
}

// ---- CVideoEncoder ----

bool CVideoEncoder::Init(int mode, IVideoEncoderSink* sink) {
  // Requests left from an earlier session must not reach the new codec, so the tracker is emptied
  // before opening.
  keys_.Clear();
  if (!OpenCodec(mode == 1 ? 1 : 0)) return false;
  SetTraceSink(sink);
  return true;
}

void CVideoEncoder::Uninit() {
  CloseCodec();
  SetTraceSink(nullptr);
  keys_.Clear();
}

void CVideoEncoder::RequestKeyFrameAll() {
  for (int layer = 0; layer < LayerCount(); ++layer) keys_.RequestKeyFrame(layer, LayerCount());
}

bool CVideoEncoder::Encode(IVideoFrame* frame, uint32_t* count, const uint8_t** data,
                           uint32_t* sizes, VideoNalInfo* infos) {
  if (!count || !data || !sizes || !infos) return false;
  *count = 0;
  if (LayerCount() == 0 || !Codec()) return false;
  // Requests go out before the frame is even read, so the coming picture can answer them; one the
  // codec refuses stays pending for the next call.
  keys_.SendRequests(Codec(), LayerCount(), false);

  VideoFormat format;
  VideoRect rect;
  uint8_t* bytes = nullptr;
  uint32_t length = 0, flags = 0;
  EncoderInput input;
  if (!ReadEngineFrame(frame, &format, &bytes, &length, &rect, &flags) ||
      !BuildVideoPicture(format, bytes, length, rect, &input))
    return false;
  ns_avc::qrtEncOutput output{};
  if (Codec()->Encode(&input.picture, &output) != 0) return false;

  const uint32_t entries = output.pLayers ? std::min<uint32_t>(output.nCapacity, kMaxEncoderUnits) : 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const ns_avc::qrtEncLayerOutput& e = output.pLayers[i];
    // Checked before the empty test, so an entry without bytes can fail the call too; *count is
    // still 0 then, whatever was already filled in.
    if (e.reserved0 > 1) return false;
    if (e.nBytes == 0 || !e.pBytes) continue;
    const ns_avc::qrtEncPicInfo info = e.pPicInfo ? *e.pPicInfo : ns_avc::qrtEncPicInfo{};
    const int layer = info.nDependencyId;
    const bool idr = CodecByteIsIdr(info.bIdr, false);
    // OnPicture runs before LastIdr is read below, so an IDR picture with id 40000 gets idrPicId
    // 40000 rather than the previous IDR's id.
    keys_.OnPicture(layer, info.nPicId, info.nPicId2, idr, info.bKeyPicture == 1, LayerCount());
    VideoNalInfo& out = infos[n];
    out = VideoNalInfo{};
    out.spatialLayer = info.nDependencyId;
    out.temporalId = info.nTemporalId;
    out.baseLayer = info.bBaseTemporalLayer == 1;
    out.idr = idr;
    out.keyPicture = info.bKeyPicture == 1;
    out.picId = info.nPicId;
    out.picId2 = info.nPicId2;
    out.idrPicId = layer < kMaxEncoderLayers ? keys_.LastIdr(layer) : 0;
    out.temporalLayers = TemporalLayers(int(i));
    out.averageQp = info.nAverageQp;
    data[n] = e.pBytes;
    sizes[n] = e.nBytes;
    ++n;
  }
  *count = n;
  return true;
}

// ---- CVideoEncoder2 ----

bool CVideoEncoder2::Init(int mode) {
  FreeNals();
  return OpenCodec(mode == 1 ? 1 : 0);
}

void CVideoEncoder2::Uninit() {
  CloseCodec();
  FreeNals();
}

void CVideoEncoder2::FreeNals() {
  std::vector<const uint8_t*>().swap(nal_data_);
  std::vector<uint32_t>().swap(nal_sizes_);
}

bool CVideoEncoder2::RequestKeyFrameAll() {
  if (!Codec()) return false;
  bool ok = true;
  for (int layer = 0; layer < LayerCount(); ++layer) {
    const ns_avc::qrtEncKeyRequest req = {layer, 0};
    // The call stands left of "&& ok", so a refusal for one layer does not stop the requests for
    // the rest.
    ok = Codec()->SetParameter(kQrtEncParamKeyRequest, &req) == 0 && ok;
  }
  return ok;
}

bool CVideoEncoder2::Encode(IVideoFrame* frame, uint32_t* count, VideoLayerOutput* layers) {
  if (!count || !layers) return false;
  *count = 0;
  if (!Codec()) return false;
  VideoFormat format;
  VideoRect rect;
  uint8_t* bytes = nullptr;
  uint32_t length = 0, flags = 0;
  EncoderInput input;
  if (!ReadEngineFrame(frame, &format, &bytes, &length, &rect, &flags) ||
      !BuildVideoPicture(format, bytes, length, rect, &input))
    return false;
  input.change.nRotation = flags == 90 ? 1 : flags == 180 ? 2 : flags == 270 ? 3 : 0;
  ns_avc::qrtEncOutput output{};
  if (Codec()->Encode(&input.picture, &output) != 0) return false;
  return CollectLayerNals(output, &nal_data_, &nal_sizes_, count, layers);
}

// Works in two passes because the layers receive pointers into the vectors: the first checks
// entries and adds up the NAL units, then the vectors are sized once, and the second fills them.
// Growing them while filling could move storage already handed out. With 3 and 2 units the second
// layer starts at index 3.
bool CollectLayerNals(const ns_avc::qrtEncOutput& output, std::vector<const uint8_t*>* nal_data,
                      std::vector<uint32_t>* nal_sizes, uint32_t* count, VideoLayerOutput* layers) {
  *count = 0;
  const uint32_t entries = output.pLayers ? std::min<uint32_t>(output.nCapacity, kMaxEncoderUnits) : 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const ns_avc::qrtEncLayerOutput& e = output.pLayers[i];
    if (e.nBytes == 0) continue;
    if (e.reserved0 != 0 && e.reserved0 != 2) return false;
    if (e.nNalNum > e.nNalCapacity || (e.nNalNum && !e.pNals)) return false;
    total += e.nNalNum;
  }
  if (nal_data->size() < total) {
    nal_data->assign(total, nullptr);
    nal_sizes->assign(total, 0);
  } else {
    // Stale pointers from a larger earlier picture are wiped, since the vectors do not shrink
    // here.
    std::fill(nal_data->begin(), nal_data->end(), nullptr);
    std::fill(nal_sizes->begin(), nal_sizes->end(), 0);
  }
  uint32_t place = 0, n = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const ns_avc::qrtEncLayerOutput& e = output.pLayers[i];
    if (e.nBytes == 0) continue;
    // Also guarantees that pNals[0], read below for the picture info, exists.
    if (e.nNalNum == 0) return false;
    VideoLayerOutput& out = layers[n];
    out = VideoLayerOutput{};
    out.nalCount = e.nNalNum;
    out.nals = nal_data->data() + place;
    out.sizes = nal_sizes->data() + place;
    for (uint32_t j = 0; j < e.nNalNum; ++j) {
      (*nal_data)[place] = e.pNals[j].pNal;
      (*nal_sizes)[place] = e.pNals[j].nLength2;
      ++place;
    }
    const ns_avc::qrtEncPicInfo* info = e.pNals[0].pPicInfo;
    if (info) {
      if (info->bIdr > 2) return false;
      out.frameKind = info->bIdr;
      out.spatialLayer = info->nDependencyId;
      out.averageQp = info->nAverageQp;
    }
    ++n;
  }
  *count = n;
  return true;
}

}  // namespace Morvia
