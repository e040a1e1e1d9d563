#pragma once
// The transcoder's output stream: the checks of its size and DPB frame count against the
// largest level, the level it signals, and its sequence and picture parameter sets (High
// profile, CABAC, 16-bit frame_num and POC, weighted prediction on so that every P slice
// carries an explicit table).

#include "codec/avc/nal/qrt_nal_records.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

struct qrtTrcOutputGeometry {
  int width = 0, height = 0;  // pixels, even
  int width_mbs = 0, height_mbs = 0;
  int frames = 0;  // DPB frame count, 3..11
  int level_idc = 0;
};

// Checks w x h (pixels) with n DPB frames against the level 5.1 limits and picks the lowest
// level that holds them at 25 pictures a second.
qrtStatus qrtTrcCheckOutput(int w, int h, int n, qrtTrcOutputGeometry* out);
// The lowest level (its level_idc) whose limits hold W x H macroblocks and n frames at 25
// pictures a second; 0 when none does.
int qrtTrcChooseLevel(int width_mbs, int height_mbs, int n);

void qrtTrcFillSps(const qrtTrcOutputGeometry& g, qrtCSpsNal* sps);
void qrtTrcFillPps(const qrtTrcOutputGeometry& g, qrtCPpsNal* pps);

}  // namespace ns_avc
