/*
 * Turns a request into a one-layer sequence record, runs it through a temporary configuration
 * object and copies out the derived layer 0. The output is written once SetSequence and Derive
 * have both succeeded; after a failure it is left untouched and the failing status is returned.
 */
#include "codec/avc/encoder/qrt_core_layer_config.h"

#include <memory>

namespace ns_avc {

qrtStatus qrtDeriveCoreLayerConfig(const qrtCoreLayerRequest& r, qrtEncLayerConfig* out) {
  qrtStatus st = 0;
  std::unique_ptr<qrtCEncodeConfig> config(qrtCEncodeConfig::Create(&st));
  if (!config) return st;
  config->SetUsage(0);
  const float rate = r.frame_rate;
  qrtEncLayerParam layer{};
  layer.stSize = {r.width, r.height};
  layer.nFrameRate = rate;
  layer.nProfileIdx = static_cast<int8_t>(r.profile_idc == 66 ? 0 : r.profile_idc == 77 ? 1 : 2);
  layer.nLevelIdx = -1;
  layer.nTemporalLayerNum = 1;
  // Points at a local, as seq.pLayers does below, so seq must not be used after this function
  // returns.
  layer.nTemporalFrameRate = &rate;
  layer.nFixQp = r.qp;
  layer.stReferenceFrameCtrl = {static_cast<uint8_t>(r.refs), 1, 0};
  layer.nLayerQosLevel = 1;
  layer.nLayerComplexityLevel = 1;
  layer.nSliceBytes = r.slice_bytes;
  qrtEncSeqParam seq{};
  seq.nInputFrameRate = seq.nActualFrameRate = rate;
  seq.nConnectMode = 2;
  seq.nSourceLevel = 1;
  seq.nSeqQosLevel = 1;
  seq.nSpatialLayerNum = 1;
  seq.pLayers = &layer;
  if (qrtFailed(st = config->SetSequence(seq)) || qrtFailed(st = config->Derive())) return st;
  *out = config->Layer(0);
  (*out)[kQrtRefFrameNum] = r.refs;
  return 0;
}

}  // namespace ns_avc
