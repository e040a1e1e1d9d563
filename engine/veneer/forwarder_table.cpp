#include "engine/veneer/forwarder_table.h"

#include <cassert>

namespace Veneer {

int32_t RunForwarder(const ForwarderRow& row, Morvia::IWdNUnknown* main, void* main_typed,
                     std::initializer_list<Value> args) {
  assert(args.size() == row.argc);
  if (!main) return kErrInvalidArg;
  if (!row.iid) return row.call(main_typed, args.begin());
  void* target = nullptr;
  if (main->QueryInterface(row.iid, &target) < 0 || !target) return kErrNotImpl;
  if (!row.call) {
    // Nothing of this engine answers the interface; an object that does is not one of ours.
    static_cast<Morvia::IWdNUnknown*>(target)->Release();
    return kErrNotImpl;
  }
  const int32_t r = row.call(target, args.begin());
  row.release(target);
  return r;
}

}  // namespace Veneer
