/*
 * Drives one capture library object on behalf of callers and receives the library's callbacks on
 * the same object. Requests such as SelectSource, Start or PushPicture go down to capturer_ under
 * lock_, while frames, cursor packets and events come back through the On... methods, which check
 * them before passing them to an observer, DeliverFormat or DeliverData. Setup has to succeed
 * before the other calls, because they use capturer_ without testing it. Pushing needs a source of
 * kind 4 selected first, and the control player needs event 250 to have reported ready. Cursor and
 * frame state has its own lock, cursor_lock_, so deliveries do not wait for requests.
 */
#include "engine/capture/as_capturer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/engine_iids.h"
#include "engine/core/shared_registry.h"

namespace Morvia {
namespace {

// Packet fields sit at offsets such as 10 and 26 that are not multiples of four, so they are
// copied out with memcpy instead of being read through a cast pointer.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
int32_t ReadI32(const uint8_t* p) { return int32_t(ReadU32(p)); }
uint16_t ReadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Values of the 16-bit type word at byte 4 of a packet. OnArea accepts the first, OnCursor the
// other two.
enum : uint16_t { kPacketArea = 200, kPacketShape = 202, kPacketPosition = 203 };
// A shape packet has 35 bytes of header, then the mask, then the colour data, then one last byte
// that belongs to neither.
constexpr uint32_t kShapeMaskOffset = 35;

// Carries the caller's buffer through the library's fill callback to FillRaw. It does not own the
// bytes.
struct PushContext {
  const uint8_t* data;
  uint32_t length;
};

}  // namespace

// The annotation base gets the address of lock_, so both share one lock. It also gets this as a
// CASCapturer pointer, the exact type CreateAnnotation casts the void pointer back to.
CASCapturer::CASCapturer() : CASAnnoter(&lock_, &CASCapturer::CreateAnnotation, this, 1) {}

// Takes things down from the dependent objects to the capturer itself: the session, player,
// external source, mirror server and misc object go before capturer_ is uninitialised and
// released. It also cleans up after a Setup that stopped halfway, hence the null tests.
CASCapturer::~CASCapturer() {
  EndSession();
  DropControlPlayer();
  DropExternalSource();
  if (capturer_) {
    if (started_) capturer_->Stop();
    if (mirror_) mirror_->Op15();
    DropMirrorServer();
    if (misc_) misc_->Release();
    snx::object* source = nullptr;
    // The data source still holds this object as its sink, so the sink is cleared before the
    // object's memory goes away. GetObject hands out a reference, which is given back here.
    if (capturer_->GetObject(0x30000000, &source) == 0 && source) {
      static_cast<snx::data_source*>(source)->SetSink(nullptr);
      source->Release();
    }
    capturer_->Uninitialise();
    capturer_->Release();
  }
}

// A failed step returns at once and leaves capturer_ as it is; the destructor does the cleanup.
// The observer is stored last, so a failed Setup never keeps it.
bool CASCapturer::Setup(snx::CreateCapturerFn create, bool flag, IASCapturerObserver* observer) {
  if (!create || create(&capturer_) != 0 || !capturer_) return false;
  snx::InitRecord init{16, this, flag ? 1u : 0u, 444};
  if (capturer_->Initialise(&init) != 0) return false;
  snx::object* source = nullptr;
  if (capturer_->GetObject(0x30000000, &source) != 0 || !source) return false;
  static_cast<snx::data_source*>(source)->SetSink(this);
  source->Release();
  snx::object* misc = nullptr;
  // The misc object is optional: without it Setup still succeeds, but QueryInterface refuses
  // IID_IASCapturer_Misc and SetRect fails. Unlike source, its reference is kept until the
  // destructor.
  if (capturer_->GetObject(0x10000001, &misc) == 0 && misc) {
    misc_ = static_cast<snx::misc_object*>(misc);
  }
  observer_ = observer;
  return true;
}

// Each cast picks a different base of the object, and the bases can lie at different addresses, so
// a new interface needs its own cast here. Unknown ids and null arguments go on to CWdNUnknown.
int32_t CASCapturer::QueryInterface(const WdNIID* iid, void** out) {
  if (iid && out) {
    if (*iid == IID_IASCapturer || *iid == IID_IASOutput) {
      return WdNGetInterface(static_cast<IASCapturer*>(this), out);
    }
    if (*iid == IID_IASCapturer_Misc) {
      if (!misc_) {
        *out = nullptr;
        return kErrNoInterface;
      }
      return WdNGetInterface(static_cast<IASCapturer_Misc*>(this), out);
    }
    if (*iid == IID_IASCapturer_ExternalSource) {
      return WdNGetInterface(static_cast<IASCapturer_ExternalSource*>(this), out);
    }
    if (*iid == IID_IASControlPlayer) {
      return WdNGetInterface(static_cast<IASControlPlayer*>(this), out);
    }
    if (*iid == IID_IASCapturer_MirrorServer) {
      return WdNGetInterface(static_cast<IASCapturer_MirrorServer*>(this), out);
    }
    if (*iid == IID_IASAnnoter) return WdNGetInterface(static_cast<IASAnnoter*>(this), out);
    if (*iid == IID_IASCapturerWin) return WdNGetInterface(static_cast<IASCapturerWin*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// Hands the library the sink it asks for by id. The cast to the exact sink type must come before
// the pointer becomes a void pointer, since the address may be adjusted for that base. No
// reference is added here.
int32_t CASCapturer::Query(uint32_t id, void** out) {
  if (!out) return -1;
  switch (id) {
    case 0x10000:
    case 0x10000003:
      *out = static_cast<snx::sharing_sink*>(this);
      return 0;
    case 0x30000001:
      *out = static_cast<snx::captured_data_sink*>(this);
      return 0;
    case 0x10002002:
      *out = static_cast<snx::remote_control_sink*>(this);
      return 0;
    case 0x10001001:
      *out = static_cast<snx::annotation_sink*>(this);
      return 0;
    case 10000005:
      *out = static_cast<snx::ms_sink*>(this);
      return 0;
    default:
      *out = nullptr;
      return -1;
  }
}

// Static so that it can be passed as a plain function pointer; self is the pointer given to the
// base in the constructor.
int32_t CASCapturer::CreateAnnotation(void* self, snx::annotation** out, uint32_t* word) {
  auto* c = static_cast<CASCapturer*>(self);
  return c->capturer_ ? c->capturer_->CreateAnnotationObject(out, word) : -1;
}

// Forgetting the last format matters as much as the release: a new source has not been told any
// format, so the next PushExternal must call SetFormat even when the picture size is unchanged.
void CASCapturer::DropExternalSource() {
  if (external_) external_->Release();
  external_ = nullptr;
  has_last_format_ = false;
}

int32_t CASCapturer::SelectSource(const ASSourceRecord* s) {
  if (!s) return kErrInvalidArg;
  CAutoLock<CCritSec> l(lock_);
  if (s->kind < 0 || s->kind > 6) return kErrInvalidArg;
  // Choosing another kind ends external pushing, even if the selection itself then fails. Choosing
  // kind 4 again keeps the present source and its format.
  if (s->kind != 4) DropExternalSource();
  bool ok;
  switch (s->kind) {
    case 0: {
      if (!s->title) return kErrInvalidArg;
      std::u16string title = Utf8ToUtf16(s->title);
      // The record points into title, so the string has to live until SelectByTitle returns.
      snx::TitleRecord r{title.c_str(), uint32_t(title.size())};
      ok = capturer_->SelectByTitle(&r);
      break;
    }
    case 1:
      ok = capturer_->SelectByValue(uint32_t(s->words[0]));
      break;
    case 2: {
      // The caller gives x, y, width and height, while this call takes edges: words 10, 20, 300,
      // 200 become 10, 20, 310, 220.
      snx::Rect r{s->words[0], s->words[1], s->words[0] + s->words[2], s->words[1] + s->words[3]};
      ok = capturer_->SelectRectangle(&r);
      break;
    }
    case 3:
      ok = capturer_->SelectByPair(uint32_t(s->words[0]), uint32_t(s->words[1]));
      break;
    case 4:
      if (external_) return kOk;
      ok = capturer_->CreateExternalSource(&external_);
      break;
    case 5:
      // Kinds 5 and 6 exclude each other: 5 passes null and is refused while a mirror server
      // exists, 6 passes that server and is refused without one.
      if (mirror_) return kErrFail;
      ok = capturer_->SelectMirror(nullptr);
      break;
    default:
      if (!mirror_) return kErrFail;
      ok = capturer_->SelectMirror(mirror_);
      break;
  }
  return ok ? kOk : kErrFail;
}

int32_t CASCapturer::Start(uint32_t a, uint32_t b, bool flag) {
  CAutoLock<CCritSec> l(lock_);
  // A second Start succeeds without reaching the library, so its new arguments have no effect
  // until after a Stop.
  if (started_) return kOk;
  snx::StartRecord r{16, a, b, flag ? 1u : 0u};
  switch (capturer_->Start(&r)) {
    case 0:
      started_ = true;
      return kOk;
    case -1:
      return int32_t(0x80010001);
    case -3:
      return int32_t(0x80010002);
    case -4:
      return int32_t(0x80010003);
    default:
      return kErrFail;
  }
}

int32_t CASCapturer::Stop() {
  CAutoLock<CCritSec> l(lock_);
  if (!started_) return kErrFail;
  // The external source goes first and is not restored if the library's Stop fails, although
  // started_ then stays true. Pushing again needs a new SelectSource with kind 4.
  DropExternalSource();
  if (capturer_->Stop() != 0) return kErrFail;
  started_ = false;
  return kOk;
}

int32_t CASCapturer::Operation9() {
  CAutoLock<CCritSec> l(lock_);
  return capturer_->Op14() ? kOk : kErrFail;
}

int32_t CASCapturer::Operation10(uint32_t word) {
  CAutoLock<CCritSec> l(lock_);
  return capturer_->Op15(word) ? kOk : kErrFail;
}

int32_t CASCapturer::SetOption(uint32_t option, uintptr_t value) {
  CAutoLock<CCritSec> l(lock_);
  return capturer_->SetOption(option, value) == 0 ? kOk : kErrFail;
}

// Builds a record for option 107 and passes its address as the option value. Modes 0 and 1 become
// 1 and 2, and other modes become 0. For example, modes 1 and 0 with value 50 store 2, 1 and 50,
// while modes 0 and 5 store 1, 0 and a value of 0.
int32_t CASCapturer::SetModes(int32_t mode_a, int32_t mode_b, int32_t value) {
  struct {
    uint32_t size;
    uint16_t mode_a, mode_b;
    uint32_t one;
    int32_t value;
    uint32_t rest[3];
  } record{};
  // The record's layout is shared with the library and its size is written into it, so a changed
  // or padded field must stop the build.
  static_assert(sizeof record == 28);
  record.size = 28;
  record.mode_a = mode_a == 0 ? 1 : mode_a == 1 ? 2 : 0;
  record.mode_b = mode_b == 0 ? 1 : mode_b == 1 ? 2 : 0;
  record.one = 1;
  if (mode_b == 0 || mode_b == 1) record.value = value;
  // SetOption takes lock_ itself, so it is not taken here. The record is a local and ends with
  // this call.
  return SetOption(107, reinterpret_cast<uintptr_t>(&record));
}

int32_t CASCapturer::SetRect(const ASAnnoterRect* rect) {
  if (!rect) return kErrInvalidArg;
  CAutoLock<CCritSec> l(lock_);
  if (!misc_) return kErrFail;
  snx::Rect r{rect->x, rect->y, rect->width, rect->height};
  misc_->SetRect(&r);
  return kOk;
}

// Called by the library with the buffer to fill. A buffer that is too small is refused, and bytes
// beyond the caller's length are left untouched.
bool CASCapturer::FillRaw(uint8_t* buffer, uint32_t size, void* context) {
  auto* c = static_cast<PushContext*>(context);
  if (size < c->length) return false;
  std::memcpy(buffer, c->data, c->length);
  return true;
}

// Passes on bytes that are already in format 514 without converting them. The row length in the
// format equals the width, so rows must be packed without padding.
int32_t CASCapturer::PushRaw(const uint8_t* data, uint32_t length, const ASSize* size,
                             const VideoRect* rect) {
  if (!data || !length || !size || !rect || size->width <= 0 || size->height <= 0 ||
      rect->width == 0 || rect->height == 0 || rect->left > uint32_t(size->width) ||
      rect->top > uint32_t(size->height) || rect->width > uint32_t(size->width) ||
      rect->height > uint32_t(size->height)) {
    return kErrInvalidArg;
  }
  CAutoLock<CCritSec> l(lock_);
  snx::ExternalFormat f{uint32_t(size->width),
                        uint32_t(size->height),
                        uint32_t(size->width),
                        rect->left,
                        rect->top,
                        rect->width,
                        rect->height,
                        514};
  // The context lives on this stack frame and points at the caller's data, so the fill has to
  // happen before Push returns.
  PushContext context{data, length};
  return PushExternal(f, &CASCapturer::FillRaw, &context);
}

// Shared end of PushRaw and PushPicture, which both hold lock_ when they call it. It fails unless
// SelectSource has created an external source.
int32_t CASCapturer::PushExternal(const snx::ExternalFormat& f, snx::FillFn fill, void* context) {
  if (!external_) return kErrFail;
  // SetFormat is called just when the format differs from the last accepted one. The copy is
  // stored after success, so a refused format is tried again on the next push.
  if (!has_last_format_ || std::memcmp(&f, &last_format_, sizeof f) != 0) {
    if (external_->SetFormat(&f) != 0) return kErrFail;
    last_format_ = f;
    has_last_format_ = true;
  }
  return external_->Push(fill, context) == 0 ? kOk : kErrFail;
}

namespace {
// Source picture and converter for FillPicture. It lives on the stack of PushPicture and owns
// nothing.
struct PictureContext {
  CVideoProcess* vpp;
  uint32_t code;
  const uint8_t* data;
  int32_t stride;
  int32_t width, height;  // even
};
}  // namespace

// Converts straight into the library's buffer, laid out as I420: a full-size plane and then two
// quarter-size planes. For 640 by 480 the planes start at 0, 307200 and 384000, and 460800 bytes
// are needed.
bool CASCapturer::FillPicture(uint8_t* buffer, uint32_t size, void* context) {
  auto* c = static_cast<PictureContext*>(context);
  const uint64_t luma = uint64_t(c->width) * uint64_t(c->height);
  if (!buffer || size < luma * 3 / 2) return false;
  PlaneSet i420;
  i420.plane[0] = buffer;
  i420.plane[1] = buffer + luma;
  i420.plane[2] = buffer + luma + luma / 4;
  i420.stride[0] = c->width;
  i420.stride[1] = i420.stride[2] = c->width / 2;
  // Code 5 has a converter that takes a bare pointer and stride. The others take a plane set, of
  // which just the first plane is filled because the source is packed.
  if (c->code == 0x5) return c->vpp->Convert5To500(c->data, c->stride, i420, c->width, c->height);
  PlaneSet source;
  source.plane[0] = const_cast<uint8_t*>(c->data);  // read only
  source.stride[0] = c->stride;
  switch (c->code) {
    case 0xA:
      return c->vpp->ConvertATo500(source, i420, c->width, c->height);
    case 0x7:
      return c->vpp->Convert7To500(source, i420, c->width, c->height);
    default:
      return c->vpp->ConvertCTo500(source, i420, c->width, c->height);
  }
}

int32_t CASCapturer::PushPicture(uint32_t code, const uint8_t* data, uint32_t length,
                                 int32_t stride, const ASSize* size, const VideoRect* rect) {
  if (!data || !length || !size || !rect || size->width <= 0 || size->height <= 0 ||
      rect->width == 0 || rect->height == 0 || rect->left > uint32_t(size->width) ||
      rect->top > uint32_t(size->height) || rect->width > uint32_t(size->width) ||
      rect->height > uint32_t(size->height)) {
    return kErrInvalidArg;
  }
  // I420 halves both directions, so an odd last column or row is cut off: 641 by 481 becomes 640
  // by 480. A side of 1 becomes 0 and is rejected.
  const int32_t width = size->width & ~1, height = size->height & ~1;
  if (width <= 1 || height <= 1) return kErrInvalidArg;
  const uint32_t left = std::min<uint32_t>(rect->left, uint32_t(width));
  const uint32_t top = std::min<uint32_t>(rect->top, uint32_t(height));
  // The rectangle was checked against the uncut size, so it is clipped again. With width 641, left
  // 600 and rect width 41 give right 640 and a final width of 40. The sum is made in 64 bits so
  // that it cannot wrap.
  const uint32_t right = uint32_t(std::min<uint64_t>(uint64_t(rect->left) + rect->width, width));
  const uint32_t bottom = uint32_t(std::min<uint64_t>(uint64_t(rect->top) + rect->height, height));
  // A rectangle lying wholly in the cut column or row is empty by now, such as left 640 in a
  // picture cut to 640.
  if (left >= right || top >= bottom) return kErrInvalidArg;
  // The converter reads height rows of stride bytes: the caller's buffer must hold them.
  const uint64_t pixel_bytes = code == 0x5 || code == 0xA ? 4 : 2;
  // Rows may have padding but not be shorter than their pixels, and bottom-up pictures with a
  // negative stride are refused. At 640 by 480 with 4 bytes a pixel, stride must be at least 2560
  // and length at least 1228800.
  if (stride < 0 || uint64_t(stride) < pixel_bytes * uint64_t(width) ||
      uint64_t(length) < uint64_t(stride) * uint64_t(height)) {
    return kErrInvalidArg;
  }
  CAutoLock<CCritSec> l(lock_);
  snx::ExternalFormat f{uint32_t(width),
                        uint32_t(height),
                        uint32_t(width),
                        left,
                        top,
                        right - left,
                        bottom - top,
                        514};
  PictureContext context{this, code, data, stride, width, height};
  return PushExternal(f, &CASCapturer::FillPicture, &context);
}

// ---- control player ----

void CASCapturer::DropControlPlayer() {
  if (control_player_) {
    control_player_->Stop();
    control_player_->Release();
  }
  control_player_ = nullptr;
}

// Fails while a player exists or before event 250 has set control_ready_. The player is stored
// after both setup calls succeed, so the ControlPlayer methods never see a half-built one.
int32_t CASCapturer::StartControlPlayer(IASControlPlayerObserver* observer) {
  CAutoLock<CCritSec> l(lock_);
  if (control_player_ || !control_ready_) return kErrFail;
  snx::control_player* player = nullptr;
  if (capturer_->CreateControlPlayer(&player) != 0 || !player) return kErrFail;
  if (player->Initialise(0, this, 0) != 0 || player->Op8(1) != 0) {
    player->Release();
    return kErrFail;
  }
  control_player_ = player;
  control_observer_ = observer;
  return kOk;
}

int32_t CASCapturer::StopControlPlayer() {
  CAutoLock<CCritSec> l(lock_);
  DropControlPlayer();
  return kOk;
}

int32_t CASCapturer::ControlPlayer5() {
  CAutoLock<CCritSec> l(lock_);
  return control_player_ && control_player_->Op5() == 0 ? kOk : kErrFail;
}

int32_t CASCapturer::ControlPlayer6() {
  CAutoLock<CCritSec> l(lock_);
  return control_player_ && control_player_->Op6() == 0 ? kOk : kErrFail;
}

int32_t CASCapturer::ControlPlayer7(uint32_t a, uint32_t b) {
  CAutoLock<CCritSec> l(lock_);
  return control_player_ && control_player_->Op7(a, b) == 0 ? kOk : kErrFail;
}

// ---- mirror server ----

void CASCapturer::DropMirrorServer() {
  if (mirror_) {
    mirror_->Stop();
    mirror_->Release();
  }
  mirror_ = nullptr;
}

// Runs one call on the mirror server under lock_, so StopMirrorServer cannot release the server in
// the middle of it. Without a server the result is kErrFail, the same as for a refused call.
template <typename MirrorCall>
int32_t CASCapturer::WithMirror(MirrorCall call) {
  CAutoLock<CCritSec> l(lock_);
  return mirror_ && call(mirror_) == 0 ? kOk : kErrFail;
}

int32_t CASCapturer::StartMirrorServer(IASMirrorObserver* observer) {
  CAutoLock<CCritSec> l(lock_);
  // A running server is kept along with its first observer; the new observer is ignored.
  if (mirror_) return kOk;
  // Stored before the server is created so that events raised during its setup already reach the
  // observer. The failure paths clear it again.
  mirror_observer_ = observer;
  if (capturer_->CreateMirrorServer(&mirror_) != 0 || !mirror_) {
    mirror_ = nullptr;
    mirror_observer_ = nullptr;
    return kErrFail;
  }
  if (mirror_->Initialise(this) != 0 || mirror_->SetOption(30, 2, nullptr, 0) != 0 ||
      mirror_->SetValue(10, 33) != 0 || mirror_->SetValue(11, 48) != 0) {
    DropMirrorServer();
    mirror_observer_ = nullptr;
    return kErrFail;
  }
  return kOk;
}

int32_t CASCapturer::StopMirrorServer() {
  CAutoLock<CCritSec> l(lock_);
  DropMirrorServer();
  return kOk;
}

namespace {
snx::Rect MirrorRectFrom(const ASAnnoterRect& r) { return {r.x, r.y, r.width, r.height}; }
}  // namespace

int32_t CASCapturer::MirrorSetFlag(bool flag) {
  return WithMirror([&](snx::mirror_server* m) { return m->Op12(flag ? 1 : 0); });
}
int32_t CASCapturer::Mirror6() {
  return WithMirror([](snx::mirror_server* m) { return m->Op15(); });
}
int32_t CASCapturer::Mirror7(uint32_t word) {
  return WithMirror([&](snx::mirror_server* m) { return m->Op13(word); });
}
int32_t CASCapturer::Mirror8(uint32_t word) {
  return WithMirror([&](snx::mirror_server* m) { return m->Op14(word); });
}
int32_t CASCapturer::Mirror9(const ASAnnoterRect* rect) {
  if (!rect) return kErrInvalidArg;
  const snx::Rect r = MirrorRectFrom(*rect);
  return WithMirror([&](snx::mirror_server* m) { return m->Op6(&r); });
}
int32_t CASCapturer::Mirror10(const ASAnnoterRect* rect, uint32_t* out) {
  if (!rect || !out) return kErrInvalidArg;
  const snx::Rect r = MirrorRectFrom(*rect);
  return WithMirror([&](snx::mirror_server* m) { return m->Op7(out, &r); });
}
int32_t CASCapturer::Mirror11(uint32_t word) {
  return WithMirror([&](snx::mirror_server* m) { return m->Op8(word); });
}
int32_t CASCapturer::Mirror12(uint32_t word) {
  return WithMirror([&](snx::mirror_server* m) { return m->Op9(word); });
}
int32_t CASCapturer::Mirror13(uint32_t word) {
  return WithMirror([&](snx::mirror_server* m) { return m->Op10(word); });
}
int32_t CASCapturer::Mirror14(uint32_t word, const ASAnnoterRect* rect) {
  if (!rect) return kErrInvalidArg;
  const snx::Rect r = MirrorRectFrom(*rect);
  return WithMirror([&](snx::mirror_server* m) { return m->Op11(word, &r); });
}
int32_t CASCapturer::MirrorOption31(bool flag) {
  return WithMirror(
      [&](snx::mirror_server* m) { return m->SetOption(31, flag ? 1 : 0, nullptr, 0); });
}
int32_t CASCapturer::MirrorText(const char* text) {
  if (!text) return kErrInvalidArg;
  // The terminator is counted, so "abc" is sent with length 4.
  const uint32_t length = uint32_t(std::strlen(text)) + 1;  // with its terminator
  return WithMirror([&](snx::mirror_server* m) { return m->SetOption(32, 0, text, length); });
}
int32_t CASCapturer::MirrorData(const void* data, uint32_t length) {
  return WithMirror([&](snx::mirror_server* m) { return m->SetOption(33, 0, data, length); });
}

// ---- library callbacks ----

int32_t CASCapturer::OnEvent(uint32_t code, uint32_t flags, const void* data) {
  IASCapturerObserver* o = observer_;
  // Just the low byte of flags is used, so flags of 0x100 count as 0.
  const uint8_t f = uint8_t(flags);
  switch (code) {
    case 250:
      // Recorded even without an observer, because StartControlPlayer depends on it.
      control_ready_ = f == 0;
      if (o) o->OnControlReady(f == 0);
      break;
    case 251:
      if (o) o->OnEvent251(f);
      break;
    case 253:
      // The top two bits are masked away: 0xC5 is reported as 5.
      if (o) o->OnEvent253(f & 0x3F);
      break;
    case 254:
      if (o) o->OnEvent254(f & 0x3F);
      break;
    case 256:
      if (o) o->OnEvent256();
      break;
    // The value is optional: with a null pointer the observer gets 0.
    case 259: {
      uint32_t v = 0;
      if (data) std::memcpy(&v, data, 4);
      if (o) o->OnEvent259(f, v);
      break;
    }
    default:
      break;
  }
  return 0;
}

// Turns two edge rectangles into sizes. The first is reported by width and height alone, the
// second with its position too. The last field ends at byte 42, which is why shorter packets are
// dropped.
int32_t CASCapturer::OnArea(const uint8_t* p) {
  // The packet's own length bounds every field read.
  if (!p || ReadU32(p) < 42 || ReadU16(p + 4) != kPacketArea) return 0;
  const int32_t left = ReadI32(p + 10), top = ReadI32(p + 14), right = ReadI32(p + 18),
                bottom = ReadI32(p + 22);
  const int32_t x0 = ReadI32(p + 26), y0 = ReadI32(p + 30), x1 = ReadI32(p + 34),
                y1 = ReadI32(p + 38);
  if (IASCapturerObserver* o = observer_) {
    // Subtracting in 64 bits avoids signed overflow when the edges are far apart.
    o->OnArea(int32_t(int64_t(right) - left), int32_t(int64_t(bottom) - top), x0, y0,
              int32_t(int64_t(x1) - x0), int32_t(int64_t(y1) - y0));
  }
  return 0;
}

// Shape and position arrive in separate packets, so each is stored and the cursor is delivered
// once both have been seen. After that each accepted packet delivers the full cursor again.
// Packets that fail a check leave the stored state unchanged.
int32_t CASCapturer::OnCursor(const uint8_t* p, uint32_t kind, uint32_t time) {
  if (!p || kind == 6) return 0;
  const uint64_t total = ReadU32(p);
  if (total < 6) return 0;
  const uint16_t type = ReadU16(p + 4);
  CAutoLock<CCritSec> l(cursor_lock_);
  if (type == kPacketPosition) {
    if (total < 14) return 0;
    cursor_x_ = ReadI32(p + 6);
    cursor_y_ = ReadI32(p + 10);
    position_valid_ = true;
  } else if (type == kPacketShape) {
    if (total < kShapeMaskOffset) return 0;
    const int32_t w = ReadI32(p + 18), h = ReadI32(p + 22);
    if (w <= 0 || h <= 0 || w > kMaxCursorSide || h > kMaxCursorSide) return 0;
    const uint8_t bits = p[31];
    // The mask has one bit a pixel, with rows padded to 4 bytes: a width of 33 takes 8 bytes a
    // row.
    const uint64_t mask_len = uint64_t((w + 31) / 32) * 4 * uint64_t(h);
    // The colour follows the mask; a packet too short for its own mask is dropped.
    if (total < mask_len + kShapeMaskOffset + 1) return 0;
    // What is left after header, mask and last byte is colour. A 32 by 32 cursor at 32 bits with a
    // total of 4260 has 128 mask bytes and 4096 colour bytes.
    const uint64_t colour_len = total - mask_len - kShapeMaskOffset - 1;
    mask_.assign(p + kShapeMaskOffset, p + kShapeMaskOffset + mask_len);
    colour_.assign(p + kShapeMaskOffset + mask_len, p + kShapeMaskOffset + mask_len + colour_len);
    if (bits == 32 && !colour_.empty()) {
      // Bounded by both the colour bytes received and the cursor area, so the loops below stay
      // inside colour_ and mask_.
      const uint64_t pixels = std::min<uint64_t>(colour_.size() / 4, uint64_t(w) * h);
      bool all_clear = true;
      for (uint64_t i = 0; i < pixels && all_clear; ++i) all_clear = colour_[i * 4 + 3] == 0;
      // If each alpha byte is zero the cursor would be invisible, so alpha is taken from the mask
      // instead. A single nonzero alpha means the picture has its own and is left alone.
      if (all_clear) {
        const uint64_t row_bytes = uint64_t((w + 31) / 32) * 4;
        for (uint64_t i = 0; i < pixels; ++i) {
          const uint64_t y = i / uint64_t(w), x = i % uint64_t(w);
          // Mask bits run from the highest down, and a set bit means transparent. Pixel x 10 is in
          // byte 1 of its row, shifted right by 5.
          const bool transparent = (mask_[y * row_bytes + x / 8] >> (7 - x % 8)) & 1;
          colour_[i * 4 + 3] = transparent ? 0 : 255;
        }
      }
    }
    cursor_.hot_x = ReadI32(p + 10);
    cursor_.hot_y = ReadI32(p + 14);
    cursor_.width = w;
    cursor_.height = h;
    cursor_.stride = ReadI32(p + 26);
    cursor_.unused = p[30];
    cursor_.bits_per_pixel = bits;
    // These point into mask_ and colour_, whose storage may move on assign, so they must be set
    // again after each new shape.
    cursor_.plane0 = mask_.data();
    cursor_.plane0_length = uint32_t(mask_.size());
    // A cursor without colour data is marked by a null second plane.
    cursor_.plane1 = colour_.empty() ? nullptr : colour_.data();
    cursor_.plane1_length = uint32_t(colour_.size());
    // The id changes with the shape and not with the position, so a receiver can tell a mere move.
    // It returns to 0 before reaching 0xFFFF0000.
    cursor_id_ = cursor_id_ + 1 >= 0xFFFF0000u ? 0 : cursor_id_ + 1;
    shape_valid_ = true;
  } else {
    return 0;
  }
  if (shape_valid_ && position_valid_) {
    ASSize size{cursor_.width, cursor_.height};
    ASPoint where{cursor_x_, cursor_y_};
    DeliverFormat(cursor_id_, &cursor_, &size, &where, time);
  }
  return 0;
}

// Checks the description, reduces the dirty rectangles to the visible size and delivers the frame.
// A frame that fails a check is dropped, yet the library still gets 0.
int32_t CASCapturer::OnScreen(const uint8_t* data, uint32_t size, const snx::ScreenDescription* d,
                              uint32_t time) {
  if (!data || !size || !d) return 0;
  if (d->rect_count && !d->rects) return 0;
  if (d->rect_count > kMaxDirtyRects) return 0;
  if (d->visible_x < 0 || d->visible_y < 0 || d->visible_width < 0 || d->visible_height < 0 ||
      d->value_a < 0 || d->value_b < 0) {
    return 0;
  }
  // Sums are made in 64 bits so that large values cannot wrap past the test. As the visible values
  // are not negative, a negative frame width or height fails here too.
  if (int64_t(d->visible_x) + d->visible_width > d->width ||
      int64_t(d->visible_y) + d->visible_height > d->height) {
    return 0;
  }
  uint32_t format_word;
  if (d->format == 513 && d->bit_count == 32) {
    format_word = 2;
  } else if (d->format == 514) {
    format_word = 1;
  } else {
    return 0;
  }
  CAutoLock<CCritSec> l(cursor_lock_);
  rects_.clear();
  for (uint32_t i = 0; i < d->rect_count; ++i) {
    const snx::DirtyRect& r = d->rects[i];
    // Rectangles with a negative origin are skipped, not clipped. The right and bottom edges are
    // clipped: x 1900 with width 50 in a visible width of 1920 becomes width 20, and x 1920 is
    // dropped as empty.
    if (r.x < 0 || r.y < 0 || r.width < 0 || r.height < 0) continue;
    const int64_t x0 = r.x, y0 = r.y;
    const int64_t x1 = std::min<int64_t>(int64_t(r.x) + r.width, d->visible_width);
    const int64_t y1 = std::min<int64_t>(int64_t(r.y) + r.height, d->visible_height);
    if (x0 >= x1 || y0 >= y1) continue;
    rects_.push_back({uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)});
  }
  // Counts frames with at least one usable dirty rectangle. A frame without any is still
  // delivered, with the previous count and a null list.
  if (!rects_.empty()) ++data_counter_;
  VideoFormat format{format_word, uint32_t(d->width), uint32_t(d->height)};
  VideoRect visible{uint32_t(d->visible_x), uint32_t(d->visible_y), uint32_t(d->visible_width),
                    uint32_t(d->visible_height)};
  ASSize values{d->value_a, d->value_b};
  // Delivered under cursor_lock_, as in OnCursor, so the two deliveries do not overlap and rects_
  // stays unchanged meanwhile.
  DeliverData(data_counter_, data, size, &format, &visible,
              rects_.empty() ? nullptr : rects_.data(), uint32_t(rects_.size()), &values, time);
  return 0;
}

int32_t CASCapturer::OnValues(uint32_t a, uint32_t b) {
  if (IASCapturerObserver* o = observer_) o->OnValues(a, b);
  return 0;
}

int32_t CASCapturer::OnControl(uint32_t a, uint32_t b) {
  if (IASControlPlayerObserver* o = control_observer_) o->OnControl(a, b);
  return 0;
}

int32_t CASCapturer::OnMirrorEvent(uint32_t event, const void* data, uint32_t value) {
  IASMirrorObserver* o = mirror_observer_;
  if (!o) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Events 23 and 24 carry their state in the word at the pointer; no other event's is read.
  uint32_t word = 0;
  const bool has_word = data != nullptr && (event == 23 || event == 24);
  if (has_word) std::memcpy(&word, data, 4);
  switch (event) {
    case 20:
      o->OnMirror0();
      break;
    case 21:
      // Two 128-byte names back to back.
      if (value == 256 && bytes) o->OnMirrorNames(bytes, 128, bytes + 128, 128);
      break;
    case 22:
      // Passed on unchecked, so the observer must be ready for a null pointer.
      o->OnMirror2(data, value);
      break;
    case 23:
      // State 0 is not reported for this event, whereas event 24 reports 0, 1 and 2.
      if (has_word && (word == 1 || word == 2)) o->OnMirror3(word);
      break;
    case 24:
      if (has_word && word <= 2) o->OnMirror4(0, word);
      break;
    case 25:
      o->OnMirror5();
      break;
    case 26:
      o->OnMirror6();
      break;
    default:
      break;
  }
  return 0;
}

int32_t CreateASCapturerWith(snx::CreateCapturerFn create, bool flag, IASCapturerObserver* observer,
                             IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* c = new (std::nothrow) CASCapturer();
  if (!c) return kErrOutOfMemory;
  // Takes the first reference before Setup, so that a failure can destroy the object through
  // Release and run the destructor's cleanup. On success this reference passes to the caller. The
  // base is named because several interfaces bring their own AddRef.
  c->CWdNUnknown::AddRef();
  if (!c->Setup(create, flag, observer)) {
    c->CWdNUnknown::Release();
    return kErrFail;
  }
  *out = c->PrimaryUnknown();
  return kOk;
}

int32_t CreateASCapturer(bool flag, IASCapturerObserver* observer, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  // The registry holds no binder for the sibling capture library on this platform.
  void* binder = SharedResourceRegistry::Instance().AcquireZozEreda();
  if (!binder) return kErrFail;
  // The binder is handed back at once, so each successful acquire is matched by a release.
  SharedResourceRegistry::Instance().ReleaseZozEreda(binder);
  (void)flag;
  (void)observer;
  return kErrFail;
}

}  // namespace Morvia
