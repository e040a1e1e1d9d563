#include "engine/veneer/as_view_facade.h"

namespace Veneer {

int32_t CVeneer_ASView::Create(Value, Handle*) { return kErrNotImpl; }

int32_t CVeneer_ASView::Destroy(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASView::FeederOn(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASView::Feed(Handle, Value, Value, Value, Value) { return kErrNotImpl; }

int32_t CVeneer_ASView::FeederOff(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASView::ReleaseWithExtensionB(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASView::Forward(uint8_t, Handle, std::initializer_list<Value>) {
  return kErrNotImpl;
}

}  // namespace Veneer
