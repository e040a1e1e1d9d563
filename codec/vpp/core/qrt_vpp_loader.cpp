/*
 * Creates a processing object and stores it only after its Init succeeds, so a loader returned by
 * Create holds an initialised one.
 */
#include "codec/vpp/core/qrt_vpp_loader.h"

#include <new>

#include "codec/vpp/core/qrt_vpp_wrapper.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_util {

std::unique_ptr<qrtCVppLoader> qrtCVppLoader::Create(qrtStatus* status, const qrtInitParam* param) {
  *status = 0;
  std::unique_ptr<qrtCVppLoader> loader(new (std::nothrow) qrtCVppLoader);
  if (!loader) {
    *status = ns_status::kVppLoaderNoMemory;
    return nullptr;
  }
  const qrtStatus st = loader->Load(param);
  if (qrtFailed(st)) {
    *status = st;
    return nullptr;
  }
  return loader;
}

qrtStatus qrtCVppLoader::Load(const qrtInitParam* param) {
  // The old object goes first, so a failed reload leaves the loader empty, not with its former
  // object.
  vpp_.reset();
  std::unique_ptr<qrtIVpp> vpp = ns_vpp::qrtCVppWrapper::Create();
  if (!vpp || qrtFailed(vpp->Init(param, 0))) return ns_status::kVppLoaderInitFailed;
  vpp_ = std::move(vpp);
  return 0;
}

// An empty loader also answers 0, so success here does not prove that an object is loaded.
qrtStatus qrtCVppLoader::Init(const qrtInitParam* param) { return vpp_ ? vpp_->Init(param, 0) : 0; }

}  // namespace ns_util
