#pragma once
// The coded picture of the encoder's picture buffers (reconstructions and sources): a padded
// picture plus the numbers by which the reference and source lists find, order and mark it,
// and the pool of such pictures one sequence uses.

#include <cstdint>
#include <memory>

#include "codec/base/qrt_allocator.h"
#include "codec/base/qrt_status.h"
#include "codec/base/qrt_yuv_pic_base.h"

namespace ns_avc {

// Reference states of a picture.
enum qrtPicState : int32_t {
  kQrtPicFree = 0,
  kQrtPicInUse = 1,  // handed out, being coded
  kQrtPicReference = 2,
  kQrtPicUnused = 8,  // coded, not kept for reference
};

// Picture kinds the encoder assigns.
enum qrtPicKind : uint8_t {
  kQrtPicP = 0,
  kQrtPicIdr = 2,
  kQrtPicIntra = 3,
  kQrtPicLongTermRefresh = 4,
};

class qrtCYuvPicture : public ns_util::qrtCYuvPicBase {
 public:
  // A w x h picture (8-bit 4:2:0, alignment 32) that takes its buffer from the allocator only
  // when it is handed out; null when the geometry is refused or memory is short.
  static std::unique_ptr<qrtCYuvPicture> Create(ns_util::qrtCAllocator* allocator, int width,
                                                int height);

  // Clears the coding state, keeping the buffer.
  void ResetState();
  // Clears the coding state and gives the buffer back; the release status.
  qrtStatus Reset();
  // One more reference on the buffer (given back by ReleaseExportedPicture of its export, or
  // by the owner of the extra reference).
  qrtStatus AddRefBuffer();
  // Copies a visible-size w x h I420 frame (planes packed, no padding) into the picture's coded
  // area, repeating its last column and row where the coded size is larger.
  void FillFromI420(const uint8_t* frame, int w, int h);

  uint16_t pic_id = 0;
  uint8_t temporal_id = 255;  // 255: none
  int frame_num = 0;
  int frame_num_wrap = 0;
  int long_term_frame_idx = 0;
  int long_term_pic_num = 0;
  uint8_t kind = kQrtPicP;
  // Of the current picture: 0 short-term, 1 mark long-term, 2 long-term on request. Of a listed
  // picture: 0 short-term, 1 or 2 long-term.
  uint8_t long_term = 0;
  uint8_t long_term_index = 0;  // the index byte the screen-content lists keep
  bool in_use = false;          // a long-term picture still usable as a reference
  void* analysis = nullptr;     // the source list's per-picture record, not owned
  int32_t state = kQrtPicFree;

 private:
  qrtCYuvPicture(ns_util::qrtCAllocator* allocator, int width, int height, qrtStatus* status)
      : qrtCYuvPicBase(allocator, width, height, 8, kQrtI420, 32, status) {}
};

// The pictures of one sequence, all of one size: the encoder's decoded picture buffer (its
// reference pictures and the one being coded) or its source-picture buffer.
class qrtCDpbMgr {
 public:
  explicit qrtCDpbMgr(ns_util::qrtCAllocator* allocator) : allocator_(allocator) {}
  virtual ~qrtCDpbMgr() { Uninit(); }
  qrtCDpbMgr(const qrtCDpbMgr&) = delete;
  qrtCDpbMgr& operator=(const qrtCDpbMgr&) = delete;

  // Replaces the pictures by n new w x h pictures with the crop window (x, y, width, height).
  qrtStatus Init(const int crop[4], int width, int height, int n);
  qrtStatus Uninit();
  qrtStatus SetCropWindow(const int crop[4]);

  qrtCYuvPicture** Pictures() { return pics_.get(); }
  int Count() const { return count_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Initialised() const { return initialised_; }
  ns_util::qrtCAllocator* Allocator() const { return allocator_; }

 private:
  ns_util::qrtCAllocator* allocator_;
  std::unique_ptr<qrtCYuvPicture*[]> pics_;
  int width_ = 0, height_ = 0;
  int count_ = 0;
  bool initialised_ = false;
};

}  // namespace ns_avc
