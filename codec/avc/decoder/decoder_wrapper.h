// The decoder object behind qrtIDecoder: input records in, pictures in the caller's format (I420
// unless the any-format flag allows others) out through the caller's buffer callback (or the
// decoder's own pool), by way of the output chain of qrtCDecPostprocess.
#pragma once
#include <memory>
#include <vector>

#include "codec/avc/decoder/dec_dump.h"
#include "codec/avc/decoder/dec_postprocess.h"
#include "codec/avc/decoder/decode_config.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/qrt_decoder.h"
#include "codec/avc/screen/trc_sc_transcode_core.h"
#include "codec/base/qrt_allocator.h"
#include "codec/vpp/core/qrt_vpp_loader.h"
#include "codec/vpp/util/qrt_trace.h"

namespace ns_avc {

class qrtCDecoderWrapper final : public qrtIDecoder {
 public:
  explicit qrtCDecoderWrapper(int kind) : kind_(kind) {}
  ~qrtCDecoderWrapper() override { Uninit(); }

  int Init(const qrtInitParam* param, int mode) override;
  int Uninit() override;
  int Decode(const qrtDecInput* input, qrtPicture* output) override;
  int DecodeFrame(const qrtDecInput* input, qrtPicture* output) override;
  int SetOption(int32_t code, const void* value) override;
  int GetOption(int32_t code, void* out) override;
  int Reserved7(void*) override { return 0; }
  int Reserved8(void*) override { return 0; }
  int CoreOption(int32_t type, void* pointer, void* out) override;

 private:
  qrtStatus Output(const qrtDecodedFrame& f, qrtPicture* out);
  int Failed(qrtStatus st);

  int kind_;
  int mode_ = 0;
  bool initialised_ = false;
  std::unique_ptr<qrtCDecodeCore> own_core_;         // modes 0 and 2
  std::unique_ptr<qrtCScTranscodeCore> transcoder_;  // mode 1: owns the decode core
  qrtCDecodeCore* core_ = nullptr;
  std::unique_ptr<ns_util::qrtCAllocator> allocator_;
  std::unique_ptr<qrtCDecodeConfig> config_;
  std::unique_ptr<ns_util::qrtCVppLoader> vpp_loader_;  // the output chain's processing object
  std::unique_ptr<qrtCDecPostprocess> post_;            // over vpp_loader_ and allocator_
  std::unique_ptr<ns_util::qrtCErrHelp> trace_;
  bool traced_ = false;                // only the first failure after Init is traced
  std::unique_ptr<qrtCDecDump> dump_;  // on in parse mode only
  bool dump_armed_ = true;             // the first failure after Init or a recorded IDR is written
  std::vector<uint8_t> annexb_;        // NAL pieces joined with start codes
  int settings_[4] = {};
  bool any_format_ = false;
  bool one_piece_ = false;
  int last_stats_[3] = {};
  uint8_t* last_buffer_ = nullptr;  // output of the previous call, released on the next
};

}  // namespace ns_avc
