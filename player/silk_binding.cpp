/*
 * Adapts the SILK decoder to the engine's table of callbacks, with the decoder handle passed
 * through as an opaque context. Creating a record makes the handle and fills the table; destroying
 * it frees the handle. Without the codec, creation answers false.
 */
#include "player/silk_binding.h"

#include "player/packet_buffer.h"

#ifdef BD_HAVE_SILK
#include "silk/silk_decoder.h"
#endif

namespace ns_liveplay {

#ifdef BD_HAVE_SILK
namespace {

constexpr int32_t kSamplesPerFrame = 640;  // 20 ms at 32 kHz

int32_t silk_decode_fn(void* ctx, const uint8_t* payload, int16_t length, int16_t* out,
                       int32_t capacity) {
  int16_t more = 0;
  return silk_dec_decode(static_cast<silk_dec_handle*>(ctx), payload, length, out, capacity, &more);
}

int32_t silk_conceal_fn(void* ctx, int16_t* out, int32_t count) {
  // One to five frames are concealed per call: 3 asks for 3 * 640 = 1920 samples. The caller's
  // buffer must have room for them, as no capacity is passed in.
  if (count < 1 || count > 5) return -1;
  return silk_dec_conceal(static_cast<silk_dec_handle*>(ctx), out, count * kSamplesPerFrame,
                          int16_t(count));
}

int32_t silk_reset_fn(void* ctx) { return silk_dec_reset_32k(static_cast<silk_dec_handle*>(ctx)); }

int32_t silk_format_fn(void*, int32_t* rate, int32_t* channels) {
  *rate = 32000;
  *channels = 1;
  return 0;
}

int lbrr_search(const uint8_t* payload, int32_t length, int32_t offset, uint8_t* out,
                int16_t* out_length) {
  silk_lbrr_search(payload, length, offset, out, 1024, out_length);
  return 0;
}

}  // namespace

bool CreateSilkRecord(DecoderRecord* record) {
  silk_dec_handle* h = nullptr;
  if (silk_dec_create(&h) != 0 || !h) return false;
  record->decode = silk_decode_fn;
  record->conceal = silk_conceal_fn;
  record->reset = silk_reset_fn;
  record->format = silk_format_fn;
  record->context = h;
  record->sample_rate = 32000;
  record->channels = 1;
  record->payload_type = 112;
  // Installed only once a decoder exists. The hook carries no context, so it does not depend on
  // this record's handle, and destroying the record leaves it in place.
  PacketBufferSetLbrrSearch(lbrr_search);
  return true;
}

void DestroySilkRecord(DecoderRecord* record) {
  if (!record->context) return;
  silk_dec_destroy(static_cast<silk_dec_handle*>(record->context));
  // Cleared so that a second call returns early instead of destroying the handle twice.
  record->context = nullptr;
}

#else

// Without the SILK room payload type 112 needs a decoder registered by the producer.
bool CreateSilkRecord(DecoderRecord*) { return false; }
void DestroySilkRecord(DecoderRecord*) {}

#endif

}  // namespace ns_liveplay
