#pragma once
// What the engine's encoders share: the codec encoder's life through the shared codec wrapper
// (or a factory a test injects), the sequence and frame-rate records, the input picture built
// from an engine picture, and the per-layer key-picture bookkeeping.

#include <cstddef>
#include <cstdint>

#include "codec/avc/qrt_encoder.h"
#include "engine/core/engine_interfaces.h"
#include "engine/send/encoder_event.h"

namespace Morvia {

class CQrtWrapper;

constexpr int kMaxEncoderLayers = 5;

// Makes and destroys codec encoders; the default goes through the shared codec wrapper.
class IQrtEncoderFactory {
 public:
  virtual qrtIEncoder* Create(int usage) = 0;
  virtual void Destroy(qrtIEncoder* encoder) = 0;

 protected:
  ~IQrtEncoderFactory() = default;
};

// The codec encoder and its configured layers.
class CEngineEncoderBase : public CEncoderEventCallBack {
 public:
  // factory null: the shared codec wrapper of the registry.
  explicit CEngineEncoderBase(IQrtEncoderFactory* factory = nullptr) : factory_(factory) {}
  ~CEngineEncoderBase() override;
  CEngineEncoderBase(const CEngineEncoderBase&) = delete;
  CEngineEncoderBase& operator=(const CEngineEncoderBase&) = delete;

  // Ignored (false) unless the layer count is 0-5; a refused record leaves no layer configured.
  bool SetEncodeParams(const ns_avc::qrtEncSeqParam* seq);
  // The input rate, the smaller of input and actual rate, then each layer's rate (capped at
  // the input rate when `cap_layers`).
  bool SetFrameRates(const ns_avc::qrtEncSeqParam* seq, bool cap_layers = true);
  uint8_t LayerCount() const { return layer_count_; }
  uint8_t TemporalLayers(int layer) const {
    return layer >= 0 && layer < kMaxEncoderLayers ? temporal_layers_[layer] : 0;
  }

 protected:
  // Creates the codec encoder and initialises it with this object as its event callback.
  bool OpenCodec(int usage);
  void CloseCodec();
  qrtIEncoder* Codec() const { return codec_; }
  void ClearLayers();

 private:
  IQrtEncoderFactory* factory_;
  CQrtWrapper* wrapper_ = nullptr;
  qrtIEncoder* codec_ = nullptr;
  bool codec_ready_ = false;
  uint8_t layer_count_ = 0;
  uint8_t temporal_layers_[kMaxEncoderLayers] = {};
};

// The input picture: planes, strides and sizes from the engine format, the visible rectangle
// as crop, and the change record (which must outlive the encode).
struct EncoderInput {
  qrtPicture picture;
  ns_avc::qrtEncChangeInfo change = {nullptr, 0, 0};
};
// Camera formats 1-8, 10-12. False for any other format or a buffer too small for it.
bool BuildVideoPicture(const VideoFormat& format, uint8_t* data, uint32_t length,
                       const VideoRect& rect, EncoderInput* out);
// Screen formats 1-5 (4:2:0 and 32-bit pixels, top-down or bottom-up). A format outside them
// leaves the picture's format word 0 (the codec refuses it).
bool BuildScreenPicture(const VideoFormat& format, uint8_t* data, uint32_t length,
                        const VideoRect& visible, EncoderInput* out);

// Key-picture requests and the last key picture per spatial layer.
class LayerKeyTracker {
 public:
  struct KeyPicture {
    bool valid = false;
    uint16_t pic_id = 0;
    uint16_t pic_id2 = 0;
    uint16_t idr_id = 0;
  };
  struct Request {
    bool pending = false;
    bool recovery = false;  // predict from pic_id instead of a new IDR
    uint16_t pic_id = 0;
  };

  void Clear();
  void RequestKeyFrame(int layer, int layer_count);
  // A receiver's loss report: first and second picture ids, flag = a recovery is possible.
  void ReportLoss(int layer, uint16_t first, uint16_t second, bool flag, int layer_count);
  // Hands pending requests to the codec; a refused one stays for the next picture. With
  // `count_repeats` a plain request carries how often the same picture was asked for.
  void SendRequests(qrtIEncoder* codec, int layer_count, bool count_repeats);
  // After each coded picture of a layer.
  void OnPicture(int layer, uint16_t pic_id, uint16_t pic_id2, bool idr, bool key,
                 int layer_count);

  uint16_t LastIdr(int layer) const { return last_idr_[layer]; }
  const KeyPicture& Key(int layer) const { return key_[layer]; }
  const Request& PendingRequest(int layer) const { return request_[layer]; }
  int32_t RepeatCount(int layer) const { return repeat_[layer]; }

 private:
  uint16_t last_idr_[kMaxEncoderLayers] = {};
  KeyPicture key_[kMaxEncoderLayers];
  Request request_[kMaxEncoderLayers];
  int32_t last_request_id_[kMaxEncoderLayers] = {-1, -1, -1, -1, -1};
  int32_t repeat_[kMaxEncoderLayers] = {};
};

// Picture ids this far past the last IDR ask for a new one, so receivers never compare ids
// across half the 16-bit range.
constexpr uint16_t kIdrRefreshDistance = 30000;

// The codec's picture-information IDR byte: camera sessions write 1 for an IDR, the
// screen-content session 2 (its 1 marks an intra picture that is not an IDR).
bool CodecByteIsIdr(uint8_t value, bool screen_usage);

}  // namespace Morvia
