/*
 * Decides from the results of earlier decode attempts whether a frame's reference is usable, and
 * requests recovery when it is not. Check only reads the state; Update must follow each attempt,
 * since later checks search what it stored. Lost frames and stale key frames fail before that
 * search begins.
 */
#include "engine/channels/as/as_frame_ref_tracker.h"

#include "engine/core/engine_utils.h"

namespace Morvia {

void CASFrameRefTracker::Request(IRequestRecovering* recovery, uint8_t isReference, uint8_t layer,
                                 uint16_t frameNo) const {
  if (!recovery) return;
  recovery->RequestRecovering(isReference, 0, layer, frameNo, lastDecoded_, hasLastDecoded_,
                              lastKey_, hasLastKey_);
}

bool CASFrameRefTracker::Check(const ASFrameInfo& info, IRequestRecovering* recovery) const {
  if (!info.data || info.length == 0 ||
      (info.refMode == 0 && (!hasLastKey_ || info.keyFrameNo != lastKey_))) {
    Request(recovery, info.isReference, info.layer, info.frameNo);
    return false;
  }
  if (info.frameNo == info.refFrameNo) return true;

  bool found = false;
  uint8_t found_reference = 1;
  if (info.layer < kLayers) {
    for (const Entry& e : layerLists_[info.layer]) {
      if (e.frameNo == info.refFrameNo) {
        found = true;
        found_reference = e.isReference;
        if (e.decoded) {
          bool lower_ok = true;
          // Every lower layer's latest reference frame must have decoded too; layer 0 starts out
          // as not decoded.
          for (int l = 0; l < info.layer; ++l) lower_ok &= layerOk_[l] == 1;
          if (lower_ok) return true;
        }
        break;
      }
      // Entries run newest first: looking for 102 in 103, 101, 100 stops at 101.
      if (IsSeqNewer16(info.refFrameNo, e.frameNo)) break;  // past where it would be
    }
  }
  if (info.refMode == 0) {
    Request(recovery, info.isReference, info.layer, info.frameNo);
  } else {
    Request(recovery, found ? found_reference : 1, info.layer, info.refFrameNo);
  }
  return false;
}

void CASFrameRefTracker::Update(const ASFrameInfo& info, bool decoded) {
  // Lists are cleared before the frame is stored, so the frame that resets them stays as an entry.
  if (info.refMode == 2) {
    for (auto& list : layerLists_) list.clear();
  } else if (info.refMode == 1 && info.frameNo == info.refFrameNo && info.layer < kLayers) {
    layerLists_[info.layer].clear();
  }
  if (info.layer < kLayers) {
    auto& list = layerLists_[info.layer];
    list.push_front({info.frameNo, info.isReference, uint8_t(decoded ? 1 : 0)});
    if (list.size() > kMaxEntries) list.pop_back();
    if (info.isReference) layerOk_[info.layer] = decoded ? 1 : 0;
  }
  if (decoded) {
    hasLastDecoded_ = true;
    lastDecoded_ = info.frameNo;
    if ((info.refMode == 1 || info.refMode == 2) && info.layer == 0) {
      hasLastKey_ = true;
      lastKey_ = info.frameNo;
    }
  }
}

}  // namespace Morvia
