/*
 * Opens a container, sets up FFmpeg contexts for one video and one audio stream, and passes their
 * packets to the sink one read_packet() at a time. open_source() and open_url() differ in how
 * bytes arrive and meet in open_codecs(), which also settles whether the sink or the demuxer
 * decodes. A successful open must come before read_packet(); after a failed one, close() has
 * already released what was made. A stop request travels through the atomic state_, which
 * libavformat polls by way of interrupt_callback().
 */
#include "player/ff_demux.h"

#include <strings.h>

#include <cstring>

#include "player/h/player_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace ns_liveplay {

namespace {

constexpr int kIoBufferSize = 32768;

// The FFmpeg code survives only in the log; callers get kErrFfmpeg for each such failure, an
// interrupted open included.
int32_t ffmpeg_failure(const char* what, int r) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(r, text, sizeof text);
  player_log("demuxer: %s failed: %d (%s)\n", what, r, text);
  return kErrFfmpeg;
}

bool allowed_url(const char* url) {
  return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

}  // namespace

ff_demux_t::ff_demux_t(liveplay_sink_it* sink, liveplay_msg_it* messages,
                       liveplay_source_it* source)
    : messages_(messages), source_(source), sink_(sink) {
  avformat_network_init();
}

ff_demux_t::~ff_demux_t() {
  close();
  avformat_network_deinit();
}

// libavformat calls this repeatedly while it blocks; answering 1 makes the pending operation give
// up with an error.
int ff_demux_t::interrupt_callback(void* opaque) {
  return static_cast<ff_demux_t*>(opaque)->state_.load() == k_state_stopping ? 1 : 0;
}

int ff_demux_t::read_callback(void* opaque, uint8_t* buffer, int size) {
  auto* self = static_cast<ff_demux_t*>(opaque);
  if (!self || !buffer || !self->source_) return kErrBadArgument;
  int64_t position = -1;
  const int32_t r = self->source_->fill(buffer, size, &position);
  if (position >= 0) self->report_position(position);
  // An AVIO read callback signals the end with AVERROR_EOF, not 0.
  if (r == 0) return AVERROR_EOF;
  // A count above size would make libavformat read past the buffer, so it is cut to size; negative
  // errors pass through.
  return r > size ? size : r;
}

// Sends a message only when the whole second changes: 7, 7, 8 gives two messages, for 7 and 8.
// Both the source's fill() and the first audio packet after a seek lead here.
void ff_demux_t::report_position(int64_t seconds) {
  if (int32_t(seconds) == last_position_) return;
  last_position_ = int32_t(seconds);
  position_end_time_ = last_end_time_;
  if (messages_) messages_->on_message(5, seconds);
}

int32_t ff_demux_t::open_source() {
  if (opened_) return 0;
  if (!source_) return kErrBadArgument;
  video_index_ = audio_index_ = -1;
  format_ = avformat_alloc_context();
  if (!format_) return kErrNoCodec;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) {
    close();
    return kErrConversionBuffer;
  }
  io_ = avio_alloc_context(buffer, kIoBufferSize, 0, this, &ff_demux_t::read_callback, nullptr,
                           nullptr);
  if (!io_) {
    // No AVIO context owns the buffer yet, so close() could not find it.
    av_free(buffer);
    close();
    return kErrNoContext;
  }
  format_->pb = io_;
  // Marks pb as the caller's, so avformat_close_input() leaves it for close() to free.
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  format_->interrupt_callback.callback = &ff_demux_t::interrupt_callback;
  format_->interrupt_callback.opaque = this;
  const AVInputFormat* input = nullptr;
  // Probing keeps the bytes it consumed and rewinds onto them, so avformat_open_input() starts at
  // the first byte although this input cannot seek.
  int r = av_probe_input_buffer2(io_, &input, "", nullptr, 0, 0);
  if (r < 0) {
    close();
    return ffmpeg_failure("probing the input", r);
  }
  r = avformat_open_input(&format_, "", input, nullptr);  // frees format_ when it fails
  if (r < 0) {
    close();
    return ffmpeg_failure("avformat_open_input", r);
  }
  r = avformat_find_stream_info(format_, nullptr);
  if (r < 0) {
    close();
    return ffmpeg_failure("avformat_find_stream_info", r);
  }
  const int32_t rc = open_codecs();
  if (rc < 0) {
    close();
    return rc;
  }
  opened_ = true;
  return 0;
}

int32_t ff_demux_t::open_url(const char* url) {
  if (opened_) return 0;
  if (!url) return kErrBadArgument;
  if (!allowed_url(url)) {
    player_log("demuxer: only http and https URLs are played\n");
    return kErrBadArgument;
  }
  video_index_ = audio_index_ = -1;
  format_ = avformat_alloc_context();
  if (!format_) return kErrNoCodec;
  opened_by_url_ = true;
  format_->interrupt_callback.callback = &ff_demux_t::interrupt_callback;
  format_->interrupt_callback.opaque = this;
  const AVInputFormat* input = av_find_input_format("mp4");
  if (!input) {
    close();
    return kErrNoContext;
  }
  AVDictionary* options = nullptr;
  // Redirects and nested opens stay on the network protocols.
  av_dict_set(&options, "protocol_whitelist", "http,https,tcp,tls", 0);
  av_dict_set_int(&options, "rw_timeout", kReadTimeoutUs, 0);
  int r = avformat_open_input(&format_, url, input, &options);
  av_dict_free(&options);
  if (r < 0) {
    close();
    return ffmpeg_failure("avformat_open_input", r);
  }
  r = avformat_find_stream_info(format_, nullptr);
  if (r < 0) {
    close();
    return ffmpeg_failure("avformat_find_stream_info", r);
  }
  const int32_t rc = open_codecs();
  if (rc < 0) {
    close();
    return rc;
  }
  av_read_play(format_);
  opened_ = true;
  return 0;
}

int32_t ff_demux_t::open_codecs() {
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    AVStream* st = format_->streams[i];
    const AVMediaType kind = st->codecpar->codec_type;
    const bool video = kind == AVMEDIA_TYPE_VIDEO && video_index_ < 0;
    const bool audio = kind == AVMEDIA_TYPE_AUDIO && audio_index_ < 0;
    // Only the first video and the first audio stream are read.
    st->discard = video || audio ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    if (!video && !audio) continue;
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return kErrNoCodec;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return kErrNoContext;
    (video ? video_context_ : audio_context_) = context;
    // The member already holds the context, so an early return from here on leaves it for the
    // caller's close() to free.
    int r = avcodec_parameters_to_context(context, st->codecpar);
    if (r < 0) return ffmpeg_failure("avcodec_parameters_to_context", r);
    context->pkt_timebase = st->time_base;
    r = avcodec_open2(context, codec, nullptr);
    if (r < 0) return ffmpeg_failure("avcodec_open2", r);
    if (video) {
      video_index_ = int(i);
      info_.video_codec_id = st->codecpar->codec_id;
    } else {
      audio_index_ = int(i);
      info_.audio_codec_id = st->codecpar->codec_id;
      info_.channels = st->codecpar->ch_layout.nb_channels;
      info_.sample_rate = st->codecpar->sample_rate;
      info_.time_base_num = st->time_base.num;
      info_.time_base_den = st->time_base.den;
      // 88200 ticks of 1/44100 second give 2; the division drops fractions of a second.
      if (st->duration != AV_NOPTS_VALUE && st->time_base.den)
        duration_ = st->duration * st->time_base.num / st->time_base.den;
    }
  }
  if (video_index_ < 0 && audio_index_ < 0) return kErrNoStream;
  if (duration_ == 0 && format_->duration > 0) duration_ = format_->duration / AV_TIME_BASE;
  if (sink_ && offer_decoders() == 0) {
    sink_decodes_ = true;
    return 0;
  }
  // The player's decoders for the codecs it knows; they use the contexts opened here.
  demux_stream_record_t streams{audio_context_, video_context_};
  const struct {
    AVCodecContext* context;
    std::unique_ptr<decoder_base_t>* slot;
  } wanted[] = {{video_context_, &video_decoder_}, {audio_context_, &audio_decoder_}};
  for (const auto& w : wanted) {
    if (!w.context) continue;
    const int32_t type = type_for_codec_id(w.context->codec_id);
    decoder_base_t* d = nullptr;
    // A codec the player has no decoder for is not an error: its packets still reach the sink,
    // with decoded left null.
    if (type < 0 || create_decoder(&d, type) != 0) continue;
    w.slot->reset(d);
    const int32_t r = d->open(0, &streams);
    if (r < 0) return r;
  }
  return 0;
}

int32_t ff_demux_t::offer_decoders() {
  // Copies of the stream contexts: the sink's decoders decode on its threads and may outlive
  // this demuxer.
  demux_stream_record_t streams{audio_context_, video_context_, true};
  std::shared_ptr<decoder_base_t> made[2];
  AVCodecContext* contexts[2] = {video_context_, audio_context_};
  for (int i = 0; i < 2; ++i) {
    if (!contexts[i]) continue;
    const int32_t type = type_for_codec_id(contexts[i]->codec_id);
    decoder_base_t* d = nullptr;
    if (type < 0 || create_decoder(&d, type) != 0) continue;
    // Ownership is taken before open(), so a decoder that fails to open is deleted and its place
    // is offered as null.
    made[i].reset(d);
    if (d->open(0, &streams) < 0) made[i].reset();
  }
  return sink_->attach_decoders(made[0], made[1]);
}

// Reads one packet, decodes it unless the sink does, and hands it on. The sink gets pointers into
// pkt and to the decoder's output, so it must copy whatever it wants to keep before on_data()
// returns.
int32_t ff_demux_t::read_packet() {
  if (!opened_) return kErrNotOpen;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return kErrNoMemory;
  int r = av_read_frame(format_, pkt);
  if (r < 0) {
    av_packet_free(&pkt);
    return r;
  }
  demuxed_packet_t d;
  d.info = &info_;
  d.packet.data = pkt->data;
  d.packet.size = pkt->size;
  d.packet.pts = pkt->pts;
  d.packet.duration = pkt->duration;
  d.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  // The encoder's priming (and end padding) that the container says to drop: whole packets
  // flagged, or samples named in the side data.
  d.packet.discard = (pkt->flags & AV_PKT_FLAG_DISCARD) != 0;
  size_t skip_size = 0;
  if (const uint8_t* skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &skip_size);
      skip && skip_size >= 8) {
    // Two little-endian 32-bit counts, start first: bytes 00 04 00 00 mean 1024 samples. The mask
    // keeps the result from going negative.
    d.packet.skip_start = int32_t(AV_RL32(skip) & 0x7fffffff);
    d.packet.skip_end = int32_t(AV_RL32(skip + 4) & 0x7fffffff);
  }
  // A pts of 66150 in 1/44100 units becomes 1500 ms; without a pts time_ms stays 0.
  if (pkt->pts != AV_NOPTS_VALUE && pkt->stream_index >= 0 &&
      unsigned(pkt->stream_index) < format_->nb_streams)
    d.time_ms = av_rescale_q(pkt->pts, format_->streams[pkt->stream_index]->time_base, {1, 1000});
  decoded_t out;
  int32_t rc = 0;
  if (pkt->stream_index == video_index_) {
    d.type = type_for_codec_id(info_.video_codec_id);
    if (video_decoder_ && !sink_decodes_) {
      rc = video_decoder_->decode(&d.packet, &out);
      if (rc >= 0) rc = video_decoder_->get_frame(&out);
      if (rc >= 0) d.decoded = &out;
    }
    // A picture that failed to decode is withheld, whereas an audio packet goes out even then,
    // with decoded null.
    if (sink_ && rc >= 0) sink_->on_data(2, d);
  } else if (pkt->stream_index == audio_index_) {
    if (!have_first_audio_ && pkt->pts != AV_NOPTS_VALUE) {
      first_audio_pts_ = pkt->pts;
      have_first_audio_ = true;
    }
    // Only audio ends the wait, with the second that reading really resumed at: pts 44100 in
    // 1/44100 units reports 1.
    if (seek_pending_ && pkt->pts != AV_NOPTS_VALUE && info_.time_base_den) {
      seek_pending_ = false;
      report_position(pkt->pts * info_.time_base_num / info_.time_base_den);
    }
    d.type = type_for_codec_id(info_.audio_codec_id);
    if (audio_decoder_ && !sink_decodes_) {
      rc = audio_decoder_->decode(&d.packet, &out);
      if (rc >= 0) rc = audio_decoder_->get_frame(&out);
      if (rc >= 0) d.decoded = &out;
    }
    if (sink_) sink_->on_data(1, d);
  }
  if (pkt->pts != AV_NOPTS_VALUE) last_end_time_ = pkt->pts + pkt->duration;
  av_packet_free(&pkt);
  // Decoding errors are not returned, so one damaged packet does not end the caller's loop.
  return 0;
}

int32_t ff_demux_t::set_state(int32_t state) {
  if (state_.load() == state) return 0;
  // Stopping only raises the flag the interrupt callback reads: it may come from any thread.
  if (format_ && state != k_state_stopping) {
    if (state == k_state_playing) av_read_play(format_);
    if (state == k_state_paused) av_read_pause(format_);
  }
  state_.store(state);
  return 0;
}

int32_t ff_demux_t::seek(int64_t seconds) {
  if (!format_) return kErrBadArgument;
  if (duration_ <= 0) return kErrUnsupported;
  int index = video_index_ >= 0 ? video_index_ : av_find_default_stream_index(format_);
  if (index < 0) return kErrBadArgument;
  AVStream* st = format_->streams[index];
  // With a time base of 1/15360, second 1 becomes tick 15360 and the window runs from 15358 to
  // 15362. An unknown stream duration puts the end at t + 2, which leaves the window uncut.
  const int64_t t = av_rescale(seconds, st->time_base.den, st->time_base.num);
  const int64_t end = st->duration > 0 ? st->duration : t + 2;
  const int64_t low = t - 2 > 0 ? t - 2 : 0;
  const int64_t high = t + 2 < end ? t + 2 : end;
  // ANY lets the seek land on frames that are not key frames. At either end it is left out at
  // first and tried only if that seek fails.
  const int flags =
      t <= 0 || t >= end ? AVSEEK_FLAG_BACKWARD : AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY;
  int r = avformat_seek_file(format_, index, low, t, high, flags);
  if (r < 0) r = avformat_seek_file(format_, index, low, t, high, AVSEEK_FLAG_ANY);
  if (r < 0) return ffmpeg_failure("avformat_seek_file", r);
  // Pictures and samples held for the old position are dropped, by a sink's decoders too.
  if (video_decoder_) video_decoder_->flush();
  if (audio_decoder_) audio_decoder_->flush();
  if (sink_decodes_ && sink_) sink_->flush();
  seek_pending_ = true;
  return 0;
}

// Works on a half-opened demuxer too, which the failure paths of both opens rely on.
int32_t ff_demux_t::close() {
  state_.store(0);
  video_decoder_.reset();  // they use the contexts below
  audio_decoder_.reset();
  avcodec_free_context(&audio_context_);
  avcodec_free_context(&video_context_);
  if (format_) avformat_close_input(&format_);  // leaves a caller's I/O context alone
  if (io_) {
    // libavformat may have swapped the buffer, so the one in io_ is freed, not the pointer first
    // allocated.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  opened_ = opened_by_url_ = seek_pending_ = sink_decodes_ = false;
  video_index_ = audio_index_ = -1;
  have_first_audio_ = false;
  first_audio_pts_ = 0;
  info_ = stream_info_t{};
  duration_ = 0;
  return 0;
}

}  // namespace ns_liveplay
