#pragma once
// Public face of the codec library: its five C entry points, and through them the interfaces of
// the objects they create (decoder, processing object, encoder) and the host's callbacks.

#include "codec/avc/qrt_decoder.h"
#include "codec/avc/qrt_encoder.h"
#include "codec/base/qrt_releasable.h"
#include "codec/vpp/core/qrt_vpp.h"
#include "codec/vpp/util/qrt_trace.h"

// Option id of qrtSetGlobalOption: the value is a qrtITraceCallBack* that becomes the
// process-wide trace sink (null clears it).
inline constexpr int kQrtGlobalOptionTraceSink = 1;

extern "C" {
// Each returns 0 or a failing status; the created object is released with qrtReleaseObject.
int qrtCreateDecoder(qrtIDecoder** out, int kind);
// The object is a qrtIEncoder (static_cast the result); usage 0..3 camera, 4 and 5 screen content.
int qrtCreateEncoder(qrtIReleasable** out, int usage);
int qrtCreateVpp(qrtIVpp** out);
// Ignores null; returns 0.
int qrtReleaseObject(qrtIReleasable* object);
// Only kQrtGlobalOptionTraceSink has an effect; every id returns 0.
int qrtSetGlobalOption(int id, void* value);
}
