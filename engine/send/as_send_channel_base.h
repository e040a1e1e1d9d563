#pragma once
// What the two screen-share send channels do alike: the channel lock, the direct settings
// (encryption filter, bitstream observer, FEC), the picture entry and its counters, and the
// send-path steps that read those settings. Interface is the channel's outside interface (an
// IASInput with the channel's own setters); the channel codes a checked picture in
// EncodeAndSend.
//
// Locks: lock_ (the channel lock) guards every member here; the picture path holds it for its
// whole run, the setters and getters for theirs. Queued setters take only the command list's
// own lock, which the picture path takes inside lock_ to apply them.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "engine/channels/qos/av_sync.h"
#include "engine/channels/rtp/fec_packet.h"
#include "engine/channels/rtp/rtcp_packet.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/send/as_packetizer.h"
#include "engine/send/as_send_common.h"
#include "engine/send/bitstream_observer.h"
#include "engine/send/cursor_shape_stream.h"
#include "engine/send/fec_hooks.h"
#include "engine/send/screen_encoder.h"
#include "engine/send/screen_picture_check.h"

namespace Morvia {

template <class Interface>
class AsSendChannelBase : public Interface {
 public:
  int32_t SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                     const VideoFormat* format, const VideoRect* rect, const VideoRect* changed,
                     uint32_t changed_count, const ASSize* screen_size, uint32_t time) override;
  int32_t LockChannel() override {
    lock_.Lock();
    return kOk;
  }
  int32_t UnlockChannel() override {
    lock_.Unlock();
    return kOk;
  }
  int32_t SetEncryptionFilter(int32_t mode, IBitstreamEncryptionFilter* filter) override;
  int32_t SetBitstreamObserver(IBitstreamObserver_RealTime* observer) override;
  int32_t SetFec(int32_t enabled, uint8_t payload_type) override;
  int32_t GetFec(int32_t* enabled, uint8_t* payload_type) override;
  int32_t GetFrameCounters(uint32_t* input_width, uint32_t* input_height, uint32_t* top_width,
                           uint32_t* top_height, uint32_t* delivered, uint32_t* with_rects,
                           uint32_t* top_encoded, uint32_t* top_sent) override;

  size_t QueuedCommands() { return commands_.Count(); }

 protected:
  // Queues a command of up to seven values, stamped with the time it came.
  void Queue(int code, std::initializer_list<uint32_t> values, bool feedback = false) {
    AsSendCommand c;
    c.code = code;
    c.time = timeGetTime();
    std::copy_n(values.begin(), std::min<size_t>(values.size(), 7), c.values);
    commands_.Queue(std::move(c), feedback);
  }
  // Codes and sends a checked picture; lock_ held, the channel initialised.
  virtual int32_t EncodeAndSend(const ScreenPicture& pic, const ASSize* pair, uint32_t time) = 0;
  // Counts a picture that reached the picture path.
  void CountPicture(const ScreenPicture& pic);
  // The NAL unit as it goes on the wire: encrypted (in encryption_buffer_) when the filter's
  // mode covers it (1: every unit, 2: base-layer units), else as it is.
  int32_t PayloadFor(const uint8_t* data, uint32_t size, bool base_layer, const uint8_t** payload,
                     uint32_t* payload_size, uint8_t* key_index);
  // Shows a top-layer NAL unit to the bitstream observer, if one is set, with the sender
  // clock's time of now when the clock is valid.
  void ShowBitstream(const uint8_t* data, uint32_t size, const BitstreamPictureRecord& picture,
                     uint32_t now);
  // A sender report for the picture at rtp: always for the first one, else at most once a
  // period.
  void MaybeSendReport(IASSessionObj* session, uint32_t channel, uint32_t rtp, uint32_t now,
                       bool first, uint32_t period_ms);

  // Uninit's part that both channels share: leaves the session and lets go of the packet path;
  // release_coders lets go of the channel's own coders while the observer is still set.
  template <class F>
  void ReleaseShared(IASSendObj* identity, F&& release_coders);

  CCritSec lock_;
  bool initialised_ = false;
  CSimpleBufferPool* pool_ = nullptr;
  AsPacketizer packetizer_;
  CursorShapeStream cursor_stream_;
  CursorPacketizer cursor_packetizer_;
  RateMeter rate_meter_;
  int32_t fec_enabled_ = 0;
  uint8_t fec_payload_type_ = 0;
  FecSendContext fec_;
  int32_t encryption_mode_ = 0;
  IBitstreamEncryptionFilter* encryption_ = nullptr;
  std::vector<uint8_t> encryption_buffer_;
  IBitstreamObserver_RealTime* bitstream_observer_ = nullptr;
  SendClock send_clock_;
  uint32_t last_report_ = 0;
  uint32_t report_packets_ = 0, report_octets_ = 0;
  // Read by the getters.
  uint32_t input_width_ = 0, input_height_ = 0, top_width_ = 0, top_height_ = 0;
  uint32_t delivered_ = 0, with_rects_ = 0, top_encoded_ = 0, top_sent_ = 0;
  AsSendCommandList commands_;
};

template <class Interface>
int32_t AsSendChannelBase<Interface>::SetPicture(uint32_t identity, const uint8_t* data,
                                                 uint32_t length, const VideoFormat* format,
                                                 const VideoRect* rect, const VideoRect* changed,
                                                 uint32_t changed_count, const ASSize* screen_size,
                                                 uint32_t time) {
  ScreenPicture pic;
  const int32_t check =
      MakeScreenPicture(identity, data, length, format, rect, changed, changed_count, &pic);
  if (check != kOk) return check;
  // The session may drop the last outside reference from inside a send; the channel stays
  // until this picture is done.
  this->AddRef();
  int32_t r = kErrFail;
  {
    CAutoLock<CCritSec> hold(lock_);
    if (initialised_) r = EncodeAndSend(pic, screen_size, time);
  }
  this->Release();
  return r;
}

template <class Interface>
int32_t AsSendChannelBase<Interface>::SetEncryptionFilter(int32_t mode,
                                                          IBitstreamEncryptionFilter* filter) {
  if (mode != 0 && !filter) return kErrInvalidArg;
  CAutoLock<CCritSec> hold(lock_);
  encryption_mode_ = mode;
  encryption_ = mode != 0 ? filter : nullptr;
  if (!encryption_) std::vector<uint8_t>().swap(encryption_buffer_);
  return kOk;
}

template <class Interface>
int32_t AsSendChannelBase<Interface>::SetBitstreamObserver(IBitstreamObserver_RealTime* o) {
  CAutoLock<CCritSec> hold(lock_);
  bitstream_observer_ = o;
  return kOk;
}

template <class Interface>
int32_t AsSendChannelBase<Interface>::SetFec(int32_t enabled, uint8_t payload_type) {
  CAutoLock<CCritSec> hold(lock_);
  if (!FecSendHooks::SetPayloadType(&fec_, payload_type)) return kErrInvalidArg;
  fec_payload_type_ = payload_type;
  fec_enabled_ = enabled != 0 ? 1 : 0;
  return kOk;
}

template <class Interface>
int32_t AsSendChannelBase<Interface>::GetFec(int32_t* enabled, uint8_t* payload_type) {
  if (!enabled || !payload_type) return kErrInvalidArg;
  CAutoLock<CCritSec> hold(lock_);
  if (*enabled != 0) *enabled = fec_enabled_;
  if (*payload_type != 0) *payload_type = fec_payload_type_;
  return kOk;
}

template <class Interface>
int32_t AsSendChannelBase<Interface>::GetFrameCounters(uint32_t* input_width,
                                                       uint32_t* input_height, uint32_t* top_width,
                                                       uint32_t* top_height, uint32_t* delivered,
                                                       uint32_t* with_rects, uint32_t* top_encoded,
                                                       uint32_t* top_sent) {
  CAutoLock<CCritSec> hold(lock_);
  if (input_width) *input_width = input_width_;
  if (input_height) *input_height = input_height_;
  if (top_width) *top_width = top_width_;
  if (top_height) *top_height = top_height_;
  if (delivered) *delivered = delivered_;
  if (with_rects) *with_rects = with_rects_;
  if (top_encoded) *top_encoded = top_encoded_;
  if (top_sent) *top_sent = top_sent_;
  return kOk;
}

template <class Interface>
template <class F>
void AsSendChannelBase<Interface>::ReleaseShared(IASSendObj* identity, F&& release_coders) {
  if (identity->session && initialised_) identity->session->ClearSendOwner();
  identity->session = nullptr;
  initialised_ = false;
  commands_.Clear();
  cursor_stream_.Reset();
  release_coders();
  cursor_packetizer_.Clear();
  packetizer_.Reset();
  FecSendHooks::Clear(&fec_);
  send_clock_.ResetMs();
  rate_meter_ = RateMeter{};
  std::vector<uint8_t>().swap(encryption_buffer_);
  identity->observer = nullptr;
  identity->channelId = 0;
  if (pool_) {
    pool_->Drop();
    pool_ = nullptr;
  }
}

template <class Interface>
void AsSendChannelBase<Interface>::CountPicture(const ScreenPicture& pic) {
  ++delivered_;
  if (pic.rectCount != 0) ++with_rects_;
  input_width_ = pic.visible.width;
  input_height_ = pic.visible.height;
}

template <class Interface>
int32_t AsSendChannelBase<Interface>::PayloadFor(const uint8_t* data, uint32_t size,
                                                 bool base_layer, const uint8_t** payload,
                                                 uint32_t* payload_size, uint8_t* key_index) {
  *payload = data;
  *payload_size = size;
  *key_index = 0;
  if (!encryption_ || !(encryption_mode_ == 1 || (encryption_mode_ == 2 && base_layer))) return kOk;
  const int32_t r = EncryptNalUnit(encryption_, data, size, &encryption_buffer_, key_index);
  if (r != kOk) return r;
  *payload = encryption_buffer_.data();
  *payload_size = uint32_t(encryption_buffer_.size());
  return kOk;
}

template <class Interface>
void AsSendChannelBase<Interface>::ShowBitstream(const uint8_t* data, uint32_t size,
                                                 const BitstreamPictureRecord& picture,
                                                 uint32_t now) {
  if (!bitstream_observer_) return;
  uint64_t ntp = 0;
  uint32_t unused = 0;
  const bool valid = send_clock_.Convert(&ntp, &unused, now);
  bitstream_observer_->OnBitstream(data, size, 0, 0, 0, valid, valid ? wdn::ntp_to_ms(ntp) : 0,
                                   &picture);
}

template <class Interface>
void AsSendChannelBase<Interface>::MaybeSendReport(IASSessionObj* session, uint32_t channel,
                                                   uint32_t rtp, uint32_t now, bool first,
                                                   uint32_t period_ms) {
  send_clock_.SetRtpReference(rtp, now);
  if (!send_clock_.IsValid()) return;
  if (!first && now - last_report_ <= period_ms) return;
  RtcpSenderInfo info;
  if (!send_clock_.Convert(&info.ntp, &info.rtp_timestamp, now)) return;
  info.packet_count = report_packets_;
  info.octet_count = report_octets_;
  uint8_t buffer[100];
  size_t n = 0;
  if (!rtcp_build_sr(channel, info, nullptr, 0, buffer, sizeof buffer, &n)) return;
  session->SendRtcp(channel, buffer, uint32_t(n));
  last_report_ = now;
}

}  // namespace Morvia
