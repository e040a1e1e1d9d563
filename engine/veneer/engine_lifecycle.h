#pragma once
// Creation and destruction shared by the three engines. E names its observer type, its facade
// interface type and how its session is made (E::MakeSession).

#include <new>

#include "engine/core/engine_utils.h"
#include "engine/core/morvia.h"
#include "engine/veneer/veneer_types.h"

namespace Veneer {

// content: the entry object to use; null takes the process's (GetContent(0)).
template <class E, class Iface>
int32_t CreateEngineOn(Morvia::GContent* content, typename E::Observer* observer, Iface** out) {
  if (!out) return kErrInvalidArg;
  E* e = new (std::nothrow) E(observer);
  if (!e) return kErrOutOfMemory;
  e->content = content ? content : Morvia::GetContent(0);
  if (!e->content || e->content->Init() < 0) {
    delete e;
    return kErrFail;
  }
  e->started = 1;
  if (E::MakeSession(e) < 0) {
    delete e;
    return kErrFail;
  }
  *out = e;
  return kOk;
}

template <class E, class Iface>
int32_t DestroyEngine(Iface* engine) {
  if (!engine) return kErrInvalidArg;
  E* e = static_cast<E*>(engine);
  const int32_t live = e->live_units.load(std::memory_order_relaxed);
  if (live > 0) {
    // Units point into the engine's shared data: freeing it now would leave them dangling.
    Morvia::Trace(1, "veneer: engine %p not destroyed, %d units still alive", static_cast<void*>(e),
                  int(live));
    return kErrFail;
  }
  delete e;
  return kOk;
}

// The end of every engine: the session goes, then the content's Init is matched.
template <class Shared>
void ReleaseEngineShared(Shared& s) {
  if (s.session) {
    s.session->Release();
    s.session = nullptr;
  }
  if (s.content && s.started) s.content->Uninit();
  s.content = nullptr;
  s.started = 0;
}

}  // namespace Veneer
