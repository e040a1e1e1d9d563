#include "engine/veneer/as_capture_facade.h"

namespace Veneer {

int32_t CVeneer_ASCapture::Create(Value, Handle*) { return kErrNotImpl; }

int32_t CVeneer_ASCapture::Destroy(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASCapture::SetDataCallback(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASCapture::ConnectSend(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASCapture::ConnectView(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASCapture::ConnectVideoSend(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASCapture::Disconnect(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASCapture::DisconnectView(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASCapture::DisconnectVideoSend(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASCapture::Forward(uint8_t, Handle, std::initializer_list<Value>) {
  return kErrNotImpl;
}

}  // namespace Veneer
