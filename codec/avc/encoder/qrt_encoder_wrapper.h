#pragma once
// The encoder object behind qrtCreateEncoder: owns the configuration, the processing object,
// the scheduler, the preprocessing and the current encode session, and turns the public calls into them.
// Failures come back folded into the public codes except where a call documents the detailed
// status (see the status table in the tests).
//
// Threads: one caller thread at a time; the session may use the codec's pool inside Encode.

#include <cstdint>
#include <memory>

#include "codec/avc/encoder/qrt_enc_assit.h"
#include "codec/avc/encoder/qrt_enc_preprocess.h"
#include "codec/avc/encoder/qrt_enc_schedule.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/avc/encoder/qrt_encode_session.h"
#include "codec/avc/qrt_encoder.h"
#include "codec/vpp/core/qrt_vpp_loader.h"
#include "codec/vpp/util/qrt_trace.h"

namespace ns_avc {

class qrtCEncoderWrapper final : public qrtIEncoder {
 public:
  explicit qrtCEncoderWrapper(unsigned usage) : usage_(usage) {}
  ~qrtCEncoderWrapper() override;

  int Init(const qrtInitParam* param, int reserved) override;
  int Uninit() override;
  int Encode(const qrtPicture* input, qrtEncOutput* output) override;
  int SetParameter(int32_t type, const void* record) override;
  int Reserved5(void*, void*) override { return 0; }
  int Reserved6(void*) override { return 0; }
  int Option(int32_t type, void* object, void* value) override;

  // Attaches a debug assistant for diagnosis (null detaches): it then sees every SetParameter
  // record and each Encode's streams and input, and writes what its configuration file asks
  // for. It stays attached across Uninit and goes with the object.
  void AttachAssistant(std::unique_ptr<qrtCEncAssit> assistant) {
    assistant_ = std::move(assistant);
  }

  // Test views.
  const qrtCEncodeSession* Session() const { return session_.get(); }
  const qrtCEncodeConfig* Config() const { return config_.get(); }

 private:
  qrtStatus SetParameterDetailed(int32_t type, const void* record);
  qrtStatus CreateSession();

  unsigned usage_;
  qrtInitParam param_{};
  std::unique_ptr<qrtCEncodeConfig> config_;
  std::unique_ptr<ns_util::qrtCVppLoader> vpp_;
  std::unique_ptr<qrtCEncScheduler> scheduler_;
  std::unique_ptr<qrtCEncPreprocess> preprocess_;
  std::unique_ptr<qrtCEncodeSession> session_;
  std::unique_ptr<ns_util::qrtCErrHelp> trace_;
  qrtEncLayerOutput layers_[kQrtEncMaxSpatialLayers]{};
  qrtPicture* recon_ = nullptr;  // Option 0x800002
  std::unique_ptr<qrtCEncAssit> assistant_;
  bool initialised_ = false;
};

}  // namespace ns_avc
