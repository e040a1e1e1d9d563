#pragma once
// The video engines' relay maps: which unit callback reaches which observer operation.

#include "engine/veneer/relay_table.h"
#include "engine/veneer/veneer_observers.h"

namespace Veneer {

inline constexpr RelayRow kVideoRelays[] = {
    Row<&VideoEngineObserver::SendRtp>(3, UnitKind::kEngine, Source::kTransport, 0, 3, 3),
    Row<&VideoEngineObserver::SendRtcp>(4, UnitKind::kEngine, Source::kTransport, 1, 5, 5),
};

inline constexpr RelayRow kVideo2Relays[] = {
    Row<&VideoEngine2Observer::SendRtp>(0, UnitKind::kEngine, Source::kTransport, 0, 3, 3),
    Row<&VideoEngine2Observer::SendRtcp>(1, UnitKind::kEngine, Source::kTransport, 1, 5, 5),
};

}  // namespace Veneer
