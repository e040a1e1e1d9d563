// Per-macroblock coding information of decoded pictures handed to an encoder that codes the
// same content again (possibly scaled or rotated): the decoder exports its macroblock kinds,
// vectors and QPs, the encoder imports them as hints on its own macroblock grid.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/base/qrt_status.h"

namespace ns_avc {

struct qrtTrcMbRecord {
  int8_t kind = 0;  // 0-4 inter partitions, 5 skip, 8-12 intra
  int8_t qp = 0;
  int16_t mv[16][2] = {};  // per 4x4 block, raster order; mv[0] is the 16x16 vector
  int8_t ref[4] = {};
};

struct qrtTrcHint {
  uint16_t mask[2] = {768, 768};  // candidate-type masks; 768, 768 = no motion hint
  uint16_t flags[3] = {};
  int16_t mv[2] = {};
  uint16_t candidates = 0;
  int16_t candidate[4][2] = {};
  uint32_t direct = 0;  // 1 for a hint made by the direct copy
};

struct qrtTrcExport {
  int mb_width = 0, mb_height = 0;
  int visible_x = 0, visible_y = 0, visible_width = 0, visible_height = 0;
  uint16_t picture_id = 0;
  uint8_t picture_kind = 0;  // bits 0-1 slice type % 5 (2 = I), bit 3 long-term reference
  uint8_t slice_count = 0, first_qp = 0;
  std::vector<uint8_t> ref_list;  // 144-byte reference-list record
  int mb_count = 0;
  std::vector<qrtTrcMbRecord> mbs;
  int rotation_prev = 0, rotation = 0;
  // Written by the encoder: the picture id it restarts prediction at (a key request or a
  // random-access point while this source is attached), -1 none.
  int32_t reference_id = -1;
};

struct qrtTrcImport {
  const qrtTrcExport* source = nullptr;
  int remembered_id = -1;
  int target_mb_width = 0, target_mb_height = 0;
  int crop_x = 0, crop_y = 0;
  int width = 0, height = 0;
  int letterbox_x = 0, letterbox_y = 0;
  int scaled_width = 0, scaled_height = 0;
  int mb_count = 0;
  std::vector<qrtTrcMbRecord> mbs;
  std::vector<qrtTrcHint> hints;
  int mode = 0;   // 0 direct, 1 converted, 2 no hints
  int scale = 0;  // source size per target size x 256
  bool intra = false;
  int refresh = 0;  // 2: this picture's hints are not to be trusted
  int last_rotation = 0;
};

class qrtCTrcVidHelper {
 public:
  static qrtCTrcVidHelper* Create(int mode, qrtStatus* status);
  virtual ~qrtCTrcVidHelper() = default;

  qrtStatus SetState(int state);
  qrtStatus SetMbCount(int n);
  int State() const { return state_; }
  qrtTrcExport* Export() { return export_.get(); }
  qrtTrcImport* Import() { return import_.get(); }

 private:
  explicit qrtCTrcVidHelper(int mode) : mode_(mode) {}
  int state_ = 0;
  int mode_;
  std::unique_ptr<qrtTrcExport> export_;
  std::unique_ptr<qrtTrcImport> import_;
};

void qrtVidHelperUpdateSource(qrtTrcImport* im);
void qrtVidHelperDecideMode(qrtTrcImport* im);
void qrtVidHelperConvert(qrtTrcImport* im);

}  // namespace ns_avc
