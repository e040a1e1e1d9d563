// Encodes 16-bit mono WAV files to "#!SILK_V3" packet files and decodes them back.
//   silk_codec encode in.wav out.silk [-b bit/s] [-c complexity] [-p packet ms] [-l loss %] [-f] [-d]
//   silk_codec decode in.silk out.wav [-r 8000|16000|32000] [-l loss %]
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "silk/silk_decoder.h"
#include "silk/silk_encoder.h"
#include "silk/silk_packet_file.h"
#include "silk/silk_span.h"

namespace {

uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Reads a PCM WAV file of 16-bit mono samples; false with a message on anything else.
bool read_wav(const std::string& path, std::vector<int16_t>* samples, int* rate) {
  const std::vector<uint8_t> raw = silk::read_file_bytes(path);
  if (raw.size() < 12 || std::memcmp(raw.data(), "RIFF", 4) != 0 ||
      std::memcmp(raw.data() + 8, "WAVE", 4) != 0) {
    std::fprintf(stderr, "%s: not a WAV file\n", path.c_str());
    return false;
  }
  size_t pos = 12;
  bool have_fmt = false;
  while (pos + 8 <= raw.size()) {
    const uint32_t size = le32(&raw[pos + 4]);
    const uint8_t* body = &raw[pos + 8];
    const size_t avail = raw.size() - pos - 8;
    if (std::memcmp(&raw[pos], "fmt ", 4) == 0 && size >= 16 && avail >= 16) {
      const uint16_t format = le16(body), channels = le16(body + 2), bits = le16(body + 14);
      *rate = static_cast<int>(le32(body + 4));
      if ((format != 1 && format != 0xFFFE) || channels != 1 || bits != 16) {
        std::fprintf(stderr, "%s: need 16-bit mono PCM\n", path.c_str());
        return false;
      }
      have_fmt = true;
    } else if (std::memcmp(&raw[pos], "data", 4) == 0 && have_fmt) {
      const size_t n = std::min<size_t>(size, avail) / 2;
      samples->resize(n);
      for (size_t i = 0; i < n; i++) (*samples)[i] = static_cast<int16_t>(le16(body + 2 * i));
      return true;
    }
    pos += 8 + size + (size & 1);
  }
  std::fprintf(stderr, "%s: no audio data\n", path.c_str());
  return false;
}

bool write_wav(const std::string& path, const std::vector<int16_t>& s, int rate) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) {
    f.put(static_cast<char>(v))
        .put(static_cast<char>(v >> 8))
        .put(static_cast<char>(v >> 16))
        .put(static_cast<char>(v >> 24));
  };
  auto u16 = [&](uint16_t v) { f.put(static_cast<char>(v)).put(static_cast<char>(v >> 8)); };
  const uint32_t bytes = static_cast<uint32_t>(s.size() * 2);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * 2));
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  for (int16_t v : s) u16(static_cast<uint16_t>(v));
  return static_cast<bool>(f);
}

int usage() {
  std::fprintf(stderr,
               "usage: silk_codec encode in.wav out.silk [-b bit/s] [-c 0..2] [-p 20|40|60|80|100] "
               "[-l loss%%] [-f] [-d]\n"
               "       silk_codec decode in.silk out.wav [-r 8000|16000|32000] [-l loss%%]\n");
  return 2;
}

// A whole decimal number within [lo, hi]; false with a message otherwise.
bool parse_setting(const char* option, const char* text, long lo, long hi, int* value) {
  char* end = nullptr;
  errno = 0;
  const long v = text ? std::strtol(text, &end, 10) : 0;
  if (!text || end == text || *end != '\0' || errno != 0 || v < lo || v > hi) {
    std::fprintf(stderr, "silk_codec: %s %s: expected a whole number from %ld to %ld\n", option,
                 text ? text : "(missing)", lo, hi);
    return false;
  }
  *value = static_cast<int>(v);
  return true;
}

bool encodable_rate(int rate) {
  for (int r : {8000, 12000, 16000, 24000, 32000, 44100, 48000})
    if (rate == r) return true;
  return false;
}

int encode(int argc, char** argv) {
  int bit_rate = 20000, complexity = 2, packet_ms = 20, loss = 0, fec = 0, dtx = 0;
  for (int i = 4; i < argc; i++) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (a == "-b")
      ok = parse_setting("-b", value, 5000, 100000, &bit_rate);
    else if (a == "-c")
      ok = parse_setting("-c", value, 0, 2, &complexity);
    else if (a == "-p")
      ok = parse_setting("-p", value, 20, 100, &packet_ms);
    else if (a == "-l")
      ok = parse_setting("-l", value, 0, 100, &loss);
    else if (a == "-f")
      fec = 1;
    else if (a == "-d")
      dtx = 1;
    else
      return usage();
    if (!ok) return 2;
    if (a != "-f" && a != "-d") i++;
  }
  if (packet_ms % 20 != 0) {
    std::fprintf(stderr,
                 "silk_codec: -p %d: packets hold whole 20 ms frames (20, 40, 60, 80 or 100)\n",
                 packet_ms);
    return 2;
  }
  std::vector<int16_t> in;
  int rate = 0;
  if (!read_wav(argv[2], &in, &rate)) return 1;
  if (!encodable_rate(rate)) {
    std::fprintf(stderr,
                 "silk_codec: %s is %d Hz; the encoder takes 8000, 12000, 16000, 24000, 32000, "
                 "44100 or 48000 Hz\n",
                 argv[2], rate);
    return 1;
  }
  silk_enc_handle* h = nullptr;
  if (silk_enc_create(&h) != 0) return 1;
  if (silk_enc_setup(h, bit_rate, rate, rate * packet_ms / 1000) != 0) {
    std::fprintf(stderr, "bit rate %d outside 5000..100000\n", bit_rate);
    silk_enc_destroy(h);
    return 1;
  }
  // The API rate and packet size come from the file, not from the setup defaults.
  h->settings.api_rate = rate;
  h->settings.packet_size = rate * packet_ms / 1000;
  h->settings.max_internal_rate = rate >= 24000   ? 24000
                                  : rate >= 16000 ? 16000
                                  : rate >= 12000 ? 12000
                                                  : 8000;
  h->settings.complexity = complexity;
  silk_enc_set_params(h, 0, loss, fec, bit_rate, dtx);
  std::ofstream out(argv[3], std::ios::binary);
  out.put(2);
  out.write("#!SILK_V3", 9);
  const int step = rate / 50;
  uint8_t packet[SILK_ENC_MAX_PACKET];
  long packets = 0, bytes = 0;
  for (size_t pos = 0; pos + static_cast<size_t>(step) <= in.size();
       pos += static_cast<size_t>(step)) {
    const int32_t n =
        silk_enc_encode(h, &in[pos], static_cast<int16_t>(step), packet, sizeof(packet));
    const bool packet_end =
        (pos / static_cast<size_t>(step) + 1) % static_cast<size_t>(packet_ms / 20) == 0;
    if (!packet_end) continue;
    if (n <= 0 && !dtx) {  // without DTX every packet end gives a packet
      std::fprintf(stderr, "silk_codec: the encoder refused packet %ld of %s\n", packets + 1,
                   argv[2]);
      silk_enc_destroy(h);
      return 1;
    }
    out.put(static_cast<char>(n & 0xFF)).put(static_cast<char>(n >> 8));
    out.write(reinterpret_cast<const char*>(packet), n);
    packets++;
    bytes += n;
  }
  silk_enc_destroy(h);
  const double seconds = static_cast<double>(in.size()) / rate;
  std::fprintf(stderr, "%ld packets, %.1f kbit/s\n", packets,
               seconds > 0 ? bytes * 8 / seconds / 1000 : 0.0);
  return out ? 0 : 1;
}

int decode(int argc, char** argv) {
  int rate = 16000, loss = 0;
  for (int i = 4; i < argc; i++) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "-r" && value) {
      rate = std::atoi(value);
    } else if (a == "-l") {
      if (!parse_setting("-l", value, 0, 100, &loss)) return 2;
    } else {
      return usage();
    }
    i++;
  }
  const silk::PacketFile file = silk::parse_packet_file(silk::read_file_bytes(argv[2]));
  if (!file.tagged) {
    std::fprintf(stderr, "%s: not a #!SILK_V3 file\n", argv[2]);
    return 1;
  }
  silk_dec_handle* h = nullptr;
  if (silk_dec_create(&h) != 0) return 1;
  if (rate == 8000)
    silk_dec_reset_8k(h);
  else if (rate == 32000)
    silk_dec_reset_32k(h);
  else if (rate == 16000)
    silk_dec_reset_16k(h);
  else {
    silk_dec_destroy(h);
    return usage();
  }
  for (const silk::PacketFileDamage& d : file.damage) {
    using D = silk::PacketFileDamage;
    if (d.kind == D::kLengthRepaired)
      std::fprintf(stderr,
                   "%s: packet %zu (byte %zu): its length field says %zu bytes, taken as damaged; "
                   "read as %zu bytes, a whole packet with whole packets after it\n",
                   argv[2], d.packet + 1, d.offset, d.stated, d.bytes);
    else if (d.kind == D::kUnreadable)
      std::fprintf(stderr,
                   "%s: bytes %zu to %zu read as no packets; counted as %zu lost packet%s (as "
                   "many as such bytes make on the mean), so what follows may play off its time\n",
                   argv[2], d.offset, d.offset + d.bytes - 1, d.packets, d.packets > 1 ? "s" : "");
    else if (d.stated == 0)  // a cut inside the length field
      std::fprintf(stderr,
                   "%s: cut short: the file ends inside the length field of packet %zu (byte "
                   "%zu); taken as a lost packet\n",
                   argv[2], d.packet + 1, d.offset);
    else
      std::fprintf(stderr,
                   "%s: cut short: the file ends inside packet %zu (byte %zu), %zu of its %zu "
                   "bytes there; taken as a damaged packet\n",
                   argv[2], d.packet + 1, d.offset, d.bytes, d.stated);
  }
  const std::vector<std::vector<uint8_t>>& packets = file.packets;
  // An empty entry is a packet that did not come (lost, or not sent in DTX); -l drops more at
  // random, the same ones on every run.
  std::vector<bool> lost(packets.size());
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> percent(0, 99);
  long dropped = 0;
  for (size_t i = 0; i < packets.size(); i++) {
    const bool drop = loss > 0 && percent(rng) < loss;
    dropped += drop && !packets[i].empty();
    lost[i] = drop || packets[i].empty();
  }
  // A packet that did not come, or came and does not decode (longer than a packet can be, a frame
  // that fails, or a length other than the stream's), is rebuilt from its copy in the next packet
  // or, failing that, the one after; without a copy it is concealed for the stream's packet
  // length, so what follows keeps its time.
  std::vector<int16_t> pcm;
  silk::RecoveryCounts counts;
  silk::decode_sequence(h, packets, lost, &pcm, &counts);
  silk_dec_destroy(h);
  if (loss > 0 || counts.damaged + counts.rebuilt + counts.concealed > 0)
    std::fprintf(stderr,
                 "%zu packets, %ld dropped, %ld damaged, %ld rebuilt from copies, %ld concealed\n",
                 packets.size(), dropped, counts.damaged, counts.rebuilt, counts.concealed);
  if (!write_wav(argv[3], pcm, rate)) return 1;
  // Audio is written as far as the file reads, but what was skipped or cut has no measured time.
  return file.whole() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  if (std::strcmp(argv[1], "encode") == 0) return encode(argc, argv);
  if (std::strcmp(argv[1], "decode") == 0) return decode(argc, argv);
  return usage();
}
