#include "engine/veneer/forwarder_table.h"

#include <cassert>

namespace Veneer {

int32_t RunForwarder(const ForwarderRow& row, Morvia::IWdNUnknown* main, void* main_typed,
                     std::initializer_list<Value> args, Value sink) {
  assert(args.size() == row.argc);
  if (!main) return kErrInvalidArg;
  Value values[16] = {};
  size_t n = 0;
  for (Value v : args) {
    if (n < 15) values[n++] = v;
  }
  if (row.sink != UnitSink::kNone) values[n++] = sink;
  if (!row.iid) {
    // Held across the call: the host may destroy the unit that holds main from inside a
    // callback the call raises on this thread.
    main->AddRef();
    const int32_t r = row.call(main_typed, values, n);
    main->Release();
    return r;
  }
  void* target = nullptr;
  if (main->QueryInterface(row.iid, &target) < 0 || !target) return kErrNotImpl;
  if (!row.call) {
    // An interface none of this engine's objects answers; whatever does is not ours to call.
    static_cast<Morvia::IWdNUnknown*>(target)->Release();
    return kErrNotImpl;
  }
  const int32_t r = row.call(target, values, n);
  row.release(target);
  return r;
}

}  // namespace Veneer
