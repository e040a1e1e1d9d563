#pragma once
// The video engines' relay maps: which unit callback reaches which observer operation.

#include "engine/veneer/relay_table.h"
#include "engine/veneer/veneer_observers.h"

namespace Veneer {

// The receive channels' 64-bit frame times reach the host as two values (low word, high word).
// Their frame-information sink, which stands where a bitstream observer was, gives seven values;
// the eighth the host sees is 0. The channels of this engine take no decryption filter, so the
// receive and parse filter operations (12 to 15) have no source.
inline constexpr RelayRow kVideoRelays[] = {
    Row<&VideoEngineObserver::OnDeviceChange>(0, UnitKind::kEngine, Source::kDeviceNotification,
                                              0, 2, 2),
    Row<&VideoEngineObserver::OnCaptureFrame>(1, UnitKind::kVideoCapture, Source::kCaptureFrame, 0,
                                              7, 4),
    Row<&VideoEngineObserver::OnCaptureDeviceState>(2, UnitKind::kVideoCapture,
                                                    Source::kDeviceSink, 0, 1, 1),
    Row<&VideoEngineObserver::SendRtp>(3, UnitKind::kEngine, Source::kTransport, 0, 3, 3),
    Row<&VideoEngineObserver::SendRtcp>(4, UnitKind::kEngine, Source::kTransport, 1, 5, 5),
    Row<&VideoEngineObserver::OnRecvEvent0>(5, UnitKind::kVideoRecv, Source::kChannelObserver, 0,
                                            2, 2),
    Row<&VideoEngineObserver::OnRecvEvent1>(6, UnitKind::kVideoRecv, Source::kChannelObserver, 1,
                                            1, 2),
    Row<&VideoEngineObserver::OnRecvEvent2>(7, UnitKind::kVideoRecv, Source::kChannelObserver, 2,
                                            2, 2),
    Row<&VideoEngineObserver::OnParseEvent0>(8, UnitKind::kVideoParse, Source::kChannelObserver,
                                             0, 2, 2),
    Row<&VideoEngineObserver::OnSendEvent0>(9, UnitKind::kVideoSend, Source::kChannelObserver, 0,
                                            2, 2),
    Row<&VideoEngineObserver::OnSendEncryptedSize>(10, UnitKind::kVideoSend,
                                                   Source::kEncryptionFilter, 0, 4, 4),
    Row<&VideoEngineObserver::OnSendEncrypt>(11, UnitKind::kVideoSend, Source::kEncryptionFilter,
                                             1, 5, 5),
    Row<&VideoEngineObserver::OnSendBitstream>(16, UnitKind::kVideoSend,
                                               Source::kBitstreamObserver, 0, 8, 8),
    Row<&VideoEngineObserver::OnRecvBitstream>(17, UnitKind::kVideoRecv,
                                               Source::kBitstreamObserver, 0, 7, 8),
    Row<&VideoEngineObserver::OnParseBitstream>(18, UnitKind::kVideoParse,
                                                Source::kBitstreamObserver, 0, 7, 8),
    Row<&VideoEngineObserver::OnRecvFrame>(19, UnitKind::kVideoRecv, Source::kDataCallback, 0, 7,
                                           5),
};

inline constexpr RelayRow kVideo2Relays[] = {
    Row<&VideoEngine2Observer::SendRtp>(0, UnitKind::kEngine, Source::kTransport, 0, 3, 3),
    Row<&VideoEngine2Observer::SendRtcp>(1, UnitKind::kEngine, Source::kTransport, 1, 5, 5),
    Row<&VideoEngine2Observer::OnRecv2Event0>(2, UnitKind::kVideoRecv2, Source::kChannelObserver,
                                              0, 0, 0),
    Row<&VideoEngine2Observer::OnRecv2Event1>(3, UnitKind::kVideoRecv2, Source::kChannelObserver,
                                              1, 1, 2),
    Row<&VideoEngine2Observer::OnRecv2Frame>(5, UnitKind::kVideoRecv2, Source::kDataCallback, 0,
                                             7, 4),
};

}  // namespace Veneer
