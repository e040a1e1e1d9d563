#pragma once
// Test driver of the encoder core: the layer configuration an encode session derives for one
// camera layer at a fixed QP, then frame after frame through the core into Annex B, keeping the
// reconstruction of each picture at the visible size.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/encoder/qrt_enc_fast_mb_coder.h"
#include "codec/avc/encoder/qrt_core_layer_config.h"
#include "codec/avc/encoder/qrt_encoder_core.h"
#include "codec/avc/encoder/qrt_sc_encoder_core.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_avc {

struct CoreParams {
  int profile = 100;
  bool cabac = false;
  bool multi_pps = false;
  bool weighted = false;
  bool matrices = false;
  int refs = 1;
  int threads = 1;
  int qp = 30;
  int deblock[3] = {0, 0, 0};
  int slice_bytes = 0;
  bool screen = false;  // the screen-content core
  // Configuration values set after the derivation (index, value).
  std::vector<std::pair<int, int>> values;
  std::string Name() const {
    std::string v;
    for (const auto& [k, x] : values) v += " [" + std::to_string(k) + "]=" + std::to_string(x);
    return "profile " + std::to_string(profile) + (cabac ? " cabac" : " cavlc") +
           (multi_pps ? " multi-pps" : "") + (weighted ? " weighted" : "") +
           (matrices ? " matrices" : "") + " refs " + std::to_string(refs) + " threads " +
           std::to_string(threads) + " qp " + std::to_string(qp) + " deblock " +
           std::to_string(deblock[0]) + ":" + std::to_string(deblock[1]) + ":" +
           std::to_string(deblock[2]) + " slice bytes " + std::to_string(slice_bytes) +
           (screen ? " screen" : "") + v;
  }
};

// The derived configuration of a w x h layer with the tools of p; false when refused.
inline bool MakeLayerConfig(int w, int h, const CoreParams& p, qrtEncLayerConfig* out) {
  if (qrtFailed(qrtDeriveCoreLayerConfig({w, h, 30, p.profile, p.qp, p.refs, p.slice_bytes}, out)))
    return false;
  qrtEncLayerConfig& c = *out;
  c[kQrtEntropyMode] = p.cabac ? 2 : 1;
  c[kQrtMultiPps] = p.multi_pps;
  c[kQrtMainProfileTools] = p.weighted;
  c[kQrtScalingMatrices] = p.matrices;
  c[kQrtDeblockIdc] = p.deblock[0];
  c[kQrtDeblockAlphaDiv2] = p.deblock[1];
  c[kQrtDeblockBetaDiv2] = p.deblock[2];
  c[kQrtMaxThreads] = p.threads;
  for (const auto& [k, x] : p.values) c.v[k] = x;
  return true;
}

// Copies a visible-size I420 frame into the coded picture, edges repeated.
inline void FillSource(const uint8_t* f, int w, int h, qrtCYuvPicture* pic) {
  pic->FillFromI420(f, w, h);
}

// A w x h luma texture with detail at every scale, as a photograph has: random values on grids
// of 64, 16 and 4 samples, each bilinearly interpolated, summed with decreasing weights.
inline std::vector<uint8_t> MakeTexture(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int> sum(static_cast<size_t>(w) * h, 0);
  for (const auto& [cell, weight] : {std::pair{64, 6}, std::pair{16, 3}, std::pair{4, 2}}) {
    const int gw = w / cell + 2, gh = h / cell + 2;
    std::vector<int> grid(static_cast<size_t>(gw) * gh);
    for (int& g : grid) g = static_cast<int>(rng() % 64);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int gx = x / cell, gy = y / cell, fx = x % cell, fy = y % cell;
        const int* r0 = &grid[static_cast<size_t>(gy) * gw + gx];
        const int* r1 = r0 + gw;
        const int top = r0[0] * (cell - fx) + r0[1] * fx, bottom = r1[0] * (cell - fx) + r1[1] * fx;
        sum[static_cast<size_t>(y) * w + x] += weight * (top * (cell - fy) + bottom * fy) / (cell * cell);
      }
  }
  std::vector<uint8_t> out(sum.size());
  for (size_t i = 0; i < sum.size(); ++i) out[i] = static_cast<uint8_t>(std::min(255, 16 + sum[i] / 3));
  return out;
}

class CoreDriver {
 public:
  // fast: every slice runs the fast macroblock coder instead of the mode-deciding encoder.
  CoreDriver(int w, int h, const CoreParams& p, uint32_t cpu = ns_util::qrtCpuFeatures(),
             bool fast = false)
      : w_(w), h_(h) {
    ok_ = MakeLayerConfig(w, h, p, &cfg_);
    EXPECT_TRUE(ok_) << p.Name();
    qrtStatus st = 0;
    if (p.screen)
      core_ = qrtCScEncoderCore::Create(cpu, &st);
    else
      core_ = qrtCEncoderCore::Create(0, cpu, &st);
    EXPECT_EQ(st, 0);
    if (!ok_ || !core_) return;
    if (fast) core_->SetMbCoderFactory([cpu] { return qrtCEncFastMbCoder::Create(cpu, nullptr); });
    init_status_ = core_->Init(&cfg_);
    cw_ = cfg_[kQrtAlignedWidth];
    ch_ = cfg_[kQrtAlignedHeight];
    recon_.resize(static_cast<size_t>(cw_ * ch_ * 3 / 2));
    rec_.width = cw_;
    rec_.height = ch_;
    rec_.format = kQrtI420;
    ns_util::qrtSetPicturePlanes(&rec_, recon_.data());
    core_->Option(kQrtCoreOptionRecon, nullptr, &rec_);
  }

  qrtStatus InitStatus() const { return init_status_; }
  qrtCEncoderCore& Core() { return *core_; }
  qrtCScEncoderCore& ScreenCore() { return static_cast<qrtCScEncoderCore&>(*core_); }
  qrtEncLayerConfig& Config() { return cfg_; }

  // Encodes one visible-size frame; appends its Annex B bytes and its reconstruction.
  qrtStatus Encode(const uint8_t* frame, uint8_t kind = kQrtPicP, uint8_t temporal_id = 0,
                   int capacity = 1 << 26) {
    qrtCYuvPicture* pic = nullptr;
    qrtStatus st = core_->AcquireSourcePicture(&pic);
    if (qrtFailed(st)) return st;
    FillSource(frame, w_, h_, pic);
    pic->kind = kind;
    pic->temporal_id = temporal_id;
    pic->pic_id = static_cast<uint16_t>(pictures_++);
    qrtCEncBitstream* writers[qrtCEncoderCore::kMaxThreads];
    int count = 0;
    st = core_->EncodePicture(pic, capacity, writers, &count, &nals_);
    if (qrtFailed(st)) return st;
    for (int i = 0; i < count; ++i) {
      uint8_t* start = nullptr;
      int cap = 0;
      writers[i]->GetBuffer(&start, &cap);
      const uint32_t* ends = writers[i]->NalEnds();
      for (int k = 0; k < writers[i]->NalCount(); ++k)
        nal_bytes_.push_back(static_cast<int>((ends[k] - (k ? ends[k - 1] : 0)) / 8));
      std::vector<uint8_t> out(static_cast<size_t>(qrtAnnexBBound(cap, writers[i]->NalCount())));
      int len = 0;
      st = qrtWriteAnnexBNals(nullptr, ends, writers[i]->NalCount(), out.data(),
                              static_cast<int>(out.size()), start, &len);
      if (qrtFailed(st)) return st;
      stream_.insert(stream_.end(), out.begin(), out.begin() + len);
    }
    writer_count_ = count;
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? w_ / 2 : w_, ph = p ? h_ / 2 : h_;
      for (int y = 0; y < ph; ++y)
        recons_.insert(recons_.end(), rec_.plane[p] + y * rec_.stride[p],
                       rec_.plane[p] + y * rec_.stride[p] + pw);
    }
    return 0;
  }

  const std::vector<uint8_t>& Stream() const { return stream_; }
  const std::vector<uint8_t>& Recons() const { return recons_; }
  // RBSP bytes of every NAL unit written, in order.
  const std::vector<int>& NalBytes() const { return nal_bytes_; }
  int LastNalCount() const { return nals_; }
  int LastWriterCount() const { return writer_count_; }

 private:
  int w_, h_, cw_ = 0, ch_ = 0;
  bool ok_ = false;
  qrtEncLayerConfig cfg_{};
  std::unique_ptr<qrtCEncoderCore> core_;
  qrtStatus init_status_ = -1;
  std::vector<uint8_t> recon_;
  qrtPicture rec_{};
  std::vector<uint8_t> stream_, recons_;
  std::vector<int> nal_bytes_;
  int pictures_ = 0, nals_ = 0, writer_count_ = 0;
};

}  // namespace ns_avc
