/* SILK speech decoder: C entry points for the audio playout engine. */
#ifndef BEAMDOCK_SILK_DECODER_H
#define BEAMDOCK_SILK_DECODER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct silk_dec_state;

/* Written by silk_dec_frame after every frame; the API rate is read. */
typedef struct silk_dec_control {
  int32_t api_rate;          /* Hz of the samples handed out */
  int32_t frame_size;        /* samples of 20 ms at the API rate */
  int32_t frames_per_packet; /* frames of the last packet decoded to its end */
  int32_t more_frames;       /* 1 while the current packet holds further frames */
  int32_t fec_offset;        /* in-band redundancy offset: 0, 1 or 2 */
} silk_dec_control;

typedef struct silk_dec_handle {
  struct silk_dec_state* state;
  silk_dec_control control;
} silk_dec_handle;

typedef struct silk_dec_toc_info {
  int32_t frames;
  int32_t fs_khz;
  int32_t fec_offset;
  int32_t corrupt;
  int32_t vad_flags[5];
  int32_t signal_types[5]; /* 0 voiced, 1 unvoiced */
} silk_dec_toc_info;

enum {
  SILK_DEC_OK = 0,
  SILK_DEC_FAILED = -1,
  SILK_DEC_INVALID_RATE = -10,
  SILK_DEC_PAYLOAD_TOO_LARGE = -11,
  SILK_DEC_PAYLOAD_ERROR = -12
};

#define SILK_MAX_PAYLOAD 1024
#define SILK_MAX_PACKET_LENGTH 1920
/* 5 frames of 20 ms at 32000 Hz: enough output for any packet at the playout's rate. */
#define SILK_MAX_PACKET_SAMPLES_32K 3200

/* Outer layer. */
int32_t silk_dec_create(silk_dec_handle** out);
int32_t silk_dec_destroy(silk_dec_handle* h);
int32_t silk_dec_reset_8k(silk_dec_handle* h);
int32_t silk_dec_reset_16k(silk_dec_handle* h);
int32_t silk_dec_reset_32k(silk_dec_handle* h);
/* Decodes every frame of one packet into out (capacity in samples). Returns the samples written,
   0 for a null payload or a length outside 1..1920, -1 for a null handle, a failing frame or an
   output too small for the next frame. */
int32_t silk_dec_decode(silk_dec_handle* h, const uint8_t* payload, int16_t length, int16_t* out,
                        int32_t out_capacity, int16_t* flag);
/* Appends count concealed frames; returns the samples written (0 for count below 1) or -1. */
int32_t silk_dec_conceal(silk_dec_handle* h, int16_t* out, int32_t out_capacity, int16_t count);
/* Extracts the redundant copy of the packet lost_offset (1 or 2) packets before this one. The
   length is 0 when there is none or when it does not fit out_capacity. */
void silk_lbrr_search(const uint8_t* payload, int32_t length, int32_t lost_offset, uint8_t* out,
                      int32_t out_capacity, int16_t* out_length);
int32_t silk_get_api_rate(const silk_dec_handle* h);
int32_t silk_version(char* buffer); /* at least 6 bytes */

/* Core layer. */
int32_t silk_dec_core_size(int32_t* size);
int32_t silk_dec_core_init(struct silk_dec_state* state);
int32_t silk_dec_frame(struct silk_dec_state* state, silk_dec_control* control, int32_t lost,
                       const uint8_t* payload, int32_t length, int16_t* out, int32_t out_capacity,
                       int16_t* count);
int32_t silk_dec_toc(const uint8_t* payload, int16_t length, silk_dec_toc_info* toc);
const char* silk_core_version(void);

#ifdef __cplusplus
}
#endif

#endif
