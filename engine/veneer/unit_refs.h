#pragma once
// Reference helpers the video units and facades share.

namespace Veneer {

// Releases the reference p holds, if any, and clears p.
template <class T>
void DropRef(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace Veneer
