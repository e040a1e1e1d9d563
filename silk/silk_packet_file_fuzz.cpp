// A "#!SILK_V3" packet file read and decoded as silk_codec decode does: arbitrary entries, read
// past damaged lengths, some of them marked lost, each lost or undecodable one rebuilt from a
// copy that a later arbitrary packet seems to carry, else concealed, so that every entry keeps at
// least one frame of the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "silk/silk_packet_file.h"
#include "silk/silk_span.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the output rate, the second which entries are lost besides empty ones.
  static constexpr int kRates[3] = {8000, 16000, 32000};
  const int rate = kRates[data[0] % 3];
  const uint8_t lost_bits = data[1];
  static constexpr uint8_t kTag[] = {0x02, '#', '!', 'S', 'I', 'L', 'K', '_', 'V', '3'};
  std::vector<uint8_t> file(sizeof(kTag) + size - 2);
  std::memcpy(file.data(), kTag, sizeof(kTag));
  std::memcpy(file.data() + sizeof(kTag), data + 2, size - 2);
  const silk::PacketFile parsed = silk::parse_packet_file(file);
  const std::vector<std::vector<uint8_t>>& packets = parsed.packets;
  for (const silk::PacketFileDamage& d : parsed.damage)
    if (d.packet + d.packets > packets.size() || d.offset + d.bytes > file.size()) std::abort();
  std::vector<bool> lost(packets.size());
  for (size_t i = 0; i < packets.size(); i++)
    lost[i] = packets[i].empty() || ((lost_bits >> (i % 8)) & 1);
  silk_dec_handle* h = nullptr;
  if (silk_dec_create(&h) != 0) return 0;
  if (rate == 8000)
    silk_dec_reset_8k(h);
  else if (rate == 16000)
    silk_dec_reset_16k(h);
  else
    silk_dec_reset_32k(h);
  std::vector<int16_t> pcm;
  silk::RecoveryCounts counts;
  silk::decode_sequence(h, packets, lost, &pcm, &counts);
  silk_dec_destroy(h);
  size_t lost_count = 0;
  for (bool l : lost) lost_count += l;
  if (static_cast<size_t>(counts.rebuilt + counts.concealed) > lost_count + counts.damaged ||
      pcm.size() < packets.size() * static_cast<size_t>(rate / 50) || pcm.size() % (rate / 50) != 0)
    std::abort();
  return 0;
}
