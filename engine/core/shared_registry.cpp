/*
 * Hands out process-wide resources by use count, with one lock per entry. The frame allocator,
 * time schedule and task worker are created on first acquire and kept at zero uses until
 * ReleaseAll, while the codec table and the two image libraries are emptied as soon as their last
 * use is returned. The library binders resolve a fixed name table with dlopen and dlsym, and their
 * thin calls fetch a function by index and answer an error value while nothing is loaded.
 * ReleaseAll ignores outstanding uses, and releases arriving after it are ignored in turn.
 */
#include "engine/core/shared_registry.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/core/engine_utils.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_frame.h"

namespace Morvia {
namespace {

// Positions must match JpegIndex, since a function is fetched by its index and cast to the
// signature expected there. A name missing from the library makes the whole load fail.
const char* const kJpegFunctions[] = {
    "TJBUFSIZEYUV",        "tjBufSize",         "tjInitDecompress",        "tjInitCompress",
    "tjDecompressHeader2", "tjDecompressToYUV", "tjCompressFromYUVPlanes", "tjDestroy",
    "tjGetErrorStr",       "tjDecompressToYUVPlanes", "tjPlaneWidth",   "tjPlaneHeight",
    "tjBufSizeYUV2",
};
// Positions must match PngIndex in the same way.
const char* const kPngFunctions[] = {
    "png_create_write_struct", "png_create_info_struct",
    "png_set_write_fn",        "png_set_IHDR",
    "png_write_info",          "png_write_row",
    "png_write_end",           "png_destroy_write_struct",
    "png_get_io_ptr",
};
// 13 names here and 9 below; Load refuses a table larger than the binder's 16 slots.
constexpr int kJpegCount = int(sizeof kJpegFunctions / sizeof *kJpegFunctions);
constexpr int kPngCount = int(sizeof kPngFunctions / sizeof *kPngFunctions);

}  // namespace

// ---- CQrtWrapper ----

uint32_t CQrtWrapper::LevelOf(int type) {
  // Types 4 and 16 share level 4, and a type not listed falls to level 1.
  switch (type) {
    case 2:
      return 2;
    case 4:
    case 16:
      return 4;
    case 8:
      return 8;
    default:
      return 1;
  }
}

qrtStatus CQrtWrapper::Trace(int type, const char* text, int length) {
  // The length is tested while still signed, because a negative one would turn into a huge
  // unsigned size. Empty or null text is dropped, and the codec gets 0 either way.
  if (text && length > 0) TraceForward(LevelOf(type), kTraceQrtCodec, text, uint32_t(length));
  return 0;
}

// The addresses come from the linked codec library, so nothing has to be looked up and filling
// cannot fail.
bool CQrtWrapper::Fill() {
  create_encoder_ = &qrtCreateEncoder;
  release_encoder_ = &qrtReleaseObject;
  encoder_option_ = &qrtSetGlobalOption;
  create_decoder_ = &qrtCreateDecoder;
  release_decoder_ = &qrtReleaseObject;
  decoder_option_ = &qrtSetGlobalOption;
  create_vpp_ = &qrtCreateVpp;
  release_vpp_ = &qrtReleaseObject;
  vpp_option_ = &qrtSetGlobalOption;
  // Converted to the callback interface before it becomes an untyped pointer, so the library gets
  // the address of that base. The wrapper must stay alive until Clear takes it out again.
  decoder_option_(1, static_cast<qrtITraceCallBack*>(this));
  return true;
}

void CQrtWrapper::Clear() {
  // Must come before the pointers are nulled, as it calls through one of them; the test lets Clear
  // run on a wrapper that was never filled.
  if (decoder_option_) decoder_option_(1, nullptr);  // the library no longer traces into us
  create_encoder_ = nullptr;
  release_encoder_ = nullptr;
  encoder_option_ = nullptr;
  create_decoder_ = nullptr;
  release_decoder_ = nullptr;
  decoder_option_ = nullptr;
  create_vpp_ = nullptr;
  release_vpp_ = nullptr;
  vpp_option_ = nullptr;
}

// Like the forwarding calls below, gives -1 while the table is empty, so a caller that kept the
// wrapper after Clear gets an error instead of a null call.
int CQrtWrapper::CreateEncoder(qrtIReleasable** out, int argument) {
  return create_encoder_ ? create_encoder_(out, argument) : -1;
}
int CQrtWrapper::ReleaseEncoder(qrtIReleasable* object) {
  return release_encoder_ ? release_encoder_(object) : -1;
}
int CQrtWrapper::EncoderOption(int option, void* value) {
  return encoder_option_ ? encoder_option_(option, value) : -1;
}
int CQrtWrapper::CreateDecoder(qrtIDecoder** out, int argument) {
  return create_decoder_ ? create_decoder_(out, argument) : -1;
}
int CQrtWrapper::DestroyDecoder(qrtIDecoder* object) {
  return release_decoder_ ? release_decoder_(object) : -1;
}
int CQrtWrapper::DecoderOption(int option, void* value) {
  return decoder_option_ ? decoder_option_(option, value) : -1;
}
int CQrtWrapper::ReleaseVpp(qrtIReleasable* object) {
  return release_vpp_ ? release_vpp_(object) : -1;
}
int CQrtWrapper::VppOption(int option, void* value) {
  return vpp_option_ ? vpp_option_(option, value) : -1;
}

// ---- CLibraryBinder ----

bool CLibraryBinder::Load() {
  // A repeated call takes no second dlopen reference, so one Unload is enough; counting the users
  // is the registry's job.
  if (handle_) return true;
  if (count_ > kMaxFunctions) return false;
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call, and
  // RTLD_LOCAL keeps the library's symbols from serving other libraries.
  handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) return false;
  for (int i = 0; i < count_; ++i) {
    functions_[i] = dlsym(handle_, names_[i]);
    if (!functions_[i]) {
      // All or nothing: functions already found are wiped too, so a loaded binder has its full
      // table.
      Unload();
      return false;
    }
  }
  return true;
}

void CLibraryBinder::Unload() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
  // With the slots null, Function returns null and the thin calls answer errors instead of jumping
  // into unmapped code. Also makes a second Unload harmless.
  for (void*& f : functions_) f = nullptr;
}

// ---- CTurboJpegBinder ----

namespace {

// Indexes into kJpegFunctions; a new function needs its entry at the same place in both lists.
enum JpegIndex {
  kTjBufSizeYuv,
  kTjBufSize,
  kTjInitDecompress,
  kTjInitCompress,
  kTjDecompressHeader2,
  kTjDecompressToYuv,
  kTjCompressFromYuvPlanes,
  kTjDestroy,
  kTjGetErrorStr,
  kTjDecompressToYuvPlanes,
  kTjPlaneWidth,
  kTjPlaneHeight,
  kTjBufSizeYuv2,
};
// Indexes into kPngFunctions, to be kept in the same order.
enum PngIndex {
  kPngCreateWrite,
  kPngCreateInfo,
  kPngSetWriteFn,
  kPngSetIhdr,
  kPngWriteInfo,
  kPngWriteRow,
  kPngWriteEnd,
  kPngDestroyWrite,
  kPngGetIoPtr,
};

}  // namespace

// The stored function at `index`, typed as the caller's signature (null while not loaded).
#define BD_BOUND(Type, index) reinterpret_cast<Type>(Function(index))

CTurboJpegBinder::CTurboJpegBinder()
    : CLibraryBinder("libturbojpeg.so.0", kJpegFunctions, kJpegCount) {}

unsigned long CTurboJpegBinder::BufSizeYuv(int width, int height, int subsamp) const {
  // dlsym gives an untyped address, so the compiler cannot check this signature; here and below it
  // has to match the library's C declaration exactly.
  auto f = BD_BOUND(unsigned long (*)(int, int, int), kTjBufSizeYuv);
  return f ? f(width, height, subsamp) : 0;
}
unsigned long CTurboJpegBinder::BufSize(int width, int height, int subsamp) const {
  auto f = BD_BOUND(unsigned long (*)(int, int, int), kTjBufSize);
  return f ? f(width, height, subsamp) : 0;
}
void* CTurboJpegBinder::InitDecompress() const {
  auto f = BD_BOUND(void* (*)(), kTjInitDecompress);
  return f ? f() : nullptr;
}
void* CTurboJpegBinder::InitCompress() const {
  auto f = BD_BOUND(void* (*)(), kTjInitCompress);
  return f ? f() : nullptr;
}
int CTurboJpegBinder::DecompressHeader2(void* handle, unsigned char* jpeg, unsigned long size,
                                        int* width, int* height, int* subsamp) const {
  auto f = BD_BOUND(int (*)(void*, unsigned char*, unsigned long, int*, int*, int*),
                    kTjDecompressHeader2);
  return f ? f(handle, jpeg, size, width, height, subsamp) : -1;
}
int CTurboJpegBinder::DecompressToYuv(void* handle, unsigned char* jpeg, unsigned long size,
                                      unsigned char* yuv, int flags) const {
  auto f = BD_BOUND(int (*)(void*, unsigned char*, unsigned long, unsigned char*, int),
                    kTjDecompressToYuv);
  return f ? f(handle, jpeg, size, yuv, flags) : -1;
}
int CTurboJpegBinder::CompressFromYuvPlanes(void* handle, const unsigned char** planes, int width,
                                            const int* strides, int height, int subsamp,
                                            unsigned char** jpeg, unsigned long* jpeg_size,
                                            int quality) const {
  auto f = BD_BOUND(int (*)(void*, const unsigned char**, int, const int*, int, int,
                            unsigned char**, unsigned long*, int, int),
                    kTjCompressFromYuvPlanes);
  // The fixed flags forbid the library to reallocate the output, so *jpeg must already point to a
  // buffer large enough for the worst case, such as the size given by BufSize.
  return f ? f(handle, planes, width, strides, height, subsamp, jpeg, jpeg_size, quality,
               kCompressFlags)
           : -1;
}
int CTurboJpegBinder::Destroy(void* handle) const {
  auto f = BD_BOUND(int (*)(void*), kTjDestroy);
  return f ? f(handle) : -1;
}
const char* CTurboJpegBinder::GetErrorStr() const {
  auto f = BD_BOUND(char* (*)(), kTjGetErrorStr);
  // The text lives in the library's own storage, so it must be read or copied before the binder is
  // unloaded.
  return f ? f() : nullptr;
}

int CTurboJpegBinder::DecompressToYuvPlanes(void* handle, const unsigned char* jpeg,
                                            unsigned long size, unsigned char** planes, int width,
                                            int* strides, int height, int flags) const {
  auto f = BD_BOUND(
      int (*)(void*, const unsigned char*, unsigned long, unsigned char**, int, int*, int, int),
      kTjDecompressToYuvPlanes);
  return f ? f(handle, jpeg, size, planes, width, strides, height, flags) : -1;
}
int CTurboJpegBinder::PlaneWidth(int component, int width, int subsamp) const {
  auto f = BD_BOUND(int (*)(int, int, int), kTjPlaneWidth);
  return f ? f(component, width, subsamp) : -1;
}
int CTurboJpegBinder::PlaneHeight(int component, int height, int subsamp) const {
  auto f = BD_BOUND(int (*)(int, int, int), kTjPlaneHeight);
  return f ? f(component, height, subsamp) : -1;
}
// Unlike BufSizeYuv, takes the row alignment: with pad 4, a plane 5 bytes wide uses 8 bytes per
// row.
unsigned long CTurboJpegBinder::BufSizeYuv2(int width, int pad, int height, int subsamp) const {
  auto f = BD_BOUND(unsigned long (*)(int, int, int, int), kTjBufSizeYuv2);
  return f ? f(width, pad, height, subsamp) : 0;
}

// ---- CLibPngBinder ----

CLibPngBinder::CLibPngBinder() : CLibraryBinder("libpng16.so.16", kPngFunctions, kPngCount) {}

// libpng expects error_fn not to return to it; control has to leave by a jump or similar.
void* CLibPngBinder::CreateWriteStruct(const char* version, void* error_ptr, ErrorFn error_fn,
                                       ErrorFn warn_fn) const {
  auto f = BD_BOUND(void* (*)(const char*, void*, ErrorFn, ErrorFn), kPngCreateWrite);
  return f ? f(version, error_ptr, error_fn, warn_fn) : nullptr;
}
void* CLibPngBinder::CreateInfoStruct(void* png) const {
  auto f = BD_BOUND(void* (*)(void*), kPngCreateInfo);
  return f ? f(png) : nullptr;
}
void CLibPngBinder::SetWriteFn(void* png, void* io, WriteFn write, FlushFn flush) const {
  // While the library is not loaded this does nothing and the caller gets no sign of it, as with
  // the other void calls here. Success has to be judged from AcquireLibPng and the create calls.
  if (auto f = BD_BOUND(void (*)(void*, void*, WriteFn, FlushFn), kPngSetWriteFn)) {
    f(png, io, write, flush);
  }
}
void CLibPngBinder::SetIhdr(void* png, void* info, uint32_t width, uint32_t height, int bit_depth,
                            int colour_type, int interlace, int compression, int filter) const {
  if (auto f = BD_BOUND(void (*)(void*, void*, uint32_t, uint32_t, int, int, int, int, int),
                        kPngSetIhdr)) {
    f(png, info, width, height, bit_depth, colour_type, interlace, compression, filter);
  }
}
void CLibPngBinder::WriteInfo(void* png, void* info) const {
  // libpng wants the header set by SetIhdr before this call, the rows after it and WriteEnd last.
  if (auto f = BD_BOUND(void (*)(void*, void*), kPngWriteInfo)) f(png, info);
}
void CLibPngBinder::WriteRow(void* png, const unsigned char* row) const {
  if (auto f = BD_BOUND(void (*)(void*, const unsigned char*), kPngWriteRow)) f(png, row);
}
void CLibPngBinder::WriteEnd(void* png, void* info) const {
  if (auto f = BD_BOUND(void (*)(void*, void*), kPngWriteEnd)) f(png, info);
}
void CLibPngBinder::DestroyWriteStruct(void** png, void** info) const {
  // Takes the addresses of the pointers because libpng sets them to null after freeing the
  // structures.
  if (auto f = BD_BOUND(void (*)(void**, void**), kPngDestroyWrite)) f(png, info);
}
void* CLibPngBinder::GetIoPtr(void* png) const {
  // Returns the io pointer given to SetWriteFn, which is how a write callback finds its
  // destination.
  auto f = BD_BOUND(void* (*)(void*), kPngGetIoPtr);
  return f ? f(png) : nullptr;
}

#undef BD_BOUND

// ---- SharedResourceRegistry ----

SharedResourceRegistry::SharedResourceRegistry() = default;

SharedResourceRegistry& SharedResourceRegistry::Instance() {
  // The initialiser runs once even when threads race here. The object is never deleted, so its
  // locks stay usable during exit, when Teardown empties the entries.
  static SharedResourceRegistry* instance = [] {
    auto* r = new SharedResourceRegistry();
    std::atexit(&SharedResourceRegistry::Teardown);
    return r;
  }();
  return *instance;
}

// Creates the object on the first acquire and counts each successful one. Creation runs under the
// entry's lock, so threads arriving together wait and then share the same object.
template <class T>
T** SharedResourceRegistry::AcquireObject(int entry, T*& slot, int32_t (*create)(T**)) {
  State& e = entries_[entry];
  CAutoLock lock(e.lock);
  // Tests created rather than uses: an object whose count fell to zero is still in the slot and is
  // used again.
  if (!e.created) {
    // A factory that reports success but leaves the slot null counts as failed. The flag stays
    // false, so the next acquire tries again.
    if (create(&slot) != kOk || !slot) {
      slot = nullptr;
      return nullptr;
    }
    e.created = true;
  }
  ++e.uses;
  // The address of the registry's own member, which stays valid for good; the pointer in it
  // becomes null after ReleaseAll.
  return &slot;
}

template <class T>
void SharedResourceRegistry::ReleaseObject(int entry, T** given, T*& slot) {
  State& e = entries_[entry];
  CAutoLock lock(e.lock);
  // Ignores a foreign slot and a release too many, so the count never goes below zero. Two
  // acquires and three releases end at 0, with the object still in place.
  if (given != &slot || e.uses <= 0) return;
  --e.uses;  // the object is kept until ReleaseAll
}

// The shared pool frees its idle frames on the shared schedule's timer: after a session nothing
// comes back to it to run the sweep.
int32_t SharedResourceRegistry::CreateSharedFrameAllocator(IVideoFrameAllocator** out) {
  const int32_t r = CreateVideoFrameAllocator(out);
  if (r != kOk || !*out) return r;
  SharedResourceRegistry& registry = Instance();
  // Runs with the allocator's lock held and takes the schedule's lock inside it; code holding the
  // schedule's lock must therefore not acquire the allocator. Without a schedule the pool is still
  // returned.
  if (ITimeSchedule** schedule = registry.AcquireTimeSchedule()) {
    // SetIdleSchedule is reached through the concrete class, so an allocator of another type
    // simply goes without it.
    if (auto* pool = dynamic_cast<CVideoFrameAllocator*>(*out)) pool->SetIdleSchedule(*schedule);
    // The use is returned at once, because the schedule stays alive until ReleaseAll anyway. The
    // pool's hold on it therefore does not show in the count.
    registry.ReleaseTimeSchedule(schedule);
  }
  return kOk;
}

IVideoFrameAllocator** SharedResourceRegistry::AcquireFrameAllocator() {
  return AcquireObject(kFrameAllocator, allocator_, &CreateSharedFrameAllocator);
}
void SharedResourceRegistry::ReleaseFrameAllocator(IVideoFrameAllocator** slot) {
  ReleaseObject(kFrameAllocator, slot, allocator_);
}
ITimeSchedule** SharedResourceRegistry::AcquireTimeSchedule() {
  return AcquireObject(kTimeSchedule, schedule_, &CreateTimeSchedule);
}
void SharedResourceRegistry::ReleaseTimeSchedule(ITimeSchedule** slot) {
  ReleaseObject(kTimeSchedule, slot, schedule_);
}
ITaskWorker** SharedResourceRegistry::AcquireTaskWorker() {
  return AcquireObject(kTaskWorker, worker_, &CreateTaskWorker);
}
void SharedResourceRegistry::ReleaseTaskWorker(ITaskWorker** slot) {
  ReleaseObject(kTaskWorker, slot, worker_);
}

CQrtWrapper* SharedResourceRegistry::AcquireQrtWrapper() {
  State& e = entries_[kQrt];
  CAutoLock lock(e.lock);
  // Filled when the count leaves zero, so later acquires do not register the trace callback again.
  if (e.uses == 0 && !qrt_.Fill()) {
    qrt_.Clear();
    return nullptr;
  }
  ++e.uses;
  return &qrt_;
}

void SharedResourceRegistry::ReleaseQrtWrapper(CQrtWrapper* wrapper) {
  State& e = entries_[kQrt];
  CAutoLock lock(e.lock);
  if (wrapper != &qrt_ || e.uses <= 0) return;
  // Unlike the object entries, the table is emptied with the last use, which also ends the codec's
  // tracing into it.
  if (--e.uses == 0) qrt_.Clear();
}

CLibraryBinder* SharedResourceRegistry::AcquireBinder(int entry, CLibraryBinder& binder) {
  State& e = entries_[entry];
  CAutoLock lock(e.lock);
  // Only the first use loads. A failed load leaves the count at 0, so a later acquire makes a new
  // attempt.
  if (e.uses == 0 && !binder.Load()) {
    binder.Unload();
    return nullptr;
  }
  ++e.uses;
  return &binder;
}

void SharedResourceRegistry::ReleaseBinder(int entry, CLibraryBinder* given,
                                           CLibraryBinder& binder) {
  State& e = entries_[entry];
  CAutoLock lock(e.lock);
  // A binder of another entry or a surplus release changes nothing, so it cannot unload a library
  // that others still use.
  if (given != &binder || e.uses <= 0) return;
  if (--e.uses == 0) binder.Unload();
}

CTurboJpegBinder* SharedResourceRegistry::AcquireTurboJpeg() {
  // The base pointer serves only as a success test; returning the member's address gives the
  // derived type without a cast.
  return AcquireBinder(kJpeg, jpeg_) ? &jpeg_ : nullptr;
}
void SharedResourceRegistry::ReleaseTurboJpeg(CLibraryBinder* b) { ReleaseBinder(kJpeg, b, jpeg_); }
CLibPngBinder* SharedResourceRegistry::AcquireLibPng() {
  return AcquireBinder(kPng, png_) ? &png_ : nullptr;
}
void SharedResourceRegistry::ReleaseLibPng(CLibraryBinder* b) { ReleaseBinder(kPng, b, png_); }

// Empties the entries whatever their counts say, so holders must have stopped using the objects.
// Calling it again finds null slots and zero counts and does nothing.
void SharedResourceRegistry::ReleaseAll() {
  // Released after the entry's lock is left: the schedule and the worker join their threads,
  // whose callbacks may come back here.
  auto drop = [this](int entry, auto*& slot) {
    State& e = entries_[entry];
    CAutoLock lock(e.lock);
    // With the count at zero, a late release from an old holder is ignored.
    e.uses = 0;
    e.created = false;
    auto* p = slot;
    // Cleared before the lock is left, so an acquire that comes in during Release builds a new
    // object instead of getting the dying one.
    slot = nullptr;
    lock.Leave();
    if (p) p->Release();
  };
  // The allocator goes before the schedule, because its pool was given that schedule for its idle
  // timer.
  drop(kFrameAllocator, allocator_);
  drop(kTimeSchedule, schedule_);
  drop(kTaskWorker, worker_);
  {
    State& e = entries_[kQrt];
    CAutoLock lock(e.lock);
    if (e.uses) {
      e.uses = 0;
      qrt_.Clear();
    }
  }
  using Binder = std::pair<Entry, CLibraryBinder*>;
  for (auto [entry, binder] : {Binder{kJpeg, &jpeg_}, Binder{kPng, &png_}}) {
    State& e = entries_[entry];
    CAutoLock lock(e.lock);
    // A binder pointer still held afterwards stays valid, but its calls now answer errors.
    if (e.uses) {
      e.uses = 0;
      binder->Unload();
    }
  }
}

// Static, because atexit takes a plain function without an object.
void SharedResourceRegistry::Teardown() { Instance().ReleaseAll(); }

int32_t SharedResourceRegistry::UseCount(int entry) {
  // An index outside the entries gives 0 instead of reading past the array. The count is a
  // snapshot that may change once the lock is left.
  if (entry < 0 || entry >= kEntries) return 0;
  CAutoLock lock(entries_[entry].lock);
  return entries_[entry].uses;
}

// Keeps only the pointer, so the string must outlive its use. The new name counts from the next
// load; a library already loaded stays, and entries other than the two binders are ignored.
void SharedResourceRegistry::SetSonameForTest(Entry entry, const char* soname) {
  if (entry == kJpeg) {
    CAutoLock lock(entries_[kJpeg].lock);
    jpeg_.SetSoname(soname);
  } else if (entry == kPng) {
    CAutoLock lock(entries_[kPng].lock);
    png_.SetSoname(soname);
  }
}

}  // namespace Morvia
