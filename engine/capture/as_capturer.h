/*
 * Declares the capture node, the interfaces callers reach it through and the observers it reports
 * to. A caller creates the node over a library entry point, queries it for the interface it needs,
 * selects a source and starts it. The library then calls back through the sink bases, and the
 * results go to the connected input or to an observer. The control player and the mirror server
 * have their own start, stop and observer beside the capture itself. Observers are held as raw
 * pointers, so each must outlive the time it is registered.
 */
#pragma once
// The screen-share source over the sibling capture library: drives the library's capturer and
// turns its screen updates and cursor packets into AS data on the node's output.
//
// Threads: public operations run under lock_. Library callbacks arrive on the library's threads;
// they take cursor_lock_ for the cursor state, the counter and the rectangle array (not lock_:
// the library's stop may wait for those threads while lock_ is held).

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/capture/as_annoter.h"
#include "engine/capture/as_capture_library.h"
#include "engine/core/video_graph.h"
#include "engine/core/video_process.h"

namespace Morvia {

// Implemented by the caller; not reference counted.
struct IASCapturerObserver {
  // The trailing numbers are vtable positions. Reordering methods or inserting one in the middle
  // shifts the later positions and breaks callers built against the old layout.
  virtual void OnControlReady(bool ready) = 0;  // 0
  virtual void OnEvent251(uint8_t flags) = 0;   // 1
  virtual void OnEvent253(uint8_t flags) = 0;   // 2
  virtual void OnEvent254(uint8_t flags) = 0;   // 3
  virtual void OnEvent256() = 0;                // 4
  virtual void OnArea(int32_t width, int32_t height, int32_t x, int32_t y, int32_t w,
                      int32_t h) = 0;                          // 5
  virtual void OnEvent259(uint8_t flags, uint32_t value) = 0;  // 6
  virtual void OnValues(uint32_t a, uint32_t b) = 0;           // 7

 protected:
  // Protected and not virtual: nobody can delete an observer through this interface, so its
  // lifetime stays with the caller that implements it.
  ~IASCapturerObserver() = default;
};

// The kind decides which other fields count: the title for 0, and as many words as the choice
// needs for the others, up to four for a rectangle. Kind 6 fails unless a mirror server is
// running, and kind 5 fails while one is.
struct ASSourceRecord {
  int32_t kind;  // 0 title, 1 value, 2 rectangle, 3 pair, 4 external, 5 mirror none, 6 mirror
  const char* title;
  int32_t words[4];
};

// Numbering starts at 6 because inherited methods come first: three from IWdNUnknown (0 to 2) and
// three from IASOutput (3 to 5).
struct IASCapturer : IASOutput {
  virtual int32_t SelectSource(const ASSourceRecord* source) = 0;               // 6
  virtual int32_t Start(uint32_t a, uint32_t b, bool flag) = 0;                 // 7
  virtual int32_t Stop() = 0;                                                   // 8
  virtual int32_t Operation9() = 0;                                             // 9
  virtual int32_t Operation10(uint32_t word) = 0;                               // 10
  virtual int32_t EnableOption101() = 0;                                        // 11
  virtual int32_t DisableOption101() = 0;                                       // 12
  virtual int32_t SetOption100(uint32_t word) = 0;                              // 13
  virtual int32_t SetOption102(uint8_t value) = 0;                              // 14
  virtual int32_t SetOption112(uint8_t value) = 0;                              // 15
  virtual int32_t SetOption113(uint8_t value) = 0;                              // 16
  virtual int32_t SetOption111(bool flag) = 0;                                  // 17
  virtual int32_t SetModes(int32_t mode_a, int32_t mode_b, int32_t value) = 0;  // 18
};

// Pushing goes with source kind 4, so select that through IASCapturer first. The length covers the
// whole buffer, the stride is the bytes from one row to the next, and the rectangle is given in
// pixels inside the size.
struct IASCapturer_ExternalSource : IWdNUnknown {
  virtual int32_t PushRaw(const uint8_t* data, uint32_t length, const ASSize* size,
                          const VideoRect* rect) = 0;  // 3
  // Pictures of the processing codes 0xA, 7, 0xC and 5, converted to I420 for the library.
  virtual int32_t PushPictureA(const uint8_t* data, uint32_t length, int32_t stride,
                               const ASSize* size, const VideoRect* rect) = 0;  // 4
  virtual int32_t PushPicture7(const uint8_t* data, uint32_t length, int32_t stride,
                               const ASSize* size, const VideoRect* rect) = 0;  // 5
  virtual int32_t PushPictureC(const uint8_t* data, uint32_t length, int32_t stride,
                               const ASSize* size, const VideoRect* rect) = 0;  // 6
  virtual int32_t PushPicture5(const uint8_t* data, uint32_t length, int32_t stride,
                               const ASSize* size, const VideoRect* rect) = 0;  // 7
};

// The remote-control player's events; implemented by the caller, not reference counted.
struct IASControlPlayerObserver {
  virtual void OnControl(uint32_t a, uint32_t b) = 0;  // 0

 protected:
  ~IASControlPlayerObserver() = default;
};

// Starting fails until the library has reported event 250 with flags 0, and also while a player
// already exists. The other operations fail when there is no player or when the library's own call
// fails.
struct IASControlPlayer : IWdNUnknown {
  virtual int32_t StartControlPlayer(IASControlPlayerObserver* observer) = 0;  // 3
  virtual int32_t StopControlPlayer() = 0;                                     // 4
  virtual int32_t ControlPlayer5() = 0;                                        // 5
  virtual int32_t ControlPlayer6() = 0;                                        // 6
  virtual int32_t ControlPlayer7(uint32_t a, uint32_t b) = 0;                  // 7
};

// The mirror server's events; implemented by the caller, not reference counted.
struct IASMirrorObserver {
  virtual void OnMirror0() = 0;  // 0
  virtual void OnMirrorNames(const uint8_t* first, uint32_t first_length, const uint8_t* second,
                             uint32_t second_length) = 0;        // 1
  virtual void OnMirror2(const void* data, uint32_t value) = 0;  // 2
  virtual void OnMirror3(uint32_t state) = 0;                    // 3
  virtual void OnMirror4(uint32_t zero, uint32_t state) = 0;     // 4
  virtual void OnMirror5() = 0;                                  // 5
  virtual void OnMirror6() = 0;                                  // 6

 protected:
  ~IASMirrorObserver() = default;
};

// Starting a second time while a server runs returns success and leaves that server as it is. If a
// step of the set-up fails, the new server is stopped and released again, so a failed start leaves
// nothing to stop.
struct IASCapturer_MirrorServer : IWdNUnknown {
  virtual int32_t StartMirrorServer(IASMirrorObserver* observer) = 0;      // 3
  virtual int32_t StopMirrorServer() = 0;                                  // 4
  virtual int32_t MirrorSetFlag(bool flag) = 0;                            // 5
  virtual int32_t Mirror6() = 0;                                           // 6
  virtual int32_t Mirror7(uint32_t word) = 0;                              // 7
  virtual int32_t Mirror8(uint32_t word) = 0;                              // 8
  virtual int32_t Mirror9(const ASAnnoterRect* rect) = 0;                  // 9
  virtual int32_t Mirror10(const ASAnnoterRect* rect, uint32_t* out) = 0;  // 10
  virtual int32_t Mirror11(uint32_t word) = 0;                             // 11
  virtual int32_t Mirror12(uint32_t word) = 0;                             // 12
  virtual int32_t Mirror13(uint32_t word) = 0;                             // 13
  virtual int32_t Mirror14(uint32_t word, const ASAnnoterRect* rect) = 0;  // 14
  virtual int32_t MirrorOption31(bool flag) = 0;                           // 15
  // The text goes to the library with its terminating zero counted: "room" is sent as 5 bytes. A
  // null text is refused as an invalid argument.
  virtual int32_t MirrorText(const char* text) = 0;                        // 16
  virtual int32_t MirrorData(const void* data, uint32_t length) = 0;       // 17
};

struct IASCapturer_Misc : IWdNUnknown {
  virtual int32_t SetRect(const ASAnnoterRect* rect) = 0;  // 3
};

struct IASCapturerWin : IWdNUnknown {
  virtual int32_t SetOption110(bool flag) = 0;  // 3
};

// Cursor shapes: sides above this are refused.
inline constexpr int32_t kMaxCursorSide = 256;
inline constexpr uint32_t kMaxDirtyRects = 4096;

// One object with two groups of bases: the interfaces that callers query for, and the snx sinks
// that the library calls. Both groups share the single reference count of CWdNUnknown.
// Construction and destruction are private, so the object is made by the friend function below and
// goes away through Release.
class CASCapturer final : public CWdNUnknown,
                          public IASCapturer,
                          public IASCapturer_Misc,
                          public IASCapturer_ExternalSource,
                          public IASControlPlayer,
                          public IASCapturer_MirrorServer,
                          public IASCapturerWin,
                          public CASOutput,
                          public snx::sharing_sink,
                          public snx::captured_data_sink,
                          public snx::remote_control_sink,
                          public snx::ms_sink,
                          public CASAnnoter,
                          public CVideoProcess {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  int32_t AddRef() override { return CWdNUnknown::AddRef(); }
  int32_t Release() override { return CWdNUnknown::Release(); }
  // The library's counterpart of QueryInterface, keyed by number instead of WdNIID. The library
  // uses it to find the sinks: 0x10002002 gives the remote-control sink and 10000005 the mirror
  // sink, each as the pointer type the library expects.
  int32_t Query(uint32_t id, void** out) override;

  // The connection itself is kept by the CASOutput base; these three forwards give the IASOutput
  // methods their implementation.
  int32_t Connect(IASInput* input) override { return CASOutput::Connect(input); }
  int32_t Disconnect() override { return CASOutput::Disconnect(); }
  int32_t GetConnected(IASInput** out) override { return CASOutput::GetConnected(out); }
  int32_t SelectSource(const ASSourceRecord* source) override;
  int32_t Start(uint32_t a, uint32_t b, bool flag) override;
  int32_t Stop() override;
  int32_t Operation9() override;
  int32_t Operation10(uint32_t word) override;
  // These setters differ just in the option number they pass on. Flags are turned into 1 or 0 so
  // that the library receives a plain number.
  int32_t EnableOption101() override { return SetOption(101, 1); }
  int32_t DisableOption101() override { return SetOption(101, 0); }
  int32_t SetOption100(uint32_t word) override { return SetOption(100, word); }
  int32_t SetOption102(uint8_t v) override { return SetOption(102, v); }
  int32_t SetOption112(uint8_t v) override { return SetOption(112, v); }
  int32_t SetOption113(uint8_t v) override { return SetOption(113, v); }
  int32_t SetOption111(bool f) override { return SetOption(111, f ? 1 : 0); }
  int32_t SetModes(int32_t mode_a, int32_t mode_b, int32_t value) override;
  int32_t SetRect(const ASAnnoterRect* rect) override;
  int32_t SetOption110(bool flag) override { return SetOption(110, flag ? 1 : 0); }
  int32_t PushRaw(const uint8_t* data, uint32_t length, const ASSize* size,
                  const VideoRect* rect) override;
  int32_t PushPictureA(const uint8_t* data, uint32_t length, int32_t stride, const ASSize* size,
                       const VideoRect* rect) override {
    // The code names the source layout for the video processing base, which converts from it to
    // I420. It must match the layout of the caller's bytes, since a wrong code still converts but
    // reads the pixels wrongly.
    return PushPicture(0xA, data, length, stride, size, rect);
  }
  int32_t PushPicture7(const uint8_t* data, uint32_t length, int32_t stride, const ASSize* size,
                       const VideoRect* rect) override {
    return PushPicture(0x7, data, length, stride, size, rect);
  }
  int32_t PushPictureC(const uint8_t* data, uint32_t length, int32_t stride, const ASSize* size,
                       const VideoRect* rect) override {
    return PushPicture(0xC, data, length, stride, size, rect);
  }
  int32_t PushPicture5(const uint8_t* data, uint32_t length, int32_t stride, const ASSize* size,
                       const VideoRect* rect) override {
    return PushPicture(0x5, data, length, stride, size, rect);
  }

  int32_t StartControlPlayer(IASControlPlayerObserver* observer) override;
  int32_t StopControlPlayer() override;
  int32_t ControlPlayer5() override;
  int32_t ControlPlayer6() override;
  int32_t ControlPlayer7(uint32_t a, uint32_t b) override;

  int32_t StartMirrorServer(IASMirrorObserver* observer) override;
  int32_t StopMirrorServer() override;
  int32_t MirrorSetFlag(bool flag) override;
  int32_t Mirror6() override;
  int32_t Mirror7(uint32_t word) override;
  int32_t Mirror8(uint32_t word) override;
  int32_t Mirror9(const ASAnnoterRect* rect) override;
  int32_t Mirror10(const ASAnnoterRect* rect, uint32_t* out) override;
  int32_t Mirror11(uint32_t word) override;
  int32_t Mirror12(uint32_t word) override;
  int32_t Mirror13(uint32_t word) override;
  int32_t Mirror14(uint32_t word, const ASAnnoterRect* rect) override;
  int32_t MirrorOption31(bool flag) override;
  int32_t MirrorText(const char* text) override;
  int32_t MirrorData(const void* data, uint32_t length) override;

  int32_t OnEvent(uint32_t code, uint32_t flags, const void* data) override;
  int32_t OnArea(const uint8_t* packet) override;
  // No length is passed beside the packet, so its extent has to come from the length field in its
  // first four bytes. Nothing may be read past that claim.
  int32_t OnCursor(const uint8_t* packet, uint32_t kind, uint32_t time) override;
  int32_t OnScreen(const uint8_t* data, uint32_t size, const snx::ScreenDescription* d,
                   uint32_t time) override;
  int32_t OnValues(uint32_t a, uint32_t b) override;
  int32_t OnControl(uint32_t a, uint32_t b) override;
  int32_t OnControl4() override { return 0; }
  // Events 20 to 26 map to the seven observer methods in order, and others are ignored. Those that
  // carry data are dropped when the data is null, and the names of event 21 also need a value of
  // exactly 256, which is two fields of 128 bytes.
  int32_t OnMirrorEvent(uint32_t event, const void* data, uint32_t value) override;

  // Takes the lock even for one word, because the library's threads change it under the same lock.
  // The value may be out of date as soon as it is returned.
  uint32_t cursor_id() {
    CAutoLock<CCritSec> l(cursor_lock_);
    return cursor_id_;
  }
  uint32_t data_counter() {
    CAutoLock<CCritSec> l(cursor_lock_);
    return data_counter_;
  }

 private:
  friend int32_t CreateASCapturerWith(snx::CreateCapturerFn create, bool flag,
                                      IASCapturerObserver* observer, IWdNUnknown** out);
  CASCapturer();
  ~CASCapturer() override;
  // Separate from the constructor because it can fail, and a constructor has no result to report
  // that with.
  bool Setup(snx::CreateCapturerFn create, bool flag, IASCapturerObserver* observer);
  int32_t SetOption(uint32_t option, uintptr_t value);
  void DropExternalSource();
  void DropControlPlayer();
  void DropMirrorServer();
  // Runs a mirror server operation under the lock: 0x80000001 without a server or on failure.
  template <typename MirrorCall>
  int32_t WithMirror(MirrorCall call);
  static int32_t CreateAnnotation(void* self, snx::annotation** out, uint32_t* word);
  // The fill functions run inside the library's push, once it has a buffer to offer. Static,
  // because the library takes a plain function and hands the context back. They return false when
  // the buffer cannot take the data, which makes the push fail.
  static bool FillRaw(uint8_t* buffer, uint32_t size, void* context);
  static bool FillPicture(uint8_t* buffer, uint32_t size, void* context);
  // Rounds width and height down to even numbers, as I420 halves both for its colour planes, and
  // cuts the rectangle to that size. A 63 by 63 picture becomes 62 by 62, so a rectangle at 60,60
  // of 3 by 3 shrinks to 2 by 2. Refused as invalid: an empty result, a rectangle beyond the given
  // size, a stride shorter than a row or negative, and a length that doesn't cover the rows.
  int32_t PushPicture(uint32_t code, const uint8_t* data, uint32_t length, int32_t stride,
                      const ASSize* size, const VideoRect* rect);
  // Sends the format when it changed, then pushes; lock_ held.
  int32_t PushExternal(const snx::ExternalFormat& format, snx::FillFn fill, void* context);

  CCritSec lock_;
  snx::capturer* capturer_ = nullptr;
  snx::misc_object* misc_ = nullptr;
  snx::external_source* external_ = nullptr;
  snx::ExternalFormat last_format_{};
  // Tells "no format sent yet" apart from a format that happens to equal the zeroed record, so the
  // first push is sure to send one.
  bool has_last_format_ = false;
  bool started_ = false;
  IASCapturerObserver* observer_ = nullptr;
  // Atomic because the library reports readiness from its own thread, while a caller starting the
  // control player reads it.
  std::atomic<bool> control_ready_{false};
  snx::control_player* control_player_ = nullptr;
  snx::mirror_server* mirror_ = nullptr;
  // Read by the library's threads without lock_.
  std::atomic<IASControlPlayerObserver*> control_observer_{nullptr};
  // Cleared when the server goes, including after a failed start, so a late mirror event finds no
  // observer and is dropped.
  std::atomic<IASMirrorObserver*> mirror_observer_{nullptr};

  CCritSec cursor_lock_;
  std::vector<uint8_t> mask_, colour_;
  ASCursorRecord cursor_;
  bool shape_valid_ = false;
  int32_t cursor_x_ = 0, cursor_y_ = 0;
  // Needed beside the coordinates because 0,0 is a real position and can't stand for "not known
  // yet".
  bool position_valid_ = false;
  uint32_t cursor_id_ = 0;
  uint32_t data_counter_ = 0;
  std::vector<VideoRect> rects_;
};

// The capturer over the platform's library: there is none here, so 0x80000001.
int32_t CreateASCapturer(bool flag, IASCapturerObserver* observer, IWdNUnknown** out);
// The capturer over a given library entry point.
int32_t CreateASCapturerWith(snx::CreateCapturerFn create, bool flag, IASCapturerObserver* observer,
                             IWdNUnknown** out);

}  // namespace Morvia
