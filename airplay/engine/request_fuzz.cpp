// Sender bytes through the AirTunes and AirPlay framing into the engine's dispatcher.
#include "airplay/pairing/device_key.h"
#include "airplay/engine/if_air_protocol.h"
#include "airplay/testing/engine_owner.h"
#include "airplay/testing/recording_player.h"

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace bd_air;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool keyed = [] {
    uint8_t seed[32], pk[32];
    return bd_air::make_device_key(seed, pk, true);
  }();
  (void)keyed;
  if (size < 2) return 0;
  // First byte: framing, password, mirroring data, a body limit of the second byte; second
  // byte: the read size; the rest: the bytes of the connection.
  const uint8_t mode = data[0];
  const size_t step = 1 + data[1] % 64;
  std::unique_ptr<if_air_protocol> engine(create_air_protocol());
  bd_air::test::recording_player player;
  engine->create_session(nullptr, &player);
  if (mode & 1) engine->set_password("pw");
  bd_air::test::engine_owner owner(engine.get());
  if (mode & 8) owner.limit = data[1];
  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  if (mode & 2) {
    wdn::airtune_protocol_transport_t t(&owner);
    bd_air::test::feed(t, bytes, step);
    t.close(0);
  } else {
    wdn::protocol_transport_t t(&owner);
    bd_air::test::feed(t, bytes, step);
    t.close(0);
  }
  if (mode & 4) engine->on_mirror_data(data, static_cast<int>(size));
  engine->destroy_session();
  return 0;
}
