#pragma once
// The command line of h264_encode: what it encodes, with which encoder settings, and where the
// results go.

#include <cstdio>
#include <string>
#include <vector>

#include "tools/h264_encode/y4m_reader.h"

namespace bd_tools {

// One spatial layer of the encoder object (connect mode 3 takes up to four).
struct LayerOption {
  int width = 0, height = 0;  // 0: the input's size (turned by --rotate)
  float fps = 0;              // 0: the input's rate
};

struct EncodeOptions {
  // Files: input, Annex B output (one per layer when there are several: the layer's number goes
  // before the extension), reconstruction (likewise) and the per-input log.
  std::string in, out, recon, log;
  // Input.
  int width = 0, height = 0;       // a headerless input's size
  int fps_num = 0, fps_den = 1;    // 0: the input's rate (30 for raw input)
  SampleRange range = SampleRange::kUnknown;  // kUnknown: the Y4M header's, else limited
  int frames = -1;                 // inputs to read, -1: all
  int rotation = 0;                // quarter turns of the input
  // The encoder object.
  int usage = 0;
  int mode = 0;   // connect mode 0..3
  int flags = 0;  // connect flags (0x100, 0x200)
  std::vector<LayerOption> layers;  // empty: one layer of the input's size
  std::vector<int> bitrates;        // per layer (bit/s); empty: fixed QP
  int qp = 30;
  int temporal = 1;
  int profile = 100;
  int level = -1;  // level table row 0..16, -1: the first row that takes the layer
  int refs = 1;
  int ref_mode = 0;
  int qos = -1;  // -1: 2 in connect mode 1, else 1
  int complexity = 1;
  int source_level = 1;
  int slice_bytes = 0;
  int intra_period = 0, intra_kind = 0, intra_qp = -1;
  int threads = 0;  // 0: the encoder's choice; core switches: 1
  // Coding-tool switches: straight on the encoder core.
  bool core = false;
  bool cabac = false, multi_pps = false, weighted = false, matrices = false;
  int idr = 0;
  int deblock[3] = {0, 0, 0};
};

void PrintUsage(std::FILE* to, const char* prog);
// False with a message on stderr when the command line is not one the tool runs.
bool ParseOptions(int argc, char** argv, EncodeOptions* o);
// The file of layer k of n: the path itself for a single layer, else with ".l<k>" before the
// extension.
std::string LayerPath(const std::string& path, int k, int n);

}  // namespace bd_tools
