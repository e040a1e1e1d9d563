#pragma once
// The record layer: one more mid-sized spatial layer coded on top of the layers the encode
// controller chose, decided from the controller's record, the source and the CPU level; and
// which layers start anew when the layer set changes. No lock: the owner's thread.

#include <cstdint>
#include <vector>

#include "codec/avc/encoder/qrt_enc_params.h"
#include "engine/send/encode_level.h"

namespace Morvia {

class CRecordParamGen {
 public:
  CRecordParamGen();
  virtual ~CRecordParamGen();
  CRecordParamGen(const CRecordParamGen&) = delete;
  CRecordParamGen& operator=(const CRecordParamGen&) = delete;

  virtual bool Init();
  virtual bool Uninit();
  virtual bool SetSource(uint32_t width, uint32_t height, float frameRate);
  virtual bool GetEncodeParam(ns_avc::qrtEncSeqParam** out);
  virtual bool SetEncodeLevels(const EncodeLevel* levels, uint32_t count,
                               const EncodeLevelOptions* options);

  void SetRecordEnabled(bool on);
  void SetBaseParam(const ns_avc::qrtEncSeqParam* param);
  void OnPerformanceLevel(const PerformanceReport* report);
  const ns_avc::qrtEncSeqParam* GetRecordParam() const;
  bool IsTopLayer(uint32_t layer) const;
  bool IsRecordLayer(uint32_t layer) const;
  void TakeLayerFlags(bool* out);
  int32_t RecordMode() const { return recordMode_; }

 protected:
  struct OwnedParam {
    ns_avc::qrtEncSeqParam seq{};
    std::vector<ns_avc::qrtEncLayerParam> layers;
    void Allocate();
    void CopyFrom(const ns_avc::qrtEncSeqParam& from);
    int32_t Count() const { return layers.empty() ? 0 : seq.nSpatialLayerNum; }
  };

  // Step 4 of GetEncodeParam: sets recordMode_ and the record layer of workParam_.
  virtual void ChooseRecordLayer();
  virtual float RecordFrameRateCap() const { return recordMode_ == 1 ? 24.0f : 12.0f; }
  void FillRecordLayer(int32_t n, uint32_t w, uint32_t h, float frameRate, uint32_t bitrate);
  void MarkLayerFlags(const OwnedParam& previous, const ns_avc::qrtEncSeqParam& next, bool added);
  void TopLayerCheck();

  float recordRates_[kMaxEncodeLayers][4] = {};
  bool recordEnabled_ = false;
  const ns_avc::qrtEncSeqParam* baseParam_ = nullptr;
  uint32_t srcWidth_ = 0, srcHeight_ = 0;
  float srcFrameRate_ = 0;
  uint32_t perfLevel_ = 0;
  OwnedParam workParam_, prevParam_, lastParam_;
  int32_t recordMode_ = 0;
  bool dirty_ = false;
  bool layerFlags_[kMaxEncodeLayers] = {};
  EncodeLevelOptions options_{};
};

class CShareVideoRecordParamGen : public CRecordParamGen {
 public:
  bool Init() override;
  bool SetEncodeLevels(const EncodeLevel* levels, uint32_t count,
                       const EncodeLevelOptions* options) override;

  struct Size {
    uint32_t width = 0, height = 0;
  };
  Size SmallSize() const { return smallSize_; }
  Size MediumSize() const { return mediumSize_; }
  Size LargeSize() const { return largeSize_; }
  uint32_t SizesPresent() const { return sizesPresent_; }

 protected:
  void ChooseRecordLayer() override;
  float RecordFrameRateCap() const override { return 25.0f; }

 private:
  Size smallSize_, mediumSize_, largeSize_;
  uint32_t sizesPresent_ = 0;
};

}  // namespace Morvia
