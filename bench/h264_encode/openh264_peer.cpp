// OpenH264 in its own translation unit: its headers and x264's declare the same NAL names.
#include "bench/h264_encode/openh264_peer.h"

#include <wels/codec_api.h>

#include <cstring>

#include "codec/base/qrt_cpu_features.h"

// Sets up an encoder and a decoder that work as a pair: Encode leaves the coded access unit in
// bytes_, and Shown decodes it into shown_. An early return or a failed call leaves ok_ false, so
// check ok() before Encode, which uses enc_ untested.
OpenH264Peer::OpenH264Peer(int w, int h, int bitrate, bool screen, bool cabac, int threads)
    : w_(w), h_(h), shown_(static_cast<size_t>(w) * h, 0),
      dec_(ns_avc::qrtCDecodeCore::Create(ns_util::qrtCpuFeatures())) {
  if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_ || !dec_) return;
  int quiet = WELS_LOG_QUIET;
  enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  enc_->GetDefaultParams(&p);
  p.iUsageType = screen ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.fMaxFrameRate = 30;
  p.iTargetBitrate = bitrate;
  p.iMaxBitrate = bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.bEnableFrameSkip = true;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
  p.iEntropyCodingModeFlag = cabac ? 1 : 0;
  p.uiIntraPeriod = 0;
  // The only spatial layer carries the whole stream, so its size, rate and bitrate repeat the
  // sequence values.
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = w;
  l.iVideoHeight = h;
  l.fFrameRate = 30;
  l.iSpatialBitrate = bitrate;
  l.iMaxSpatialBitrate = bitrate;
  l.uiProfileIdc = cabac ? PRO_HIGH : PRO_BASELINE;
  l.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  l.sSliceArgument.uiSliceNum = static_cast<unsigned int>(threads);
  int format = videoFormatI420;
  ok_ = enc_->InitializeExt(&p) == 0 &&
        enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format) == 0;
}

// Tests enc_ rather than ok_, because the encoder may exist although a later setup step failed.
OpenH264Peer::~OpenH264Peer() {
  if (enc_) {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
}

bool OpenH264Peer::Encode(uint8_t* frame, int64_t index, int64_t* bits) {
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w_;
  pic.iPicHeight = h_;
  pic.iStride[0] = w_;
  pic.iStride[1] = pic.iStride[2] = w_ / 2;
  pic.pData[0] = frame;
  pic.pData[1] = frame + w_ * h_;
  pic.pData[2] = pic.pData[1] + (w_ / 2) * (h_ / 2);
  // Milliseconds, multiplied before dividing so that rounding does not build up: inputs 1, 2 and 3
  // give 33, 66 and 100.
  pic.uiTimeStamp = index * 1000 / 30;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) return false;
  // Emptied even for a skipped input, since Shown takes empty bytes_ as the sign to repeat the
  // last picture.
  bytes_.clear();
  if (info.eFrameType != videoFrameTypeSkip) {
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      int n = 0;
      // A layer's NAL units lie back to back in pBsBuf, so their summed lengths give the size to
      // copy.
      for (int k = 0; k < layer.iNalCount; ++k) n += layer.pNalLengthInByte[k];
      bytes_.insert(bytes_.end(), layer.pBsBuf, layer.pBsBuf + n);
    }
  }
  *bits = static_cast<int64_t>(bytes_.size()) * 8;
  return true;
}

// Call once after each successful Encode: P pictures refer to earlier ones, so the decoder must
// get every coded picture once and in order. Before the first decoded picture the result is all
// zeros.
const uint8_t* OpenH264Peer::Shown() {
  if (bytes_.empty()) return shown_.data();
  ns_avc::qrtDecodedFrame f{};
  bool got = false;
  if (qrtFailed(dec_->DecodeAccessUnit(bytes_.data(), bytes_.size(), &f, &got)) || !got ||
      f.width != w_ || f.height != h_)
    return nullptr;
  // Drops the decoder's row padding, so the returned luma has a stride of w_.
  for (int y = 0; y < h_; ++y)
    std::memcpy(shown_.data() + static_cast<size_t>(y) * w_, f.plane[0] + y * f.stride[0],
                static_cast<size_t>(w_));
  return shown_.data();
}
