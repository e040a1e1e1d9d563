#include "engine/veneer/as_recv_facades.h"

namespace Veneer {

int32_t CVeneer_ASRecvChannel::Create(Value, Value, Value, Handle*) { return kErrNotImpl; }

int32_t CVeneer_ASRecvChannel::Destroy(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASRecvChannel::SetDataCallback(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASRecvChannel::SetLiteRender(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASRecvChannel::DetachLiteRender(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASRecvChannel::AttachLiteRender(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASRecvChannel::SetBitstreamObserver(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASRecvChannel::AttachTranscoder(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASRecvChannel::AttachView(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASRecvChannel::AttachSend(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASRecvChannel::DetachTranscoder(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASRecvChannel::DetachView(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASRecvChannel::DetachSend(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASRecvChannel::Forward(uint8_t, Handle, std::initializer_list<Value>) {
  return kErrNotImpl;
}

int32_t CVeneer_ASVideoRecvChannel::Create(Value, Value, Handle*) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::Destroy(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::SetDataCallback(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::SetLiteRender(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::DetachLiteRender(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::AttachLiteRender(Handle) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::SetBitstreamObserver(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::NotImplemented20(Handle, Value) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::AttachTranscoder(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::AttachView(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::AttachSend(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::DetachTranscoder(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::DetachView(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::DetachSend(Handle, Handle) { return kErrNotImpl; }

int32_t CVeneer_ASVideoRecvChannel::Forward(uint8_t, Handle, std::initializer_list<Value>) {
  return kErrNotImpl;
}

}  // namespace Veneer
