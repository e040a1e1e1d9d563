#pragma once
// Encode sessions: drive the encoder core of one spatial layer per picture (qrtCEncodeSession,
// connect modes 0..2) or of up to four layers coded in parallel on the codec's pool
// (qrtCEncodeMultiSpatialSession, connect mode 3). A session asks the scheduler whether and how
// a layer codes the input, preprocesses the input into the core's input picture, lets the core
// code it and writes the NAL units as Annex B into the layer's output entry.
//
// Threads: the caller's thread drives a session. The multi-spatial session prepares every
// layer's picture on the caller's thread (the preprocessing objects share one processing
// object), then codes lower layers on pool threads while the top layer codes on the caller's
// thread; each layer owns its child session, core, buffers and output entry, and touches only
// its own scheduler state. The caller's thread waits for all of them before Encode returns.

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_enc_bitstream.h"
#include "codec/avc/encoder/qrt_enc_params.h"
#include "codec/avc/encoder/qrt_enc_preprocess.h"
#include "codec/avc/encoder/qrt_enc_schedule.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/avc/encoder/qrt_input_chain.h"
#include "codec/base/qrt_picture.h"
#include "codec/vpp/util/qrt_thread_mgr_wrapper.h"
#include "codec/vpp/util/qrt_trace.h"

namespace ns_avc {

class qrtCEncoderCore;
class qrtCYuvPicture;

// What a session needs of its owner; none of it is owned.
struct qrtEncSessionEnv {
  qrtCEncodeConfig* config = nullptr;
  qrtCEncScheduler* scheduler = nullptr;
  qrtCEncPreprocess* preprocess = nullptr;  // the wrapper's (single role, or the parent)
  qrtIEventCallBack* events = nullptr;
};

class qrtCEncodeSession {
 public:
  explicit qrtCEncodeSession(const qrtEncSessionEnv& env);
  virtual ~qrtCEncodeSession();
  qrtCEncodeSession(const qrtCEncodeSession&) = delete;
  qrtCEncodeSession& operator=(const qrtCEncodeSession&) = delete;

  virtual qrtStatus Init(int layer_count, int layer_index, int slot_index);
  virtual qrtStatus Uninit();
  // Codes the input on this session's layer; output entry 0 (single session) receives it.
  virtual qrtStatus Encode(const qrtPicture* input, qrtEncOutput* output);
  // 0x800002: *value is the picture record (a qrtPicture*) the reconstruction is copied into.
  virtual qrtStatus Option(uint32_t type, void* object, void* value);
  // Fills the core's input picture from the input at the layer's size; scene (may be null) is
  // the picture a scene change is measured against.
  virtual qrtStatus Preprocess(qrtCYuvPicture* core_picture, const qrtPicture& input,
                               const qrtPicture* scene);

  // The steps of one picture, as the multi-spatial session runs them for a child: the pre-step
  // (true: the layer codes this input), the picture's preparation on the caller's thread, then
  // the coding into the given entry (on any thread).
  qrtStatus PreStep(bool* codes);
  qrtStatus Prepare(const qrtPicture& input, uint16_t pic_id, bool* ready);
  qrtStatus Code(qrtEncLayerOutput* entry);
  void SetReconRecord(qrtPicture* record) { recon_ = record; }
  // An input the multi-spatial session dropped before any layer saw it: the frame clock of the
  // rate control still moves on by one input.
  void CountDroppedInput() { ++inputs_; }
  // An input this layer does not code: what it changed is coded with the next picture.
  qrtStatus KeepDroppedChanges(const qrtPicture& input) {
    return env_.preprocess->CarryDroppedChanges(input);
  }
  // A child's own preprocessing object (made from the parent's).
  void SetPreprocess(qrtCEncPreprocess* pre) { env_.preprocess = pre; }

  bool Initialised() const { return initialised_; }
  int LayerIndex() const { return layer_; }
  const qrtEncLayerOutput& Entry() const { return entry_; }

 protected:
  qrtStatus Fail(qrtStatus st);
  // With a transcoding source: the helper follows the layer's grid and decides how the source
  // steers mode decision.
  qrtStatus UpdateHelper();

  qrtEncSessionEnv env_;
  int layer_ = 0, layer_count_ = 0, slot_ = 0;
  std::unique_ptr<qrtCEncoderCore> core_;
  std::unique_ptr<ns_util::qrtCErrHelp> trace_;
  bool initialised_ = false;
  int trace_armed_ = -1;
  int since_idr_ = 0;
  int since_cut_ = 1 << 16;  // coded pictures since the last scene cut's IDR picture
  int64_t inputs_ = 0;  // inputs seen, the frame clock of the rate control
  uint8_t position_ = 0;
  uint8_t kind_ = 0;
  uint8_t temporal_id_ = 255;
  qrtPicture* recon_ = nullptr;
  // The picture being coded (between Prepare and Code).
  qrtCYuvPicture* pic_ = nullptr;
  uint16_t pic_id_ = 0;
  // Output: Annex B bytes, the NAL table and the picture information.
  uint8_t* annexb_ = nullptr;
  int annexb_capacity_ = 0;
  std::vector<qrtNalIndexEntry> index_;
  std::vector<qrtEncNalInfo> nals_;
  qrtEncPicInfo info_{};
  qrtEncLayerOutput entry_{};
  // The inputs since the last coded picture (single session), for the cut test.
  std::unique_ptr<qrtCInputChain> chain_;
  // The unpredicted share (percent) of the step to this input, and to the last coded one.
  int step_share_ = 0, coded_share_ = 0;
  // Screen usages refine a still screen once a change stops: each picture of an unchanged input
  // lowers the static macroblocks' QP as far as its budget goes, until two in a row
  // (empty_refines_) find nothing left; then unchanged inputs are skipped. `slices`: the
  // picture's slice NAL units.
  void NoteRefinement(int64_t bytes, int slices);
  int empty_refines_ = 2;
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
    qrtEncLayerOutput* entry = nullptr;
    qrtStatus status = 0;
  };

  std::unique_ptr<qrtCEncPreprocess> child_pre_[4];
  std::unique_ptr<qrtCEncodeSession> children_[4];
  qrtPicture* recon_array_ = nullptr;
  ns_util::qrtCThreadMgrWrapper pool_;
  qrtPicture parent_{};
  Item items_[4];
  int last_threads_ = 0;
};

}  // namespace ns_avc
