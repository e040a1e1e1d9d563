/*
 * Copies the input of Encode and SetParameter into public fields and returns results chosen
 * beforehand, so a test can check what was sent and provoke failures. SetEntry fills the table
 * before Encode, which hands out pointers into it. The factory gives out the address of its one
 * member encoder, so all its users share the same records and counters, and the factory must
 * outlive them.
 */
#pragma once
// A codec encoder that records what the engine encoders hand it and answers with a prepared
// output table, and the factory that gives it out.

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "codec/avc/qrt_encoder.h"
#include "engine/send/engine_encoder.h"

namespace Morvia {

class RecordingQrtEncoder final : public qrtIEncoder {
 public:
  struct Call {
    int32_t type;
    std::vector<uint8_t> record;
  };
  int Init(const qrtInitParam* param, int) override {
    events = param ? param->event_callback : nullptr;
    return init_result;
  }
  int Uninit() override { return ++uninits, 0; }
  int Encode(const qrtPicture* input, ns_avc::qrtEncOutput* output) override {
    ++encodes;
    // A shallow copy: aux still points at the caller's memory and may dangle after the call. The
    // rectangles are therefore copied out separately below.
    picture = *input;
    const auto* change = static_cast<const ns_avc::qrtEncChangeInfo*>(input->aux);
    rects.clear();
    // -1 marks a picture that came without change information.
    rotation = change ? change->nRotation : -1;
    if (change) rects.assign(change->pRects, change->pRects + change->nRectNum);
    // A prepared failure returns after the input was recorded, and leaves output untouched.
    if (encode_result != 0) return encode_result;
    output->pLayers = entries;
    output->nCapacity = 4;
    output->nFilled = 0;
    // Counts entries that have bytes: sizes 500, 900, 0, 0 give 2.
    for (const auto& e : entries) output->nFilled += e.nBytes ? 1 : 0;
    return 0;
  }
  int SetParameter(int32_t type, const void* record) override {
    // The interface passes no length, so the type decides how many bytes are copied. An unlisted
    // type keeps size 0 and is recorded with an empty record.
    size_t size = 0;
    switch (type) {
      case kQrtEncParamSequence: size = sizeof(ns_avc::qrtEncSeqParam); break;
      case kQrtEncParamReceived: size = sizeof(ns_avc::qrtEncReceivedFeedback); break;
      case kQrtEncParamUsedIPic: size = sizeof(ns_avc::qrtEncUsedIPicFeedback); break;
      case kQrtEncParamKeyRequest: size = sizeof(ns_avc::qrtEncKeyRequest); break;
      case kQrtEncParamRefresh: size = sizeof(int32_t); break;
      // The caller's array must hold at least eight floats, as all eight are read.
      case kQrtEncParamFrameRates: size = 8 * sizeof(float); break;
      default: break;
    }
    const auto* p = static_cast<const uint8_t*>(record);
    calls.push_back({type, std::vector<uint8_t>(p, p + size)});
    // The call is already recorded here, so rejected calls show up in calls too.
    if (!results.empty()) {
      const int r = results.front();
      results.pop_front();
      return r;
    }
    return 0;
  }
  int Reserved5(void*, void*) override { return -1; }
  int Reserved6(void*) override { return -1; }
  int Option(int32_t, void*, void*) override { return -1; }

  template <class T>
  T Record(size_t i) const {
    // Zeroed first, because a record shorter than T fills only its front. T must be trivially
    // copyable and i a valid index into calls.
    T t{};
    std::memcpy(&t, calls[i].record.data(), std::min(sizeof t, calls[i].record.size()));
    return t;
  }
  // Calls of one type, in order.
  std::vector<size_t> CallsOf(int32_t type) const {
    // The result holds indices into calls, ready to pass to Record.
    std::vector<size_t> out;
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i].type == type) out.push_back(i);
    return out;
  }
  // One filled entry with a picture information record.
  void SetEntry(int i, const uint8_t* bytes, uint32_t size, const ns_avc::qrtEncPicInfo& info) {
    // The information is copied so that pPicInfo stays valid, but bytes is only referenced and
    // must live until the output is consumed. i must be 0 to 3.
    infos[i] = info;
    entries[i] = ns_avc::qrtEncLayerOutput{};
    entries[i].pBytes = bytes;
    entries[i].nBytes = size;
    entries[i].pPicInfo = &infos[i];
    entries[i].nPicInfoSize = sizeof info;
  }

  qrtIEventCallBack* events = nullptr;
  int init_result = 0;
  int encode_result = 0;
  int encodes = 0;
  int uninits = 0;
  std::deque<int> results;  // SetParameter answers in turn; 0 once used up
  std::vector<Call> calls;
  qrtPicture picture;
  std::vector<ns_avc::qrtEncRect> rects;
  int32_t rotation = -1;
  ns_avc::qrtEncLayerOutput entries[4] = {};
  ns_avc::qrtEncPicInfo infos[4] = {};
};

class RecordingEncoderFactory final : public IQrtEncoderFactory {
 public:
  qrtIEncoder* Create(int usage) override {
    usages.push_back(usage);
    return &encoder;
  }
  // Only counts, since the encoder is a member and not a heap object.
  void Destroy(qrtIEncoder*) override { ++destroyed; }
  RecordingQrtEncoder encoder;
  std::vector<int> usages;
  int destroyed = 0;
};

}  // namespace Morvia
