#include "player/ff_videodec.h"

#include <mutex>

#include "engine/core/engine_interfaces.h"
#include "player/h/player_log.h"
#include "player/jpeg_header.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace ns_liveplay {

namespace {

// A photo's frame at 1/2^lowres of its size: the scale keeps it within about twice the box's
// sides, so four times its area (a frame at 1/8 is at most an eighth of the pixel bound's sides).
bool photo_fits_decoded(int width, int height, int lowres) {
  if (width < 1 || height < 1) return false;
  const int64_t area = int64_t(width) * height;
  return lowres >= 3 ? area <= (kMaxPhotoPixels >> 6) + 2 * (width + height)
                     : area <= int64_t(kPhotoShownLong) * kPhotoShownShort * 5;
}

// Frames with luma and chroma planes (not RGB, grey or palette).
bool is_yuv(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(format));
  return d && d->nb_components >= 3 && !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
}

// The range and matrix of the 4:2:0 picture made of a frame. A YUV frame keeps its own: what its
// codec or container says (JPEG's are full range); pictures of other kinds (RGB, grey) are made
// full range with the BT.601 matrix, as JPEG codes them.
uint32_t picture_colour(const AVFrame* frame) {
  const auto format = AVPixelFormat(frame->format);
  if (!is_yuv(format)) return Morvia::kColourFullRange;
  // A stream that turns from full to limited range keeps its YUVJ format: the frame's range,
  // where it has one, is what holds.
  const bool yuvj = format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
                    format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P ||
                    format == AV_PIX_FMT_YUVJ411P;
  const bool full = frame->color_range == AVCOL_RANGE_JPEG ||
                    (frame->color_range == AVCOL_RANGE_UNSPECIFIED && yuvj);
  uint32_t colour = full ? Morvia::kColourFullRange : 0u;
  if (frame->colorspace == AVCOL_SPC_BT709) colour |= Morvia::kColourBt709;
  return colour;
}

}  // namespace

ff_videodec_t::~ff_videodec_t() { ff_videodec_t::close(); }

int32_t ff_videodec_t::open(int32_t kind, void* arg) {
  if (opened_) return 0;
  if (kind < 1) {
    // The demuxer's own context: it stays the demuxer's.
    const auto* streams = static_cast<const demux_stream_record_t*>(arg);
    auto* context = streams ? static_cast<AVCodecContext*>(kind_ > 255 ? streams->video_context
                                                                       : streams->audio_context)
                            : nullptr;
    if (!context) return kErrBadArgument;
    const int32_t k = type_for_codec_id(context->codec_id);
    if (k < 0) return k;
    kind_ = k;
    if (streams->own_context) return open_copy(context);
    context_ = context;
    owns_context_ = false;
    context_->workaround_bugs = 1;
    context_->error_concealment = 3;
    opened_ = true;
    return 0;
  }
  kind_ = kind;
  owns_context_ = true;
  open_lock_ = static_cast<std::mutex*>(arg);
  const int32_t r = open_context(0);
  if (r < 0) return r;
  opened_ = true;
  return 0;
}

int32_t ff_videodec_t::open_context(int lowres) {
  int32_t id = codec_id_for_type(kind_);
  const AVCodec* codec = id < 0 ? nullptr : avcodec_find_decoder(AVCodecID(id));
  if (!codec) return kErrNoCodec;
  context_ = avcodec_alloc_context3(codec);
  if (!context_) return kErrNoContext;
  context_->workaround_bugs = 1;
  context_->error_concealment = 3;
  if (kind_ == kKindJpeg) {
    // The largest frame header FFmpeg may take; the frame's buffer is asked of photo_buffer.
    context_->max_pixels = kMaxPhotoPixels;
    context_->lowres = lowres;
    context_->opaque = this;
    context_->get_buffer2 = photo_buffer;
    context_->thread_count = 1;
    context_->thread_type = 0;
  }
  int r;
  if (open_lock_) {
    std::lock_guard<std::mutex> g(*open_lock_);
    r = avcodec_open2(context_, codec, nullptr);
  } else {
    r = avcodec_open2(context_, codec, nullptr);
  }
  if (r < 0) {
    player_log("avcodec_open2 failed: %d\n", r);
    avcodec_free_context(&context_);
    return kErrFfmpeg;
  }
  return 0;
}

int32_t ff_videodec_t::prepare_photo(const media_packet_t* in) {
  jpeg_header_t header;
  if (!read_jpeg_header(in->data, size_t(in->size), &header, &photo_bytes_)) {
    player_log("a photo that is not one whole JPEG picture is not decoded\n");
    return kErrDecode;
  }
  const int64_t pixels = int64_t(header.width) * header.height;
  if (pixels > kMaxPhotoPixels ||
      (header.progressive && header.coefficient_bytes > kMaxPhotoCoefficientBytes)) {
    player_log("a photo of %dx%d%s is too large to decode\n", header.width, header.height,
               header.progressive ? " (progressive)" : "");
    return kErrDecode;
  }
  // The header's word is a first guess at the scale; the frames FFmpeg makes have the last.
  return reopen_photo(photo_lowres_for(header.width, header.height));
}

int32_t ff_videodec_t::reopen_photo(int lowres) {
  if (context_ && context_->lowres == lowres) {
    avcodec_flush_buffers(context_);
    return 0;
  }
  avcodec_free_context(&context_);
  return open_context(lowres);
}

int ff_videodec_t::photo_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* self = static_cast<ff_videodec_t*>(context->opaque);
  // With lowres the coded size is the picture's own, the frame's the scaled one.
  const int64_t width = context->coded_width, height = context->coded_height;
  if (width < 1 || height < 1 || width * height > kMaxPhotoPixels) {
    self->photo_lowres_needed_ = -1;
    return AVERROR(ERANGE);
  }
  const int needed = photo_lowres_for(width, height);
  if (self->photo_lowres_needed_ >= 0 && needed > self->photo_lowres_needed_)
    self->photo_lowres_needed_ = needed;
  if (needed > context->lowres) return AVERROR(ERANGE);
  return avcodec_default_get_buffer2(context, frame, flags);
}

int32_t ff_videodec_t::decode_photo(const media_packet_t* in) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    photo_lowres_needed_ = 0;
    const int32_t r = send_receive(in);
    if (photo_lowres_needed_ < 0) {
      player_log("a photo whose frame is past the bounds is not decoded\n");
      got_output_ = false;
      return kErrDecode;
    }
    if (photo_lowres_needed_ <= context_->lowres) {
      // Whatever FFmpeg put out, its frame is of a size it asked photo_buffer for.
      if (got_output_ && !photo_fits_decoded(frame_->width, frame_->height, context_->lowres)) {
        player_log("a photo's frame of %dx%d is not taken\n", frame_->width, frame_->height);
        got_output_ = false;
        return kErrDecode;
      }
      return r;
    }
    // A frame header the reader did not see asked for more: decode again at its scale.
    player_log("a photo's frame is larger than its header says; decoded at its own scale\n");
    got_output_ = false;
    const int32_t o = reopen_photo(photo_lowres_needed_);
    if (o < 0) return o;
  }
  got_output_ = false;
  return kErrDecode;
}

int32_t ff_videodec_t::open_copy(const AVCodecContext* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codec_id);
  if (!codec) return kErrNoCodec;
  AVCodecParameters* parameters = avcodec_parameters_alloc();
  if (!parameters) return kErrNoMemory;
  context_ = avcodec_alloc_context3(codec);
  owns_context_ = true;
  int r = context_ ? avcodec_parameters_from_context(parameters, stream) : AVERROR(ENOMEM);
  if (r >= 0) r = avcodec_parameters_to_context(context_, parameters);
  avcodec_parameters_free(&parameters);
  if (r >= 0) {
    context_->pkt_timebase = stream->pkt_timebase;
    context_->workaround_bugs = 1;
    context_->error_concealment = 3;
    r = avcodec_open2(context_, codec, nullptr);
  }
  if (r < 0) {
    player_log("opening a copy of the stream's decoder failed: %d\n", r);
    avcodec_free_context(&context_);
    return kErrFfmpeg;
  }
  opened_ = true;
  return 0;
}

int32_t ff_videodec_t::send_receive(const media_packet_t* in) {
  if (!frame_) frame_ = av_frame_alloc();
  if (!packet_) packet_ = av_packet_alloc();
  if (!frame_ || !packet_) return kErrBadArgument;
  got_output_ = false;
  av_packet_unref(packet_);
  packet_->data = const_cast<uint8_t*>(in->data);
  packet_->size = in->size;
  packet_->pts = in->pts;
  packet_->duration = in->duration;
  if (in->discard) packet_->flags |= AV_PKT_FLAG_DISCARD;
  if (in->skip_start > 0 || in->skip_end > 0) {
    // FFmpeg trims the decoded frame as the demuxer's side data asks.
    uint8_t* skip = av_packet_new_side_data(packet_, AV_PKT_DATA_SKIP_SAMPLES, 10);
    if (!skip) return kErrNoMemory;
    AV_WL32(skip, uint32_t(in->skip_start > 0 ? in->skip_start : 0));
    AV_WL32(skip + 4, uint32_t(in->skip_end > 0 ? in->skip_end : 0));
    skip[8] = skip[9] = 0;
  }
  ++decode_count_;
  int r = avcodec_send_packet(context_, packet_);
  packet_->data = nullptr;
  packet_->size = 0;
  if (r < 0 && r != AVERROR(EAGAIN)) {
    ffmpeg_error_ = r;
    player_log("avcodec_send_packet failed: %d\n", r);
    return kErrFfmpeg;
  }
  av_frame_unref(frame_);
  r = avcodec_receive_frame(context_, frame_);
  if (r == 0) {
    got_output_ = true;
  } else if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
    ffmpeg_error_ = r;
    player_log("avcodec_receive_frame failed: %d\n", r);
    return kErrFfmpeg;
  }
  return in->size;
}

int32_t ff_videodec_t::decode(const media_packet_t* in, decoded_t*) {
  if (!in || !in->data || in->size <= 0) return kErrBadArgument;
  if (kind_ == kKindJpeg && owns_context_ && opened_) {
    const int32_t r = prepare_photo(in);
    if (r < 0) {
      got_output_ = false;
      return r;
    }
    if (!context_) return kErrBadArgument;
    // Only what the reader walked and kept reaches the decoder.
    const size_t size = photo_bytes_.size();
    photo_bytes_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    media_packet_t picture = *in;
    picture.data = photo_bytes_.data();
    picture.size = int32_t(size);
    const int32_t d = decode_photo(&picture);
    photo_bytes_ = std::vector<uint8_t>();
    return d;
  }
  if (!context_) return kErrBadArgument;
  return send_receive(in);
}

int32_t ff_videodec_t::get_frame(decoded_t* out) {
  if (!got_output_ || !frame_) return kErrNoPicture;
  if (!out) return kErrBadArgument;
  int w = frame_->width, h = frame_->height;
  uint8_t* planes[3] = {frame_->data[0], frame_->data[1], frame_->data[2]};
  int strides[3] = {frame_->linesize[0], frame_->linesize[1], frame_->linesize[2]};
  int32_t shown_w = w, shown_h = h;
  if (kind_ == kKindJpeg && owns_context_) photo_shown_size(w, h, &shown_w, &shown_h);
  const bool planar420 =
      frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P;
  const uint32_t colour = picture_colour(frame_);
  if (!planar420 || shown_w != w || shown_h != h) {
    const int32_t r = convert(shown_w, shown_h, colour, planes, strides);
    if (r < 0) return r;
    w = shown_w;
    h = shown_h;
  }
  out->type = kKindPicture;
  out->bits = 8;
  out->colour = colour;
  for (int i = 0; i < 3; ++i) {
    out->planes[i] = planes[i];
    out->strides[i] = strides[i];
  }
  out->width = w;
  out->height = h;
  pts_ = frame_->best_effort_timestamp;
  duration_ = frame_->pkt_duration;
  return 0;
}

int32_t ff_videodec_t::convert(int out_width, int out_height, uint32_t colour, uint8_t* planes[3],
                               int strides[3]) {
  const int w = frame_->width, h = frame_->height;
  const int flags = out_width == w && out_height == h ? SWS_BICUBIC : SWS_AREA;
  const sws_key_t key{w, h, frame_->format, out_width, out_height, flags, colour};
  if (!sws_ || !(key == sws_key_)) {
    sws_freeContext(sws_);
    sws_ = sws_getContext(w, h, AVPixelFormat(frame_->format), out_width, out_height,
                          AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
    if (!sws_) return kErrNoMemory;
    // The picture keeps its range: swscale would read a YUVJ format as full range and write
    // YUV420P as limited, and knows nothing of the range a frame of another format has.
    int *in_table = nullptr, *out_table = nullptr, in_full = 1, out_full = 0, brightness = 0,
        contrast = 1 << 16, saturation = 1 << 16;
    sws_getColorspaceDetails(sws_, &in_table, &in_full, &out_table, &out_full, &brightness,
                             &contrast, &saturation);
    const int full = (colour & Morvia::kColourFullRange) ? 1 : 0;
    const int* table =
        sws_getCoefficients((colour & Morvia::kColourBt709) ? SWS_CS_ITU709 : SWS_CS_ITU601);
    if (sws_setColorspaceDetails(sws_, table, is_yuv(frame_->format) ? full : in_full, table, full,
                                 brightness, contrast, saturation) < 0) {
      sws_freeContext(sws_);
      sws_ = nullptr;
      return kErrScale;
    }
    sws_key_ = key;
  }
  // Rows and columns rounded up to even: the video sink copies even-sized pictures, so an
  // odd picture's extra luma row and column must exist (zeroed) in the buffer.
  const int ys = (out_width + 31) & ~31;
  const int cs = ys / 2;
  const int h2 = (out_height + 1) & ~1;
  const int ch = h2 / 2;
  const size_t need = size_t(ys) * h2 + 2 * size_t(cs) * ch;
  if (need > conversion_size_) {
    av_free(conversion_);
    conversion_ = static_cast<uint8_t*>(av_mallocz(need));
    conversion_size_ = conversion_ ? need : 0;
    if (!conversion_) return kErrConversionBuffer;
  }
  uint8_t* dst[4] = {conversion_, conversion_ + size_t(ys) * h2,
                     conversion_ + size_t(ys) * h2 + size_t(cs) * ch, nullptr};
  int dst_strides[4] = {ys, cs, cs, 0};
  if (sws_scale(sws_, frame_->data, frame_->linesize, 0, h, dst, dst_strides) < 1) return kErrScale;
  for (int i = 0; i < 3; ++i) {
    planes[i] = dst[i];
    strides[i] = dst_strides[i];
  }
  return 0;
}

int32_t ff_videodec_t::get_timing(timing_t* out) {
  if (out) {
    out->pts = pts_;
    out->duration = duration_;
  }
  return 0;
}

int32_t ff_videodec_t::flush() {
  if (context_) avcodec_flush_buffers(context_);
  return 0;
}

int32_t ff_videodec_t::drop_buffers() {
  // A video stream's next picture refers to the ones before it: only photos stand alone.
  if (!owns_context_ || kind_ != kKindJpeg) return 0;
  avcodec_free_context(&context_);
  free_pictures();
  return 0;
}

int32_t ff_videodec_t::close() {
  if (owns_context_) avcodec_free_context(&context_);
  context_ = nullptr;
  free_pictures();
  opened_ = false;
  return 0;
}

void ff_videodec_t::free_pictures() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  sws_freeContext(sws_);
  sws_ = nullptr;
  av_freep(&conversion_);
  conversion_size_ = 0;
  got_output_ = false;
}

}  // namespace ns_liveplay
