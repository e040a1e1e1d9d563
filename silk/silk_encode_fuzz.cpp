// Drives one encoder with arbitrary settings (accepted and refused), changes of them between
// calls, input lengths and samples; every packet it produces must decode.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "silk/silk_decoder.h"
#include "silk/silk_enc_state.h"

namespace {

// These lists mix ordinary settings with values such as 0 and -16000, and pick maps any input byte
// onto one of them. The driver then keeps one encoder and one decoder for the whole input, so
// settings change in mid-stream and every packet meets the state left by the earlier ones.
constexpr int32_t kApiRates[] = {8000, 12000, 16000, 24000, 32000, 44100, 48000, 11025, 0, -16000};
constexpr int32_t kInternalRates[] = {8000, 12000, 16000, 24000, 48000, 0};
constexpr int32_t kPacketMs[] = {20, 40, 60, 80, 100, 10, 30};

template <typename T, size_t N>
T pick(const T (&list)[N], uint8_t v) {
  return list[v % N];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  // Reads as 0 once the input is used up, so a step that has begun can always finish.
  auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  auto s = std::make_unique<silk_encoder_state>();
  silk_enc_init_state(s.get());
  silk_enc_settings set{};
  auto choose = [&]() {
    set.api_rate = pick(kApiRates, next());
    set.max_internal_rate = pick(kInternalRates, next());
    set.packet_size = set.api_rate > 0 ? set.api_rate / 1000 * pick(kPacketMs, next()) : 0;
    // Runs from -2000 to 125500. Like the loss, complexity, FEC and DTX values below, it starts
    // under zero to reach the argument checks.
    set.bit_rate = static_cast<int32_t>(next()) * 500 - 2000;
    set.packet_loss = static_cast<int32_t>(next()) - 10;
    set.complexity = static_cast<int32_t>(next() % 5) - 1;
    set.in_band_fec = static_cast<int32_t>(next() % 4) - 1;
    set.dtx = static_cast<int32_t>(next() % 4) - 1;
  };
  choose();
  silk_dec_handle* dec = nullptr;
  if (silk_dec_create(&dec) != 0) return 0;
  silk_dec_reset_32k(dec);
  std::vector<int16_t> pcm(SILK_MAX_PACKET_SAMPLES_32K);
  std::vector<int16_t> samples(4800);
  for (int steps = 0; steps < 40 && pos < size; steps++) {
    const uint8_t op = next();
    if ((op & 15) == 0) choose();
    if ((op & 15) == 1) set.bit_rate = static_cast<int32_t>(next()) * 400;
    int32_t count;
    if (op & 0x80) {
      // Runs from -20 to 1765; a negative count fills no samples but is still passed to the
      // encoder.
      count = static_cast<int32_t>(next()) * 7 - 20;  // often not a multiple of 10 ms
    } else {
      const int32_t ten_ms = set.api_rate > 0 ? set.api_rate / 100 : 80;
      count = ten_ms * (1 + next() % 4);
    }
    if (count > static_cast<int32_t>(samples.size())) count = static_cast<int32_t>(samples.size());
    const int mode = next() % 4;
    for (int32_t i = 0; i < count && i < static_cast<int32_t>(samples.size()); i++) {
      int16_t v;
      if (mode == 0) {
        v = static_cast<int16_t>(next() << 8 | next());
      } else if (mode == 1) {
        v = static_cast<int16_t>((i / 20) & 1 ? 32767 : -32768);  // full-scale square
      } else if (mode == 2) {
        v = 0;
      } else {
        v = static_cast<int16_t>(static_cast<int8_t>(next()) * 64);
      }
      samples[static_cast<size_t>(i)] = v;
    }
    uint8_t out[SILK_ENC_MAX_PACKET];
    const int32_t limit =
        (op & 0x40) ? static_cast<int32_t>(next()) * 4 : static_cast<int32_t>(sizeof(out));
    int32_t bytes = limit;
    // The return value is ignored because refusals are expected. A refused call still has to set
    // bytes to 0, or the unwritten buffer would go to the decoder as a packet.
    silk_enc_encode_samples(&set, s.get(), samples.data(), count, out, &bytes);
    if (bytes < 0 || bytes > limit) __builtin_trap();
    if (bytes > 0) {
      int16_t flag = 0;
      // A heap copy of the exact size lets a memory checker such as AddressSanitizer notice a
      // decoder reading past the packet.
      std::vector<uint8_t> packet(out, out + bytes);
      if (silk_dec_decode(dec, packet.data(), static_cast<int16_t>(bytes), pcm.data(),
                          static_cast<int32_t>(pcm.size()), &flag) <= 0) {
        __builtin_trap();  // the encoder wrote a packet its own decoder cannot read
      }
    }
  }
  silk_dec_destroy(dec);
  return 0;
}
