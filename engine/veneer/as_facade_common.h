/*
 * Gives the AS facades one way to make, name and end their units. CreateUnit opens a new unit and
 * hands out its handle, later calls turn the handle back into a unit, and DestroyUnit closes and
 * frees it. Send units use a handle that points at their CVeneer_ASSendUnitInput part, so
 * SendHandleOf and SendUnitOf must be used as a pair. VENEER_ANNOTER_ROWS expands to 21 table
 * rows, first to first + 20, for annotation operations 3 to 23.
 */
#pragma once
// What the AS facades share: unit creation and destruction, handle conversions, and the
// forwarder rows of the interfaces more than one facade reaches.

#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/veneer/as_units.h"
#include "engine/veneer/forwarder_table.h"
#include "engine/veneer/unit_refs.h"

namespace Veneer {

// Picture sides a facade accepts from the host.
inline constexpr uint64_t kMaxSide = 16384;

// Creates a unit, runs open on it and hands it out; a failed open frees it and is returned.
// (A failed unit is closed before it is freed, as DestroyUnit does.)
template <class Unit, class Open>
int32_t CreateUnit(CVeneer_ASSharedData* shared, Handle* out, Open open,
                   Handle (*as_handle)(Unit*) = nullptr) {
  // The wrapper puts the close inside the opening step, so it has run by the time CreateOpenedUnit
  // learns of the failure and frees the unit.
  auto open_or_close = [&](Unit* unit) {
    const int32_t r = open(unit);
    // Only a negative result closes the unit; 0 or a positive code leaves it open. Close can meet
    // a unit whose open stopped halfway, so it has to cope with parts that were never set up.
    if (r < 0) unit->Close();
    return r;
  };
  // Pass SendHandleOf as as_handle for units whose handles are read back with SendUnitOf; it has
  // the matching signature.
  return CreateOpenedUnit<Unit>(shared, out, open_or_close, as_handle);
}

// Ends a unit: its callbacks stop while it is still whole, then it is freed.
template <class Unit>
int32_t DestroyUnit(Unit* unit) {
  // SendUnitOf turns a null handle into a null unit, so a null handle passed on from there ends
  // here as kErrInvalidArg.
  if (!unit) return kErrInvalidArg;
  // Close comes first because a callback arriving during the delete would find a half-destroyed
  // unit. After the delete the handle points at freed memory and must not be used again.
  unit->Close();
  delete unit;
  return kOk;
}

template <class Unit>
Unit* SendUnitOf(Handle h) {
  // The two casts undo SendHandleOf step by step. If the input part sat 16 bytes into the unit, a
  // unit at 0x1000 would have the handle 0x1010, and only the cast through CVeneer_ASSendUnitInput
  // takes the 16 off again. Casting the handle straight to Unit would give a wrong address.
  return h ? static_cast<Unit*>(static_cast<CVeneer_ASSendUnitInput*>(h)) : nullptr;
}

template <class Unit>
Handle SendHandleOf(Unit* unit) {
  // Code that holds only the handle can reach the input part without knowing which Unit type lies
  // behind it. A null unit gives a null handle.
  return static_cast<CVeneer_ASSendUnitInput*>(unit);
}

// Queries iid from an object into a typed pointer; false when it is not answered.
template <class T>
bool Query(Morvia::IWdNUnknown* object, const Morvia::WdNIID& iid, Morvia::ComPtr<T>& out) {
  // A null object returns false before the query and leaves out as it was. The result must equal
  // kOk, so any other code counts as unanswered, and a kOk that comes with an empty pointer does
  // too. Callers can use out without a further test once this returns true.
  return object && Morvia::QueryAs(object, iid, out) == Morvia::kOk && out;
}

// The annotation interface's operations 3 to 26 (on the capturer; the views answer none).
#define VENEER_ANNOTER_ROWS(first)                                                               \
  Queried<(first), 3, 5, &Morvia::IASAnnoter::StartAnnotation, UnitSink::kAnnoter>(              \
      &Morvia::IID_IASAnnoter, "IASAnnoter"),                                                    \
      Queried<(first) + 1, 4, 0, &Morvia::IASAnnoter::StopAnnotation>(&Morvia::IID_IASAnnoter,   \
                                                                      "IASAnnoter"),             \
      QueriedLoose<(first) + 2, 5, 2, &Morvia::IASAnnoter::Annotation5>(&Morvia::IID_IASAnnoter, \
                                                                        "IASAnnoter"),           \
      Queried<(first) + 3, 6, 1, &Morvia::IASAnnoter::SetTool>(&Morvia::IID_IASAnnoter,          \
                                                               "IASAnnoter"),                    \
      Queried<(first) + 4, 7, 1, &Morvia::IASAnnoter::GetTool>(&Morvia::IID_IASAnnoter,          \
                                                               "IASAnnoter"),                    \
      Queried<(first) + 5, 8, 2, &Morvia::IASAnnoter::QueryTool>(&Morvia::IID_IASAnnoter,        \
                                                                 "IASAnnoter"),                  \
      Queried<(first) + 6, 9, 5, &Morvia::IASAnnoter::SetColour>(&Morvia::IID_IASAnnoter,        \
                                                                 "IASAnnoter"),                  \
      Queried<(first) + 7, 10, 5, &Morvia::IASAnnoter::GetColour>(&Morvia::IID_IASAnnoter,       \
                                                                  "IASAnnoter"),                 \
      Queried<(first) + 8, 11, 2, &Morvia::IASAnnoter::Annotation11>(&Morvia::IID_IASAnnoter,    \
                                                                     "IASAnnoter"),              \
      Queried<(first) + 9, 12, 0, &Morvia::IASAnnoter::Annotation12>(&Morvia::IID_IASAnnoter,    \
                                                                     "IASAnnoter"),              \
      Queried<(first) + 10, 13, 0, &Morvia::IASAnnoter::Annotation13>(&Morvia::IID_IASAnnoter,   \
                                                                      "IASAnnoter"),             \
      Queried<(first) + 11, 14, 0, &Morvia::IASAnnoter::Annotation14>(&Morvia::IID_IASAnnoter,   \
                                                                      "IASAnnoter"),             \
      Queried<(first) + 12, 15, 1, &Morvia::IASAnnoter::Annotation15>(&Morvia::IID_IASAnnoter,   \
                                                                      "IASAnnoter"),             \
      Queried<(first) + 13, 16, 1, &Morvia::IASAnnoter::Annotation16>(&Morvia::IID_IASAnnoter,   \
                                                                      "IASAnnoter"),             \
      QueriedLoose<(first) + 14, 17, 4, &Morvia::IASAnnoter::Place>(&Morvia::IID_IASAnnoter,     \
                                                                    "IASAnnoter"),               \
      Queried<(first) + 15, 18, 4, &Morvia::IASAnnoter::SetFill>(&Morvia::IID_IASAnnoter,        \
                                                                 "IASAnnoter"),                  \
      Queried<(first) + 16, 19, 4, &Morvia::IASAnnoter::GetFill>(&Morvia::IID_IASAnnoter,        \
                                                                 "IASAnnoter"),                  \
      Queried<(first) + 17, 20, 3, &Morvia::IASAnnoter::SetToolStyle>(&Morvia::IID_IASAnnoter,   \
                                                                      "IASAnnoter"),             \
      Queried<(first) + 18, 21, 3, &Morvia::IASAnnoter::GetToolStyle>(&Morvia::IID_IASAnnoter,   \
                                                                      "IASAnnoter"),             \
      Queried<(first) + 19, 22, 1, &Morvia::IASAnnoter::Annotation22>(&Morvia::IID_IASAnnoter,   \
                                                                      "IASAnnoter"),             \
      Queried<(first) + 20, 23, 1, &Morvia::IASAnnoter::Annotation23>(&Morvia::IID_IASAnnoter,   \
                                                                      "IASAnnoter")

}  // namespace Veneer
