#pragma once
// The screen-content encoders of the screen-share send channels: CASEncoder (per temporal
// layer recovery bookkeeping), CASVideoEncoder and CDSEncoder (per spatial layer), and
// CASEncoder2 for the second-generation channels. Each turns a screen picture with its changed
// rectangles into one codec encode. Used under the owning channel's lock only.

#include <cstdint>
#include <vector>

#include "engine/send/engine_encoder.h"
#include "engine/send/video_encoder.h"

namespace Morvia {

struct AsNalInfo {
  uint8_t spatialLayer = 0;
  uint8_t temporalId = 0;
  uint8_t reserved = 0;
  uint8_t baseLayer = 0;
  uint8_t keyPicture = 0;
  uint8_t unused = 0;
  uint16_t picId = 0;
  uint16_t picId2 = 0;
  uint16_t keyPicId = 0;  // the last key picture id after this picture
  uint8_t temporalLayers = 0;
  uint8_t frameType = 0;  // 0 P, 1 intra, 2 IDR
};

struct AsVideoNalInfo {
  uint8_t spatialLayer = 0;
  uint8_t temporalId = 0;
  uint8_t reserved = 0;
  uint8_t baseLayer = 0;
  uint8_t idr = 0;
  uint8_t keyPicture = 0;
  uint16_t picId = 0;
  uint16_t picId2 = 0;
  uint16_t idrPicId = 0;
  uint8_t temporalLayers = 0;
  uint8_t averageQp = 0;
  uint16_t picIdCopy = 0;
  uint8_t frameKind = 0;  // 2 for an IDR
};

struct DsNalInfo : AsVideoNalInfo {
  int32_t requestRepeat = 0;  // key-picture request repeats of the layer with the NAL's index
};

// The screen picture and what changed in it.
struct ScreenPicture {
  uint32_t frameId = 0;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  VideoFormat format;
  VideoRect visible;
  const VideoRect* rects = nullptr;
  uint32_t rectCount = 0;
};

class CScreenEncoderBase : public CEngineEncoderBase {
 public:
  explicit CScreenEncoderBase(IQrtEncoderFactory* factory) : CEngineEncoderBase(factory) {}

 protected:
  void ResetPictureState();
  // Chooses the changed rectangles, builds the input and encodes; *selected is the count
  // passed on. `before_encode` (may be null) runs with that count first and may refuse.
  template <class F>
  bool EncodePicture(const ScreenPicture& pic, ns_avc::qrtEncOutput* output, F&& before_encode);

 private:
  bool SelectRects(const ScreenPicture& pic, EncoderInput* input);
  std::vector<ns_avc::qrtEncRect> rects_;
  ns_avc::qrtEncRect whole_ = {0, 0, 0, 0};
  bool whole_picture_ = true;
  uint32_t last_frame_id_ = 0;
};

class CASEncoder final : public CScreenEncoderBase {
 public:
  using IASEncoderSink = IEncoderTraceSink;
  struct RefSlot {
    bool valid = false;
    uint16_t pic_id = 0;
    uint16_t pic_id2 = 0;
    uint16_t key_id = 0;
  };
  struct Request {
    bool pending = false;
    bool with_reference = false;
    uint16_t ref_id = 0;
    uint8_t temporal_layer = 0;
  };

  explicit CASEncoder(IQrtEncoderFactory* factory = nullptr) : CScreenEncoderBase(factory) {}
  ~CASEncoder() override { Uninit(); }

  // mode 1: codec usage 5, else 4.
  bool Init(int mode, IASEncoderSink* sink);
  void Uninit();
  bool Encode(const ScreenPicture& pic, uint32_t* count, const uint8_t** data, uint32_t* sizes,
              AsNalInfo* infos);
  void RequestKeyFrame();
  void RequestRecovery(uint8_t t, uint16_t lost, bool lost_flag, uint16_t received,
                       bool received_flag, uint16_t key, bool key_flag);
  void ReportUsedIPicture(int layer, uint16_t pic_id);
  bool SetFrameRatesAs(const ns_avc::qrtEncSeqParam* seq) { return SetFrameRates(seq, false); }

  const Request& PendingRequest() const { return request_; }
  uint16_t LastKeyId() const { return last_key_id_; }
  uint16_t LastIdrId() const { return last_idr_id_; }

 private:
  void Clear();
  // A slot's picture is newer than `lost` and still covered by the receiver's key picture.
  bool SlotCovers(const RefSlot& slot, uint16_t lost, bool received_flag, uint16_t received,
                  bool key_flag, uint16_t key) const;

  uint16_t last_key_id_ = 0;
  uint16_t last_idr_id_ = 0;
  RefSlot slots_[6];
  Request request_;
};

// CASVideoEncoder (camera usages 2/3) and CDSEncoder (screen usages 4/5) share this body.
class CLayeredScreenEncoder : public CScreenEncoderBase {
 public:
  void RequestKeyFrame(int layer) { keys_.RequestKeyFrame(layer, LayerCount()); }
  void RequestKeyFrameAll();
  void ReportLoss(int layer, uint16_t first, uint16_t second, bool flag) {
    keys_.ReportLoss(layer, first, second, flag, LayerCount());
  }
  const LayerKeyTracker& Keys() const { return keys_; }

 protected:
  CLayeredScreenEncoder(IQrtEncoderFactory* factory, bool screen_usage, bool count_repeats)
      : CScreenEncoderBase(factory), screen_usage_(screen_usage), count_repeats_(count_repeats) {}
  bool InitLayered(int mode, IEncoderTraceSink* sink);
  void UninitLayered();
  bool EncodeLayered(const ScreenPicture& pic, uint32_t* count, const uint8_t** data,
                     uint32_t* sizes, AsVideoNalInfo* infos, size_t info_stride);

 private:
  bool screen_usage_;
  bool count_repeats_;
  LayerKeyTracker keys_;
};

class CASVideoEncoder final : public CLayeredScreenEncoder {
 public:
  using IASVideoEncoderSink = IEncoderTraceSink;
  explicit CASVideoEncoder(IQrtEncoderFactory* factory = nullptr)
      : CLayeredScreenEncoder(factory, false, false) {}
  ~CASVideoEncoder() override { Uninit(); }
  // mode 1: codec usage 3, else 2.
  bool Init(int mode, IASVideoEncoderSink* sink) { return InitLayered(mode, sink); }
  void Uninit() { UninitLayered(); }
  bool Encode(const ScreenPicture& pic, uint32_t* count, const uint8_t** data, uint32_t* sizes,
              AsVideoNalInfo* infos) {
    return EncodeLayered(pic, count, data, sizes, infos, sizeof *infos);
  }
};

class CDSEncoder final : public CLayeredScreenEncoder {
 public:
  using IDSEncoderSink = IEncoderTraceSink;
  explicit CDSEncoder(IQrtEncoderFactory* factory = nullptr)
      : CLayeredScreenEncoder(factory, true, true) {}
  ~CDSEncoder() override { Uninit(); }
  // mode 1: codec usage 5, else 4.
  bool Init(int mode, IDSEncoderSink* sink) { return InitLayered(mode, sink); }
  void Uninit() { UninitLayered(); }
  bool Encode(const ScreenPicture& pic, uint32_t* count, const uint8_t** data, uint32_t* sizes,
              DsNalInfo* infos);
};

// Screen content for the second-generation channels: every NAL unit of every coded layer.
class CASEncoder2 final : public CScreenEncoderBase {
 public:
  explicit CASEncoder2(IQrtEncoderFactory* factory = nullptr) : CScreenEncoderBase(factory) {}
  ~CASEncoder2() override { Uninit(); }
  // mode 1: codec usage 5, else 4. Trace lines are dropped.
  bool Init(int mode);
  void Uninit();
  bool RequestKeyFrameAll();
  bool Encode(const ScreenPicture& pic, uint32_t* count, VideoLayerOutput* layers);

 private:
  std::vector<const uint8_t*> nal_data_;
  std::vector<uint32_t> nal_sizes_;
};

}  // namespace Morvia
