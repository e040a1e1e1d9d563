/*
 * Turns one compressed H.263 picture into one packed I420 frame. Decode copies the input into a
 * padded buffer, sends it to the libavcodec context, and passes the received picture to
 * CopyPicture, which fills a frame from the allocator given to Init. Decode fails until Init has
 * succeeded, and lock_ keeps Uninit or Flush from touching the context while a picture is being
 * decoded.
 */
#include "engine/channels/video/video_decoder2_h263.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>

namespace Morvia {

bool CVideoDecoder2_H263::Init(int, IVideoDecoderEventSink*, IVideoFrameAllocator* allocator) {
  CAutoLock lock(lock_);
  UninitLocked();
  if (!allocator) return false;
  allocator->AddRef();
  allocator_ = allocator;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H263);
  if (codec) context_ = avcodec_alloc_context3(codec);
  if (context_) {
    context_->thread_count = 1;
    // A failed open frees the context and nulls context_, so the check below also covers this
    // case.
    if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
  }
  packet_ = av_packet_alloc();
  picture_ = av_frame_alloc();
  if (!context_ || !packet_ || !picture_) {
    UninitLocked();
    return false;
  }
  return true;
}

void CVideoDecoder2_H263::Uninit() {
  CAutoLock lock(lock_);
  UninitLocked();
}

// Needs lock_ held. Accepts a half-built state, because the libavcodec free calls take null
// members and leave them null; Init's failure path relies on this.
void CVideoDecoder2_H263::UninitLocked() {
  avcodec_free_context(&context_);
  av_packet_free(&packet_);
  av_frame_free(&picture_);
  if (allocator_) {
    allocator_->Release();
    allocator_ = nullptr;
  }
  input_.clear();
  input_.shrink_to_fit();
}

void CVideoDecoder2_H263::Flush() {
  CAutoLock lock(lock_);
  if (context_) avcodec_flush_buffers(context_);
}

bool CVideoDecoder2_H263::Decode(const VideoFrameRecord& frame, IVideoFrame** out,
                                 uint8_t* need_key) {
  if (need_key) *need_key = 0;
  if (!out || frame.buffers.size() != 1 || !frame.buffers[0]) return false;
  *out = nullptr;
  const CSimpleBuffer* b = frame.buffers[0];
  const uint32_t length = b->UsedLength();
  if (length == 0 || length > 0x7FFFFFFF - AV_INPUT_BUFFER_PADDING_SIZE) return false;
  CAutoLock lock(lock_);
  if (!context_) return false;
  input_.assign(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(input_.data(), b->Data(), length);
  av_packet_unref(packet_);
  packet_->data = input_.data();
  packet_->size = int(length);
  int r = avcodec_send_packet(context_, packet_);
  if (r == AVERROR(EAGAIN)) {  // a picture left over: take it out first
    av_frame_unref(picture_);
    avcodec_receive_frame(context_, picture_);
    r = avcodec_send_packet(context_, packet_);
  }
  // The packet only borrowed input_, whose storage may move at the next assign, so the pointer is
  // dropped here.
  packet_->data = nullptr;
  packet_->size = 0;
  av_frame_unref(picture_);
  if (r < 0 || avcodec_receive_frame(context_, picture_) < 0) {
    if (r < 0 && need_key) *need_key = 1;
    return false;
  }
  *out = CopyPicture(picture_);
  av_frame_unref(picture_);
  return *out != nullptr;
}

IVideoFrame* CVideoDecoder2_H263::CopyPicture(const AVFrame* p) {
  if (p->format != AV_PIX_FMT_YUV420P || p->width <= 0 || p->height <= 0 || p->width > 8192 ||
      p->height > 8192) {
    return nullptr;
  }
  const uint32_t w = uint32_t(p->width), h = uint32_t(p->height);
  // Chroma rounds up for odd sizes: 5x3 gives two 3x2 planes and 15 + 2 * 6 = 27 bytes, with the
  // last plane at offset 21.
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const uint32_t size = w * h + 2 * cw * ch;
  IVideoFrame* f = nullptr;
  uint8_t* data = nullptr;
  if (allocator_->AllocFrame(size, &f) < 0 || !f) return nullptr;
  if (f->GetDataPointer(&data) < 0 || !data) {
    f->Release();
    return nullptr;
  }
  f->SetDataLength(size);
  const VideoFormat format{kFrameI420, w, h};
  const VideoRect rect{0, 0, w, h};
  f->SetFormat(&format);
  f->SetRect(&rect);
  f->SetFlags(0);
  auto copy = [](const uint8_t* src, int stride, uint8_t* dst, uint32_t width, uint32_t rows) {
    // Source rows can be wider than the picture, so the source advances by stride and the packed
    // copy by width.
    for (uint32_t y = 0; y < rows; ++y) std::memcpy(dst + y * width, src + y * stride, width);
  };
  copy(p->data[0], p->linesize[0], data, w, h);
  copy(p->data[1], p->linesize[1], data + w * h, cw, ch);
  copy(p->data[2], p->linesize[2], data + w * h + cw * ch, cw, ch);
  return f;
}

}  // namespace Morvia
