#pragma once
// The processing object's public interface and the codec's initialisation record.

#include <cstdint>

#include "codec/base/qrt_picture.h"
#include "codec/base/qrt_status.h"
#include "codec/base/qrt_init_param.h"
#include "codec/base/qrt_releasable.h"

// Created by qrtCreateVpp, destroyed by qrtReleaseObject.
class qrtIVpp : public qrtIReleasable {
 public:
  virtual qrtStatus Init(const qrtInitParam* param, intptr_t ignored) = 0;
  virtual qrtStatus Uninit() = 0;
  // word: algorithm id in the low 24 bits (the high 8 are ignored).
  virtual qrtStatus Process(uint32_t word, const qrtPicture* src, qrtPicture* dst) = 0;
  // word: algorithm id in the low 24 bits, parameter type in the high 8.
  virtual qrtStatus SetParam(uint32_t word, intptr_t value) = 0;
  virtual qrtStatus GetParam(uint32_t word, void* out) = 0;
  virtual qrtStatus Option(uint32_t word, void* object, intptr_t value) = 0;
};

// Option word that hands the processing object an outside thread pool.
inline constexpr uint32_t kQrtVppOptionOutsidePool = 0x70000001;
