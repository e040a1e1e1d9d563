#pragma once
// Encode sessions: drive the encoder core of one spatial layer per picture (qrtCEncodeSession,
// connect modes 0..2) or of up to four layers coded in parallel on the codec's pool
// (qrtCEncodeMultiSpatialSession, connect mode 3). A session asks the picture steps whether and
// how a layer codes the input, prepares the core's input picture at the layer's size, lets the
// core code it and writes the NAL units as Annex B into the layer's output entry.
//
// Threads: the caller's thread drives a session. The multi-spatial session codes lower layers on
// pool threads while the top layer codes on the caller's thread; each layer owns its child
// session, core, buffers and output entry, and the caller's thread waits for all of them before
// Encode returns.

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_enc_bitstream.h"
#include "codec/avc/encoder/qrt_enc_params.h"
#include "codec/avc/encoder/qrt_enc_picture_steps.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/base/qrt_picture.h"
#include "codec/vpp/core/qrt_vpp.h"
#include "codec/vpp/util/qrt_thread_mgr_wrapper.h"
#include "codec/vpp/util/qrt_trace.h"

namespace ns_avc {

class qrtCEncoderCore;
class qrtCYuvPicture;

// An I420 picture the session owns: 16-aligned planes, cleared on (re)allocation.
struct qrtEncI420Buffer {
  qrtStatus Ensure(int width, int height);
  std::vector<uint8_t> mem;
  qrtPicture pic;
};

// What a session needs of its owner; none of it is owned.
struct qrtEncSessionEnv {
  qrtCEncodeConfig* config = nullptr;
  qrtCEncPictureSteps* steps = nullptr;
  qrtIVpp* vpp = nullptr;
  qrtIEventCallBack* events = nullptr;
};

// Preprocessing roles.
enum qrtEncPreprocRole : int { kQrtRoleSingle = 0, kQrtRoleParent = 1, kQrtRoleChild = 2 };

class qrtCEncodeSession {
 public:
  explicit qrtCEncodeSession(const qrtEncSessionEnv& env, int role = kQrtRoleSingle);
  virtual ~qrtCEncodeSession();
  qrtCEncodeSession(const qrtCEncodeSession&) = delete;
  qrtCEncodeSession& operator=(const qrtCEncodeSession&) = delete;

  virtual qrtStatus Init(int layer_count, int layer_index, int slot_index);
  virtual qrtStatus Uninit();
  // Codes the input on this session's layer; output entry 0 (single session) receives it.
  virtual qrtStatus Encode(const qrtPicture* input, qrtEncOutput* output);
  // 0x800002: *value is the picture record (a qrtPicture*) the reconstruction is copied into.
  virtual qrtStatus Option(uint32_t type, void* object, void* value);
  // Fills the core's input picture from the input at the layer's size.
  virtual qrtStatus Preprocess(qrtCYuvPicture* core_picture, const qrtPicture& input);

  // The multi-spatial session's use of a child: the pre-step alone (true: the layer codes this
  // input), then the coding into the given entry with the picture id taken at the pre-step.
  qrtStatus PreStep(bool* codes);
  qrtStatus Code(const qrtPicture& input, qrtEncLayerOutput* entry, uint16_t pic_id);
  void SetReconRecord(qrtPicture* record) { recon_ = record; }

  bool Initialised() const { return initialised_; }
  int LayerIndex() const { return layer_; }
  const qrtEncLayerOutput& Entry() const { return entry_; }

 protected:
  qrtStatus Fail(qrtStatus st);
  qrtStatus ScaleInto(const qrtPicture& src, qrtPicture* dst, int width, int height, int32_t scale,
                      bool grid_fit);

  qrtEncSessionEnv env_;
  int role_;
  int layer_ = 0, layer_count_ = 0, slot_ = 0;
  std::unique_ptr<qrtCEncoderCore> core_;
  std::unique_ptr<ns_util::qrtCErrHelp> trace_;
  bool initialised_ = false;
  int trace_armed_ = -1;
  int skip_counter_ = 0;
  int since_idr_ = 0;
  uint8_t position_ = 0;
  uint8_t kind_ = 0;
  uint8_t temporal_id_ = 255;
  qrtPicture* recon_ = nullptr;
  // Output: Annex B bytes, the NAL table and the picture information.
  uint8_t* annexb_ = nullptr;
  int annexb_capacity_ = 0;
  std::vector<qrtNalIndexEntry> index_;
  std::vector<qrtEncNalInfo> nals_;
  qrtEncPicInfo info_{};
  qrtEncLayerOutput entry_{};
  // Preprocessing.
  std::unique_ptr<qrtIVpp> own_vpp_;
  qrtEncI420Buffer stage_[3];
  qrtEncI420Buffer parent_;
};

class qrtCEncodeMultiSpatialSession final : public qrtCEncodeSession,
                                            public ns_util::qrtIThreadRoutine {
 public:
  explicit qrtCEncodeMultiSpatialSession(const qrtEncSessionEnv& env);
  ~qrtCEncodeMultiSpatialSession() override;

  qrtStatus Init(int layer_count, int, int) override;
  qrtStatus Uninit() override;
  // Output entry i receives layer i.
  qrtStatus Encode(const qrtPicture* input, qrtEncOutput* output) override;
  // 0x800002: *value points to an array of four picture records, one per layer.
  qrtStatus Option(uint32_t type, void* object, void* value) override;
  qrtStatus Run(void* item) override;

  qrtCEncodeSession* Child(int slot) const { return children_[slot].get(); }
  int LastThreadCount() const { return last_threads_; }

 private:
  struct Item {
    qrtCEncodeSession* child = nullptr;
    int layer = 0;
    uint16_t pic_id = 0;
    qrtEncLayerOutput* entry = nullptr;
    qrtStatus status = 0;
  };

  std::unique_ptr<qrtCEncodeSession> children_[4];
  qrtPicture* recon_array_ = nullptr;
  ns_util::qrtCThreadMgrWrapper pool_;
  const qrtPicture* parent_input_ = nullptr;
  Item items_[4];
  int last_threads_ = 0;
};

}  // namespace ns_avc
