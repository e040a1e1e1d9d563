#pragma once
// Nodes over the library's background extraction and directional cubic conversion: the
// extractor puts a caller's picture behind the keyed foreground of every frame; the converter
// doubles small I420 frames whose delivery record asks for it.
//
// Threads: the extractor's lock covers its settings, its last frame and the processing of a
// frame; delivery downstream happens after it is released. The converter is driven by its one
// upstream.

#include "engine/core/node_interfaces.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_graph.h"
#include "engine/core/video_process.h"

namespace Morvia {

class CVideoBackgroundExtractor final : public CWdNUnknown,
                                        public IVideoBackgroundExtractor,
                                        public IVideoInput,
                                        public IVideoInputGuard,
                                        public IVideoOutput,
                                        public CInputGuard,
                                        public CVideoOutput,
                                        public CVideoProcess {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t SampleKeyColour(float x, float y, KeyColour* out) override;
  int32_t SetKey(const KeyColour* key) override;
  int32_t SetBackground(const EngineBitmap* bitmap) override;
  int32_t Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) override;
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

  // Planar RGB in one pool buffer: three planes of stride x rows, the picture width x height.
  struct RgbPicture {
    CSimpleBuffer* buffer = nullptr;
    PlaneSet planes;
    int32_t stride = 0, rows = 0, width = 0, height = 0;
    void Drop();
  };

 private:
  friend int32_t CreateVideoBackgroundExtractor(IVideoFrameAllocator*,
                                                IVideoBackgroundExtractor**);
  CVideoBackgroundExtractor() : pool_(64) {}
  ~CVideoBackgroundExtractor() override;
  bool NewRgb(int32_t width, int32_t height, RgbPicture* out);
  // The frame's visible part as planar RGB, turned upright. False for formats not handled.
  bool ToRgb(IVideoFrame* frame, RgbPicture* out);
  bool PrepareBackground(int32_t width, int32_t height);
  IVideoFrame* Extract(IVideoFrame* frame);

  CCritSec lock_;
  ComPtr<IVideoFrameAllocator> allocator_;
  PoolHolder pool_;
  RgbPicture background_;  // the caller's picture, even sizes
  // The picture the library holds as its replacement: it keeps these planes, so this buffer
  // goes back only after a new one has been handed over.
  RgbPicture reference_;
  bool reference_fits_ = false;  // reference_ made for the current frame size and background
  bool active_ = false;
  IVideoFrame* last_ = nullptr;  // one reference
  CHeapMem flip_{64};
};

class CVideoDirectionalCubicConverter final : public CWdNUnknown,
                                              public IVideoInput,
                                              public IVideoInputGuard,
                                              public IVideoOutput,
                                              public CInputGuard,
                                              public CVideoOutput,
                                              public CVideoProcess {
 public:
  static constexpr uint64_t kMaxPixels = 518400;

  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) override;
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

 private:
  friend int32_t CreateVideoDirectionalCubicConverter(IVideoFrameAllocator*, IWdNUnknown**);
  CVideoDirectionalCubicConverter() = default;
  ~CVideoDirectionalCubicConverter() override { CVideoProcess::Uninit(); }
  IVideoFrame* Upscale(IVideoFrame* frame);

  CCritSec lock_;
  ComPtr<IVideoFrameAllocator> allocator_;
};

}  // namespace Morvia
