#pragma once
// Encoder preprocessing: turns the caller's input picture into the I420 picture a layer's core
// codes (colour conversion, rotation, scaling to the layer size, centring with a filled border,
// denoise, colour adaption) and runs the analyses that steer the encoder (content kind and
// scrolling for screen content, scene cuts for camera content). The caller's change rectangles
// follow every geometric step, so the core learns which regions changed in coded coordinates.
//
// Each step is one call of the codec's processing object (qrtIVpp) or of the encoder's content
// and scene-change detectors. A step whose filter the processing object lacks fails the run with
// the processing object's unknown-filter status; nothing is skipped silently.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_enc_change_regions.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/base/qrt_init_param.h"
#include "codec/base/qrt_picture.h"
#include "codec/base/qrt_status.h"
#include "codec/vpp/core/qrt_vpp.h"

namespace ns_avc {

struct qrtContentMaps;
class qrtCContentDetect;
class qrtCSceneChangeDetect;

// What content detection leaves for the top layer's core (pContentInfo).
struct qrtEncContentInfo {
  const qrtContentMaps* maps = nullptr;  // per-macroblock text class, gradient and colours
  int32_t camera = 1;                    // the picture is camera content
};

// Step ids beyond the processing object's filters.
inline constexpr uint32_t kQrtPreCopyI420 = 0x80001;
inline constexpr uint32_t kQrtPreCentre = 0x80002;
inline constexpr uint32_t kQrtPreContent = 0x80003;
inline constexpr uint32_t kQrtPreSceneChange = 0x80004;
// Processing-object filters the chain uses.
inline constexpr uint32_t kQrtPreConvert = 1;
inline constexpr uint32_t kQrtPreRotate = 2;
inline constexpr uint32_t kQrtPreBilinear = 4;
inline constexpr uint32_t kQrtPreDenoise = 8;
inline constexpr uint32_t kQrtPreUpsample = 16;
inline constexpr uint32_t kQrtPreScroll = 32;
inline constexpr uint32_t kQrtPreColourAdapt = 4096;

class qrtCEncPreprocess {
 public:
  enum Role : int { kSingle = 0, kParent = 1, kChild = 2 };
  static constexpr int kMaxSteps = 8;
  static constexpr size_t kMaxCarriedRects = 32;

  // The wrapper's object (role 0) over its processing object (not owned; required).
  static std::unique_ptr<qrtCEncPreprocess> Create(const qrtInitParam* init, qrtIVpp* vpp,
                                                   qrtStatus* status);
  // A multi-spatial child (role 2) sharing the parent's processing object; the parent becomes
  // role 1 and must outlive the child.
  static std::unique_ptr<qrtCEncPreprocess> CreateChild(qrtCEncPreprocess* parent,
                                                        qrtStatus* status);
  virtual ~qrtCEncPreprocess();
  qrtCEncPreprocess(const qrtCEncPreprocess&) = delete;
  qrtCEncPreprocess& operator=(const qrtCEncPreprocess&) = delete;

  // Per picture, before Run.
  void SetUsage(unsigned usage) { usage_ = usage; }
  void SetConnect(int mode, int32_t flags) {
    mode_ = mode;
    flags_ = flags;
  }
  void SetConfig(qrtEncPreprocConfig* pp, qrtEncLayerConfig* layer) {
    pp_ = pp;
    layer_ = layer;
  }
  // The core's scroll reference and the scene-change reference (null: none).
  void SetOutsidePictures(const qrtPicture* scroll, const qrtPicture* scene) {
    scroll_ref_ = scroll;
    scene_ref_ = scene;
  }
  // The next Run only converts, rotates, centres and classifies (a screen picture a layer
  // skips); cleared by that run.
  void SetAnalysisOnly(bool on) { analysis_only_ = on; }

  // An input the layer does not code: its change rectangles (a child's: the parent's handed-on
  // ones) join those of the next run, so the regions it changed are converted and coded then.
  qrtStatus CarryDroppedChanges(const qrtPicture& in);

  // Builds the chain for the role and runs it from in into out. Roles 0 and 2: out is the
  // core's input picture (its crop becomes the coded size). Role 1: out becomes a record of the
  // parent's own picture at the top layer's size.
  qrtStatus Run(qrtPicture* out, const qrtPicture* in);

  int role() const { return role_; }
  int step_count() const { return step_count_; }
  uint32_t step_id(int i) const { return steps_[i].id; }
  int last_content_kind() const { return last_content_kind_; }
  // The change regions in coded coordinates after the last Run (what the layer is handed).
  const qrtEncChangeRegions& handed_regions() const { return handed_view_; }
  qrtEncContentInfo* content_info() { return &content_info_; }

 private:
  struct Buffer {
    uint8_t* data = nullptr;
    int width = 0, height = 0;
    qrtPicture pic;
  };
  struct Step {
    uint32_t id = 0;
    int width = 0, height = 0;  // the destination size of a picture step
    int param = 0;
  };
  struct Regions {
    std::vector<qrtEncRect> rects;
    std::vector<std::array<uint16_t, 2>> values;
  };

  qrtCEncPreprocess(const qrtInitParam* init, qrtIVpp* vpp, int role);
  static qrtStatus EnsureBuffer(Buffer* b, int width, int height);
  static void FreeBuffer(Buffer* b);
  void Add(uint32_t id, int width = 0, int height = 0, int param = 0);
  qrtStatus BuildSingle(const qrtPicture& in, bool analysis);
  qrtStatus BuildChild(const qrtPicture& in);
  qrtStatus Execute(const qrtPicture& in, qrtPicture* out);
  qrtStatus Convert(const qrtPicture& in, qrtPicture* dst, bool last);
  qrtStatus Centre(const qrtPicture& src, qrtPicture* dst);
  qrtStatus Rotate(const qrtPicture& src, qrtPicture* dst, int quarter_turns);
  qrtStatus DetectContent(const qrtPicture& src);
  qrtStatus DetectSceneChange(const qrtPicture& src);
  qrtStatus DetectScrolling(const qrtPicture& src);
  static void AppendVisibleRects(const qrtPicture& in, const qrtEncRect* rects, int n,
                                 std::vector<qrtEncRect>* out);
  void RotateRegions(int quarter_turns, int w, int h);
  void ScaleRegions(int32_t scale, int w, int h);
  void ShiftRegions(int dx, int dy);

  const qrtInitParam* init_;
  qrtIVpp* vpp_;
  int role_;
  qrtCEncPreprocess* parent_ = nullptr;
  unsigned usage_ = 0;
  int mode_ = 0;
  int32_t flags_ = 0;
  qrtEncPreprocConfig* pp_ = nullptr;
  qrtEncLayerConfig* layer_ = nullptr;
  const qrtPicture* scroll_ref_ = nullptr;
  const qrtPicture* scene_ref_ = nullptr;
  bool analysis_only_ = false;
  int last_content_kind_ = 1;
  int rotation_ = 0;
  Step steps_[kMaxSteps];
  int step_count_ = 0;
  Buffer inter_[kMaxSteps];
  Buffer persistent_;  // region-wise conversion keeps unchanged regions here
  Buffer saved_;  // the picture scrolling detection compares with next time
  std::vector<std::array<int32_t, 4>> scroll_rects_;  // the working rectangles as the filter reads them
  Buffer parent_pic_;
  Buffer rotate_in_, rotate_out_;  // rotation of sides that are not multiples of 16
  Regions working_, handed_;
  std::vector<qrtEncRect> carried_;  // of dropped inputs, in the coordinates Run starts from
  qrtEncChangeRegions handed_view_{};
  std::unique_ptr<qrtCContentDetect> content_;
  std::unique_ptr<qrtCSceneChangeDetect> scene_;
  qrtEncContentInfo content_info_{};
};

}  // namespace ns_avc
