// Decode core: turns one access unit into one decoded picture (parameter sets, slices,
// reference lists, loop filter, marking).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/deblock.h"
#include "decoder/dec_reflist.h"
#include "decoder/slice_data.h"
#include "nal/qrt_nal_manager.h"

namespace ns_avc {

// A decoded picture, cropped to the sequence's display window; valid until the next call.
struct qrtDecodedFrame {
  const uint8_t* plane[3];
  int stride[3];
  int width, height;
};

class qrtCDecodeCore {
 public:
  static constexpr size_t kMaxAccessUnit = size_t{64} << 20;

  // variant: low four bits 1 = screen content (text blocks), bit 4 = parse only (no samples).
  static qrtCDecodeCore* Create(uint32_t cpu_word, int variant = 0);
  ~qrtCDecodeCore();

  // Refuses sequences with more macroblocks than this (default: the level 5.2 limit).
  void SetMaxMacroblocks(int n) { max_mbs_ = n; }

  // Drops the picture in progress; with wait_for_idr, non-IDR pictures are refused until an IDR.
  void Reset(bool wait_for_idr) {
    cur_ = nullptr;
    nal_.ClearSlices();
    if (wait_for_idr) have_idr_ = false;
  }
  // nal_ref_idc of the last slice seen, and the luma QP per macroblock of the last picture.
  int LastNalRefIdc() const { return last_ref_idc_; }
  int AverageQp() const;
  const std::vector<qrtDecMb>& Macroblocks() const { return mbs_; }
  // Screen content: colour flag of the last picture (0 for camera content).
  int ColourFlag() const;
  bool ParseOnly() const { return parse_; }
  // Bits spent per macroblock address of the last picture, when enabled.
  void EnableMbBits(bool on) { mb_bits_on_ = on; }
  const std::vector<uint32_t>& MbBits() const { return mb_bits_; }

  // Decodes the Annex B access unit; *got is set when a picture came out. The status is the
  // first failure met (the picture may still come out, concealed).
  qrtStatus DecodeAccessUnit(const uint8_t* data, size_t length, qrtDecodedFrame* out, bool* got);

 private:
  qrtCDecodeCore() = default;
  qrtStatus StartPicture(const qrtCSliceHdrParser& sh, const qrtCSpsNal& sps);
  qrtStatus DecodeSlice(const qrtCNalManager::SliceEntry& e, qrtCDecBitstream* bs, int slice_num);
  void FinishPicture(qrtDecodedFrame* out);
  const qrtDequantScales* ScalesFor(const qrtCPpsNal* pps);

  qrtCNalManager nal_;
  std::unique_ptr<qrtCSliceData> slice_data_;
  std::unique_ptr<qrtCDeblock> deblock_;
  qrtCDecReflist reflist_;
  std::vector<uint8_t> scratch_;
  std::vector<qrtDecMb> mbs_;
  std::vector<qrtDeblockSlice> deblock_slices_;
  std::unique_ptr<qrtSliceContext> sc_;

  // Sequence in force.
  int width_mbs_ = 0, height_mbs_ = 0, max_refs_ = 0;
  int max_mbs_ = 36864;
  int max_frame_num_ = 16;
  int crop_[4] = {};
  int prev_ref_frame_num_ = 0;
  bool have_idr_ = false;

  // Picture being decoded.
  qrtDecPicture* cur_ = nullptr;
  std::unique_ptr<qrtCSliceNalHeader> first_header_;
  int mbs_decoded_ = 0;
  int last_ref_idc_ = 0;

  const qrtCPpsNal* scales_pps_ = nullptr;
  std::shared_ptr<const qrtCPpsParser> scales_owner_;
  std::unique_ptr<qrtDequantScales> scales_;

  std::unique_ptr<qrtCScreenContent> screen_;
  bool parse_ = false;
  bool mb_bits_on_ = false;
  std::vector<uint32_t> mb_bits_;
};

}  // namespace ns_avc
