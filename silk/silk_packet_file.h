// Reader of "#!SILK_V3" packet files (a 0x02 byte and the tag, then for each packet a 16-bit
// little-endian length and its bytes), as the reference streams, silk_codec and the benchmark use
// them, and of the 16-bit mono WAV files the benchmarks take.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace silk {

inline std::vector<uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// What reading a packet file's entries found wrong with them.
struct PacketFileDamage {
  enum Kind {
    kLengthRepaired,  // a length field that leads into the middle of packets, or to a longer
                      // entry than a whole packet, where a length that one damaged byte of the
                      // field explains gives a whole packet and whole packets after it: the
                      // packet is taken with that length
    kUnreadable,      // bytes that read as no entries: the packets there count as lost, as many
                      // as the file's mean entry length makes of the bytes
    kCutShort,        // the file ends inside an entry: what is there counts as a damaged packet
  } kind;
  size_t packet;   // the packet it concerns, the first of them for kUnreadable
  size_t offset;   // where in the file it starts
  size_t stated;   // the length field's value, 0 where the file ends inside the field
  size_t bytes;    // the length taken, the bytes skipped, or the bytes that are there
  size_t packets;  // kUnreadable: the packets counted as lost there
};

struct PacketFile {
  bool tagged = false;  // it starts with the header
  // An empty entry is a packet that did not come.
  std::vector<std::vector<uint8_t>> packets;
  std::vector<PacketFileDamage> damage;
  // Every entry read to the file's end: no bytes skipped and none cut short, so every packet
  // keeps its time.
  bool whole() const {
    return std::none_of(damage.begin(), damage.end(), [](const PacketFileDamage& d) {
      return d.kind != PacketFileDamage::kLengthRepaired;
    });
  }
};

// The packets of a "#!SILK_V3" file's bytes, none when the header is missing. An entry's length is
// trusted where the lengths of the next entries keep inside the file and below what any writer
// makes; where they do not, or the entry does not read as a whole packet (silk::reads_whole), a
// length that one damaged byte of the field explains and that gives whole packets is taken
// instead. Failing that, the reading goes on at the next place where whole packets follow one
// another, and a last entry that runs past the file's end is a packet cut short.
PacketFile parse_packet_file(const std::vector<uint8_t>& raw);

inline std::vector<std::vector<uint8_t>> read_packet_file(const std::string& path) {
  return parse_packet_file(read_file_bytes(path)).packets;
}

// The samples and rate of a 16-bit mono PCM WAV file; false for anything else.
inline bool read_wav_mono16(const std::string& path, std::vector<int16_t>* pcm, int* rate) {
  const std::vector<uint8_t> raw = read_file_bytes(path);
  if (raw.size() < 12 || std::memcmp(raw.data(), "RIFF", 4) != 0 ||
      std::memcmp(raw.data() + 8, "WAVE", 4) != 0)
    return false;
  auto u32 = [&](size_t at) {
    return raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16 |
           static_cast<uint32_t>(raw[at + 3]) << 24;
  };
  bool pcm16_mono = false;
  for (size_t pos = 12; pos + 8 <= raw.size();) {
    const uint32_t size = u32(pos + 4);
    if (std::memcmp(&raw[pos], "fmt ", 4) == 0 && size >= 16 && pos + 24 <= raw.size()) {
      pcm16_mono = raw[pos + 8] == 1 && raw[pos + 9] == 0 && raw[pos + 10] == 1 &&
                   raw[pos + 11] == 0 && raw[pos + 22] == 16;
      *rate = static_cast<int>(u32(pos + 12));
    } else if (std::memcmp(&raw[pos], "data", 4) == 0 && pcm16_mono) {
      const size_t n = std::min<size_t>(size, raw.size() - pos - 8) / 2;
      pcm->resize(n);
      std::memcpy(pcm->data(), &raw[pos + 8], n * 2);
      return true;
    }
    pos += 8 + static_cast<size_t>(size) + (size & 1);
  }
  return false;
}

}  // namespace silk
