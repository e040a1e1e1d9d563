// Makes the screen-share send channels what the engine's AS sessions create: IASSession's
// CreateSendChannel and CreateASVideoSend (channel id, encoder mode, observer: an
// IASSendChannelObserver_RealTime or null). Entries already installed (a test's own) stay.
#pragma once

namespace Morvia {

void InstallASSendChannelFactories();

}  // namespace Morvia
