#pragma once
// The AS facades' forwarder tables, for whoever reads them besides the facades (the tests).

#include <span>

#include "engine/veneer/forwarder_table.h"

namespace Veneer {

std::span<const ForwarderRow> ASCaptureForwarders();
std::span<const ForwarderRow> ASViewForwarders();
std::span<const ForwarderRow> ASSendForwarders();
std::span<const ForwarderRow> ASVideoSendForwarders();
std::span<const ForwarderRow> ASRecvForwarders();
std::span<const ForwarderRow> ASVideoRecvForwarders();
std::span<const ForwarderRow> ASParseForwarders();
std::span<const ForwarderRow> ASVideoParseForwarders();

}  // namespace Veneer
