/*
 * Decides whether a frame can be decoded from the verdicts on earlier ones. CanDecode changes
 * nothing, so each verdict must be passed to Record before the next frame is checked.
 */
#include "engine/channels/ds/frame_ref_tracker.h"

namespace Morvia {

namespace {
bool IsSelfKey(const VideoFrameDesc& d) {
  return d.independent == 1 && d.frame_number == d.ref_number;
}
}  // namespace

bool FrameRefTracker::CanDecode(const VideoFrameDesc& desc) const {
  if (!desc.data || desc.length == 0) return false;
  if (IsSelfKey(desc)) return true;
  for (const Entry& e : entries_) {
    if (e.frame_number == desc.ref_number) return e.admitted;
    // The reference is newer than this entry: every later entry is older still.
    const uint16_t ahead = uint16_t(desc.ref_number - e.frame_number);
    // The subtraction wraps at 16 bits: reference 2 against entry 65534 gives 4, so it is newer;
    // reference 7 against entry 9 gives 65534, so the search goes on.
    if (ahead >= 1 && ahead <= 0x8000) return false;
  }
  return false;
}

void FrameRefTracker::Record(const VideoFrameDesc& desc, bool admitted) {
  if (IsSelfKey(desc)) entries_.clear();
  entries_.push_front({desc.frame_number, admitted});
  if (entries_.size() > kMaxEntries) entries_.pop_back();
  if (admitted) {
    has_last_ok_ = true;
    last_ok_number_ = desc.frame_number;
  }
}

bool FrameRefTracker::GetLastAdmitted(uint16_t* number) const {
  if (number) *number = last_ok_number_;
  return has_last_ok_;
}

}  // namespace Morvia
