// The engine's receive graph behind a bound data connection: the QoS receiver, the DS session
// with its share receive channel (SSRC 4660, FEC mode 2 with payload type 110), the share-data
// converter, the deliver adaptor and the video tee whose outputs are the render targets, and,
// when the client shares audio, the audio playout engine.
//
// Threads: records arrive on the data link's worker, which also creates and destroys the graph
// (the QoS receiver runs its timers there). Replies come from the channel's, the receiver's and
// the playout engine's threads through rodozev_graph_sink, which moves them to the worker.
#pragma once

#include <memory>

#include "app/rodozev/rodozev_graph.h"

namespace bd_rodozev {

// Never null: a graph whose channel cannot be made (no channel factory) still answers QoS and
// plays audio, and drops screen records with their log lines.
std::unique_ptr<rodozev_graph> make_engine_receive_graph(bool share_audio,
                                                         rodozev_graph_sink* sink);

// Makes make_engine_receive_graph the process's graph factory.
void install_engine_receive_graph();

}  // namespace bd_rodozev
