/*
 * Counts references and live objects for the engine's classes. Both object bases start at zero
 * references, so a creator must take the first one. When a count falls to 0 it is set back to 1,
 * FinalRelease runs and the object is deleted. A plain object that is inside RunHeld on the
 * releasing thread is marked in t_held instead, and EndHeld destroys it once the call is back.
 */
#include "engine/core/wdn_unknown.h"

#include <vector>

#include "engine/core/engine_iids.h"

namespace Morvia {
namespace {
std::atomic<int32_t> g_live_objects{0};
}

int32_t GetWdNObjectCount() { return g_live_objects.load(std::memory_order_acquire); }

int32_t WdNGetInterface(IWdNUnknown* object, void** out) {
  if (!out) return kErrNullOut;
  *out = object;
  object->AddRef();
  return kOk;
}

CWdNUnknown::CWdNUnknown() { g_live_objects.fetch_add(1, std::memory_order_acq_rel); }
CWdNUnknown::~CWdNUnknown() { g_live_objects.fetch_sub(1, std::memory_order_acq_rel); }

int32_t CWdNUnknown::QueryInterface(const WdNIID* iid, void** out) {
  if (!out) return kErrNullOut;
  if (iid && *iid == IID_IWdNUnknown) return WdNGetInterface(PrimaryUnknown(), out);
  *out = nullptr;
  return iid ? kErrNoInterface : kErrInvalidArg;
}

int32_t CWdNUnknown::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

namespace {

// The objects whose own thread is inside RunHeld, innermost last, and whether their last
// reference went meanwhile on this thread.
struct HeldObject {
  CWdNUnknown* object;
  bool gone;
};
thread_local std::vector<HeldObject> t_held;

}  // namespace

int32_t CWdNUnknown::Release() {
  int32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n != 0) return n;
  // References taken and dropped during destruction never reach 0 again.
  refs_.store(1, std::memory_order_relaxed);
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (it->object == this) {
      it->gone = true;  // inside a call out of the object's own thread: it goes after it
      return 0;
    }
  }
  FinalRelease();
  delete this;
  return 0;
}

void CWdNUnknown::BeginHeld() { t_held.push_back({this, false}); }

// The object's own entry is popped first, so the loop sees only outer holds. With two nested
// holds, the inner passes the mark outward and the outer one deletes.
bool CWdNUnknown::EndHeld() {
  const bool gone = t_held.back().gone;
  t_held.pop_back();
  if (!gone) return true;
  for (HeldObject& h : t_held) {
    if (h.object == this) {
      h.gone = true;  // an outer hold of the same object ends it
      return false;
    }
  }
  FinalRelease();
  delete this;
  return false;
}

CWdNUnknown2::CWdNUnknown2(IWdNUnknown* outer) : outer_(outer) {
  g_live_objects.fetch_add(1, std::memory_order_acq_rel);
}
CWdNUnknown2::~CWdNUnknown2() { g_live_objects.fetch_sub(1, std::memory_order_acq_rel); }

// The answer is the non-delegating face, so references taken through it count on this object and
// not on the outer one.
int32_t CWdNUnknown2::NonDelegatingQueryInterface(const WdNIID* iid, void** out) {
  if (!out) return kErrNullOut;
  if (iid && *iid == IID_IWdNUnknown) {
    *out = static_cast<INonDelegatingWdNUnknown*>(this);
    NonDelegatingAddRef();
    return kOk;
  }
  *out = nullptr;
  return iid ? kErrNoInterface : kErrInvalidArg;
}

int32_t CWdNUnknown2::NonDelegatingAddRef() {
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t CWdNUnknown2::NonDelegatingRelease() {
  int32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n != 0) return n;
  refs_.store(1, std::memory_order_relaxed);
  FinalRelease();
  delete this;
  return 0;
}

// A failed attempt leaves the flag and the current holder alone and does not run OnLock.
int32_t CInputGuard::Lock() {
  int32_t expected = 0;
  if (!locked_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    return kErrInputGuarded;
  }
  OnLock();
  return kOk;
}

int32_t CInputGuard::Unlock() {
  OnUnlock();
  // Cleared after OnUnlock, so no new upstream can lock while the hook is still running.
  locked_.store(0, std::memory_order_release);
  return kOk;
}

}  // namespace Morvia
