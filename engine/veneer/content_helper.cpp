/*
 * Hands the host's values, recast as untyped pointers, to operation 0 or 1 of the helper owned by
 * content 0 and returns its result unchanged.
 */
#include "engine/core/morvia.h"
#include "engine/veneer/veneer.h"

namespace Veneer {

int32_t CallContentHelper0(Value a, Value b, Value c, Value d, Value e, Value f) {
  Morvia::GContent* content = Morvia::GetContent(0);
  // A missing content leaves the helper null as well, so the one check below covers both.
  Morvia::GHelper* helper = content ? content->GetHelper() : nullptr;
  if (!helper) return kErrFail;
  return helper->Op0(reinterpret_cast<void*>(a), reinterpret_cast<void*>(b),
                     reinterpret_cast<void*>(c), reinterpret_cast<void*>(d),
                     reinterpret_cast<void*>(e), reinterpret_cast<void*>(f));
}

int32_t CallContentHelper1(Value a, Value b, Value c) {
  Morvia::GContent* content = Morvia::GetContent(0);
  Morvia::GHelper* helper = content ? content->GetHelper() : nullptr;
  if (!helper) return kErrFail;
  return helper->Op1(reinterpret_cast<void*>(a), reinterpret_cast<void*>(b),
                     reinterpret_cast<void*>(c));
}

}  // namespace Veneer
