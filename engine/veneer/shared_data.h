#pragma once
// The record every facade of one engine shares (a virtual base of each facade), and the count
// of live units that point into it: an engine is not destroyed while any remain.

#include <atomic>
#include <cstdint>

#include "engine/core/morvia.h"
#include "engine/core/video_session.h"
#include "engine/veneer/veneer_observers.h"

namespace Veneer {

template <class Observer, class Session>
struct SharedRecord {
  Observer* observer = nullptr;  // the host's; not owned, may be null
  Morvia::GContent* content = nullptr;
  uint8_t started = 0;         // Init of the content succeeded for this engine
  Session* session = nullptr;  // one reference
  uint8_t rtcp_switch = 1;
  std::atomic<int32_t> live_units{0};
};

struct CVeneer_ASSharedData : SharedRecord<ASEngineObserver, Morvia::IASSession> {};

struct CVeneer_VideoSharedData : SharedRecord<VideoEngineObserver, Morvia::IVideoSession> {
  Morvia::IWdNUnknown* device_notifier = nullptr;  // made by the capture facade; owned
};

struct CVeneer_VideoSharedData2 : SharedRecord<VideoEngine2Observer, Morvia::IVideoSession2> {};

// Base of every unit: keeps its engine's count of live units.
template <class Shared>
class CVeneer_UnitBase {
 public:
  explicit CVeneer_UnitBase(Shared* shared) : shared_(shared) {
    shared_->live_units.fetch_add(1, std::memory_order_relaxed);
  }
  ~CVeneer_UnitBase() { shared_->live_units.fetch_sub(1, std::memory_order_relaxed); }
  CVeneer_UnitBase(const CVeneer_UnitBase&) = delete;
  CVeneer_UnitBase& operator=(const CVeneer_UnitBase&) = delete;

  Shared* shared() const { return shared_; }

 protected:
  Shared* const shared_;
};

}  // namespace Veneer
