#pragma once
// The camera-content encoders of the video send channels. CVideoEncoder hands over one unit
// per coded layer (the layer's whole Annex B picture) and keeps per-layer key-picture
// bookkeeping; CVideoEncoder2 hands over each layer's NAL units and keeps no recovery state.
// Both are used from the owning channel's send thread only.

#include <cstdint>
#include <vector>

#include "engine/send/engine_encoder.h"

namespace Morvia {

struct VideoNalInfo {
  uint8_t spatialLayer = 0;
  uint8_t temporalId = 0;
  uint8_t endMark = 0;
  uint8_t baseLayer = 0;
  uint8_t idr = 0;
  uint8_t keyPicture = 0;
  uint16_t picId = 0;
  uint16_t picId2 = 0;
  uint16_t idrPicId = 0;  // this picture's id when IDR, else the layer's last IDR id
  uint8_t temporalLayers = 0;
  uint8_t averageQp = 0;
};

struct VideoLayerOutput {
  uint32_t nalCount = 0;
  const uint8_t* const* nals = nullptr;
  const uint32_t* sizes = nullptr;
  uint8_t frameKind = 0;  // the codec's IDR byte
  uint8_t spatialLayer = 0;
  uint8_t averageQp = 0;
};

constexpr int kMaxEncoderUnits = 4;  // entries of the codec's output table

class CVideoEncoder final : public CEngineEncoderBase {
 public:
  using IVideoEncoderSink = IEncoderTraceSink;

  explicit CVideoEncoder(IQrtEncoderFactory* factory = nullptr) : CEngineEncoderBase(factory) {}
  ~CVideoEncoder() override { Uninit(); }

  // mode 1: codec usage 1, else 0.
  bool Init(int mode, IVideoEncoderSink* sink);
  void Uninit();
  void RequestKeyFrame(int layer) { keys_.RequestKeyFrame(layer, LayerCount()); }
  void RequestKeyFrameAll();
  void ReportLoss(int layer, uint16_t first, uint16_t second, bool flag) {
    keys_.ReportLoss(layer, first, second, flag, LayerCount());
  }
  // Up to kMaxEncoderUnits units; their bytes stay valid until the next Encode or Uninit.
  bool Encode(IVideoFrame* frame, uint32_t* count, const uint8_t** data, uint32_t* sizes,
              VideoNalInfo* infos);
  const LayerKeyTracker& Keys() const { return keys_; }

 private:
  LayerKeyTracker keys_;
};

class CVideoEncoder2 : public CEngineEncoderBase {
 public:
  explicit CVideoEncoder2(IQrtEncoderFactory* factory = nullptr) : CEngineEncoderBase(factory) {}
  ~CVideoEncoder2() override { Uninit(); }

  bool Init(int mode);
  void Uninit();
  bool RequestKeyFrameAll();
  // Up to kMaxEncoderUnits layers; the NAL arrays stay valid until the next Encode or Uninit.
  bool Encode(IVideoFrame* frame, uint32_t* count, VideoLayerOutput* layers);

 private:
  void FreeNals();

  std::vector<const uint8_t*> nal_data_;
  std::vector<uint32_t> nal_sizes_;
};

// Copies every filled output entry's NAL units into the arrays (grown to the total) and
// describes each layer; false for an entry of another kind, without NAL units, or with an IDR
// byte above 2.
bool CollectLayerNals(const ns_avc::qrtEncOutput& output, std::vector<const uint8_t*>* nal_data,
                      std::vector<uint32_t>* nal_sizes, uint32_t* count, VideoLayerOutput* layers);

// Reads the engine picture's format, bytes and rectangle.
bool ReadEngineFrame(IVideoFrame* frame, VideoFormat* format, uint8_t** data, uint32_t* length,
                     VideoRect* rect, uint32_t* flags);

}  // namespace Morvia
