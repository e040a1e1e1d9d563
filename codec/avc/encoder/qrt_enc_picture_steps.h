#pragma once
// The per-picture decisions of the encode sessions for camera usages: whether a layer codes an
// input (frame and macroblock pacing, the rate control's skips), the picture kind (IDR on the
// first picture, on key requests, size changes and random-access points), the temporal id from
// the temporal pattern, and the receiver feedback and requests that steer them. Every layer
// keeps its own state, including its random-access kind, so layers coded at the same time on
// pool threads never share a written value.
//
// Threads: requests (On*, RequestRefresh) and ShouldSkipInput run on the caller's thread between
// pictures; the per-layer steps of layer a touch only layer a's state and may run on a pool
// thread while other layers run theirs.

#include <cstdint>

#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

// The camera temporal pattern: temporal id at position p of a period of 2^(T-1) pictures.
int qrtTemporalIdAt(int temporal_layers, int position);

class qrtCEncPictureSteps {
 public:
  using NowFn = int64_t (*)();  // microseconds, monotonic

  explicit qrtCEncPictureSteps(qrtCEncodeConfig* cfg, NowFn now = nullptr);

  // SetParameter types 2, 4, 8 and 16.
  qrtStatus OnReceivedPicture(int layer, int temporal_id, uint16_t pic_id);
  qrtStatus OnUsedIntraPicture(int layer, uint16_t pic_id);
  qrtStatus OnKeyRequest(int layer, int request_number);
  qrtStatus RequestRefresh(int layer);

  // Once per input of the multi-spatial session: true skips the whole input.
  bool ShouldSkipInput();
  // True when layer a does not code this input; *skip_counter is the session's count of
  // pictures the rate control asked to skip.
  bool ShouldSkip(int a, int* skip_counter);
  void UpdateRandomAccess(int a);
  bool DecideLongTermRefresh(int a, int since_idr);
  void UpdateSteadyPhase(int a, int since_idr, bool refresh_due);
  uint8_t DecidePictureKind(int a, int since_idr, bool refresh_due);
  void MarkRandomAccess(int a, uint8_t kind);
  uint8_t DecideTemporalId(int a, uint8_t kind, uint8_t* position);
  void PrepareLayerValues(int a, uint8_t kind, uint8_t temporal_id);
  void AfterPicture(int a, uint8_t kind, uint16_t pic_id, uint8_t temporal_id, int32_t static_mbs);
  void ResetPictureFlags(int a);

  bool KeyRequested(int a) const { return layer_[a].key_request; }
  int RandomAccessKind(int a) const { return layer_[a].random_access_kind; }

 private:
  struct Layer {
    bool feedback_matched = false, key_request = false, refresh_request = false;
    bool random_access_seen = false;
    int32_t last_pic_id = -1, last_base_pic_id = -1;
    int last_temporal_id = 0;
    int64_t window_start = -1;
    int frame_counter = 0;
    int64_t last_coded_time = -1;
    int32_t static_mbs = 0;
    int64_t random_access_time = 0;
    int64_t random_access_frames = 0;
    int random_access_kind = 0;  // 0 none, 1 IDR, 2 random-access point of the second kind
  };

  bool Frameclock() const;
  bool FramePacingSkips(int a, float rate);
  bool MbPacingSkips(int a);
  void ClearTiming(int a);
  int64_t Now() const { return now_(); }

  qrtCEncodeConfig* cfg_;
  NowFn now_;
  Layer layer_[kQrtEncMaxSpatialLayers];
};

}  // namespace ns_avc
