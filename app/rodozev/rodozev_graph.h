// The receive graph behind a bound data connection: what the data adaptor routes records to,
// and what the graph calls back with. The graph is made through a factory so that the engine's
// graph can be swapped for a recording one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace Morvia {
struct IVideoInput;
}

namespace bd_rodozev {

constexpr size_t k_qos_header_size = 9;

// Calls may come from any thread; the adaptor moves them onto its socket's worker.
class rodozev_graph_sink {
 public:
  // Sends one record (kind byte, then the body) to the client.
  virtual void send_record(uint8_t kind, const uint8_t* body, size_t length) = 0;
  // The graph's first picture reached the render side.
  virtual void first_picture() = 0;

 protected:
  ~rodozev_graph_sink() = default;
};

class rodozev_graph {
 public:
  virtual ~rodozev_graph() = default;
  // Record bodies after their kind byte and, for RTP, after the QoS header.
  virtual void screen_rtp(uint32_t tick, const uint8_t* qos_header, const uint8_t* rtp,
                          size_t length) = 0;
  virtual void screen_rtcp(const uint8_t* data, size_t length) = 0;
  virtual void cursor(uint32_t tick, const uint8_t* data, size_t length) = 0;
  // False when the graph plays no audio (the client does not share it).
  virtual bool audio_rtp(uint32_t tick, const uint8_t* qos_header, const uint8_t* rtp,
                         size_t length) = 0;
  virtual bool audio_rtcp(const uint8_t* data, size_t length) = 0;
  virtual void qos_pdu(uint32_t tick, const uint8_t* data, size_t length) = 0;
  virtual int attach_render(Morvia::IVideoInput* input) = 0;
  virtual void detach_render(Morvia::IVideoInput* input) = 0;
};

// Null when the graph cannot be built; the connection then stays bound and drops media records
// with their log lines.
using rodozev_graph_factory =
    std::function<std::unique_ptr<rodozev_graph>(bool share_audio, rodozev_graph_sink* sink)>;

// Process-wide; an empty factory restores the default, which builds no graph (the application
// installs the engine's, rodozev_receive_graph.h).
void set_rodozev_graph_factory(rodozev_graph_factory factory);
std::unique_ptr<rodozev_graph> make_rodozev_graph(bool share_audio, rodozev_graph_sink* sink);

}  // namespace bd_rodozev
