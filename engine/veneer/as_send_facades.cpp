#include "engine/veneer/as_send_facades.h"

namespace Veneer {

int32_t CVeneer_ASSendChannel::Create(Value, Value, Handle*) { return kErrNotImpl; }

int32_t CVeneer_ASSendChannel::Destroy(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASSendChannel::SetBitstreamObserver(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASSendChannel::Forward(uint8_t, Handle, std::initializer_list<Value>) {
  return kErrNotImpl;
}

int32_t CVeneer_ASVideoSendChannel::Create(Value, Value, Handle*) { return kErrNotImpl; }

int32_t CVeneer_ASVideoSendChannel::Destroy(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASVideoSendChannel::SetBitstreamObserver(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASVideoSendChannel::Forward(uint8_t, Handle, std::initializer_list<Value>) {
  return kErrNotImpl;
}

}  // namespace Veneer
