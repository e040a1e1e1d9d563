/* SILK speech encoder: C entry points. One handle per caller; nothing is shared between handles. */
#ifndef BEAMDOCK_SILK_ENCODER_H
#define BEAMDOCK_SILK_ENCODER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct silk_encoder_state;

/* The caller's settings, read by the encoder at every call. */
typedef struct silk_enc_settings {
  int32_t api_rate;          /* Hz: 8000, 12000, 16000, 24000, 32000, 44100 or 48000 */
  int32_t max_internal_rate; /* Hz: 8000, 12000, 16000 or 24000 */
  int32_t packet_size;       /* samples at the API rate: 20, 40, 60, 80 or 100 ms */
  int32_t bit_rate;          /* bit/s during speech, clamped to 5000..100000 */
  int32_t packet_loss;       /* percent, 0..100 */
  int32_t complexity;        /* 0, 1 or 2 */
  int32_t in_band_fec;       /* 0 or 1 */
  int32_t dtx;               /* 0 or 1 */
} silk_enc_settings;

typedef struct silk_enc_handle {
  struct silk_encoder_state* state;
  silk_enc_settings settings;
} silk_enc_handle;

enum {
  SILK_ENC_OK = 0,
  SILK_ENC_INPUT_LENGTH = -1,
  SILK_ENC_RATE = -2,
  SILK_ENC_PACKET_SIZE = -3,
  SILK_ENC_OUTPUT_TOO_SHORT = -4,
  SILK_ENC_LOSS = -5,
  SILK_ENC_COMPLEXITY = -6,
  SILK_ENC_FEC = -7,
  SILK_ENC_DTX = -8,
  SILK_ENC_RANGE_OVERFLOW = -9
};

/* The most bytes one packet takes. */
#define SILK_ENC_MAX_PACKET 1250

/* Outer layer. */
int32_t silk_enc_create(silk_enc_handle** out);
int32_t silk_enc_destroy(silk_enc_handle* h);
/* bit_rate -1 leaves the choice to the encoder; outside 5000..100000 gives -1 (other fields set). */
int32_t silk_enc_setup(silk_enc_handle* h, int32_t bit_rate, int32_t api_rate, int32_t packet_size);
int32_t silk_enc_set_params(silk_enc_handle* h, int32_t max_internal_rate, int32_t loss_percent,
                            int32_t fec, int32_t bit_rate, int32_t dtx);
/* Encodes count samples (a multiple of 10 ms, at most one packet). Returns the bytes of the packet
   finished by this call: 0 while a packet is incomplete, in DTX, for a null handle or on an
   encoder error (a refused setting, a packet that does not fit); -1 for a null input or output.
   At most min(out_capacity, 1250) bytes are written. */
int32_t silk_enc_encode(silk_enc_handle* h, const int16_t* in, int16_t count, uint8_t* out,
                        int32_t out_capacity);

/* Core layer. */
int32_t silk_enc_core_size(int32_t* size);
int32_t silk_enc_core_init(struct silk_encoder_state* state, silk_enc_settings* settings);

#ifdef __cplusplus
}
#endif

#endif
