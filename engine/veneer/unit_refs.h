#pragma once
// Reference and creation helpers the units and facades share.

#include <new>

#include "engine/veneer/veneer_types.h"

namespace Veneer {

// Releases the reference p holds, if any, and clears p.
template <class T>
void DropRef(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Creates a unit, runs its open step and hands it out (through as_handle where the handle is
// not the unit itself); a failed open frees it and is returned.
template <class Unit, class Shared, class Open>
int32_t CreateOpenedUnit(Shared* shared, Handle* out, Open open,
                         Handle (*as_handle)(Unit*) = nullptr) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  Unit* u = new (std::nothrow) Unit(shared);
  if (!u) return kErrOutOfMemory;
  const int32_t r = open(u);
  if (r < 0) {
    delete u;
    return r;
  }
  *out = as_handle ? as_handle(u) : static_cast<Handle>(u);
  return kOk;
}

}  // namespace Veneer
