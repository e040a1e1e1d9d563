/*
 * Creates view units for the host, feeds them pictures and passes numbered operations on to the
 * engine view inside. Create has to come first, since the other calls find their view through the
 * handle it hands out. Pictures take a separate path: FeederOn links a feeder to the view's input,
 * Feed pushes pictures into that feeder, and FeederOff breaks the link. The remaining operations
 * go through Forward, which picks a row of the table by number and runs it against the unit's
 * view.
 */
#include "engine/veneer/as_view_facade.h"

#include "engine/core/engine_threads.h"
#include "engine/veneer/as_extension_iids.h"
#include "engine/veneer/as_facade_common.h"
#include "engine/veneer/as_forwarder_tables.h"

namespace Veneer {
namespace {

using Morvia::ComPtr;
using Morvia::IASView;

// The first number of each row is the operation Forward searches for. Numbers without a row, such
// as 53, come back from Forward as kErrNotImpl.
constexpr ForwarderRow kASViewForwarders[] = {
    Direct<2, 5, 2, &IASView::SetLayer>("IASView"),
    Direct<3, 6, 1, &IASView::RemoveLayer>("IASView"),
    Direct<4, 7, 2, &IASView::GetLayer>("IASView"),
    Direct<5, 8, 0, &IASView::Clear>("IASView"),
    Direct<6, 9, 0, &IASView::Lock>("IASView"),
    Direct<7, 10, 0, &IASView::Unlock>("IASView"),
    Direct<8, 11, 0, &IASView::Redraw>("IASView"),
    Direct<9, 12, 1, &IASView::SetBackgroundColor>("IASView"),
    Direct<10, 13, 1, &IASView::GetBackgroundColor>("IASView"),
    Direct<11, 14, 4, &IASView::Move>("IASView"),
    Direct<12, 15, 2, &IASView::SetScaleMode>("IASView"),
    Direct<13, 16, 2, &IASView::GetScaleMode>("IASView"),
    Direct<14, 17, 2, &IASView::GetPictureSize>("IASView"),
    Direct<15, 18, 2, &IASView::SetScrollOffset>("IASView"),
    Direct<16, 19, 2, &IASView::GetScrollOffset>("IASView"),
    Direct<17, 20, 1, &IASView::SetFollowCursor>("IASView"),
    Direct<18, 21, 1, &IASView::SetNoSmoothing>("IASView"),
    Queried<19, 3, 2, &Morvia::IASSnapshot::TakeSnapshot>(&Morvia::IID_IASSnapshot, "IASSnapshot"),
    Queried<23, 3, 1, &Morvia::IASViewExtension::SetControlMode>(&Morvia::IID_IASViewExtension,
                                                                 "IASViewExtension"),
    Queried<24, 4, 1, &Morvia::IASViewExtension::GetControlMode>(&Morvia::IID_IASViewExtension,
                                                                 "IASViewExtension"),
    Queried<25, 4, 2, &Morvia::IASControl::SendControlCommand>(&Morvia::IID_IASControl,
                                                               "IASControl"),
    Queried<26, 5, 1, &Morvia::IASControl::SetControlParameter>(&Morvia::IID_IASControl,
                                                                "IASControl"),
    VENEER_ANNOTER_ROWS(27),
    Queried<48, 3, 0, &Morvia::IASViewWin::Recreate>(&Morvia::IID_IASViewWin, "IASViewWin"),
    Queried<49, 4, 0, &Morvia::IASViewWin::SetFocus>(&Morvia::IID_IASViewWin, "IASViewWin"),
    Queried<50, 5, 1, &Morvia::IASViewWin::SetRenderMethod>(&Morvia::IID_IASViewWin, "IASViewWin"),
    Queried<51, 6, 1, &Morvia::IASViewWin::GetRenderMethod>(&Morvia::IID_IASViewWin, "IASViewWin"),
    Unanswered(52, &IID_ViewExtensionB, "view extension B", 3, 1),
    Unanswered(54, &IID_ViewExtensionB, "view extension B", 4, 2),
    Unanswered(55, &IID_ViewExtensionB, "view extension B", 8, 0),
    Unanswered(56, &IID_ViewExtensionB, "view extension B", 5, 4),
    Unanswered(57, &IID_ViewExtensionB, "view extension B", 6, 5),
    Unanswered(58, &IID_ViewExtensionB, "view extension B", 7, 0),
    Unanswered(59, &IID_ViewExtensionC, "view extension C", 3, 4),
    Unanswered(60, &IID_ViewExtensionC, "view extension C", 4, 0),
    Unanswered(61, &IID_ViewExtensionC, "view extension C", 5, 0),
    Unanswered(62, &IID_ViewExtensionD, "view extension D", 3, 3),
    Unanswered(63, &IID_ViewExtensionD, "view extension D", 4, 2),
    Unanswered(64, &IID_ViewExtensionD, "view extension D", 5, 1),
    Unanswered(65, &IID_ViewExtensionE, "view extension E", 3, 3),
    Unanswered(66, &IID_ViewExtensionE, "view extension E", 4, 2),
    Unanswered(67, &IID_ViewExtensionE, "view extension E", 5, 1),
    Unanswered(68, &IID_ViewExtensionE, "view extension E", 6, 2),
    Unanswered(69, &IID_ViewExtensionF, "view extension F", 3, 1),
    Unanswered(70, &IID_ViewExtensionF, "view extension F", 4, 0),
};

// A null handle stays null, so callers test the result. Nothing checks the unit's kind: a handle
// from another facade would be misread as a view.
CVeneer_ASView_Unit* ViewUnitOf(Handle h) { return static_cast<CVeneer_ASView_Unit*>(h); }

// Asks whether an object offers an interface without keeping it: the temporary pointer gives its
// reference back on return. A null object counts as a no, and so does a success code that comes
// with no pointer.
bool Answers(Morvia::IWdNUnknown* object, const Morvia::WdNIID& iid) {
  ComPtr<Morvia::IWdNUnknown> any;
  return object && object->QueryInterface(&iid, any.ReceiveVoid()) >= 0 && any;
}

}  // namespace

// The content object builds the view with the unit as its observer, then the interfaces are picked
// off the result. IASView and IASInput are required, because Forward works on the first and
// FeederOn connects to the second. The local reference ends with the lambda, so the unit's own
// pointers are what keep the view alive.
int32_t CVeneer_ASView::Create(Value parameter, Handle* out) {
  return CreateUnit<CVeneer_ASView_Unit>(this, out, [&](CVeneer_ASView_Unit* u) {
    if (!content) return kErrFail;
    ComPtr<Morvia::IWdNUnknown> object;
    const int32_t r = content->Op30(reinterpret_cast<void*>(parameter),
                                    static_cast<IASViewObserver*>(u), object.Receive());
    if (r < 0) return r;
    if (!Query(object.Get(), Morvia::IID_IASView, u->view)) return kErrNotImpl;
    ComPtr<Morvia::IASControl> control;
    // Control is optional: a view without it is still created, but OnControlEvent is then not
    // hooked up here.
    if (Query(object.Get(), Morvia::IID_IASControl, control)) {
      control->SetControlObserver(static_cast<Morvia::IASControlObserver*>(u));
    }
    if (!Query(object.Get(), Morvia::IID_IASInput, u->view_input)) return kErrNotImpl;
    return kOk;
  });
}

int32_t CVeneer_ASView::Destroy(Handle unit) { return DestroyUnit(ViewUnitOf(unit)); }

// Calling it again while a feeder is on succeeds and changes nothing.
int32_t CVeneer_ASView::FeederOn(Handle unit) {
  CVeneer_ASView_Unit* u = ViewUnitOf(unit);
  if (!u) return kErrInvalidArg;
  if (u->feeder) return kOk;
  ComPtr<Morvia::IWdNUnknown> feeder;
  int32_t r = content->Op34(feeder.Receive());
  if (r < 0) return r;
  ComPtr<Morvia::IASOutput> out;
  if (!Query(feeder.Get(), Morvia::IID_IASOutput, out)) return kErrNotImpl;
  r = out->Connect(u->view_input.Get());
  if (r < 0) return r;
  // Stored only once the connection stands, so a failed attempt leaves the unit without a feeder
  // and can simply be repeated.
  u->feeder = feeder;
  return r;
}

// The feeder's input takes the picture as one whole-picture change. The host's size must hold
// a 4:2:0 picture of the given sides.
int32_t CVeneer_ASView::Feed(Handle unit, Value picture, Value size, Value width, Value height) {
  CVeneer_ASView_Unit* u = ViewUnitOf(unit);
  if (!u) return kErrInvalidArg;
  if (!u->feeder) return kErrFail;
  // Sides are cut to 32 bits but multiplied in 64, so the size check below cannot wrap. A 1280 by
  // 720 picture needs 921600 * 3 / 2 = 1382400 bytes; a larger size passes too, as long as it fits
  // the 32 bits SetPicture takes.
  const uint64_t w = uint32_t(width), h = uint32_t(height);
  if (!picture || w == 0 || h == 0 || w > kMaxSide || h > kMaxSide ||
      uint64_t(size) < w * h * 3 / 2 || uint64_t(size) > UINT32_MAX) {
    return kErrInvalidArg;
  }
  ComPtr<Morvia::IASInput> in;
  if (!Query(u->feeder.Get(), Morvia::IID_IASInput, in)) return kErrNotImpl;
  // Taken after the checks, so a refused picture uses up no number. FeederOff leaves the counter
  // alone, and a feeder switched on again carries on from the last value.
  const uint32_t sequence = u->feeder_sequence++;
  const Morvia::VideoFormat format{1, uint32_t(w), uint32_t(h)};
  const Morvia::VideoRect rect{0, 0, uint32_t(w), uint32_t(h)};
  const Morvia::ASSize screen{int32_t(w), int32_t(h)};
  return in->SetPicture(sequence, reinterpret_cast<const uint8_t*>(picture), uint32_t(size),
                        &format, &rect, &rect, 1, &screen, Morvia::timeGetTime());
}

int32_t CVeneer_ASView::FeederOff(Handle unit) {
  CVeneer_ASView_Unit* u = ViewUnitOf(unit);
  if (!u) return kErrInvalidArg;
  if (!u->feeder) return kOk;
  ComPtr<Morvia::IASOutput> out;
  // Reset drops only the unit's reference, so the link made by FeederOn is undone explicitly
  // beforehand.
  if (Query(u->feeder.Get(), Morvia::IID_IASOutput, out)) out->Disconnect();
  u->feeder.Reset();
  return kOk;
}

// On kOk one reference to the host's object has been given up, and the host must not use that
// reference again. On an error the object is untouched and the reference is still the host's.
int32_t CVeneer_ASView::ReleaseWithExtensionB(Handle unit, Value object) {
  CVeneer_ASView_Unit* u = ViewUnitOf(unit);
  if (!u || !object) return kErrInvalidArg;
  if (!Answers(u->view.Get(), IID_ViewExtensionB)) return kErrNotImpl;
  reinterpret_cast<Morvia::IWdNUnknown*>(object)->Release();
  return kOk;
}

// The row is looked up before the handle is checked, so an unknown operation gives kErrNotImpl
// even with a null unit.
int32_t CVeneer_ASView::Forward(uint8_t op, Handle unit, std::initializer_list<Value> args) {
  const ForwarderRow* row = FindRow(kASViewForwarders, op);
  if (!row) return kErrNotImpl;
  CVeneer_ASView_Unit* u = ViewUnitOf(unit);
  if (!u) return kErrInvalidArg;
  // Without the view extension, switching control off and reading the mode succeed quietly.
  if ((op == 23 || op == 24) && !Answers(u->view.Get(), Morvia::IID_IASViewExtension)) {
    // Both operations need at least one argument here, as the first is read without a count check.
    // For 23 it is the mode: 0 gives kOk, 1 gives kErrNotImpl. For 24 it is an address that
    // receives a 32-bit 0, or null to skip the write.
    const Value value = *args.begin();
    if (op == 23) return value ? kErrNotImpl : kOk;
    if (value) *reinterpret_cast<int32_t*>(value) = 0;
    return kOk;
  }
  // The cast must precede PtrValue: once the pointer is a plain number, the compiler can no longer
  // adjust it to the IASAnnoterObserver base.
  return RunForwarder(*row, u->view.Get(), u->view.Get(), args,
                      PtrValue(static_cast<Morvia::IASAnnoterObserver*>(u)));
}

std::span<const ForwarderRow> ASViewForwarders() { return kASViewForwarders; }

}  // namespace Veneer
