// Makes the AS receive channels what the engine's AS sessions create: IASSession's
// CreateRecvChannel (identifier, variant, convert, unused) and CreateASVideoRecv (identifier,
// variant, unused) then answer channels without an observer (the session's interface carries no
// pointer for one). Entries already installed (a test's own) stay; the RTCP packet parser is
// installed where none is.
#pragma once

namespace Morvia {

void InstallASChannelFactories();

}  // namespace Morvia
