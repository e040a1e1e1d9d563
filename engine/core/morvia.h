#pragma once
// Public face of the media engine core: the entry object GContent (reached through GetContent),
// the engine's interfaces and identifiers, and the hooks through which the rooms above the core
// plug in what the core cannot depend on (renderers, share channels, crash reports).

#include <cstdint>

#include "engine/core/engine_iids.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/node_interfaces.h"
#include "engine/core/share_session.h"
#include "engine/core/wdn_unknown.h"

namespace Morvia {

// ---- hooks ----

// Creates a renderer drawing into the window; *out receives its IVideoRenderer (an IVideoInput).
using VideoRendererFactory = int32_t (*)(void* window, IWdNUnknown** out);
// Installed by the rendering room; null removes it (CreateVideoRenderer then answers kErrNotImpl).
void SetVideoRendererFactory(VideoRendererFactory factory);

// SetShareChannelFactories (share_session.h): the share channels' factories and RTCP parser.

// Stands for the crash-report library in WriteCrashAttachment; the app shell's crash layer
// installs it. Null removes it.
struct ICrashAttachmentSink {
  virtual void AddFile(const char* path, const char* name, const char* description) = 0;
  virtual void GenerateReport() = 0;

 protected:
  ~ICrashAttachmentSink() = default;
};
void SetCrashAttachmentSink(ICrashAttachmentSink* sink);

// ---- frame-processing nodes (engine/nodes; the entry object does not build them) ----

// *out receives the node's IWdNUnknown.
int32_t CreateVideoCoordinator(IVideoFrameAllocator* allocator, IWdNUnknown** out);
int32_t CreateASCoordinator(IWdNUnknown** out);
int32_t CreateVideoReshaper(IVideoFrameAllocator* allocator, IVideoReshaper** out);
int32_t CreateVideoEffector(IVideoFrameAllocator* allocator, IVideoEffector** out);
int32_t CreateVideoRepeater(IVideoRepeater** out);
int32_t CreateASRepeater(IASRepeater** out);
// rect null: the whole picture. rate: 0 to 30 frames per second, 0 delivers only on request.
int32_t CreateStillImageSource(const uint8_t* picture, const VideoFormat* format,
                               const VideoRect* rect, float rate, bool resampler_only,
                               IVideoFrameAllocator* allocator, IStillImageSource** out);
// Reads its pictures from the program's folder, or from folder when one is given.
int32_t CreateQLLoginSource(IVideoFrameAllocator* allocator, IQLLoginSource** out,
                            const char* folder = nullptr);
int32_t CreateVideoMixer(IVideoFrameAllocator* allocator, IVideoMixer** out);
int32_t CreateVideoMixerInputPort(IVideoMixer* mixer, IVideoMixerInputPort** out);
int32_t CreateVideoDataGrabber(IVideoDataGrabberCallback* callback, IWdNUnknown** out);
int32_t CreateASDataGrabber(IASDataGrabberCallback* callback, IWdNUnknown** out);
int32_t CreateASTee(IWdNUnknown** out);
int32_t CreateVideoBackgroundExtractor(IVideoFrameAllocator* allocator,
                                       IVideoBackgroundExtractor** out);
int32_t CreateVideoDirectionalCubicConverter(IVideoFrameAllocator* allocator, IWdNUnknown** out);

// ---- entry object ----

struct IASPlacementObserver;

struct GHelper {
  virtual int32_t Op0(void*, void*, void*, void*, void*, void*) = 0;
  virtual int32_t Op1(void*, void*, void*) = 0;
  virtual int32_t Op2(void*, void*, void*, void*, void*, void*, void*) = 0;

 protected:
  ~GHelper() = default;
};

// Operations in their fixed order; the numbered placeholders answer kErrNotImpl.
struct GContent {
  virtual int32_t Init() = 0;                                                // 0
  virtual int32_t Uninit() = 0;                                              // 1
  virtual int32_t InitThreadCom() = 0;                                       // 2
  virtual int32_t Nop() = 0;                                                 // 3
  virtual GHelper* GetHelper() = 0;                                          // 4
  virtual int32_t Op5(void*, void*) = 0;                                     // 5
  virtual int32_t Op6(void*, void*, void*, void*, void*) = 0;                // 6
  virtual int32_t Op7(void*) = 0;                                            // 7
  virtual int32_t CreateVideoRenderer(void* window, IWdNUnknown** out) = 0;  // 8
  virtual int32_t Op9(void*, void*) = 0;                                     // 9
  virtual int32_t CreateVideoTee(IWdNUnknown** out) = 0;                     // 10
  virtual int32_t Op11(void*, void*) = 0;
  virtual int32_t Op12(void*, void*) = 0;
  virtual int32_t Op13(void*, void*, void*, void*, void*, void*, void*) = 0;
  virtual int32_t Op14(void*, void*) = 0;
  virtual int32_t CreateBeamDockVideoSource(IBeamDockVideoSourceTranscodePlugin* plugin,  // 15
                                            IBeamDockVideoSourceObserver_RealTime* observer,
                                            IVideoFrameAllocator* allocator,
                                            IBeamDockVideoSource** out) = 0;
  virtual int32_t Op16(void*, void*) = 0;
  virtual int32_t Op17(void*, void*) = 0;
  virtual int32_t Op18(void*, void*) = 0;
  virtual int32_t Op19(void*, void*) = 0;
  virtual int32_t Op20(void*) = 0;
  virtual int32_t Op21(void*, void*) = 0;
  virtual int32_t Op22(void*, void*) = 0;
  virtual int32_t Op23(void*, void*) = 0;
  virtual int32_t Op24(void*, void*) = 0;
  virtual int32_t Op25(void*, void*) = 0;
  virtual int32_t CreateVideoDeliverAdaptor(IWdNUnknown** out) = 0;  // 26
  virtual int32_t Op27(void*, void*) = 0;
  virtual int32_t Op28(void*, void*) = 0;
  virtual int32_t Op29(void*, void*, void*) = 0;
  virtual int32_t Op30(void*, void*, void*) = 0;
  virtual int32_t Op31(void*) = 0;
  virtual int32_t Op32(void*) = 0;
  virtual int32_t CreateASData2VideoFrameConverter(IASPlacementObserver* observer,  // 33
                                                   IVideoFrameAllocator* allocator,
                                                   IWdNUnknown** out) = 0;
  virtual int32_t Op34(void*) = 0;
  virtual int32_t Op35(void*, void*) = 0;
  virtual int32_t Op36(void*, void*) = 0;
  virtual int32_t CreateDSSession(IRtpTransport* transport, IDSSession** out) = 0;  // 37
  virtual ~GContent() = default;                                                    // 38
};

// The process's entry object (built on the first call); any non-zero flag gives null.
GContent* GetContent(int flag);

}  // namespace Morvia
