/*
 * Runs a requested configuration through a separate qrtCEncodeConfig to find the detailed status
 * behind a refusal, then turns that status into a sentence naming the command-line option.
 * ConfigurationRefusal yields the status and RefusalText looks it up in a fixed table, so the
 * result of the first is the argument of the second. The config object lives for one call, and
 * nothing is carried over between calls.
 */
#include "tools/h264_encode/encode_refusal.h"

#include <memory>

#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/base/qrt_status_codes.h"

namespace bd_tools {

// The first step that fails decides the status, so a request that breaks several rules reports one
// of them. Without an input the walk ends after the sequence, and a 0 then says nothing about
// rules that need the picture or the derived configuration.
qrtStatus ConfigurationRefusal(unsigned usage, const ns_avc::qrtEncSeqParam& seq,
                               const qrtPicture* input) {
  // Create reports through this variable; when it gives no object, its status is the answer.
  qrtStatus st = 0;
  std::unique_ptr<ns_avc::qrtCEncodeConfig> config(ns_avc::qrtCEncodeConfig::Create(&st));
  if (!config) return st;
  // The usage goes in ahead of the sequence because many rules depend on both, such as the one
  // that lets screen usages 4 and 5 code a single spatial layer.
  config->SetUsage(usage);
  if (qrtFailed(st = config->SetSequence(seq))) return st;
  if (!input) return 0;
  if (qrtFailed(st = config->ApplyInput(*input))) return st;
  // The last step's status is handed back unchanged, whether it is a success or a refusal.
  return config->Derive();
}

// A linear search for an exact match. A status without a row, 0 included, gives an empty string,
// which a caller can test before printing.
std::string RefusalText(qrtStatus detailed) {
  namespace s = ns_status;
  // The text points at a string literal, so a row owns nothing and needs no cleanup.
  struct Rule {
    qrtStatus status;
    const char* text;
  };
  // The first matching row wins, so a second row for the same status would never be reached.
  // Different statuses may share a text: kEncCfgSeqQosMode1 and kEncCfgLayerQosMode1 both give
  // "--qos: connect mode 1 needs 2".
  static const Rule kRules[] = {
      {s::kEncCfgMode1StatsFlag, "--flags: connect mode 1 takes no flag 0x100"},
      {s::kEncCfgBoostFlagMode, "--flags: flag 0x200 is for connect mode 0 only"},
      {s::kEncCfgSourceLevelUsage, "--source-level: usages 2-5 need 1"},
      {s::kEncCfgSourceLevelMode, "--source-level: connect modes 0 and 1 need 1"},
      {s::kEncCfgSeqQos, "--qos: screen usages 4 and 5 take 1 or 2"},
      {s::kEncCfgLayerQos, "--qos: screen usages 4 and 5 take 1 or 2"},
      {s::kEncCfgSeqQosMode1, "--qos: connect mode 1 needs 2"},
      {s::kEncCfgLayerQosMode1, "--qos: connect mode 1 needs 2"},
      {s::kEncCfgLayersUsage, "--layers: screen usages 4 and 5 code one spatial layer"},
      {s::kEncCfgLayersMode, "--layers: connect modes 0-2 code one spatial layer (mode 3 up to "
                             "four)"},
      {s::kEncCfgSizeMbs, "--layers: a layer of connect modes 0 and 1 has at most 36864 "
                          "macroblocks"},
      {s::kEncCfgSizeWidthSquared, "--layers: a layer of connect modes 0 and 1 is less than 8704 "
                                   "samples wide"},
      {s::kEncCfgSizeHeightSquared, "--layers: a layer of connect modes 0 and 1 is less than 8704 "
                                    "samples high"},
      {s::kEncCfgSlotsUsed, "--layers: connect mode 3 takes at most four layers"},
      {s::kEncCfgNoSlot, "--layers: in connect mode 3 each layer, lowest first, must fit the next "
                         "of the sizes 256x192, 320x240, 640x480 and 3840x2160"},
      {s::kEncCfgLayerSideKept, "--layers: each lower layer is narrower and lower than the top "
                                "layer (the last)"},
      {s::kEncCfgLayerRate, "--layers: a layer's rate is above 0 and at most the input's"},
      {s::kEncCfgScreenFastest, "--layers: screen usages in connect modes 1-3 need the fastest "
                                "layer at the input's rate"},
      {s::kEncCfgProfileMode1, "--profile: connect mode 1 needs 100"},
      {s::kEncCfgLevelAutoMode0, "--level -1: connect mode 0 needs a level row"},
      {s::kEncCfgNoLevelFits, "--level -1: no level row takes the layer in connect modes 0 and 1"},
      {s::kEncCfgTemporalUsage, "--temporal: at most 3 temporal layers"},
      {s::kEncCfgTemporalMode, "--temporal: connect modes 0 and 1 code one temporal layer"},
      {s::kEncCfgScreenRefsTemporal, "--refs: screen usages need --temporal + 2 references or "
                                     "more with --ref-mode 1, else --temporal or more"},
      {s::kEncCfgCameraRefsTemporal, "--refs: too few references for the temporal layers (2 for "
                                     "--temporal 3, one more with --ref-mode 1)"},
      {s::kEncCfgRefCountLevel, "--refs: more references than the level row holds at this size "
                                "in connect modes 0 and 1 (a higher --level or fewer --refs)"},
      {s::kEncCfgScreenRefCtrl, "--ref-mode: screen usages in connect modes 2 and 3 need "
                                "--ref-mode 1 and --refs 3 or more"},
      {s::kEncCfgCameraMode3RefCtrl, "--ref-mode: camera usages in connect mode 3 take 0"},
      {s::kEncCfgScreenBitrate, "--bitrate: screen usages in connect modes 2 and 3 code at a "
                                "fixed QP"},
      {s::kEncCfgRaCamera, "--intra-kind: camera usages take no --intra-kind 1 with "
                           "--intra-period"},
      {s::kEncCfgComplexityMode, "--complexity: connect modes 0 and 1 need 1"},
      {s::kEncCfgInputRectsRefused, "--usage: usages 0 and 1 take no change regions"},
      {s::kEncCfgInputRotation, "--rotate: 0-3 quarter turns"},
  };
  for (const Rule& r : kRules)
    if (r.status == detailed) return r.text;
  return {};
}

}  // namespace bd_tools
