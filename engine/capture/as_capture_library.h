/*
 * Lays out the calls and records that pass between the engine and the capture library, as abstract
 * structs with nothing implemented. CreateCapturerFn yields a capturer, which is initialised with
 * a sharing_sink and in turn creates the external source, annotation, control player and mirror
 * server objects. Commands go down through those objects, while data and events come back through
 * the sinks. Each method's place in its struct is part of the contract, so inserting or reordering
 * methods breaks calls into a library built with the old order.
 */
#pragma once
// The sibling screen-capture library's object interfaces as the engine calls them, and the sink
// interfaces the engine implements for it. Operations keep the library's order; every result is
// 0 for success unless a boolean is stated. This platform ships no such library: the AS
// capturer is made over one given by the caller (tests give a fake).

#include <cstdint>

namespace Morvia::snx {

// For tool styles CASAnnoter puts a width and a height in right and bottom, so check each call
// before treating them as edges.
struct Rect {
  int32_t left, top, right, bottom;
};

// Base of the objects the library hands out. Methods of the derived structs are numbered from 3
// because these three come first in the virtual table.
struct object {
  virtual int32_t AddRef() = 0;                              // 0
  virtual int32_t Release() = 0;                             // 1
  virtual int32_t GetObject(uint32_t id, object** out) = 0;  // 2

 protected:
  // Protected and not virtual: an object is let go through Release, not deleted.
  ~object() = default;
};

struct captured_data_sink;
struct sharing_sink;
struct annotation_sink;

struct InitRecord {
  // 16 is four fields of four bytes. Where pointers take eight bytes sizeof gives 24, so the two
  // are not interchangeable.
  uint32_t size;  // 16
  sharing_sink* sink;
  uint32_t flag;
  uint32_t value;  // 444
};

struct StartRecord {
  // With no pointer in this record, sizeof gives the same 16.
  uint32_t size;  // 16
  uint32_t a, b;
  uint32_t flag;
};

struct TitleRecord {
  const char16_t* text;
  uint32_t length;
};

struct ExternalFormat {
  uint32_t width, height, stride;
  uint32_t x, y, rect_width, rect_height;
  uint32_t format;  // 514
};

using FillFn = bool (*)(uint8_t* buffer, uint32_t size, void* context);

struct external_source : object {
  virtual int32_t SetFormat(const ExternalFormat* format) = 0;  // 3
  // Takes a function that fills a buffer of the size it is told, not the pixels themselves;
  // context is there for that function's own state.
  virtual int32_t Push(FillFn fill, void* context) = 0;         // 4
};

struct data_source : object {
  virtual int32_t SetSink(captured_data_sink* sink) = 0;  // 3
};

struct misc_object : object {
  virtual int32_t SetRect(const Rect* rect) = 0;  // 3
};

struct annotation;
struct remote_control_sink;
struct ms_sink;

struct control_player : object {
  virtual int32_t Initialise(uint32_t zero, remote_control_sink* sink, uint32_t zero2) = 0;  // 3
  virtual int32_t Stop() = 0;                                                                // 4
  virtual int32_t Op5() = 0;                                                                 // 5
  virtual int32_t Op6() = 0;                                                                 // 6
  virtual int32_t Op7(uint32_t a, uint32_t b) = 0;                                           // 7
  virtual int32_t Op8(uint32_t value) = 0;                                                   // 8
};

struct mirror_server : object {
  virtual int32_t Initialise(ms_sink* sink) = 0;  // 3
  virtual int32_t SetOption(uint32_t option, uint32_t value, const void* data,
                            uint32_t length) = 0;                 // 4
  virtual int32_t SetValue(uint32_t number, uint32_t value) = 0;  // 5
  virtual int32_t Op6(const Rect* rect) = 0;                      // 6
  virtual int32_t Op7(uint32_t* out, const Rect* rect) = 0;       // 7
  virtual int32_t Op8(uint32_t word) = 0;                         // 8
  virtual int32_t Op9(uint32_t word) = 0;                         // 9
  virtual int32_t Op10(uint32_t word) = 0;                        // 10
  virtual int32_t Op11(uint32_t word, const Rect* rect) = 0;      // 11
  virtual int32_t Op12(uint32_t flag) = 0;                        // 12
  virtual int32_t Op13(uint32_t word) = 0;                        // 13
  virtual int32_t Op14(uint32_t word) = 0;                        // 14
  virtual int32_t Op15() = 0;                                     // 15
  virtual int32_t Stop() = 0;                                     // 16
};

// Methods 8 to 15 return a bool, while the others return an int32_t where 0 is success, so a test
// written for one group does not suit the other.
struct capturer : object {
  virtual int32_t Initialise(const InitRecord* record) = 0;                      // 3
  virtual int32_t Uninitialise() = 0;                                            // 4
  virtual int32_t Start(const StartRecord* record) = 0;                          // 5
  virtual int32_t Stop() = 0;                                                    // 6
  // value is wide enough to carry a pointer as well as a number.
  virtual int32_t SetOption(uint32_t option, uintptr_t value) = 0;               // 7
  virtual bool SelectByTitle(const TitleRecord* record) = 0;                     // 8
  virtual bool SelectByValue(uint32_t value) = 0;                                // 9
  virtual bool SelectRectangle(const Rect* rect) = 0;                            // 10
  virtual bool SelectByPair(uint32_t a, uint32_t b) = 0;                         // 11
  virtual bool CreateExternalSource(external_source** out) = 0;                  // 12
  virtual bool SelectMirror(object* mirror) = 0;                                 // 13
  virtual bool Op14() = 0;                                                       // 14
  virtual bool Op15(uint32_t value) = 0;                                         // 15
  virtual int32_t Op16() = 0;                                                    // 16
  virtual int32_t Op17() = 0;                                                    // 17
  virtual int32_t Op18() = 0;                                                    // 18
  // Has the same two outputs as CASAnnoter::Creator, which adds a context argument in front.
  virtual int32_t CreateAnnotationObject(annotation** out, uint32_t* word) = 0;  // 19
  virtual int32_t CreateControlPlayer(control_player** out) = 0;                 // 20
  virtual int32_t CreateMirrorServer(mirror_server** out) = 0;                   // 21
};

// Colour as the annotation object takes it.
#pragma pack(push, 2)
struct Colour {
  // Under two-byte packing the struct takes 10 bytes; the float's normal alignment would round it
  // up to 12.
  float alpha;
  uint16_t r, g, b;
};
struct StyleRecord1 {
  uint32_t mode_a;
  // Three four-bit fields from bit 0 up, each holding a kind plus one, or 0 for a kind that
  // StyleToLibrary rejects.
  uint32_t style;
  uint32_t value;
  Colour colour1;
};
struct StyleRecord2 {
  uint32_t mode_b;
  Colour colour2;
};
struct StyleRecord3 {
  uint32_t mode_c;
  uint32_t flags;
  Colour colour3;
  // The same 512 bytes as ASAnnoterStyle::text, which lets the translations copy it whole.
  char text[512];
  float fraction;
  // Wider than the caller's single byte, so StyleFromLibrary keeps only the low eight bits.
  uint16_t byte_value;
};
#pragma pack(pop)
// The sums are 12 + 10, 4 + 10 and 8 + 10 + 512 + 4 + 2. Without the packing the sizes would be
// 24, 16 and 540, and this check would fail.
static_assert(sizeof(StyleRecord1) == 22 && sizeof(StyleRecord2) == 14 &&
              sizeof(StyleRecord3) == 536);

struct AnnotationStart {
  // 28 counts pointers as four bytes: 2 + 1 + 1 and then six fields of four. With eight-byte
  // pointers sizeof is 48.
  uint16_t size;       // 28
  uint8_t owner_kind;  // 0 the embeddable annoter, 1 the capturer
  uint8_t ten;
  uint32_t zero;
  uint32_t first;
  const char16_t* text;
  uint32_t second;
  annotation_sink* sink;
  uint32_t zero2;
};

// CASAnnoter calls Initialise once, straight after creation, and End just before Release. In
// between, the same object can be started and stopped repeatedly.
struct annotation : object {
  virtual int32_t Initialise() = 0;                                              // 3
  virtual int32_t End() = 0;                                                     // 4
  virtual int32_t Start(const AnnotationStart* start, uint32_t word) = 0;        // 5
  virtual int32_t Stop() = 0;                                                    // 6
  // Takes the same record as Start; CASAnnoter leaves its second field at 0 here.
  virtual int32_t StartSecond(const AnnotationStart* start, uint32_t word) = 0;  // 7
  virtual int32_t EndSecond() = 0;                                               // 8
  virtual int32_t SecondValue(uint32_t word) = 0;                                // 9
  virtual int32_t Place(uint32_t word, int32_t x, int32_t y, int32_t w, int32_t h, float f,
                        int32_t px, int32_t py) = 0;              // 10
  virtual int32_t Op11() = 0;                                     // 11
  virtual int32_t Op12() = 0;                                     // 12
  virtual int32_t SetTool(uint32_t tool) = 0;                     // 13
  virtual int32_t GetTool(uint32_t* tool) = 0;                    // 14
  virtual int32_t QueryTool(uint32_t tool, uint32_t* value) = 0;  // 15
  virtual int32_t SetToolStyle(uint32_t tool, const StyleRecord1*, const StyleRecord2*,
                               const StyleRecord3*, const Rect* rect) = 0;  // 16
  virtual int32_t GetToolStyle(uint32_t tool, StyleRecord1*, StyleRecord2*, StyleRecord3*,
                               Rect* rect) = 0;                                              // 17
  // mode is a single bit, 1, 2 or 4, which CASAnnoter maps from the caller's 0, 1 or 2.
  virtual int32_t SetColour(uint32_t mode, uint8_t r, uint8_t g, uint8_t b, uint8_t a) = 0;  // 18
  virtual int32_t GetColour(uint32_t mode, uint8_t* r, uint8_t* g, uint8_t* b,
                            uint8_t* a) = 0;                                      // 19
  virtual int32_t Op20(uint32_t word) = 0;                                        // 20
  virtual int32_t Op21(uint32_t a, uint32_t b) = 0;                               // 21
  virtual int32_t Op22() = 0;                                                     // 22
  virtual int32_t Op23() = 0;                                                     // 23
  virtual int32_t Op24() = 0;                                                     // 24
  virtual int32_t Op25(uint32_t word) = 0;                                        // 25
  virtual int32_t Op26(uint32_t word) = 0;                                        // 26
  // Alpha is a 0 to 1 float here, where SetColour takes a byte.
  virtual int32_t SetFill(uint8_t r, uint8_t g, uint8_t b, float alpha) = 0;      // 27
  virtual int32_t GetFill(uint8_t* r, uint8_t* g, uint8_t* b, float* alpha) = 0;  // 28
  virtual int32_t Op29(uint32_t word) = 0;                                        // 29
  virtual int32_t Op30(uint32_t word) = 0;                                        // 30
};

// Sinks the engine implements (operations 0 and 1 answer 1; 2 is the query).
struct sink_unknown {
  // Since the answers are fixed, the library's references do not keep a sink alive; the engine
  // must end whatever uses a sink before destroying it, as CASAnnoter's destructor does.
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual int32_t Query(uint32_t id, void** out) = 0;

 protected:
  ~sink_unknown() = default;
};

struct sharing_sink : sink_unknown {
  virtual int32_t OnEvent(uint32_t code, uint32_t flags, const void* data) = 0;  // 3
};

// The screen-update description, with native-width fields where the library passes pointers.
struct DirtyRect {
  int32_t x, y, width, height;
};
struct ScreenDescription {
  int32_t bit_count;
  int32_t format;  // 513 (32-bit pixels) or 514
  int32_t width, height;
  int32_t visible_x, visible_y, visible_width, visible_height;
  int32_t reserved[2];
  int32_t value_a, value_b;
  // rect_count gives the number of entries.
  const DirtyRect* rects;
  uint32_t rect_count;
};

struct captured_data_sink : sink_unknown {
  // This call and OnCursor carry no length, unlike OnScreen, so a handler has to get the packet's
  // bounds some other way.
  virtual int32_t OnArea(const uint8_t* packet) = 0;                                  // 3
  virtual int32_t OnCursor(const uint8_t* packet, uint32_t kind, uint32_t time) = 0;  // 4
  virtual int32_t OnScreen(const uint8_t* data, uint32_t size, const ScreenDescription* d,
                           uint32_t time) = 0;           // 5
  virtual int32_t OnValues(uint32_t a, uint32_t b) = 0;  // 6
};

struct annotation_sink : sink_unknown {
  virtual int32_t OnEvent3(uint32_t a, uint32_t b, uint32_t c) = 0;     // 3
  // CASAnnoter forwards types 0 to 7 and ignores the rest.
  virtual int32_t OnEvent4(uint32_t type, uint32_t a, uint32_t b) = 0;  // 4
};

struct remote_control_sink : sink_unknown {
  virtual int32_t OnControl(uint32_t a, uint32_t b) = 0;  // 3
  virtual int32_t OnControl4() = 0;                       // 4
};

struct ms_sink : sink_unknown {
  virtual int32_t OnMirrorEvent(uint32_t event, const void* data, uint32_t value) = 0;  // 3
};

// The library's entry point.
using CreateCapturerFn = int32_t (*)(capturer** out);

}  // namespace Morvia::snx
