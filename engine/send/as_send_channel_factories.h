// Makes the screen-share send channels what the engine's AS sessions create: IASSession's
// CreateSendChannel and CreateASVideoSend (channel id, encoder mode, unused) then answer channels
// without an observer (the session's interface carries no pointer for one). Entries already
// installed (a test's own) stay.
#pragma once

namespace Morvia {

void InstallASSendChannelFactories();

}  // namespace Morvia
