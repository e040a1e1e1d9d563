/*
 * Decodes raw AAC-ELD packets with fdk-aac into 16-bit PCM in the caller's buffer, using one fixed
 * stream configuration. The first decode opens the decoder if open was not called, and start does
 * the real setup. The fdk handle belongs to the object and lives until its destructor, as decoding
 * state carries over from packet to packet.
 */
#include "player/fdk_wrapper.h"

#include <fdk-aac/aacdecoder_lib.h>

#include "player/h/player_log.h"

namespace ns_liveplay {
namespace {
// Object type 39 (ER AAC-ELD), 44100 Hz, 2 channels, frame length 480, no SBR.
UCHAR kEldConfig[] = {0xF8, 0xE8, 0x50, 0x00};
constexpr int kFrameSamples = 1920;  // 480 stereo frames
}  // namespace

fdk_wrapper_t::~fdk_wrapper_t() {
  if (handle_) aacDecoder_Close(handle_);
}

int32_t fdk_wrapper_t::start() {
  // Each decoder owns its handle: players never share (or leak) fdk state.
  HANDLE_AACDECODER h = aacDecoder_Open(TT_MP4_RAW, 1);
  if (!h) {
    player_log("aacDecoder open faild!\n");
    return kErrDecode;
  }
  player_log("conf_len = %d\n", int(sizeof kEldConfig));
  UCHAR* conf[] = {kEldConfig};
  UINT conf_len[] = {sizeof kEldConfig};
  if (aacDecoder_ConfigRaw(h, conf, conf_len) != AAC_DEC_OK) {
    player_log("Unable to set configRaw\n");
    aacDecoder_Close(h);
    return kErrDecode;
  }
  CStreamInfo* info = aacDecoder_GetStreamInfo(h);
  if (!info) {
    player_log("aacDecoder_GetStreamInfo failed!\n");
    aacDecoder_Close(h);
    return kErrDecode;
  }
  player_log(
      "> stream info: channel = %d\tsample_rate = %d\tframe_size = %d\taot = %d\tbitrate = %d\n",
      info->numChannels, info->sampleRate, info->frameSize, int(info->aot), info->bitRate);
  // The old handle is replaced only once the new one is configured, so a failed start leaves it
  // untouched. The failure paths above close just the new handle.
  if (handle_) aacDecoder_Close(handle_);
  handle_ = h;
  return 0;
}

int32_t fdk_wrapper_t::open(int32_t, void*) {
  if (opened_) return 0;
  int32_t r = start();
  if (r != 0) return r;
  opened_ = true;
  return 0;
}

// The return value is the input length whether or not decoding worked, so success shows only in
// *out_bytes, which stays 0 on every failure.
int32_t fdk_wrapper_t::decode_frame(const uint8_t* in, int32_t length, uint8_t* out,
                                    int32_t capacity, int32_t* out_bytes) {
  *out_bytes = 0;
  if (length <= 0) return length;
  UCHAR* buf[] = {const_cast<UCHAR*>(in)};
  UINT size[] = {UINT(length)};
  UINT valid = UINT(length);
  AAC_DECODER_ERROR e = aacDecoder_Fill(handle_, buf, size, &valid);
  if (e != AAC_DEC_OK) {
    player_log("Fill failed: %x\n", unsigned(e));
    return length;
  }
  if (capacity < kFrameSamples * 2) return length;
  e = aacDecoder_DecodeFrame(handle_, reinterpret_cast<INT_PCM*>(out), kFrameSamples, 0);
  if (e != AAC_DEC_OK) {
    if (e == AAC_DEC_NOT_ENOUGH_BITS) player_log("not enough\n");
    player_log("aacDecoder_DecodeFrame : 0x%x\n", unsigned(e));
    return length;
  }
  *out_bytes = kFrameSamples * 2;
  return length;
}

int32_t fdk_wrapper_t::decode(const media_packet_t* in, decoded_t* out) {
  if (!opened_) {
    int32_t r = open(kind_, nullptr);
    if (r != 0) return r;
  }
  if (!in || !in->data || !out || !out->data) return kErrBadArgument;
  int32_t bytes = 0;
  // The returned length says nothing about success, so it is dropped and `bytes` decides. A
  // refused packet leaves out->size at 0 and gives kErrDecode.
  decode_frame(in->data, in->size, out->data, out->size, &bytes);
  out->type = kKindPcm;
  out->bits = 16;
  out->size = bytes;
  return bytes > 0 ? 0 : kErrDecode;
}

}  // namespace ns_liveplay
