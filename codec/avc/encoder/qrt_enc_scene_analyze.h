#pragma once
// Scene analysis of screen content: each new source picture is compared macroblock by macroblock
// with the source pictures of its references (using the sender's change rectangles and scroll
// vectors where they apply), which tells per reference which macroblocks are identical or
// scrolled copies, whether the picture is a scene change, and whether it should become a
// long-term reference.

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_enc_params.h"
#include "codec/base/qrt_status.h"
#include "codec/kernels/enc/qrt_scene_kernels.h"

namespace ns_avc {

// Match kinds of a macroblock against one reference.
enum : uint8_t { kQrtSceneChanged = 0, kQrtSceneIdentical = 1, kQrtSceneScrolled = 2 };
// Picture kinds the analysis gives.
enum : int { kQrtSceneKindP = 0, kQrtSceneKindIdr = 2, kQrtSceneKindChange = 3 };

struct qrtScenePlanes {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int y_stride = 0;
  int c_stride = 0;
};

// What one analysis found of the current picture against one reference; kept with the
// reference's source picture, so that the next analysis can start from it.
struct qrtSceneRecord {
  std::vector<uint8_t> map;  // per macroblock: kQrtSceneChanged / Identical / Scrolled
  int matched = 0;
  bool nearly_identical = false;  // more than 90 % matched
};

struct qrtSceneRef {
  qrtScenePlanes planes;
  int number = 0;    // picture number (the current picture follows reference 0 when one more)
  int role = 0;      // 0 short-term, 1 and 2 long-term
  int lt_index = 0;  // long-term index
  qrtSceneRecord* record = nullptr;
  int frame_num = 0;  // frame_num of the reference, for frame distances
};

struct qrtSceneCurrent {
  qrtScenePlanes planes;
  int number = 0;
  int kind = kQrtSceneKindP;
  int role = 0;
  int lt_index = 0;
};

struct qrtSceneMarking {
  bool long_term_mode = false;
  int threshold = 0;  // compared with the reference list's limit by the source list
};

// The sender's change record: rectangles in pixels, one scroll vector per rectangle.
struct qrtSceneChange {
  bool valid = false;
  int count = 0;
  const qrtEncRect* rects = nullptr;
  const int16_t (*vectors)[2] = nullptr;
};

// What an analysis compared of the current picture against reference 0's source itself, per
// macroblock: kQrtSceneNotCompared, kQrtSceneEqual or kQrtSceneDifferent (a scrolled match
// counts as different), with the planes of both pictures.
enum : uint8_t { kQrtSceneNotCompared = 0, kQrtSceneEqual = 1, kQrtSceneDifferent = 2 };
struct qrtSceneEquality {
  const uint8_t* map = nullptr;
  int width_mbs = 0, count = 0;
  qrtScenePlanes current, reference;
};

class qrtCEncSceneAnalyze {
 public:
  static constexpr int kLongTermSlots = 5;
  static constexpr int kMaxRemembered = 16;

  // Null (and status) when memory is short.
  static std::unique_ptr<qrtCEncSceneAnalyze> Create(qrtStatus* status, uint32_t cpu_features);
  virtual ~qrtCEncSceneAnalyze() = default;

  // Size of the pictures in pixels (whole macroblocks are compared).
  qrtStatus SetSize(int width, int height);
  qrtStatus SetPicture(int long_term_slots, const qrtSceneCurrent* current,
                       const qrtSceneMarking* marking, const qrtSceneChange* change);
  // Compares the current picture with count references (reference 0 the most recent), fills
  // their records and, for scrolled macroblocks, vectors (two values per macroblock, may be
  // null), and decides kind and role.
  qrtStatus Analyze(const qrtSceneRef* refs, int count, int16_t* vectors);
  // After coding: matched macroblocks of the coded picture, the caller's value and the
  // multi-reference flag update the long-term counters.
  qrtStatus UpdateUsage(int matched, int value, bool multi_reference);

  int Kind() const { return kind_; }
  int Role() const { return role_; }
  int Unmatched() const { return u_; }
  int UnmatchedLongTerm() const { return v_; }
  int MacroblockCount() const { return n_; }
  const std::vector<uint8_t>& MatchedByAny() const { return map_a_; }
  // Null unless the last Analyze of the current picture compared it with a reference.
  const qrtSceneEquality* ReferenceZeroEquality() const {
    return equality_.map ? &equality_ : nullptr;
  }

 private:
  explicit qrtCEncSceneAnalyze(uint32_t cpu_features)
      : equal_mb_(qrtEqualMbFor(cpu_features)) {}
  // 1 when the macroblock equals the reference's block displaced by (dx, dy).
  bool Same(const qrtScenePlanes& ref, int mbx, int mby, int dx, int dy) const;
  void CompareThroughRects(const qrtSceneRef& ref0, int16_t* vectors);
  // equal: null, or where to note each comparison's result (reference 0).
  void Compare(const qrtSceneRef& ref, bool incremental, const qrtSceneRecord* ref0,
               uint8_t* equal);
  void Account(const qrtSceneRef& ref);
  bool Remembered(int number) const;

  qrtEqualMbFn equal_mb_;
  std::vector<uint8_t> equal0_;
  qrtSceneEquality equality_;
  int wmb_ = 0, hmb_ = 0, n_ = 0;
  qrtSceneCurrent cur_;
  qrtSceneMarking marking_;
  qrtSceneChange change_;
  int lt_slots_ = 0;
  std::vector<uint8_t> map_a_, map_b_;
  int u_ = 0, v_ = 0;
  int kind_ = kQrtSceneKindP, role_ = 0;
  int accumulated_[kLongTermSlots] = {};
  int picture_counter_[kLongTermSlots] = {};
  int usage_counter_[kLongTermSlots] = {};
  int remembered_[kMaxRemembered] = {};
  int remembered_count_ = 0;
  bool have_picture_ = false;
};

// Frames from a reference to the current picture, frame numbers wrapping at max_frame_num.
int qrtSceneFrameDistance(int current_frame, int ref_frame, int max_frame_num);

// The order in which r of the count references predict: each position takes the first remaining
// reference in list order that has more than 1.1 times the matched macroblocks of the best so far,
// or at least 0.8 times them and a smaller frame distance. order receives r indices into refs.
void qrtSceneOrderBySimilarity(const qrtSceneRef* refs, int count, int r, int current_frame,
                               int max_frame_num, int* order);

// The reference of each of the n macroblocks (refs in list order): reference 0's match kind and
// index 0, and where reference 0 does not match, the first further reference that does. Vectors
// stay only where the kind is scrolled. single (one reference, or too few macroblock rows to
// spread over references) keeps reference 0's map throughout.
void qrtSceneBuildMaps(const qrtSceneRef* refs, int count, bool single, int n, uint8_t* match,
                       uint8_t* ref_index, int16_t* vectors);

// The reference with the smallest frame distance (long-term ones only when long_term_only), or
// -1 when there is none.
int qrtSceneNearestReference(const qrtSceneRef* refs, int count, bool long_term_only,
                             int current_frame, int max_frame_num);

}  // namespace ns_avc
