/*
 * Collects a connection's claimed name and its proofs, then weighs those proofs against another
 * connection's; the name takes no part in the weighing.
 */
#include "airplay/server/sender_proof.h"

#include "airplay/engine/if_air_protocol.h"

#include <cstdint>
#include <span>

namespace bd_air {

void sender_proof::note_name(const wdn::header_map& headers, names which) {
  static const char* const session[] = {"X-Apple-Session-ID"};
  static const char* const device[] = {"DACP-ID", "X-Apple-Device-ID", "Client-Instance"};
  // Array order is precedence: an empty DACP-ID is passed over and X-Apple-Device-ID is tried
  // next.
  for (const char* field : which == names::session ? std::span<const char* const>(session)
                                                   : std::span<const char* const>(device)) {
    const auto it = headers.find(field);
    if (it == headers.end() || it->second.empty()) continue;
    named = std::string(field) + ": " + it->second;
    return;
  }
}

void sender_proof::note_engine(if_air_protocol* engine, bool passcode_set) {
  // Key and passcode are both replaced on each call, so a null engine clears them.
  key = proved_key(engine);
  uint8_t authorised = 0;
  if (engine && passcode_set) engine->is_authorised(&authorised);
  passcode = authorised != 0;
}

std::string proved_key(if_air_protocol* engine) {
  uint8_t key[32];
  if (!engine || !engine->get_paired_key(key)) return {};
  static const char hex[] = "0123456789abcdef";
  std::string text = "key:";
  for (uint8_t b : key) text.append({hex[b >> 4], hex[b & 15]});
  return text;
}

proven proves(const sender_proof& connection, const sender_proof& sender) {
  // Without the empty check, two connections with no key would compare equal and count as the same
  // device.
  if (!sender.key.empty() && connection.key == sender.key) return proven::device;
  if (connection.passcode) return proven::passcode;
  return sender.proved() ? proven::nothing : proven::name_only;
}

}  // namespace bd_air
