/*
 * Turns the caller's tools, colours, styles and text into the library's forms and passes them to a
 * single annotation object. A start call creates and initialises that object if needed; the other
 * operations, StopAnnotation aside, go through Call, which takes the owner's lock and fails when
 * there is no object. Stopping keeps the object for the next start, and only EndSession ends and
 * releases it. Library events come back through OnEvent3 and OnEvent4 to the observer given at a
 * start.
 */
#include "engine/capture/as_annoter.h"

#include <cstring>

namespace Morvia {
namespace {

// Alpha moves from the last byte to a leading 0 to 1 float, so 51 becomes 0.2; the other three
// only widen.
snx::Colour ToColour(const uint8_t c[4]) { return {float(c[3]) / 255.0f, c[0], c[1], c[2]}; }

// Only the low eight bits of each 16-bit component are kept. Alpha is clamped before the cast,
// since converting an out-of-range float to a byte is undefined, and then truncated: 0.5 gives
// 127.5 and ends as 127.
void FromColour(const snx::Colour& c, uint8_t out[4]) {
  out[0] = uint8_t(c.r);
  out[1] = uint8_t(c.g);
  out[2] = uint8_t(c.b);
  float a = c.alpha * 255.0f;
  out[3] = a <= 0 ? 0 : a >= 255 ? 255 : uint8_t(a);
}

// Each mode becomes its own bit; an unknown mode leaves *out unset, so callers must test the
// result first.
bool MapColourMode(int32_t mode, uint32_t* out) {
  switch (mode) {
    case 0:
      *out = 1;
      return true;
    case 1:
      *out = 2;
      return true;
    case 2:
      *out = 4;
      return true;
    default:
      return false;
  }
}

}  // namespace

uint32_t MapAnnotationTool(uint32_t tool) { return tool >= 1 && tool <= 27 ? tool : 0; }

std::u16string Utf8ToUtf16(const char* text) {
  std::u16string out;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  while (*s) {
    uint32_t c = *s++;
    // The lead byte gives the number of continuation bytes, and the mask keeps its payload bits.
    // For E2 82 AC, more is 2 and c goes from 2 to 0x82 to 0x20AC.
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (more) c &= (0x3Fu >> more);
    // A cut-off sequence ends at the first byte that is not a continuation, the terminator
    // included, so the scan does not run past the end.
    for (int i = 0; i < more && (*s & 0xC0) == 0x80; ++i) c = (c << 6) | (*s++ & 0x3F);
    // Needs a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives D83D and DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

void StyleToLibrary(const ASAnnoterStyle& in, snx::StyleRecord1* r1, snx::StyleRecord2* r2,
                    snx::StyleRecord3* r3) {
  std::memset(r1, 0, sizeof *r1);
  std::memset(r2, 0, sizeof *r2);
  std::memset(r3, 0, sizeof *r3);
  r1->mode_a = uint32_t(in.mode_a);
  // Each kind is stored plus one in its own four bits, leaving 0 for an out-of-range kind. Kinds
  // 2, 1 and 0 give 3 | 0x20 | 0x100 = 0x123.
  uint32_t style = 0;
  if (in.line_kind >= 0 && in.line_kind <= 5) style |= uint32_t(in.line_kind + 1);
  if (in.second_kind >= 0 && in.second_kind <= 2) style |= uint32_t(in.second_kind + 1) << 4;
  if (in.third_kind >= 0 && in.third_kind <= 2) style |= uint32_t(in.third_kind + 1) << 8;
  r1->style = style;
  r1->value = uint32_t(in.value);
  r1->colour1 = ToColour(in.colour1);
  r2->mode_b = uint32_t(in.mode_b);
  r2->colour2 = ToColour(in.colour2);
  r3->mode_c = uint32_t(in.mode_c);
  r3->flags = in.flags;
  r3->colour3 = ToColour(in.colour3);
  // The caller's text need not end in a zero; the library reads it as a string.
  std::memcpy(r3->text, in.text, sizeof r3->text);
  r3->text[sizeof r3->text - 1] = 0;
  // An exact comparison: anything but 0 and 0.4f, even 0.41, is sent as 0.
  r3->fraction = (in.fraction == 0.0f || in.fraction == 0.4f) ? in.fraction : 0.0f;
  r3->byte_value = in.byte_value;
}

void StyleFromLibrary(const snx::StyleRecord1& r1, const snx::StyleRecord2& r2,
                      const snx::StyleRecord3& r3, ASAnnoterStyle* out) {
  std::memset(out, 0, sizeof *out);
  out->mode_a = int32_t(r1.mode_a);
  // Undoes the packing: 0x123 yields 2, 1 and 0. An empty or unknown field reads as kind 0, so a
  // kind rejected on the way in does not come back.
  uint32_t line = r1.style & 0xF, second = (r1.style >> 4) & 0xF, third = (r1.style >> 8) & 0xF;
  out->line_kind = line >= 1 && line <= 6 ? int32_t(line - 1) : 0;
  out->second_kind = second >= 1 && second <= 3 ? int32_t(second - 1) : 0;
  out->third_kind = third >= 1 && third <= 3 ? int32_t(third - 1) : 0;
  out->value = int32_t(r1.value);
  FromColour(r1.colour1, out->colour1);
  out->mode_b = int32_t(r2.mode_b);
  FromColour(r2.colour2, out->colour2);
  out->mode_c = int32_t(r3.mode_c);
  out->flags = r3.flags;
  FromColour(r3.colour3, out->colour3);
  std::memcpy(out->text, r3.text, sizeof out->text);
  out->text[sizeof out->text - 1] = 0;
  out->fraction = r3.fraction;
  out->byte_value = uint8_t(r3.byte_value);
}

CASAnnoter::CASAnnoter(CCritSec* owner_lock, Creator creator, void* creator_context,
                       uint8_t owner_kind)
    : lock_(owner_lock), creator_(creator), creator_context_(creator_context),
      owner_kind_(owner_kind) {}

CASAnnoter::~CASAnnoter() { EndSession(); }

// End comes before Release. The null pointer makes a second call do nothing and lets a later start
// create a fresh object. Takes no lock itself.
void CASAnnoter::EndSession() {
  if (object_) {
    object_->End();
    object_->Release();
    object_ = nullptr;
  }
}

// Called with *lock_ held. On failure object_ stays null, so the next start tries again; an object
// whose Initialise fails is released without End.
bool CASAnnoter::EnsureObject() {
  if (object_) return true;
  snx::annotation* a = nullptr;
  uint32_t word = 0;
  if (!creator_ || creator_(creator_context_, &a, &word) != 0 || !a) return false;
  if (a->Initialise() != 0) {
    a->Release();
    return false;
  }
  object_ = a;
  return true;
}

// Value-initialising the record leaves both zero fields at 0. The text is borrowed, not copied.
snx::AnnotationStart CASAnnoter::MakeStart(uint32_t first, const char16_t* text, uint32_t second) {
  snx::AnnotationStart s{};
  s.size = 28;
  s.owner_kind = owner_kind_;
  s.ten = 10;
  s.first = first;
  s.text = text;
  s.second = second;
  s.sink = this;
  return s;
}

// Any non-zero library result becomes kErrFail, the same answer as having no object, so callers
// cannot tell the two apart.
template <class F>
int32_t CASAnnoter::Call(F f) {
  CAutoLock<CCritSec> l(*lock_);
  if (!object_) return kErrFail;
  return f(object_) == 0 ? kOk : kErrFail;
}

int32_t CASAnnoter::StartAnnotation(uint32_t first, uint32_t second, const char* text, uint32_t,
                                    uint32_t word, IASAnnoterObserver* observer) {
  {
    CAutoLock<CCritSec> l(*lock_);
    if (!EnsureObject()) return kErrFail;
    // Set before Start so that events raised while it runs already reach the new observer.
    observer_ = observer;
    if (text) text_ = Utf8ToUtf16(text);
    snx::AnnotationStart s = MakeStart(first, text ? text_.c_str() : nullptr, second);
    if (object_->Start(&s, word) != 0) return kErrFail;
  }
  // Outside the lock's scope, so an override does not run under the lock taken above.
  OnStarted();
  return kOk;
}

int32_t CASAnnoter::StopAnnotation() {
  CAutoLock<CCritSec> l(*lock_);
  if (!object_) return kErrFail;
  // Stop runs first, so events it raises still reach the observer, which is then dropped even if
  // Stop fails.
  int32_t r = object_->Stop();
  observer_ = nullptr;
  return r == 0 ? kOk : kErrFail;
}

int32_t CASAnnoter::Annotation5(uint32_t word) {
  return Call([&](snx::annotation* a) { return a->Op20(word); });
}
int32_t CASAnnoter::SetTool(uint32_t tool) {
  return Call([&](snx::annotation* a) { return a->SetTool(MapAnnotationTool(tool)); });
}
int32_t CASAnnoter::GetTool(uint32_t* tool) {
  if (!tool) return kErrInvalidArg;
  return Call([&](snx::annotation* a) {
    int32_t r = a->GetTool(tool);
    *tool = MapAnnotationTool(*tool);
    return r;
  });
}
int32_t CASAnnoter::QueryTool(uint32_t tool, uint32_t* value) {
  return Call([&](snx::annotation* a) {
    uint32_t v = 0;
    int32_t r = a->QueryTool(MapAnnotationTool(tool), &v);
    // Answers outside 1 to 3 are reported as 0; value may be null.
    if (value) *value = v >= 1 && v <= 3 ? v : 0;
    return r;
  });
}
int32_t CASAnnoter::SetColour(int32_t mode, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  uint32_t m;
  // Checked before the lock, so a bad mode gives kErrInvalidArg even without an object.
  if (!MapColourMode(mode, &m)) return kErrInvalidArg;
  return Call([&](snx::annotation* o) { return o->SetColour(m, r, g, b, a); });
}
int32_t CASAnnoter::GetColour(int32_t mode, uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) {
  uint32_t m;
  if (!r || !g || !b || !a || !MapColourMode(mode, &m)) return kErrInvalidArg;
  return Call([&](snx::annotation* o) { return o->GetColour(m, r, g, b, a); });
}
int32_t CASAnnoter::Annotation11(uint32_t a, uint32_t b) {
  return Call([&](snx::annotation* o) { return o->Op21(a, b); });
}
int32_t CASAnnoter::Annotation12() { return Call([](snx::annotation* o) { return o->Op22(); }); }
int32_t CASAnnoter::Annotation13() { return Call([](snx::annotation* o) { return o->Op23(); }); }
int32_t CASAnnoter::Annotation14() { return Call([](snx::annotation* o) { return o->Op24(); }); }
int32_t CASAnnoter::Annotation15(uint32_t w) {
  return Call([&](snx::annotation* o) { return o->Op25(w); });
}
int32_t CASAnnoter::Annotation16(uint32_t w) {
  return Call([&](snx::annotation* o) { return o->Op26(w); });
}
int32_t CASAnnoter::Place(uint32_t word, const ASAnnoterRect* rect, float f, int32_t px,
                          int32_t py) {
  if (!rect) return kErrInvalidArg;
  return Call([&](snx::annotation* o) {
    return o->Place(word, rect->x, rect->y, rect->width, rect->height, f, px, py);
  });
}
int32_t CASAnnoter::SetFill(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return Call([&](snx::annotation* o) { return o->SetFill(r, g, b, float(a) / 255.0f); });
}
int32_t CASAnnoter::GetFill(uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) {
  return Call([&](snx::annotation* o) {
    uint8_t rr = 0, gg = 0, bb = 0;
    float alpha = 0;
    int32_t res = o->GetFill(&rr, &gg, &bb, &alpha);
    if (r) *r = rr;
    if (g) *g = gg;
    if (b) *b = bb;
    float v = alpha * 255.0f;
    if (a) *a = v <= 0 ? 0 : v >= 255 ? 255 : uint8_t(v);
    return res;
  });
}
int32_t CASAnnoter::SetToolStyle(uint32_t tool, const ASAnnoterRect* rect,
                                 const ASAnnoterStyle* style) {
  if (!rect || !style) return kErrInvalidArg;
  snx::StyleRecord1 r1;
  snx::StyleRecord2 r2;
  snx::StyleRecord3 r3;
  StyleToLibrary(*style, &r1, &r2, &r3);
  // Width and height travel in right and bottom as they are, with no edge worked out; GetToolStyle
  // reads them back the same way.
  snx::Rect lr{rect->x, rect->y, rect->width, rect->height};
  return Call([&](snx::annotation* o) {
    return o->SetToolStyle(MapAnnotationTool(tool), &r1, &r2, &r3, &lr);
  });
}
int32_t CASAnnoter::GetToolStyle(uint32_t tool, ASAnnoterRect* rect, ASAnnoterStyle* style) {
  if (!rect || !style) return kErrInvalidArg;
  snx::StyleRecord1 r1{};
  snx::StyleRecord2 r2{};
  snx::StyleRecord3 r3{};
  snx::Rect lr{};
  int32_t r = Call([&](snx::annotation* o) {
    return o->GetToolStyle(MapAnnotationTool(tool), &r1, &r2, &r3, &lr);
  });
  // The caller's records are written only on success.
  if (r != kOk) return r;
  StyleFromLibrary(r1, r2, r3, style);
  *rect = {lr.left, lr.top, lr.right, lr.bottom};
  return kOk;
}
// Operation 22 goes to Op30 and 23 to Op29, so the two orders cross.
int32_t CASAnnoter::Annotation22(uint32_t w) {
  return Call([&](snx::annotation* o) { return o->Op30(w); });
}
int32_t CASAnnoter::Annotation23(uint32_t w) {
  return Call([&](snx::annotation* o) { return o->Op29(w); });
}

// The second session belongs to the capturer's face; the embeddable annoter has none.
int32_t CASAnnoter::StartSecond(uint32_t first, const char* text, uint32_t, uint32_t word,
                                IASAnnoterObserver* observer) {
  if (owner_kind_ == 0) return kOk;
  CAutoLock<CCritSec> l(*lock_);
  if (!EnsureObject()) return kErrFail;
  observer_ = observer;
  if (text) text_ = Utf8ToUtf16(text);
  snx::AnnotationStart s = MakeStart(first, text ? text_.c_str() : nullptr, 0);
  return object_->StartSecond(&s, word) == 0 ? kOk : kErrFail;
}
int32_t CASAnnoter::EndSecond() {
  if (owner_kind_ == 0) return kOk;
  return Call([](snx::annotation* o) { return o->EndSecond(); });
}
int32_t CASAnnoter::SecondValue(uint32_t word) {
  if (owner_kind_ == 0) return kOk;
  return Call([&](snx::annotation* o) { return o->SecondValue(word); });
}

int32_t CASAnnoter::OnEvent3(uint32_t a, uint32_t b, uint32_t c) {
  // One load into a local, so the null test and the call use the same pointer even if
  // StopAnnotation clears the member in between.
  if (IASAnnoterObserver* o = observer_) o->OnAnnotation(2, a, b, c);
  return 0;
}

int32_t CASAnnoter::OnEvent4(uint32_t type, uint32_t a, uint32_t b) {
  // Types above 7 are dropped but still answered with 0.
  if (type <= 7) {
    if (IASAnnoterObserver* o = observer_) o->OnAnnotationEvent(type, a, b);
  }
  return 0;
}

}  // namespace Morvia
