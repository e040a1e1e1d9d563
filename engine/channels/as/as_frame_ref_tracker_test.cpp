// Reference checks of AS frames and the recovery requests they raise.
#include "engine/channels/as/as_frame_ref_tracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace Morvia {
namespace {

// The arguments of one recovery call, compared as a whole. The index is left out because Recorder
// already checks that it is 0.
struct Request {
  uint8_t isReference, layer;
  uint16_t frameNo, lastDecoded;
  uint8_t hasLastDecoded;
  uint16_t lastKey;
  uint8_t hasLastKey;
  bool operator==(const Request&) const = default;
};

class Recorder : public IRequestRecovering {
 public:
  void RequestRecovering(uint8_t isReference, uint8_t index, uint8_t layer, uint16_t frameNo,
                         uint16_t lastDecoded, uint8_t hasLastDecoded, uint16_t lastKey,
                         uint8_t hasLastKey) override {
    EXPECT_EQ(index, 0);
    requests.push_back(
        {isReference, layer, frameNo, lastDecoded, hasLastDecoded, lastKey, hasLastKey});
  }
  std::vector<Request> requests;
};

// The tracker tests only for null data and zero length, so one byte makes a frame count as
// received.
const uint8_t kBytes[1] = {0};

ASFrameInfo Frame(uint8_t layer, uint16_t no, uint16_t ref, uint8_t mode, uint16_t key = 0,
                  uint8_t is_ref = 1) {
  ASFrameInfo f;
  f.data = kBytes;
  f.length = 1;
  f.isReference = is_ref;
  f.refMode = mode;
  f.layer = layer;
  f.frameNo = no;
  f.refFrameNo = ref;
  f.keyFrameNo = key;
  return f;
}

TEST(ASFrameRefTracker, KeyFrameThenReferencesAcrossLayers) {
  CASFrameRefTracker t;
  Recorder r;
  // Right after creation layer 0 is not good yet: a layer-1 frame needs a decoded layer-0
  // reference below it.
  const ASFrameInfo l1_open = Frame(1, 1, 1, 1);
  EXPECT_TRUE(t.Check(l1_open, &r));  // refers to nothing
  t.Update(l1_open, true);
  // Frame 1 was decoded on this layer, but layer 0 has no decoded reference frame yet, so the
  // check fails. The request names reference 1, and it carries no key frame because only layer 0
  // sets one.
  EXPECT_FALSE(t.Check(Frame(1, 2, 1, 1), &r));
  EXPECT_EQ(r.requests.back(), (Request{1, 1, 1, 1, 1, 0, 0}));

  const ASFrameInfo key = Frame(0, 10, 10, 2);
  EXPECT_TRUE(t.Check(key, &r));
  t.Update(key, true);  // clears every layer
  EXPECT_TRUE(t.HasLastKey());
  EXPECT_EQ(t.LastKey(), 10);
  EXPECT_EQ(t.EntryCount(1), 0u);
  const ASFrameInfo l1 = Frame(1, 11, 11, 1);
  t.Update(l1, true);
  // Passes now: the key frame marked layer 0 as decoded, and frame 11 is in layer 1's list.
  EXPECT_TRUE(t.Check(Frame(1, 12, 11, 1), &r));
  // Mode 0 needs the current key frame even for a frame that refers to nothing.
  EXPECT_TRUE(t.Check(Frame(0, 13, 10, 0, 10), &r));
  const size_t before = r.requests.size();
  // Key frame 9 is not the last key 10. That test comes before the shortcut for frames that refer
  // to themselves, so this one fails although it needs no reference.
  EXPECT_FALSE(t.Check(Frame(0, 13, 13, 0, 9), &r));
  EXPECT_EQ(r.requests.size(), before + 1);
  EXPECT_EQ(r.requests.back().frameNo, 13);
}

// The three updates leave 103, 101 and 100 in layer 0's list, with 101 marked as failed. The last
// decoded frame is therefore 103 and the key stays 100, as mode 0 never changes it.
TEST(ASFrameRefTracker, FailedOrMissingReferencesNameTheRightFrame) {
  CASFrameRefTracker t;
  Recorder r;
  t.Update(Frame(0, 100, 100, 2), true);
  t.Update(Frame(0, 101, 100, 0, 100, 0), false);  // a non-reference frame that failed
  t.Update(Frame(0, 103, 100, 0, 100), true);

  struct Case {
    const char* name;
    ASFrameInfo frame;
    bool passes;
    Request request;
  };
  // In modes 1 and 2 the request names the reference and repeats its stored isReference, or 1 if
  // it was not found: 101 gives 0, 102 gives 1. In mode 0, and for a lost frame, it names frame
  // 104 itself with that frame's own flag.
  const Case cases[] = {
      {"decoded reference", Frame(0, 104, 103, 1), true, {}},
      {"reference that failed, mode 1", Frame(0, 104, 101, 1), false, {0, 0, 101, 103, 1, 100, 1}},
      {"reference never seen, mode 1", Frame(0, 104, 102, 1), false, {1, 0, 102, 103, 1, 100, 1}},
      {"reference older than the list", Frame(0, 104, 99, 2), false, {1, 0, 99, 103, 1, 100, 1}},
      {"reference missing, mode 0 names the frame",
       Frame(0, 104, 102, 0, 100, 0),
       false,
       {0, 0, 104, 103, 1, 100, 1}},
      {"lost frame",
       ASFrameInfo{nullptr, 0, 1, 1, 0, 104, 103, 100},
       false,
       {1, 0, 104, 103, 1, 100, 1}},
      {"layer 3 is never tracked", Frame(3, 104, 103, 1), false, {1, 3, 103, 103, 1, 100, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.requests.clear();
    EXPECT_EQ(t.Check(c.frame, &r), c.passes);
    if (c.passes) {
      EXPECT_TRUE(r.requests.empty());
    } else {
      ASSERT_EQ(r.requests.size(), 1u);
      EXPECT_EQ(r.requests[0], c.request);
    }
  }
}

TEST(ASFrameRefTracker, ListsAreBoundedAcrossTheFrameNumberWrap) {
  CASFrameRefTracker t;
  Recorder r;
  t.Update(Frame(0, 65000, 65000, 2), true);
  // Each frame refers to the one before, so mode 1 does not clear the list and it grows to its
  // limit. The numbers wrap at 65536: the last frame is 68000 - 65536 = 2464.
  for (uint32_t i = 1; i <= 3000; ++i) {
    const ASFrameInfo f = Frame(0, uint16_t(65000 + i), uint16_t(65000 + i - 1), 1);
    ASSERT_TRUE(t.Check(f, &r)) << i;
    t.Update(f, true);
  }
  EXPECT_EQ(t.EntryCount(0), CASFrameRefTracker::kMaxEntries);
  EXPECT_TRUE(r.requests.empty());
  // The 1024 entries kept reach back to 1441, while 65100 was stored 2900 frames before the last
  // one.
  EXPECT_FALSE(t.Check(Frame(0, 2500, 65100, 1), &r));  // forgotten
}

}  // namespace
}  // namespace Morvia
