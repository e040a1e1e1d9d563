// Public face of the H.264 decoder: the decoder interface and its input records. The decoder is
// created through qrtCreateDecoder (codec/entry/qrt_codec.h).
#pragma once
#include <cstdint>

#include "codec/base/qrt_status.h"
#include "codec/base/qrt_picture.h"

#include "codec/base/qrt_init_param.h"
#include "codec/base/qrt_releasable.h"

struct qrtNalPiece {
  const uint8_t* data = nullptr;  // one NAL unit without start code
  int32_t length = 0;
  int32_t unused = 0;
  const uint8_t* hint = nullptr;
  int32_t unused2 = 0;
};

struct qrtDecUnit {
  int32_t kind = 0;  // 0 or 1: one Annex B buffer; 2: NAL pieces
  int32_t unused1 = 0;
  const uint8_t* data = nullptr;
  int32_t length = 0;
  int32_t unused4 = 0;
  const uint8_t* hint = nullptr;
  int32_t unused6 = 0, unused7 = 0;
  qrtNalPiece* pieces = nullptr;
  int32_t piece_capacity = 0;
  int32_t piece_count = 0;
  int32_t unused11 = 0;
};

struct qrtDecInput {
  qrtDecUnit* units = nullptr;
  int32_t unit_count = 1;
  int32_t second_count = 1;
};

// Option codes of the decoder.
enum : int32_t {
  kQrtDecOptSettings = 64,
  kQrtDecOptSettingD = 128,
  kQrtDecOptFlush = 256,
  kQrtDecOptLastPicture = 512,
  kQrtDecOptQpMap = 0x40000,
  // The average QP of the last picture alone, for hosts that want one quantiser value (0x40000
  // hands out the per-macroblock map).
  kQrtDecOptAverageQp = 0x80000,
};

class qrtIDecoder : public qrtIReleasable {
 public:
  virtual int Init(const qrtInitParam* param, int mode) = 0;
  virtual int Uninit() = 0;
  virtual int Decode(const qrtDecInput* input, qrtPicture* output) = 0;
  virtual int DecodeFrame(const qrtDecInput* input, qrtPicture* output) = 0;
  virtual int SetOption(int32_t code, const void* value) = 0;
  virtual int GetOption(int32_t code, void* out) = 0;
  virtual int Reserved7(void*) = 0;
  virtual int Reserved8(void*) = 0;
  virtual int CoreOption(int32_t type, void* pointer, void* out) = 0;
};
