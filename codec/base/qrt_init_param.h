#pragma once
// The five-word initialisation record that the decoder, the processing object and the VPP
// loader take: the host's buffer callback and event callback, the rest reserved.

#include <cstdint>

class qrtIBufferCallBack;
class qrtIEventCallBack;

struct qrtInitParam {
  void* reserved0 = nullptr;
  qrtIBufferCallBack* buffer_callback = nullptr;  // null: the codec keeps its own pool
  qrtIEventCallBack* event_callback = nullptr;
  void* reserved3 = nullptr;
  void* reserved4 = nullptr;
};
