#pragma once
// The video engines' facade interfaces.

#include "engine/veneer/veneer_types.h"

namespace Veneer {

struct VideoSendChannel {
 protected:
  virtual ~VideoSendChannel() = default;
};

struct VideoRecvChannel {
 protected:
  virtual ~VideoRecvChannel() = default;
};

struct VideoParseChannel {
 protected:
  virtual ~VideoParseChannel() = default;
};

struct VideoRenderer {
 protected:
  virtual ~VideoRenderer() = default;
};

struct VideoCapture {
 protected:
  virtual ~VideoCapture() = default;
};

struct VideoSendChannel2 {
 protected:
  virtual ~VideoSendChannel2() = default;
};

struct VideoRecvChannel2 {
 protected:
  virtual ~VideoRecvChannel2() = default;
};

}  // namespace Veneer
