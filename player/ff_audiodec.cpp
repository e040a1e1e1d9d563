/*
 * Turns a decoded audio frame into interleaved 16-bit stereo, whatever sample format the decoder
 * produced. get_frame() takes the frame held in the base class, converts it to planar 16-bit and
 * weaves two planes into left and right pairs. The converter and the buffer are kept between
 * calls, so the output is valid only until the next get_frame() or close().
 */
#include "player/ff_audiodec.h"

#include "player/h/player_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace ns_liveplay {

// The base destructor cannot reach this override, so the audio resources are released here.
ff_audiodec_t::~ff_audiodec_t() { ff_audiodec_t::close(); }

int32_t ff_audiodec_t::close() {
  swr_free(&swr_);
  av_freep(&audio_);
  audio_size_ = 0;
  swr_format_ = -1;
  return ff_videodec_t::close();
}

int32_t ff_audiodec_t::get_frame(decoded_t* out) {
  if (!got_output_ || !frame_) return kErrNoPicture;
  if (!context_) return kErrBadArgument;
  if (!out) return kErrBadArgument;
  pts_ = frame_->best_effort_timestamp;
  duration_ = frame_->pkt_duration;
  const int c = frame_->ch_layout.nb_channels;
  const int n = frame_->nb_samples;
  if (c < 1 || n < 1) return kErrNoPicture;
  if (!swr_ || swr_format_ != frame_->format || swr_channels_ != c ||
      swr_rate_ != frame_->sample_rate) {
    swr_free(&swr_);
    // Same layout and rate on both sides: only the sample format changes, to planar 16-bit.
    int r = swr_alloc_set_opts2(&swr_, &frame_->ch_layout, AV_SAMPLE_FMT_S16P, frame_->sample_rate,
                                &frame_->ch_layout, AVSampleFormat(frame_->format),
                                frame_->sample_rate, 0, nullptr);
    if (r < 0 || swr_init(swr_) < 0) {
      player_log("swr_init failed: %d\n", r);
      swr_free(&swr_);
      return kErrNoCodec;
    }
    swr_format_ = frame_->format;
    swr_channels_ = c;
    swr_rate_ = frame_->sample_rate;
  }
  // c planes of n samples, then n interleaved stereo frames.
  const size_t need = size_t(c) * n * 2 + size_t(n) * 4;
  // For 2 channels and 1024 samples: 4096 bytes of planes plus 4096 interleaved, 8192 in all.
  if (need > audio_size_) {
    av_free(audio_);
    audio_ = static_cast<uint8_t*>(av_malloc(need));
    // A failed allocation records size 0, so the next call allocates again.
    audio_size_ = audio_ ? need : 0;
    if (!audio_) return kErrConversionBuffer;
  }
  uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
  for (int i = 0; i < c && i < AV_NUM_DATA_POINTERS; ++i) planes[i] = audio_ + size_t(i) * n * 2;
  // swr_convert() uses one plane pointer per channel, so more channels than the array holds must
  // be refused first.
  if (c > AV_NUM_DATA_POINTERS) return kErrNoCodec;
  int r = swr_convert(swr_, planes, n, const_cast<const uint8_t**>(frame_->extended_data), n);
  if (r < 0) {
    player_log("swr_convert failed: %d\n", r);
    return kErrFfmpeg;
  }
  const int16_t* left = reinterpret_cast<const int16_t*>(planes[0]);
  // Mono feeds both sides; past two channels only the first two are used.
  const int16_t* right = reinterpret_cast<const int16_t*>(c > 1 ? planes[1] : planes[0]);
  int16_t* inter = reinterpret_cast<int16_t*>(audio_ + size_t(c) * n * 2);
  for (int i = 0; i < r; ++i) {
    inter[2 * i] = left[i];
    inter[2 * i + 1] = right[i];
  }
  out->type = kKindPcm;
  out->bits = 16;
  out->data = reinterpret_cast<uint8_t*>(inter);
  out->size = r * 4;
  return 0;
}

}  // namespace ns_liveplay
