// Request/response transports between one accepted connection and the server that owns it:
// header lines up to an empty line and a body of "Content-Length" bytes, or raw chunks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <msg_db.h>
#include <ref_count.h>

namespace wdn {

class transport_t;

using header_map = std::map<std::string, std::string>;

// The owner of transports: a server.
class base_transport_t : public ref_count_it {
 public:
  virtual void connect(int result, transport_t* transport) = 0;
  virtual void on_send(int result, transport_t* transport) = 0;
  virtual void on_close(int reason, transport_t* transport) = 0;
  virtual void receive(const char* data, int length, transport_t* transport) = 0;
};

// Limits on what a sender may make a transport hold.
constexpr uint32_t k_max_header_block = 16 * 1024;
constexpr uint32_t k_max_body = 16 * 1024 * 1024;

// Reason given to the owner's on_close when a sender broke the framing rules.
constexpr int k_close_bad_framing = 400;

enum : int { k_option_headers = 0 };

class transport_t : public ref_count_t<null_lock> {
 public:
  explicit transport_t(base_transport_t* owner);
  ~transport_t() override;

  // Data from the socket; 0, 2 for a null chain, 5 without an owner.
  virtual int on_data_indicate(msg_db_t* chain) = 0;
  virtual void on_send(int result);
  virtual void on_close(int reason);
  virtual void reset() {}
  // Type 0 of the protocol transports: the current request's header map.
  virtual int get_option(int type, void** out);

  // Drops the owner (the socket is gone); 505.
  int close(int reason);

 protected:
  // A sender broke the framing rules: the connection ends.
  void refuse(const char* why);

  base_transport_t* owner_;
  bool refused_ = false;
};

// Framing of the AirPlay and mirroring ports: one request per header block; bytes after a
// complete body are handed on in a second call; after a request without body every further read
// goes on unframed until reset().
class protocol_transport_t : public transport_t {
 public:
  explicit protocol_transport_t(base_transport_t* owner);
  int on_data_indicate(msg_db_t* chain) override;
  void reset() override;
  int get_option(int type, void** out) override;

  const header_map& headers() const { return headers_; }
  void add_reply_header(const std::string& name, const std::string& value);

 protected:
  // Reads the header block at the front of buffer_ (ending at `end`, before CR LF CR LF);
  // false when the sender broke the rules (the transport is refused).
  bool read_header_block(size_t end);
  // Appends the chain's bytes; false when the buffer would pass its cap.
  bool take(msg_db_t* chain);
  void hand_on(const char* data, size_t length);

  header_map headers_;
  std::vector<std::pair<std::string, std::string>> reply_headers_;
  bool header_complete_ = false;
  uint32_t body_length_ = 0;
  std::string buffer_;
};

// Framing of the AirTunes port: several requests in one read are taken one after the other and
// an incomplete remainder stays buffered.
class airtune_protocol_transport_t : public protocol_transport_t {
 public:
  explicit airtune_protocol_transport_t(base_transport_t* owner);
  int on_data_indicate(msg_db_t* chain) override;
};

// Media ports: every chain is handed on as it comes.
class raw_transport_t : public transport_t {
 public:
  explicit raw_transport_t(base_transport_t* owner);
  int on_data_indicate(msg_db_t* chain) override;
};

// Splits at each separator; parts are trimmed, empty ones kept, an empty tail dropped.
void split_string(std::string text, const std::string& separator, std::vector<std::string>& list);

}  // namespace wdn
