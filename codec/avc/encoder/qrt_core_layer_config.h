#pragma once
// The layer configuration of one camera layer at a fixed QP, derived as an encode session derives
// it (usage 0, connect mode 2, QoS 1, the level row chosen for the size): what an encoder core
// is initialised with when it is driven without a session, by the encode tool's coding-tool
// switches, the core's tests and the encoder benchmarks, which then set their own tools on it.

#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

struct qrtCoreLayerRequest {
  int width = 0, height = 0;
  float frame_rate = 30;
  int profile_idc = 100;  // 66, 77 or 100
  int qp = 30;
  int refs = 1;  // also kept in the configuration past the temporal structure's cap
  int slice_bytes = 0;  // 0: one slice
};

// 0 and the configuration, or the configuration's refusal.
qrtStatus qrtDeriveCoreLayerConfig(const qrtCoreLayerRequest& request, qrtEncLayerConfig* out);

}  // namespace ns_avc
