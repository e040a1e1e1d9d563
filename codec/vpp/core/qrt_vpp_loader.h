#pragma once
// Owner of the processing object of a decoder or encoder wrapper.

#include <memory>

#include "codec/vpp/core/qrt_vpp.h"

namespace ns_util {

class qrtCVppLoader {
 public:
  // A loaded loader, or null with the failing status in *status.
  static std::unique_ptr<qrtCVppLoader> Create(qrtStatus* status, const qrtInitParam* param);
  virtual ~qrtCVppLoader() = default;

  qrtStatus Load(const qrtInitParam* param);
  qrtStatus Init(const qrtInitParam* param);
  void Unload() { vpp_.reset(); }
  qrtIVpp* Vpp() const { return vpp_.get(); }

 private:
  qrtCVppLoader() = default;
  std::unique_ptr<qrtIVpp> vpp_;
};

// Clamps to at most 32767.
inline int qrtClampToInt16Max(int v) { return v >= 32767 ? 32767 : v; }

}  // namespace ns_util
