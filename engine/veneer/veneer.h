#pragma once
// The engine's handle-based facade for a host: three engines (screen share, video, second
// video), each made and ended by a pair of entry points, each handing out facades whose units
// are the host's handles. Everything the engine reports reaches the host's observer.

#include "engine/veneer/as_facades.h"
#include "engine/veneer/veneer_observers.h"
#include "engine/veneer/veneer_types.h"
#include "engine/veneer/video_facades.h"

namespace Veneer {

struct ASEngine {
  virtual ASSendChannel* GetASSendChannel() = 0;              // 0
  virtual ASRecvChannel* GetASRecvChannel() = 0;              // 1
  virtual ASParseChannel* GetASParseChannel() = 0;            // 2
  virtual ASVideoRecvChannel* GetASVideoRecvChannel() = 0;    // 3
  virtual ASVideoSendChannel* GetASVideoSendChannel() = 0;    // 4
  virtual ASVideoParseChannel* GetASVideoParseChannel() = 0;  // 5
  virtual ASView* GetASView() = 0;                            // 6
  virtual ASCapture* GetASCapture() = 0;                      // 7
  virtual int32_t SetRtcpSwitch(uint8_t value) = 0;           // 8
  // 1 when the switch is not 1.
  virtual int32_t QueryRtcpSwitch() = 0;                                  // 9
  virtual int32_t InboundRtcp(const uint8_t* data, uint32_t length) = 0;  // 10

 protected:
  ~ASEngine() = default;
};

struct VideoEngine {
  virtual VideoSendChannel* GetVideoSendChannel() = 0;                    // 0
  virtual VideoRecvChannel* GetVideoRecvChannel() = 0;                    // 1
  virtual VideoParseChannel* GetVideoParseChannel() = 0;                  // 2
  virtual VideoRenderer* GetVideoRenderer() = 0;                          // 3
  virtual VideoCapture* GetVideoCapture() = 0;                            // 4
  virtual int32_t SetRtcpSwitch(uint8_t value) = 0;                       // 5
  virtual int32_t QueryRtcpSwitch() = 0;                                  // 6
  virtual int32_t InboundRtcp(const uint8_t* data, uint32_t length) = 0;  // 7

 protected:
  ~VideoEngine() = default;
};

struct VideoEngine2 {
  virtual VideoSendChannel2* GetVideoSendChannel2() = 0;                  // 0
  virtual VideoRecvChannel2* GetVideoRecvChannel2() = 0;                  // 1
  virtual int32_t SetRtcpSwitch(uint8_t value) = 0;                       // 2
  virtual int32_t QueryRtcpSwitch() = 0;                                  // 3
  virtual int32_t InboundRtcp(const uint8_t* data, uint32_t length) = 0;  // 4

 protected:
  ~VideoEngine2() = default;
};

// Results: 0, or 0x80000003 (null out pointer or engine), 0x80000002 (no memory), 0x80000001
// (the engine could not start, or a destroy while units of the engine are still alive: the
// engine is then kept).
int32_t CreateASEngine(ASEngineObserver* observer, ASEngine** out);
int32_t DestroyASEngine(ASEngine* engine);
int32_t CreateVideoEngine(VideoEngineObserver* observer, VideoEngine** out);
int32_t DestroyVideoEngine(VideoEngine* engine);
int32_t CreateVideoEngine2(VideoEngine2Observer* observer, VideoEngine2** out);
int32_t DestroyVideoEngine2(VideoEngine2* engine);

// The content object's helper operations.
int32_t CallContentHelper0(Value a, Value b, Value c, Value d, Value e, Value f);
int32_t CallContentHelper1(Value a, Value b, Value c);

}  // namespace Veneer
