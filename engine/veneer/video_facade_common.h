#pragma once
// What the video facades share: interface queries and the nodes the content
// object makes for their graphs.

#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"
#include "engine/core/node_interfaces.h"
#include "engine/veneer/unit_refs.h"
#include "engine/veneer/veneer_types.h"

namespace Veneer {

// The result of a call r that makes an object: its own failure, or kErrFail when it made none
// (a reference handed out with a failure is dropped).
template <class T>
int32_t Made(int32_t r, T*& made) {
  if (r >= 0 && made) return kOk;
  DropRef(made);
  return r < 0 ? r : kErrFail;
}

// Queries iid from object; kErrInvalidArg without an object, kErrNoInterface when unanswered.
template <class T>
int32_t Query(Morvia::IWdNUnknown* object, const Morvia::WdNIID& iid, T** out) {
  if (!object) return kErrInvalidArg;
  const int32_t r = object->QueryInterface(&iid, reinterpret_cast<void**>(out));
  return r < 0 ? r : (*out ? kOk : Morvia::kErrNoInterface);
}

// The interface iid of object, or null when there is no object or it does not answer.
template <class T>
T* Face(Morvia::IWdNUnknown* object, const Morvia::WdNIID& iid) {
  T* out = nullptr;
  if (object && object->QueryInterface(&iid, reinterpret_cast<void**>(&out)) < 0) out = nullptr;
  return out;
}

inline Morvia::IVideoInput* InputOf(Morvia::IWdNUnknown* node) {
  return Face<Morvia::IVideoInput>(node, Morvia::IID_IVideoInput);
}

// A video tee from the content object, kept by its IVideoTeeOutput.
inline int32_t MakeTee(Morvia::GContent* content, Morvia::IVideoTeeOutput** out) {
  Morvia::IWdNUnknown* tee = nullptr;
  int32_t r = Made(content->CreateVideoTee(&tee), tee);
  if (r < 0) return r;
  r = Query(tee, Morvia::IID_IVideoTeeOutput, out);
  tee->Release();
  return r;
}

// A data grabber from the content object that calls back into sink.
inline int32_t MakeGrabber(Morvia::GContent* content, Morvia::IVideoDataGrabberCallback* sink,
                           Morvia::IWdNUnknown** out) {
  Morvia::IWdNUnknown* grabber = nullptr;
  const int32_t r = Made(content->Op24(sink, &grabber), grabber);
  if (r >= 0) *out = grabber;
  return r;
}

}  // namespace Veneer
