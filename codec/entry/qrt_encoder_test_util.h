#pragma once
// Builds encoder sequences and drives the public encoder object in tests.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/entry/qrt_codec.h"
#include "codec/kernels/color_adapt/qrt_color_adapt_kernels.h"

namespace qrt_test {

struct LayerSpec {
  int width, height;
  int temporal = 1;
  int32_t bitrate = 0;  // 0: fixed QP
  int qp = 28;
  int profile = 2;
};

// A valid camera sequence (usage 0..3) for the connect mode; keeps its layer records alive.
struct Sequence {
  Sequence(int connect_mode, const std::vector<LayerSpec>& specs, float rate = 30) {
    layers.resize(specs.size());
    rates.resize(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
      const LayerSpec& s = specs[i];
      ns_avc::qrtEncLayerParam& l = layers[i];
      l = ns_avc::qrtEncLayerParam{};
      l.stSize = {s.width, s.height};
      l.nFrameRate = rate;
      l.nProfileIdx = static_cast<int8_t>(s.profile);
      l.nLevelIdx = connect_mode == 0 ? 12 : -1;
      l.nTemporalLayerNum = static_cast<int8_t>(s.temporal);
      for (int j = 0; j < s.temporal; ++j)
        rates[i].push_back(rate / static_cast<float>(1 << (s.temporal - 1 - j)));
      l.nTemporalFrameRate = rates[i].data();
      l.nBitrate = s.bitrate;
      l.nFixQp = s.bitrate ? -1 : s.qp;
      l.stRandomAccessCtrl = {0, 0, -1};
      l.stReferenceFrameCtrl = {static_cast<uint8_t>(s.temporal == 3 ? 2 : 1), 1, 0};
      l.nLayerQosLevel = 1;
      l.nLayerComplexityLevel = 1;
    }
    seq.nInputFrameRate = seq.nActualFrameRate = rate;
    seq.nConnectMode = connect_mode;
    seq.nSourceLevel = 1;
    seq.nSeqQosLevel = 1;
    seq.nSpatialLayerNum = static_cast<int32_t>(specs.size());
    seq.pLayers = layers.data();
  }
  Sequence(const Sequence&) = delete;

  ns_avc::qrtEncSeqParam seq{};
  std::vector<ns_avc::qrtEncLayerParam> layers;
  std::vector<std::vector<float>> rates;
};

// An I420 input picture with its (empty) change record.
struct Input {
  Input(int w, int h) : width(w), height(h), mem(static_cast<size_t>(w) * h * 3 / 2, 128) {
    pic.width = pic.crop_width = w;
    pic.height = pic.crop_height = h;
    pic.format = kQrtI420;
    pic.plane[0] = mem.data();
    pic.plane[1] = mem.data() + w * h;
    pic.plane[2] = pic.plane[1] + (w / 2) * (h / 2);
    pic.stride[0] = w;
    pic.stride[1] = pic.stride[2] = w / 2;
    pic.size[0] = w * h;
    pic.size[1] = pic.size[2] = (w / 2) * (h / 2);
    pic.aux = &change;
    pic.aux_size = sizeof change;
  }
  Input(const Input&) = delete;
  void Fill(const uint8_t* frame) { std::memcpy(mem.data(), frame, mem.size()); }

  int width, height;
  std::vector<uint8_t> mem;
  ns_avc::qrtEncChangeInfo change{nullptr, 0, 0};
  qrtPicture pic;
};

// Turns a studio-range input into the full-range values that the screen usages' conversion turns
// back into exactly it (the encode tool hands them studio-range input so).
inline void ToFullRange(Input* in) {
  const size_t luma = static_cast<size_t>(in->width) * in->height;
  for (size_t k = 0; k < in->mem.size(); ++k)
    in->mem[k] =
        k < luma ? ns_vpp::qrtLumaFullFor(in->mem[k]) : ns_vpp::qrtChromaFullFor(in->mem[k]);
}

using EncoderPtr = std::unique_ptr<qrtIEncoder, int (*)(qrtIReleasable*)>;

// An encoder of `usage` on the frame clock with the sequence set (and at most `threads` worker
// threads when not 0, so that the slices do not follow the machine); null (and a test failure)
// when a step fails.
inline EncoderPtr OpenOnFrameClock(int usage, const Sequence& seq, int32_t threads = 0) {
  EncoderPtr none(nullptr, &qrtReleaseObject);
  qrtIReleasable* object = nullptr;
  EXPECT_EQ(qrtCreateEncoder(&object, usage), 0);
  if (!object) return none;
  EncoderPtr enc(static_cast<qrtIEncoder*>(object), &qrtReleaseObject);
  qrtInitParam param;
  int32_t frame_clock = 1;
  const bool ok = enc->Init(&param, 0) == 0 && enc->Option(3, &frame_clock, nullptr) == 0 &&
                  (threads == 0 || enc->Option(4, &threads, nullptr) == 0) &&
                  enc->SetParameter(1, &seq.seq) == 0;
  EXPECT_TRUE(ok) << "encoder set-up";
  return ok ? std::move(enc) : std::move(none);
}

// A reconstruction record of the layer's 16-aligned size.
struct Recon {
  void Ensure(int w, int h) {
    aw = (w + 15) & ~15;
    ah = (h + 15) & ~15;
    vw = w;
    vh = h;
    mem.assign(static_cast<size_t>(aw) * ah * 3 / 2, 0);
    pic = qrtPicture{};
    pic.width = aw;
    pic.height = ah;
    pic.format = kQrtI420;
    ns_util::qrtSetPicturePlanes(&pic, mem.data());
  }
  // A record of w x h into which `enc` copies each reconstruction (option 0x800002).
  bool Keep(qrtIEncoder* enc, int w, int h) {
    Ensure(w, h);
    qrtPicture* record = &pic;
    return enc->Option(0x800002, nullptr, &record) == 0;
  }
  // Appends the visible part as I420.
  void AppendVisible(std::vector<uint8_t>* out) const {
    for (int p = 0; p < 3; ++p) {
      const int w = p ? vw / 2 : vw, h = p ? vh / 2 : vh;
      for (int y = 0; y < h; ++y) {
        const uint8_t* row = pic.plane[p] + static_cast<size_t>(y) * pic.stride[p];
        out->insert(out->end(), row, row + w);
      }
    }
  }
  int aw = 0, ah = 0, vw = 0, vh = 0;
  std::vector<uint8_t> mem;
  qrtPicture pic;
};

// NAL unit types of an entry's units, in order.
inline std::vector<int> NalTypes(const ns_avc::qrtEncLayerOutput& e) {
  std::vector<int> t;
  for (uint32_t i = 0; i < e.nNalNum; ++i) t.push_back(e.pNals[i].pNal[0] & 0x1f);
  return t;
}

// `frames` I420 pictures of w x h from FFmpeg's lavfi filter graph; empty when FFmpeg gives
// fewer bytes.
inline std::vector<uint8_t> LavfiClip(const std::string& graph, int w, int h, int frames) {
  const std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i \"" + graph + "\" -frames:v " +
                          std::to_string(frames) + " -f rawvideo -pix_fmt yuv420p -";
  std::vector<uint8_t> clip(static_cast<size_t>(w) * h * 3 / 2 * static_cast<size_t>(frames));
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  const size_t got = fread(clip.data(), 1, clip.size(), p);
  pclose(p);
  if (got != clip.size()) return {};
  return clip;
}

}  // namespace qrt_test
