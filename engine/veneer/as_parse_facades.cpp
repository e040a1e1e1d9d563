#include "engine/veneer/as_parse_facades.h"

namespace Veneer {

int32_t CVeneer_ASParseChannel::Create(Value, Handle*) { return kErrNotImpl; }

int32_t CVeneer_ASParseChannel::Destroy(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASParseChannel::SetDataCallback(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASParseChannel::SetBitstreamObserver(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASParseChannel::Forward(uint8_t, Handle, std::initializer_list<Value>) {
  return kErrNotImpl;
}

int32_t CVeneer_ASVideoParseChannel::Create(Value, Handle*) { return kErrNotImpl; }

int32_t CVeneer_ASVideoParseChannel::Destroy(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASVideoParseChannel::SetDataCallback(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASVideoParseChannel::SetBitstreamObserver(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASVideoParseChannel::Forward(uint8_t, Handle, std::initializer_list<Value>) {
  return kErrNotImpl;
}

}  // namespace Veneer
