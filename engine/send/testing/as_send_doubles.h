// Doubles for the screen-share send channel tests: a codec factory on the frame clock that can
// copy each picture's reconstruction out, a session that keeps (or forwards) every datagram and
// may drop the channel from inside a send, and the test pictures.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "codec/entry/qrt_codec.h"
#include "engine/core/share_session.h"
#include "engine/send/engine_encoder.h"

namespace Morvia::test {

// Encoders on the frame clock (no pictures skipped for wall-clock pacing); with a recon size,
// each coded picture's reconstruction is copied into `recon`. The options need the codec's
// configuration, which exists only once it is initialised: a thin wrapper sets them then.
class AsSendCodecFactory final : public IQrtEncoderFactory {
 public:
  AsSendCodecFactory(uint32_t recon_width = 0, uint32_t recon_height = 0)
      : recon(size_t(recon_width) * recon_height * 3 / 2) {
    picture_.width = int(recon_width);
    picture_.height = int(recon_height);
    picture_.format = kQrtI420;
    if (!recon.empty()) ns_util::qrtSetPicturePlanes(&picture_, recon.data());
  }
  qrtIEncoder* Create(int usage) override {
    qrtIReleasable* r = nullptr;
    if (qrtCreateEncoder(&r, usage) != 0) return nullptr;
    return new Wrapped(static_cast<qrtIEncoder*>(r), recon.empty() ? nullptr : &picture_);
  }
  void Destroy(qrtIEncoder* e) override { delete e; }

  std::vector<uint8_t> recon;

 private:
  class Wrapped final : public qrtIEncoder {
   public:
    Wrapped(qrtIEncoder* inner, qrtPicture* recon) : inner_(inner), recon_(recon) {}
    ~Wrapped() override { qrtReleaseObject(inner_); }
    int Init(const qrtInitParam* param, int reserved) override {
      const int r = inner_->Init(param, reserved);
      if (r != 0) return r;
      int32_t frame_clock = 1;
      inner_->Option(kQrtEncOptFrameClock, &frame_clock, nullptr);
      if (recon_) inner_->Option(kQrtEncOptRecon, nullptr, &recon_);
      return 0;
    }
    int Uninit() override { return inner_->Uninit(); }
    int Encode(const qrtPicture* input, ns_avc::qrtEncOutput* output) override {
      return inner_->Encode(input, output);
    }
    int SetParameter(int32_t type, const void* record) override {
      return inner_->SetParameter(type, record);
    }
    int Reserved5(void* a, void* b) override { return inner_->Reserved5(a, b); }
    int Reserved6(void* a) override { return inner_->Reserved6(a); }
    int Option(int32_t type, void* object, void* value) override {
      return inner_->Option(type, object, value);
    }

   private:
    qrtIEncoder* inner_;
    qrtPicture* recon_;
  };
  qrtPicture picture_{};
};

class AsSendSession final : public IASSessionObj {
 public:
  void SetSendOwner(void* value) override { owner = value; }
  void SetChannelEntry(uint32_t, ISessionChannel*) override {}
  void ClearSendOwner() override { owner = nullptr; }
  void RemoveChannelEntry(uint32_t) override {}
  void SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) override {
    IWdNUnknown* drop = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex);
      channels.push_back(channel);
      rtp.emplace_back(data, data + length);
      std::swap(drop, release_on_send);
    }
    if (forward) forward(data, length);
    if (drop) drop->Release();
  }
  void SendRtcp(uint32_t, const uint8_t* data, uint32_t length) override {
    std::lock_guard<std::mutex> hold(mutex);
    rtcp.emplace_back(data, data + length);
  }
  CSimpleBufferPool* GetBufferPool() override { return nullptr; }
  ITaskWorker** GetTaskWorkerSlot() override { return nullptr; }

  size_t RtpCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return rtp.size();
  }

  std::mutex mutex;
  std::vector<std::vector<uint8_t>> rtp;
  std::vector<std::vector<uint8_t>> rtcp;
  std::vector<uint32_t> channels;
  void* owner = nullptr;
  IWdNUnknown* release_on_send = nullptr;  // released (once) from inside the next send
  std::function<void(const uint8_t*, uint32_t)> forward;
};

// A 4:2:0 picture with moving bars, so that every picture changes.
inline std::vector<uint8_t> AsSendTestPicture(uint32_t w, uint32_t h, int seed) {
  std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      p[size_t(y) * w + x] = uint8_t(((x + uint32_t(seed) * 3) / 6 % 2) ? 220 : 30 + y);
  for (size_t i = size_t(w) * h; i < p.size(); ++i) p[i] = uint8_t(128 + (seed & 7));
  return p;
}

}  // namespace Morvia::test
