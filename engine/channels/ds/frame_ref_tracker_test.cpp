#include "engine/channels/ds/frame_ref_tracker.h"

#include <gtest/gtest.h>

namespace Morvia {
namespace {

const uint8_t kByte = 0x65;

VideoFrameDesc Frame(uint16_t number, uint16_t ref, bool key = false) {
  VideoFrameDesc d;
  d.data = &kByte;
  d.length = 1;
  d.independent = key ? 1 : 0;
  d.frame_number = number;
  d.ref_number = ref;
  return d;
}

bool CheckAndRecord(FrameRefTracker& t, const VideoFrameDesc& d) {
  const bool ok = t.CanDecode(d);
  t.Record(d, ok);
  return ok;
}

TEST(FrameRefTrackerTest, AdmitsOnlyFramesWhoseReferenceWasAdmitted) {
  FrameRefTracker t;
  uint16_t last = 0;
  EXPECT_FALSE(t.GetLastAdmitted(&last));
  struct Step {
    uint16_t number, ref;
    bool key, admitted;
  } steps[] = {
      {3, 2, false, false},   // nothing seen yet
      {7, 7, true, true},     // self-referencing key frame empties the history
      {8, 7, false, true},    // reference admitted
      {9, 6, false, false},   // 6 is older than anything held: refused
      {10, 9, false, false},  // refers to a refused frame
      {11, 8, false, true},   // 8 is still held behind the refused ones
      {12, 5, true, false},   // independent but not self-referencing: needs its reference
  };
  for (const Step& s : steps) {
    EXPECT_EQ(CheckAndRecord(t, Frame(s.number, s.ref, s.key)), s.admitted) << s.number;
  }
  EXPECT_TRUE(t.GetLastAdmitted(&last));
  EXPECT_EQ(last, 11);
  EXPECT_EQ(t.size(), 6u);  // 7 .. 12: the key frame emptied the history
  // A lost frame (no data) is never admitted.
  VideoFrameDesc lost = Frame(13, 11);
  lost.data = nullptr;
  EXPECT_FALSE(t.CanDecode(lost));
  lost = Frame(13, 11);
  lost.length = 0;
  EXPECT_FALSE(t.CanDecode(lost));
}

TEST(FrameRefTrackerTest, NumbersWrapAndHistoryIsBounded) {
  FrameRefTracker t;
  EXPECT_TRUE(CheckAndRecord(t, Frame(65534, 65534, true)));
  uint16_t n = 65534;
  for (int i = 0; i < 3000; ++i) {
    const uint16_t next = uint16_t(n + 1);
    ASSERT_TRUE(CheckAndRecord(t, Frame(next, n))) << i;
    n = next;
  }
  EXPECT_EQ(t.size(), FrameRefTracker::kMaxEntries);
  // The newest frames are held; one that fell out of the history is refused.
  EXPECT_TRUE(t.CanDecode(Frame(uint16_t(n + 1), uint16_t(n - 1000))));
  EXPECT_FALSE(t.CanDecode(Frame(uint16_t(n + 1), uint16_t(n - 1100))));
}

}  // namespace
}  // namespace Morvia
