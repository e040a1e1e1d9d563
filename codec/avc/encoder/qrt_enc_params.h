#pragma once
// The records that cross the encoder's public interface: the sequence and layer records of
// SetParameter type 1, the other SetParameter records, the change record that rides on each
// input picture, and the output records Encode fills.

#include <cstdint>

namespace ns_avc {

// Encoder usages, fixed at creation: 0..3 camera content, 4 and 5 screen content.
inline constexpr unsigned kQrtEncUsageCount = 6;

struct qrtEncSize {
  int32_t nWidth;
  int32_t nHeight;
};

struct qrtEncRandomAccessCtrl {
  int32_t nInterval;  // seconds between random-access points; 0 = none
  uint8_t nKind;      // 0: an IDR picture; 1: handed to the core as random-access kind 2
  int32_t nIntraQp;   // -1: rate control decides
};

struct qrtEncReferenceFrameCtrl {
  uint8_t nRefFrameNum;   // 1..16
  int32_t nRefCtrlValue;  // must be set with one reference frame on camera usages, and in mode 1
  int32_t nRefCtrlMode;   // 1: references chosen by receiver feedback
};

// One spatial layer.
struct qrtEncLayerParam {
  qrtEncSize stSize;   // positive and even
  float nFrameRate;    // above 0, at most the input rate
  int8_t nProfileIdx;  // 0 Baseline, 1 Main, 2 High
  int8_t nLevelIdx;    // row of the level table, -1: chosen by the encoder
  uint32_t nCodedMbRate;
  uint32_t nStaticMbRate;           // 0: no macroblock-rate pacing
  int8_t nTemporalLayerNum;         // 1..5
  const float* nTemporalFrameRate;  // nTemporalLayerNum rates
  int32_t nBitrate;                 // bit/s; 0: fixed QP
  int32_t nFixQp;                   // 0..51 without a bit rate, else -1
  qrtEncRandomAccessCtrl stRandomAccessCtrl;
  qrtEncReferenceFrameCtrl stReferenceFrameCtrl;
  uint32_t nLayerQosLevel;         // 0..2
  uint32_t nLayerComplexityLevel;  // 0 or 1
  int32_t nSliceBytes;             // 0: one slice per picture, else a slice's byte budget
};

// The sequence: SetParameter type 1.
struct qrtEncSeqParam {
  float nInputFrameRate;
  float nActualFrameRate;    // not above nInputFrameRate
  int32_t nConnectMode;      // low byte: connect mode 0..3; bits 8..11: connect flags
  uint32_t nSourceLevel;     // 0 or 1
  uint32_t nSeqQosLevel;     // 0..2
  int32_t nSpatialLayerNum;  // 1..4
  const qrtEncLayerParam* pLayers;
};

inline constexpr int kQrtEncMaxSpatialLayers = 4;
inline constexpr int kQrtEncMaxTemporalLayers = 5;
inline constexpr int32_t kQrtConnectFlagsMask = 0xf00;
inline constexpr int32_t kQrtConnectFlagStats = 0x100;
inline constexpr int32_t kQrtConnectFlagBoost = 0x200;

// SetParameter type 2: received-picture feedback.
struct qrtEncReceivedFeedback {
  int32_t nDependencyId;
  int32_t nTemporalId;
  uint16_t nLastReceivedPicId;
};

// SetParameter type 4: used-intra-picture feedback (screen usages).
struct qrtEncUsedIPicFeedback {
  int32_t nDependencyId;
  uint16_t nUsedIPicId;
};

// SetParameter type 8: key-picture request.
struct qrtEncKeyRequest {
  int32_t nDependencyId;
  int32_t nRequestNumber;
};

// SetParameter type 1024: size and reference count of the only layer (the other words are
// not read).
struct qrtEncLayerSizeParam {
  int32_t reserved0;
  int32_t nWidth;
  int32_t nHeight;
  int32_t reserved1[4];
  uint8_t nRefFrameNum;
};

// The change record an input picture carries (qrtPicture::aux).
struct qrtEncRect {
  int32_t x, y, width, height;
};
struct qrtEncChangeInfo {
  const qrtEncRect* pRects;
  int32_t nRectNum;   // 0 allowed
  int32_t nRotation;  // quarter turns 0..3
};

// What the core reports of each coded picture.
struct qrtEncPicInfo {
  uint16_t nPicId;
  uint8_t nDependencyId;
  uint8_t nTemporalId;
  uint8_t bKeyPicture;
  uint8_t bBaseTemporalLayer;
  uint16_t nPicId2;
  uint8_t bIdr;
  uint8_t nAverageQp;
  uint8_t reserved[6];
};
static_assert(sizeof(qrtEncPicInfo) == 16);

struct qrtEncNalInfo {
  const uint8_t* pNal;  // first byte after the start code
  uint32_t nLength;
  uint32_t nLength2;
  const qrtEncPicInfo* pPicInfo;
  uint32_t nPicInfoSize;  // 16
};

struct qrtEncLayerOutput {
  uint32_t reserved0, reserved1;
  const uint8_t* pBytes;  // Annex B, 4-byte start codes
  uint32_t nCapacity;
  uint32_t nBytes;
  const qrtEncPicInfo* pPicInfo;
  uint32_t nPicInfoSize;  // 16
  uint32_t reserved2;
  const qrtEncNalInfo* pNals;
  uint32_t nNalCapacity;
  uint32_t nNalNum;
  uint32_t reserved3;
};

struct qrtEncOutput {
  qrtEncLayerOutput* pLayers;
  uint32_t nCapacity;  // 4
  uint32_t nFilled;
  uint32_t reserved;
};

}  // namespace ns_avc
