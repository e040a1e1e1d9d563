#pragma once
// Public face of the H.264 encoder: the encoder interface and the records that cross it. The
// encoder is created through qrtCreateEncoder (codec/entry/qrt_codec.h) with a usage 0..5 and
// released through qrtReleaseObject.
//
// Calls: Init once, SetParameter type 1 (the sequence) before the first Encode, then Encode per
// picture; the input picture's aux field points to a qrtEncChangeInfo. All output memory belongs
// to the encoder and stays valid until the next Encode, Uninit or release.

#include <cstdint>

#include "codec/avc/encoder/qrt_enc_params.h"
#include "codec/base/qrt_init_param.h"
#include "codec/base/qrt_picture.h"
#include "codec/base/qrt_releasable.h"

// SetParameter types.
enum : int32_t {
  kQrtEncParamSequence = 1,     // ns_avc::qrtEncSeqParam
  kQrtEncParamReceived = 2,     // ns_avc::qrtEncReceivedFeedback
  kQrtEncParamUsedIPic = 4,     // ns_avc::qrtEncUsedIPicFeedback
  kQrtEncParamKeyRequest = 8,   // ns_avc::qrtEncKeyRequest
  kQrtEncParamRefresh = 16,     // int32_t layer index
  kQrtEncParamFrameRates = 32,  // floats: input, actual, one per layer
  kQrtEncParamLayerSize = 1024  // ns_avc::qrtEncLayerSizeParam
};

// Option types.
enum : int32_t {
  kQrtEncOptSource = 2,        // object: a transcoding source
  kQrtEncOptFrameClock = 3,    // object: int32_t, 1 counts frames instead of reading the clock
  kQrtEncOptThreadCap = 4,     // object: int32_t 0..8, the threads (one slice each) a layer
                               // above 640x360 uses, as far as the cores go (0: no cap, the
                               // fewest that keep the frame rate); from the next sequence start
                               // (first picture, size or profile)
  kQrtEncOptRecon = 0x800002,  // value: qrtPicture** (an array of four in connect mode 3)
};

class qrtIEncoder : public qrtIReleasable {
 public:
  virtual int Init(const qrtInitParam* param, int reserved) = 0;
  virtual int Uninit() = 0;
  virtual int Encode(const qrtPicture* input, ns_avc::qrtEncOutput* output) = 0;
  virtual int SetParameter(int32_t type, const void* record) = 0;
  virtual int Reserved5(void*, void*) = 0;
  virtual int Reserved6(void*) = 0;
  virtual int Option(int32_t type, void* object, void* value) = 0;
};
