// What a connection proved of the sender it speaks for, and the one question every server asks
// of it: does this connection prove that sender. Proof belongs to the connection that made it: a
// name (a session id, a device id) travels in clear and proves nothing; a pair-verify key and an
// answer to the passcode's challenge do.
#pragma once

#include "net/transport.h"

#include <string>

namespace bd_air {

class if_air_protocol;

struct sender_proof {
  // Which headers name a sender: the session on the AirPlay port (X-Apple-Session-ID), the
  // device on the AirTunes port (DACP-ID, else X-Apple-Device-ID, else Client-Instance).
  enum class names { session, device };

  // The sender its requests named last, as "header: value" ("" for none).
  std::string named;
  // The key its own pair-verify proved, as "key:" and 64 hexadecimal digits ("" before one).
  std::string key;
  // With a passcode set: it answered the challenge itself, or was let in as a device that did
  // (the same key, proved elsewhere) or as a sender remembered with its key at its address.
  bool passcode = false;

  bool proved() const { return passcode || !key.empty(); }
  // The name a request shows, read here and nowhere else; a request that names nothing leaves
  // the name before.
  void note_name(const wdn::header_map& headers, names which);
  // What the connection's engine holds for it: the key its pair-verify proved, and (with a
  // passcode set) whether it is authorised.
  void note_engine(if_air_protocol* engine, bool passcode_set);
};

// The key an engine's pair-verify proved ("" for none), as sender_proof::key holds it.
std::string proved_key(if_air_protocol* engine);

// What a connection proves of the sender whose own request connection proved `sender`.
enum class proven {
  nothing,    // the sender proved what the connection did not
  name_only,  // the sender proved nothing at all: its name and address are all there is
  passcode,   // the connection answered the passcode itself
  device,     // it proved the key the sender proved: the sender's own device
};
proven proves(const sender_proof& connection, const sender_proof& sender);

}  // namespace bd_air
