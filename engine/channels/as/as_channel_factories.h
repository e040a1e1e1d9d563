// Makes the AS channels what the engine's AS sessions create: IASSession's CreateRecvChannel
// (identifier, variant, convert, observer), CreateASVideoRecv (identifier, variant, observer),
// CreateParseChannel and CreateASVideoParse (identifier, observer). The observer arguments point
// to an IASRecvChannelObserver (receive and parse) or an IASVideoChannelObserver (the AS-video
// channels), or are null. Entries already installed (a test's own) stay; the RTCP packet parser
// is installed where none is.
#pragma once

namespace Morvia {

void InstallASChannelFactories();

}  // namespace Morvia
