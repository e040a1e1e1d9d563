/*
 * Defines the annotation interface a caller sees, the plain records it takes, and CASAnnoter,
 * which carries it out over one snx::annotation object. Calls pass from IASAnnoter through the
 * translation functions to the library, and events return through the annotation_sink half of the
 * class to an IASAnnoterObserver. CASAnnoter leaves the sink's AddRef, Release and Query
 * undefined, so it is abstract and a derived class has to supply them.
 */
#pragma once
// The screen-share annotation front: checks and translates a caller's annotation calls for the
// capture library's annotation object and passes its events back. The embedding object supplies
// the object model, its lock and the creator of the annotation object.

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/capture/as_capture_library.h"
#include "engine/core/engine_threads.h"
#include "engine/core/wdn_unknown.h"

namespace Morvia {

// The caller's style record (564 bytes).
struct ASAnnoterStyle {
  int32_t mode_a;
  // Travels as value plus one in the low four bits of the library's style word; the next two kinds
  // use the four-bit fields above it.
  int32_t line_kind;    // 0-5
  int32_t second_kind;  // 0-2
  int32_t third_kind;   // 0-2
  int32_t value;
  // Alpha is last here but comes first, as a float, in snx::Colour.
  uint8_t colour1[4];  // R, G, B, A
  int32_t mode_b;
  uint8_t colour2[4];
  int32_t mode_c;
  // Both translations put a zero in the last byte, so at most 511 bytes of text get through.
  char text[512];  // a font face or label, not always terminated
  uint8_t byte_value;
  uint8_t colour3[4];
  float fraction;  // 0 or 0.4
  uint32_t flags;
};
// Pins the layout the caller fills: 548 bytes up to the end of text, 5 for byte_value and colour3,
// 3 of padding to align fraction, then two four-byte fields.
static_assert(sizeof(ASAnnoterStyle) == 564);

// Holds an origin and a size, unlike snx::Rect, whose last two fields are named as edges.
struct ASAnnoterRect {
  int32_t x, y, width, height;
};

// Implemented by the caller; not reference counted.
struct IASAnnoterObserver {
  // CASAnnoter passes kind 2 for each OnEvent3 it forwards.
  virtual void OnAnnotation(uint32_t kind, uint32_t a, uint32_t b, uint32_t c) = 0;  // 0
  // From CASAnnoter, type is 0 to 7.
  virtual void OnAnnotationEvent(uint32_t type, uint32_t a, uint32_t b) = 0;         // 1

 protected:
  // Protected, so the caller's observer cannot be deleted through this interface.
  ~IASAnnoterObserver() = default;
};

// The trailing numbers are places in the virtual table, counted on from the inherited methods, so
// the order must stay and a new method belongs at the end.
struct IASAnnoter : IWdNUnknown {
  virtual int32_t StartAnnotation(uint32_t first, uint32_t second, const char* text,
                                  uint32_t unused, uint32_t word,
                                  IASAnnoterObserver* observer) = 0;              // 3
  virtual int32_t StopAnnotation() = 0;                                            // 4
  virtual int32_t Annotation5(uint32_t word) = 0;                                  // 5
  virtual int32_t SetTool(uint32_t tool) = 0;                                      // 6
  virtual int32_t GetTool(uint32_t* tool) = 0;                                     // 7
  virtual int32_t QueryTool(uint32_t tool, uint32_t* value) = 0;                   // 8
  virtual int32_t SetColour(int32_t mode, uint8_t r, uint8_t g, uint8_t b, uint8_t a) = 0;  // 9
  virtual int32_t GetColour(int32_t mode, uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) = 0;
  virtual int32_t Annotation11(uint32_t a, uint32_t b) = 0;                        // 11
  virtual int32_t Annotation12() = 0;                                              // 12
  virtual int32_t Annotation13() = 0;                                              // 13
  virtual int32_t Annotation14() = 0;                                              // 14
  virtual int32_t Annotation15(uint32_t word) = 0;                                 // 15
  virtual int32_t Annotation16(uint32_t word) = 0;                                 // 16
  virtual int32_t Place(uint32_t word, const ASAnnoterRect* rect, float f, int32_t px,
                        int32_t py) = 0;                                           // 17
  virtual int32_t SetFill(uint8_t r, uint8_t g, uint8_t b, uint8_t a) = 0;         // 18
  virtual int32_t GetFill(uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) = 0;     // 19
  virtual int32_t SetToolStyle(uint32_t tool, const ASAnnoterRect* rect,
                               const ASAnnoterStyle* style) = 0;                   // 20
  virtual int32_t GetToolStyle(uint32_t tool, ASAnnoterRect* rect, ASAnnoterStyle* style) = 0;
  virtual int32_t Annotation22(uint32_t word) = 0;                                 // 22
  virtual int32_t Annotation23(uint32_t word) = 0;                                 // 23
  virtual int32_t StartSecond(uint32_t first, const char* text, uint32_t unused, uint32_t word,
                              IASAnnoterObserver* observer) = 0;                   // 24
  virtual int32_t EndSecond() = 0;                                                 // 25
  virtual int32_t SecondValue(uint32_t word) = 0;                                  // 26
};

// Translations between the caller's records and the library's.
uint32_t MapAnnotationTool(uint32_t tool);
void StyleToLibrary(const ASAnnoterStyle& in, snx::StyleRecord1* r1, snx::StyleRecord2* r2,
                    snx::StyleRecord3* r3);
void StyleFromLibrary(const snx::StyleRecord1& r1, const snx::StyleRecord2& r2,
                      const snx::StyleRecord3& r3, ASAnnoterStyle* out);
std::u16string Utf8ToUtf16(const char* text);

// The embeddable annoter. Every operation runs under the owner's lock.
class CASAnnoter : public IASAnnoter, public snx::annotation_sink {
 public:
  // Makes an annotation object (the library's creator operation).
  using Creator = int32_t (*)(void* context, snx::annotation** out, uint32_t* word);
  // Only stores its arguments; the annotation object is made on the first start. The lock is
  // borrowed, so it must outlive the calls made here. An owner_kind of 0 makes the three
  // second-session calls answer kOk without doing anything.
  CASAnnoter(CCritSec* owner_lock, Creator creator, void* creator_context, uint8_t owner_kind);
  virtual ~CASAnnoter();

  int32_t StartAnnotation(uint32_t first, uint32_t second, const char* text, uint32_t unused,
                          uint32_t word, IASAnnoterObserver* observer) override;
  int32_t StopAnnotation() override;
  int32_t Annotation5(uint32_t word) override;
  int32_t SetTool(uint32_t tool) override;
  int32_t GetTool(uint32_t* tool) override;
  int32_t QueryTool(uint32_t tool, uint32_t* value) override;
  int32_t SetColour(int32_t mode, uint8_t r, uint8_t g, uint8_t b, uint8_t a) override;
  int32_t GetColour(int32_t mode, uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) override;
  int32_t Annotation11(uint32_t a, uint32_t b) override;
  int32_t Annotation12() override;
  int32_t Annotation13() override;
  int32_t Annotation14() override;
  int32_t Annotation15(uint32_t word) override;
  int32_t Annotation16(uint32_t word) override;
  int32_t Place(uint32_t word, const ASAnnoterRect* rect, float f, int32_t px,
                int32_t py) override;
  int32_t SetFill(uint8_t r, uint8_t g, uint8_t b, uint8_t a) override;
  int32_t GetFill(uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) override;
  int32_t SetToolStyle(uint32_t tool, const ASAnnoterRect* rect,
                       const ASAnnoterStyle* style) override;
  int32_t GetToolStyle(uint32_t tool, ASAnnoterRect* rect, ASAnnoterStyle* style) override;
  int32_t Annotation22(uint32_t word) override;
  int32_t Annotation23(uint32_t word) override;
  int32_t StartSecond(uint32_t first, const char* text, uint32_t unused, uint32_t word,
                      IASAnnoterObserver* observer) override;
  int32_t EndSecond() override;
  int32_t SecondValue(uint32_t word) override;

  // The two event methods take no lock, so an event raised from inside a library call that runs
  // under it does not wait for it.
  int32_t OnEvent3(uint32_t a, uint32_t b, uint32_t c) override;
  int32_t OnEvent4(uint32_t type, uint32_t a, uint32_t b) override;

  // Ends the session: the object's end operation and its release.
  void EndSession();

 protected:
  // Hook for derived classes, called by StartAnnotation after a successful start; StartSecond does
  // not call it.
  virtual void OnStarted() {}

 private:
  bool EnsureObject();
  snx::AnnotationStart MakeStart(uint32_t first, const char16_t* text, uint32_t second);
  // Defined in the .cpp, which is enough because only the methods there use it.
  template <class F>
  int32_t Call(F f);

  CCritSec* lock_;
  Creator creator_;
  void* creator_context_;
  // Copied into each start record as well as deciding whether the second session exists.
  uint8_t owner_kind_;
  snx::annotation* object_ = nullptr;              // guarded by *lock_
  // Atomic because events read it without the lock that its writers hold.
  std::atomic<IASAnnoterObserver*> observer_{nullptr};  // set under *lock_, read by events
  // The start record points straight into this buffer, and the next start with a text replaces its
  // contents.
  std::u16string text_;                            // the last start's text, kept while in use
};

}  // namespace Morvia
