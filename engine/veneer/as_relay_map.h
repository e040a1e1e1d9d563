/*
 * Lists, as compile-time rows, how a callback arriving at a unit is handed on to one
 * ASEngineObserver operation. ToHost in as_units.cpp names its row by four keys, the operation
 * number, the unit kind, the source and the source's own operation number, and passes them with
 * kASRelays to Relay as template arguments. The table therefore has to stay a constexpr object
 * with static storage, and inline lets the files that include it share one definition. The using
 * enum lines put the enumerators straight into namespace Veneer, so a new name declared there can
 * clash with one of them.
 */
#pragma once
// The AS engine's relay map: which unit callback reaches which ASEngineObserver operation.
// Counts are those of this engine's callback interfaces (a 64-bit value is one value).

#include "engine/veneer/relay_table.h"
#include "engine/veneer/veneer_observers.h"

namespace Veneer {

using AO = ASEngineObserver;
using enum UnitKind;
using enum Source;

// The numbers in a row are the operation, the source's own operation, how many values the callback
// carries and how many of them the operation takes. The leading unit or channel value is in
// neither count: OnViewEvent hands on a and b after the unit, so its row says 2, 2. An operation
// may have several rows: 14 serves both send kinds, and 52 is reached from lite-render operations
// 1 and 2. Kind and source do not identify a row alone either, since 51 and 52 share lite-render
// operation 1. Change the counts together with the callbacks' argument lists.
inline constexpr RelayRow kASRelays[] = {
    Row<&AO::OnViewEvent>(0, kASView, kViewObserver, 0, 2, 2),
    Row<&AO::OnViewControl>(1, kASView, kControlSink, 0, 3, 3),
    Row<&AO::OnViewAnnoEvent>(2, kASView, kAnnoSink, 0, 4, 4),
    Row<&AO::OnViewAnnoState>(3, kASView, kAnnoSink, 1, 3, 3),
    Row<&AO::SendRtp>(4, kEngine, kTransport, 0, 3, 3),
    Row<&AO::SendRtcp>(5, kEngine, kTransport, 1, 5, 5),
    Row<&AO::OnASVideoRecvEvent0>(6, kASVideoRecv, kChannelObserver, 0, 4, 4),
    Row<&AO::OnASRecvEvent0>(7, kASRecv, kChannelObserver, 0, 2, 2),
    Row<&AO::OnRecvEvent1>(8, kASRecv, kChannelObserver, 1, 2, 2),
    // The AS-video channels' frame time comes without the local tick: 0 stands for it.
    Row<&AO::OnRecvEvent1>(8, kASVideoRecv, kChannelObserver, 1, 1, 2),
    Row<&AO::OnRecvEvent2>(9, kASRecv, kChannelObserver, 2, 2, 2),
    Row<&AO::OnRecvEvent2>(9, kASVideoRecv, kChannelObserver, 2, 2, 2),
    Row<&AO::OnASVideoRecvEvent3>(10, kASVideoRecv, kChannelObserver, 3, 1, 1),
    Row<&AO::OnASVideoParseEvent0>(11, kASVideoParse, kChannelObserver, 0, 4, 4),
    Row<&AO::OnASParseEvent0>(12, kASParse, kChannelObserver, 0, 2, 2),
    Row<&AO::OnASVideoParseEvent1>(13, kASVideoParse, kChannelObserver, 1, 1, 1),
    Row<&AO::OnSendEvent0>(14, kASSend, kChannelObserver, 0, 3, 3),
    Row<&AO::OnSendEvent0>(14, kASVideoSend, kChannelObserver, 0, 3, 3),
    Row<&AO::OnSendEvent1>(15, kASSend, kChannelObserver, 1, 2, 2),
    Row<&AO::OnSendEvent1>(15, kASVideoSend, kChannelObserver, 1, 2, 2),
    Row<&AO::OnSendEncryptedSize>(16, kASSend, kEncryptionFilter, 0, 4, 4),
    Row<&AO::OnSendEncryptedSize>(16, kASVideoSend, kEncryptionFilter, 0, 4, 4),
    Row<&AO::OnSendEncrypt>(17, kASSend, kEncryptionFilter, 1, 5, 5),
    Row<&AO::OnSendEncrypt>(17, kASVideoSend, kEncryptionFilter, 1, 5, 5),
    Row<&AO::OnRecvDecryptedSize>(18, kASRecv, kEncryptionFilter, 2, 4, 4),
    Row<&AO::OnRecvDecryptedSize>(18, kASVideoRecv, kEncryptionFilter, 2, 4, 4),
    Row<&AO::OnRecvDecrypt>(19, kASRecv, kEncryptionFilter, 3, 5, 5),
    Row<&AO::OnRecvDecrypt>(19, kASVideoRecv, kEncryptionFilter, 3, 5, 5),
    Row<&AO::OnParseDecryptedSize>(20, kASParse, kEncryptionFilter, 2, 4, 4),
    Row<&AO::OnParseDecryptedSize>(20, kASVideoParse, kEncryptionFilter, 2, 4, 4),
    Row<&AO::OnParseDecrypt>(21, kASParse, kEncryptionFilter, 3, 5, 5),
    Row<&AO::OnParseDecrypt>(21, kASVideoParse, kEncryptionFilter, 3, 5, 5),
    Row<&AO::OnCaptureEvent0>(22, kASCapture, kCapturerObserver, 0, 1, 1),
    Row<&AO::OnCaptureEvent1>(23, kASCapture, kCapturerObserver, 1, 1, 1),
    Row<&AO::OnCaptureEvent2>(24, kASCapture, kCapturerObserver, 2, 1, 1),
    Row<&AO::OnCaptureEvent3>(25, kASCapture, kCapturerObserver, 3, 1, 1),
    Row<&AO::OnCaptureEvent4>(26, kASCapture, kCapturerObserver, 4, 0, 0),
    Row<&AO::OnCaptureEvent5>(27, kASCapture, kCapturerObserver, 5, 6, 6),
    Row<&AO::OnCaptureEvent6>(28, kASCapture, kCapturerObserver, 6, 2, 2),
    Row<&AO::OnCaptureEvent7>(29, kASCapture, kCapturerObserver, 7, 2, 2),
    Row<&AO::OnCaptureAnnoEvent>(30, kASCapture, kAnnoSink, 0, 4, 4),
    Row<&AO::OnCaptureAnnoState>(31, kASCapture, kAnnoSink, 1, 3, 3),
    Row<&AO::OnCaptureControlPlayer>(32, kASCapture, kControlPlayerSink, 0, 2, 2),
    Row<&AO::OnMirrorServer0>(33, kASCapture, kMirrorServerSink, 0, 0, 0),
    Row<&AO::OnMirrorServer1>(34, kASCapture, kMirrorServerSink, 1, 4, 4),
    Row<&AO::OnMirrorServer2>(35, kASCapture, kMirrorServerSink, 2, 2, 2),
    Row<&AO::OnMirrorServer3>(36, kASCapture, kMirrorServerSink, 3, 1, 1),
    Row<&AO::OnMirrorServer4>(37, kASCapture, kMirrorServerSink, 4, 2, 2),
    Row<&AO::OnMirrorServer5>(38, kASCapture, kMirrorServerSink, 5, 0, 0),
    Row<&AO::OnMirrorServer6>(39, kASCapture, kMirrorServerSink, 6, 0, 0),
    Row<&AO::OnASSendBitstream>(40, kASSend, kBitstreamObserver, 0, 8, 8),
    Row<&AO::OnASRecvBitstream>(41, kASRecv, kBitstreamObserver, 0, 7, 7),
    Row<&AO::OnASParseBitstream>(42, kASParse, kBitstreamObserver, 0, 7, 7),
    Row<&AO::OnASVideoSendBitstream>(43, kASVideoSend, kBitstreamObserver, 0, 8, 8),
    Row<&AO::OnASVideoRecvBitstream>(44, kASVideoRecv, kBitstreamObserver, 0, 7, 7),
    Row<&AO::OnASVideoParseBitstream>(45, kASVideoParse, kBitstreamObserver, 0, 7, 7),
    Row<&AO::OnCaptureCursor>(46, kASCapture, kDataCallback, 0, 6, 6),
    Row<&AO::OnCaptureData>(47, kASCapture, kDataCallback, 1, 9, 9),
    Row<&AO::OnASRecvCursor>(48, kASRecv, kDataCallback, 0, 6, 6),
    Row<&AO::OnASRecvData>(49, kASRecv, kDataCallback, 1, 9, 9),
    Row<&AO::OnASRecvLiteFrame>(50, kASRecv, kLiteRender, 0, 4, 4),
    // Lite-render operation 1: all but its last value to 51, the last to 52.
    Row<&AO::OnASRecvLiteEvent>(51, kASRecv, kLiteRender, 1, 5, 4),
    Row<&AO::OnASRecvLiteValue>(52, kASRecv, kLiteRender, 1, 5, 1),
    Row<&AO::OnASRecvLiteValue>(52, kASRecv, kLiteRender, 2, 1, 1),
    Row<&AO::OnASParseCursor>(53, kASParse, kDataCallback, 0, 6, 6),
    Row<&AO::OnASVideoRecvCursor>(54, kASVideoRecv, kDataCallback, 0, 6, 6),
    Row<&AO::OnASVideoRecvData>(55, kASVideoRecv, kDataCallback, 1, 9, 9),
    Row<&AO::OnASVideoRecvLiteFrame>(56, kASVideoRecv, kLiteRender, 0, 4, 4),
    Row<&AO::OnASVideoRecvLiteEvent>(57, kASVideoRecv, kLiteRender, 1, 5, 4),
    Row<&AO::OnASVideoRecvLiteValue>(58, kASVideoRecv, kLiteRender, 1, 5, 1),
    Row<&AO::OnASVideoRecvLiteValue>(58, kASVideoRecv, kLiteRender, 2, 1, 1),
    Row<&AO::OnASVideoParseCursor>(59, kASVideoParse, kDataCallback, 0, 6, 6),
};

}  // namespace Veneer
