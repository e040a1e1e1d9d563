#pragma once
// The process-wide shared resources: one frame allocator, time schedule and task worker, the
// codec's entry-point table, and the run-time libraries some engine parts load on first use.
// Acquire creates or loads an entry and counts the use; release gives the use back. The engine's
// last Uninit empties the registry (ReleaseAll), the process exit tears it down.

#include <cstddef>
#include <cstdint>

#include "codec/entry/qrt_codec.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "codec/vpp/util/qrt_trace.h"

namespace Morvia {

// The codec library's entry points, installed as the library's trace sink while filled.
class CQrtWrapper : public qrtITraceCallBack {
 public:
  ~CQrtWrapper() override = default;
  qrtStatus Trace(int type, const char* text, int length) override;

  bool Fill();
  void Clear();
  bool Filled() const { return create_decoder_ != nullptr; }

  int CreateEncoder(qrtIReleasable** out, int argument);
  int ReleaseEncoder(qrtIReleasable* object);
  int EncoderOption(int option, void* value);
  int CreateDecoder(qrtIDecoder** out, int argument);
  int DestroyDecoder(qrtIDecoder* object);
  int DecoderOption(int option, void* value);
  template <class T>
  int CreateVpp(T** out) {
    if (!create_vpp_) return -1;
    return create_vpp_(out);
  }
  int ReleaseVpp(qrtIReleasable* object);
  int VppOption(int option, void* value);

  // Level of the engine trace for a codec trace type.
  static uint32_t LevelOf(int type);

 private:
  decltype(&qrtCreateEncoder) create_encoder_ = nullptr;
  decltype(&qrtReleaseObject) release_encoder_ = nullptr;
  decltype(&qrtSetGlobalOption) encoder_option_ = nullptr;
  decltype(&qrtCreateDecoder) create_decoder_ = nullptr;
  decltype(&qrtReleaseObject) release_decoder_ = nullptr;
  decltype(&qrtSetGlobalOption) decoder_option_ = nullptr;
  decltype(&qrtCreateVpp) create_vpp_ = nullptr;
  decltype(&qrtReleaseObject) release_vpp_ = nullptr;
  decltype(&qrtSetGlobalOption) vpp_option_ = nullptr;
};

// A library opened with dlopen and the functions looked up in it, all required.
class CLibraryBinder {
 public:
  CLibraryBinder(const char* soname, const char* const* names, int count)
      : soname_(soname), names_(names), count_(count) {}
  ~CLibraryBinder() { Unload(); }
  CLibraryBinder(const CLibraryBinder&) = delete;
  CLibraryBinder& operator=(const CLibraryBinder&) = delete;

  bool Load();
  void Unload();
  bool Loaded() const { return handle_ != nullptr; }
  void* Function(int index) const { return index < count_ ? functions_[index] : nullptr; }
  void SetSoname(const char* soname) { soname_ = soname; }

 private:
  static constexpr int kMaxFunctions = 16;
  const char* soname_;
  const char* const* names_;
  int count_;
  void* handle_ = nullptr;
  void* functions_[kMaxFunctions] = {};
};

// libturbojpeg: one thin call per function of the table; each answers an error (-1, 0 or null)
// while the library is not loaded. Handles are the library's opaque tjhandle.
class CTurboJpegBinder : public CLibraryBinder {
 public:
  CTurboJpegBinder();
  // Compression always asks for a caller-sized buffer and bottom-up rows.
  static constexpr int kCompressFlags = 0x402;

  unsigned long BufSizeYuv(int width, int height, int subsamp) const;
  unsigned long BufSize(int width, int height, int subsamp) const;
  void* InitDecompress() const;
  void* InitCompress() const;
  int DecompressHeader2(void* handle, unsigned char* jpeg, unsigned long jpeg_size, int* width,
                        int* height, int* subsamp) const;
  int DecompressToYuv(void* handle, unsigned char* jpeg, unsigned long jpeg_size,
                      unsigned char* yuv, int flags) const;
  int CompressFromYuvPlanes(void* handle, const unsigned char** planes, int width,
                            const int* strides, int height, int subsamp, unsigned char** jpeg,
                            unsigned long* jpeg_size, int quality) const;
  int Destroy(void* handle) const;
  const char* GetErrorStr() const;
  int DecompressToYuvPlanes(void* handle, const unsigned char* jpeg, unsigned long jpeg_size,
                            unsigned char** planes, int width, int* strides, int height,
                            int flags) const;
  // Plane sizes of a component at a subsampling (-1 on error).
  int PlaneWidth(int component, int width, int subsamp) const;
  int PlaneHeight(int component, int height, int subsamp) const;
  unsigned long BufSizeYuv2(int width, int pad, int height, int subsamp) const;
};

// libpng's writer: one thin call per function of the table (no-ops or null while not loaded).
// The structures are the library's opaque png_struct and png_info.
class CLibPngBinder : public CLibraryBinder {
 public:
  using ErrorFn = void (*)(void* png, const char* message);
  using WriteFn = void (*)(void* png, unsigned char* data, size_t length);
  using FlushFn = void (*)(void* png);
  CLibPngBinder();

  void* CreateWriteStruct(const char* version, void* error_ptr, ErrorFn error_fn,
                          ErrorFn warn_fn) const;
  void* CreateInfoStruct(void* png) const;
  void SetWriteFn(void* png, void* io, WriteFn write, FlushFn flush) const;
  void SetIhdr(void* png, void* info, uint32_t width, uint32_t height, int bit_depth,
               int colour_type, int interlace, int compression, int filter) const;
  void WriteInfo(void* png, void* info) const;
  void WriteRow(void* png, const unsigned char* row) const;
  void WriteEnd(void* png, void* info) const;
  void DestroyWriteStruct(void** png, void** info) const;
  void* GetIoPtr(void* png) const;
};

class SharedResourceRegistry {
 public:
  static SharedResourceRegistry& Instance();

  // Object entries: the slot holding the interface pointer, or null when it cannot be created.
  // Callers read the pointer from the slot and do not release it.
  IVideoFrameAllocator** AcquireFrameAllocator();
  void ReleaseFrameAllocator(IVideoFrameAllocator** slot);
  ITimeSchedule** AcquireTimeSchedule();
  void ReleaseTimeSchedule(ITimeSchedule** slot);
  ITaskWorker** AcquireTaskWorker();
  void ReleaseTaskWorker(ITaskWorker** slot);

  CQrtWrapper* AcquireQrtWrapper();
  void ReleaseQrtWrapper(CQrtWrapper* wrapper);

  // JPEG (libturbojpeg.so.0) and PNG (libpng16.so.16), loaded while counted.
  CTurboJpegBinder* AcquireTurboJpeg();
  void ReleaseTurboJpeg(CLibraryBinder* binder);
  CLibPngBinder* AcquireLibPng();
  void ReleaseLibPng(CLibraryBinder* binder);

  // The second codec, the sibling capture library, Media Foundation, Direct3D 9/11 and DXGI do
  // not exist on this platform: acquiring them gives null.
  void* AcquireWyxWrapper() { return nullptr; }
  void ReleaseWyxWrapper(void*) {}
  void* AcquireZozEreda() { return nullptr; }
  void ReleaseZozEreda(void*) {}
  void* AcquireMediaFoundation() { return nullptr; }
  void ReleaseMediaFoundation(void*) {}
  void* AcquireD3D9() { return nullptr; }
  void ReleaseD3D9(void*) {}
  void* AcquireD3D11() { return nullptr; }
  void ReleaseD3D11(void*) {}
  void* AcquireDxgi() { return nullptr; }
  void ReleaseDxgi(void*) {}

  // Empties every entry, each under its own lock.
  void ReleaseAll();
  static void Teardown();

  // Use counts, for tests and diagnostics.
  int32_t UseCount(int entry);
  enum Entry { kFrameAllocator = 0, kTimeSchedule, kTaskWorker, kQrt, kJpeg, kPng, kEntries };
  // Tests point the binders at another soname.
  void SetSonameForTest(Entry entry, const char* soname);

 private:
  SharedResourceRegistry();
  static int32_t CreateSharedFrameAllocator(IVideoFrameAllocator** out);
  template <class T>
  T** AcquireObject(int entry, T*& slot, int32_t (*create)(T**));
  template <class T>
  void ReleaseObject(int entry, T** given, T*& slot);
  CLibraryBinder* AcquireBinder(int entry, CLibraryBinder& binder);
  void ReleaseBinder(int entry, CLibraryBinder* given, CLibraryBinder& binder);

  struct State {
    CCritSec lock;
    int32_t uses = 0;
    bool created = false;
  };
  State entries_[kEntries];
  IVideoFrameAllocator* allocator_ = nullptr;
  ITimeSchedule* schedule_ = nullptr;
  ITaskWorker* worker_ = nullptr;
  CQrtWrapper qrt_;
  CTurboJpegBinder jpeg_;
  CLibPngBinder png_;
};

}  // namespace Morvia
