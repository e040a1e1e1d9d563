// Reference tracking of AS frames: which frames of each layer decoded, and whether a frame's
// reference is there before it is decoded. When it is not, the channel is asked to request
// recovery from the sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace Morvia {

// One coded frame as the AS channels hand it to a decoder or tracker. `data` null and `length`
// 0 for a frame that was lost.
struct ASFrameInfo {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint8_t isReference = 0;
  uint8_t refMode = 0;  // 0: needs the current key frame; 1: opens a layer; 2: resets all layers
  uint8_t layer = 0;    // 0-2 (3 is carried but never tracked)
  uint16_t frameNo = 0;
  uint16_t refFrameNo = 0;  // equal to frameNo for a frame that refers to nothing
  uint16_t keyFrameNo = 0;
};

// Implemented by the AS channels: asks the sender to repair a frame.
class IRequestRecovering {
 public:
  virtual ~IRequestRecovering() = default;
  virtual void RequestRecovering(uint8_t isReference, uint8_t index, uint8_t layer,
                                 uint16_t frameNo, uint16_t lastDecoded, uint8_t hasLastDecoded,
                                 uint16_t lastKey, uint8_t hasLastKey) = 0;
};

class CASFrameRefTracker {
 public:
  static constexpr int kLayers = 3;
  // Entries kept per layer; older ones are forgotten (a frame referring that far back fails).
  static constexpr size_t kMaxEntries = 1024;

  // Whether the frame may be decoded; on false `recovery` (if any) has been asked once.
  bool Check(const ASFrameInfo& info, IRequestRecovering* recovery) const;
  // Records the outcome of a decode attempt.
  void Update(const ASFrameInfo& info, bool decoded);

  bool HasLastDecoded() const { return hasLastDecoded_; }
  uint16_t LastDecoded() const { return lastDecoded_; }
  bool HasLastKey() const { return hasLastKey_; }
  uint16_t LastKey() const { return lastKey_; }
  size_t EntryCount(int layer) const { return layerLists_[layer].size(); }
  // The recovery request naming a frame, with the tracker's state.
  void Request(IRequestRecovering* recovery, uint8_t isReference, uint8_t layer,
               uint16_t frameNo) const;

 private:
  struct Entry {
    uint16_t frameNo;
    uint8_t isReference;
    uint8_t decoded;
  };
  std::deque<Entry> layerLists_[kLayers];  // newest first
  uint8_t layerOk_[kLayers] = {0, 1, 1};
  bool hasLastDecoded_ = false;
  uint16_t lastDecoded_ = 0;
  bool hasLastKey_ = false;
  uint16_t lastKey_ = 0;
};

}  // namespace Morvia
