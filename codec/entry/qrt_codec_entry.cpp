// The codec's C entry points.
#include "codec/entry/qrt_codec.h"

#include <memory>
#include <new>

#include "codec/avc/decoder/decoder_wrapper.h"
#include "codec/avc/encoder/qrt_encoder_wrapper.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"

extern "C" {

int qrtCreateDecoder(qrtIDecoder** out, int kind) {
  // A null out is refused before anything is allocated, and its status goes back as is; only the
  // out-of-memory status passes through qrtFoldStatus.
  if (!out) return ns_status::kCreateDecoderNullOut;
  *out = new (std::nothrow) ns_avc::qrtCDecoderWrapper(kind);
  // The nothrow new has already stored null in *out on failure, so a pointer the caller held there
  // is gone either way.
  return *out ? 0 : qrtFoldStatus(ns_status::kCreateNoMemory);
}

// The usage is kept unchecked; Init refuses one above 5.
int qrtCreateEncoder(qrtIReleasable** out, int usage) {
  if (!out) return ns_status::kCreateEncoderNullOut;
  *out = new (std::nothrow) ns_avc::qrtCEncoderWrapper(static_cast<unsigned>(usage));
  return *out ? 0 : qrtFoldStatus(ns_status::kCreateNoMemory);
}

// Create returns an owning pointer; release hands that ownership to the caller through *out.
int qrtCreateVpp(qrtIVpp** out) {
  if (!out) return ns_status::kCreateVppNullOut;
  *out = ns_vpp::qrtCVppWrapper::Create().release();
  return *out ? 0 : qrtFoldStatus(ns_status::kCreateNoMemory);
}

int qrtReleaseObject(qrtIReleasable* object) {
  // Deleting null does nothing, so no check is needed.
  delete object;
  return 0;
}

int qrtSetGlobalOption(int id, void* value) {
  if (id == kQrtGlobalOptionTraceSink) qrtSetTraceSink(static_cast<qrtITraceCallBack*>(value));
  return 0;
}

}  // extern "C"
