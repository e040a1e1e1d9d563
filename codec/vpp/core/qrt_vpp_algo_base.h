#pragma once
// Base of every processing filter: the contract between the processing object and a filter.

#include <cstdint>

#include "codec/base/qrt_picture.h"
#include "codec/base/qrt_status.h"

namespace ns_vpp {

class qrtIVppAlgoBase {
 public:
  explicit qrtIVppAlgoBase(uint32_t id) : id_(id) {}
  virtual ~qrtIVppAlgoBase() = default;
  // Works on the target's crop rectangle; the target's aux fields carry the region (x, y, w, h).
  virtual qrtStatus Process(const qrtPicture& src, qrtPicture& dst) = 0;
  virtual qrtStatus SetParam(int /*type*/, intptr_t /*value*/) { return 0; }
  virtual qrtStatus GetParam(int /*type*/, void* /*out*/) { return 0; }
  virtual qrtStatus Option(int /*type*/, void* /*object*/, intptr_t /*value*/) { return 0; }
  uint32_t Id() const { return id_; }

 private:
  uint32_t id_;
};

}  // namespace ns_vpp
