/*
 * Drives the macroblock encoder from raw I420 pictures to a complete stream and its
 * reconstruction. The constructor sets up the encoder and loop filter and writes both parameter
 * sets, and each Encode then turns the held pictures into a reference list, codes the slices,
 * filters the result and stores it as the newest reference. Settings, picture pointers and
 * per-slice state reach the encoder through one shared context that it was given at creation. The
 * records it leaves there also feed the loop filter and later pictures. Callers check ok before
 * the first Encode; AnnexB packs whatever has been coded so far.
 */
#pragma once
// A minimal picture loop around the macroblock encoder for tests: one slice per picture (or a
// fixed number of macroblocks per slice), an IDR then P pictures with a sliding window of
// references, the loop filter of the decoder fed with the encoder's records. It writes the
// parameter sets and slice headers with the header writers and keeps every reconstruction.

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "codec/avc/decoder/deblock.h"
#include "codec/avc/encoder/qrt_enc_bitstream.h"
#include "codec/avc/encoder/qrt_mb_encoder.h"
#include "codec/avc/encoder/qrt_mode_decision.h"
#include "codec/avc/encoder/qrt_param_set_writers.h"
#include "codec/avc/encoder/qrt_slice_hdr_writer.h"

namespace ns_avc::test {

// Width and height should be multiples of 16, since the macroblock counts come from a plain
// division. Per-macroblock vectors are either empty, which reaches the encoder as a null pointer,
// or hold one entry for each macroblock; their lengths are not checked.
struct StreamConfig {
  int width = 64, height = 48;
  bool cabac = false;
  bool matrix = false;  // default scaling matrices in the PPS (High profile)
  // Sets the window size, the SPS reference count and the PPS default active count, so it has to
  // be at least 1.
  int refs = 1;
  int deblock_idc = 1;  // disable_deblocking_filter_idc
  int alpha_div2 = 0, beta_div2 = 0;
  // At 64x48 there are 12 macroblocks, so a value of 5 gives slices 0-4, 5-9 and 10-11.
  int slice_mbs = 0;  // macroblocks per slice, 0: one slice
  int chroma_qp_offset = 0;
  bool weighted = false;            // explicit weights on every other reference
  std::vector<uint8_t> change_map;  // per macroblock, non-zero: unchanged (static background)
  std::vector<int8_t> qp_offsets;   // per macroblock, added to the picture's QP (clipped 0..51)
  uint32_t cpu = 0;
  qrtMbCodingParams params;
  // Screen content: the macroblock encoder's kind, the sequence's text field, and per
  // macroblock the region classes and scroll vectors (x, y) of every P picture.
  int content_kind = 0;
  int text_field = 0;
  std::vector<uint8_t> region_class;
  std::vector<int16_t> scroll_mv;
  bool ref_sources = false;  // the references carry the source pictures they were coded from
  // A transcoding source's records and hints, one per macroblock (hinted decision).
  std::vector<qrtTrcMbRecord> hint_mbs;
  std::vector<qrtTrcHint> hints;
  // Each picture's distance value is its number (0, 1, ...); else pictures have none.
  bool distances = false;
};

// The encoder holds pointers to the context and bitstream inside this object, so the object must
// stay at one address while in use.
class EncoderStream {
 public:
  explicit EncoderStream(const StreamConfig& cfg) : cfg_(cfg) {
    wmb_ = cfg.width / 16;
    hmb_ = cfg.height / 16;
    // One buffer holds the whole stream, since nothing rewinds it between pictures. At 64x48 it is
    // 24576 + 65536 = 90112 bytes, about 19 raw pictures' worth.
    buf_.resize(static_cast<size_t>(cfg.width) * cfg.height * 8 + (1 << 16));
    bs_.Attach(buf_.data(), static_cast<int>(buf_.size()));
    qrtStatus s = 0;
    enc_.reset(qrtCMbEncoder::Create(cfg.content_kind, cfg.cpu, &ctx_, &s));
    ok = enc_ && enc_->AllocRowBuffers(cfg.width, cfg.height) == 0;
    // After this return enc_ may be null and no parameter set has been written, so Encode must not
    // be called.
    if (!ok) return;
    enc_->SetBitstream(&bs_);
    deblock_.reset(qrtCDeblock::Create(cfg.cpu, nullptr));
    ok = deblock_ && deblock_->Init(wmb_ * hmb_) == 0;
    mbs_.assign(static_cast<size_t>(wmb_ * hmb_), qrtDecMb{});
    kinds_.assign(static_cast<size_t>(wmb_ * hmb_), 0);

    sps_.nal_ref_idc = 3;
    sps_.nal_unit_type = 7;
    // Scaling matrices need High (100) and CABAC needs at least Main (77); otherwise Baseline (66)
    // is enough.
    sps_.profile_idc = cfg.matrix ? 100 : cfg.cabac ? 77 : 66;
    sps_.level_idc = 40;
    sps_.reserved_zero_bits = cfg.text_field;
    sps_.seq_parameter_set_id = 0;
    sps_.max_num_ref_frames = cfg.refs;
    sps_.pic_width_in_mbs_minus1 = wmb_ - 1;
    sps_.pic_height_in_map_units_minus1 = hmb_ - 1;
    pps_.nal_ref_idc = 3;
    pps_.nal_unit_type = 8;
    pps_.pic_parameter_set_id = 0;
    pps_.seq_parameter_set_id = 0;
    pps_.entropy_coding_mode_flag = cfg.cabac ? 1 : 0;
    pps_.num_ref_idx_l0_default_active_minus1 = cfg.refs - 1;
    pps_.deblocking_filter_control_present_flag = 1;
    pps_.chroma_qp_index_offset = cfg.chroma_qp_offset;
    pps_.weighted_pred_flag = cfg.weighted ? 1 : 0;
    pps_.second_chroma_qp_index_offset = cfg.chroma_qp_offset;
    if (cfg.matrix) {
      pps_.extension_present = 1;
      // The PPS extension is there only to carry the matrices; the 8x8 transform stays off, so the
      // six 4x4 lists copied below are enough for the encoder.
      pps_.transform_8x8_mode_flag = 0;
      pps_.pic_scaling_matrix_present_flag = 1;
      qrtInitDefaultScalingLists(&pps_);
    }
    Nal(7);
    ok = ok && sps_.Write(&bs_) == 0;
    qrtCloseNal(&bs_);
    Nal(8);
    ok = ok && pps_.Write(&bs_) == 0;
    qrtCloseNal(&bs_);
    uint8_t lists[6][16];
    for (int l = 0; l < 6; ++l) std::memcpy(lists[l], pps_.scaling_lists.List(l), 16);
    ok = ok && qrtSelectReconstructionPath(enc_.get(), lists, cfg.matrix) == 0;
  }

  // Codes one picture (I420, tightly packed) at qp; the first is an IDR.
  qrtStatus Encode(const uint8_t* yuv, int qp) {
    const int w = cfg_.width, h = cfg_.height;
    // Both pictures live on the heap and move into dpb_ at the end, so their addresses stay the
    // same as they turn from current picture into reference. An early error return frees them and
    // leaves dpb_ and count_ unchanged, but bits already written stay in the stream.
    auto src = std::make_unique<qrtDecPicture>();
    auto rec = std::make_unique<qrtDecPicture>();
    if (!src->Allocate(w, h) || !rec->Allocate(w, h)) return -1;
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
      // The chroma planes follow luma without gaps: at 64x48, U starts at byte 3072 and V at 3072
      // + 768 = 3840.
      for (int y = 0; y < ph; ++y)
        std::memcpy(src->plane[p] + y * src->stride[p],
                    yuv + (p ? w * h + (p - 1) * pw * ph : 0) + y * pw, static_cast<size_t>(pw));
    }
    const bool idr = count_ == 0;
    // References: newest first (the default order of short-term P references).
    refs_.clear();
    // dpb_ has its newest picture in front, so index i here is also the reference index. The raw
    // pointers taken from it hold for the whole picture because dpb_ changes only after coding and
    // filtering.
    for (size_t i = 0; i < dpb_.size(); ++i) {
      qrtEncRefPic r;
      const qrtDecPicture& p = *dpb_[i].pic;
      r.plane[0] = p.plane[0];
      r.plane[1] = p.plane[1];
      r.plane[2] = p.plane[2];
      r.luma_stride = p.stride[0];
      r.chroma_stride = p.stride[1];
      r.identity = &p;
      r.mbs = dpb_[i].mbs.data();
      r.kind_map = dpb_[i].kinds.data();
      if (cfg_.distances) r.distance = dpb_[i].number;
      if (cfg_.ref_sources) {
        const qrtDecPicture& o = *dpb_[i].src;
        for (int k = 0; k < 3; ++k) r.source[k] = o.plane[k];
        r.source_stride[0] = o.stride[0];
        r.source_stride[1] = o.stride[1];
      }
      // Even indices get weights that vary with index and picture number, so successive pictures
      // differ. For the second picture's reference 0, k is 1: luma weight 29 and offset 3, chroma
      // weights 8 and 8, chroma offsets -1 and 1. Slice must write the same denominators, 5 and 3.
      if (cfg_.weighted && i % 2 == 0) {
        const int k = static_cast<int>(i) + count_;
        r.weighted = true;
        r.luma_log2_denom = 5;
        r.luma_weight = 28 + k % 7;
        r.luma_offset = 4 - k % 9;
        r.chroma_log2_denom = 3;
        r.chroma_weight[0] = 7 + k % 3;
        r.chroma_weight[1] = 9 - k % 2;
        r.chroma_offset[0] = k % 5 - 2;
        r.chroma_offset[1] = 1;
      }
      refs_.push_back(r);
    }
    qrtEncMbContext& c = ctx_;
    c.width = w;
    c.height = h;
    c.width_mbs = wmb_;
    c.height_mbs = hmb_;
    for (int p = 0; p < 3; ++p) {
      c.src_pic[p] = src->plane[p];
      c.rec_pic[p] = rec->plane[p];
    }
    c.src_stride[0] = src->stride[0];
    c.src_stride[1] = src->stride[1];
    c.rec_stride[0] = rec->stride[0];
    c.rec_stride[1] = rec->stride[1];
    c.mbs = mbs_.data();
    c.kind_map = kinds_.data();
    c.change_map = cfg_.change_map.empty() ? nullptr : cfg_.change_map.data();
    c.region_class = cfg_.region_class.empty() ? nullptr : cfg_.region_class.data();
    c.scroll_mv = cfg_.scroll_mv.empty() ? nullptr : cfg_.scroll_mv.data();
    c.hint_mbs = cfg_.hint_mbs.empty() ? nullptr : cfg_.hint_mbs.data();
    c.hints = cfg_.hints.empty() ? nullptr : cfg_.hints.data();
    c.refs = refs_.data();
    c.num_ref_idx_l0_active = static_cast<int>(refs_.size());
    c.chroma_qp_index_offset = cfg_.chroma_qp_offset;
    c.distance = cfg_.distances ? count_ : -1;
    // Working on a copy lets cfg_.cabac override whatever params.cabac held, so the macroblock
    // settings agree with the PPS flag.
    qrtMbCodingParams params = cfg_.params;
    params.cabac = cfg_.cabac;
    qrtStatus s = enc_->SetSliceParams(&params);
    if (s) return s;
    enc_->SelectEntropy(cfg_.cabac);
    deblock_->SetGeometry(rec->stride[0], rec->stride[1], wmb_);
    const int total = wmb_ * hmb_;
    const int per_slice = cfg_.slice_mbs > 0 ? cfg_.slice_mbs : total;
    for (int first = 0, slice = 0; first < total; first += per_slice, ++slice) {
      const int end = std::min(total, first + per_slice);
      s = Slice(idr, qp, first, end, slice);
      if (s) return s;
      // The slice header carries half of each offset while the filter gets the full value, hence
      // the doubling here.
      deblock_->SetSliceParams(first, end, cfg_.deblock_idc, 2 * cfg_.alpha_div2,
                               2 * cfg_.beta_div2);
    }
    // Strengths are computed once all slices are coded, from the finished records. Neighbours in
    // another slice are left out in this pass.
    for (int addr = 0; addr < total; ++addr) {
      const int x = addr % wmb_, y = addr / wmb_;
      const bool left = x > 0 && mbs_[addr - 1].slice_num == mbs_[addr].slice_num;
      const bool top = y > 0 && mbs_[addr - wmb_].slice_num == mbs_[addr].slice_num;
      deblock_->CalcMbStrength(addr, top, left, mbs_.data(), false, addr);
    }
    // Only the first wmb_ macroblocks of a slice can lie below an earlier slice. With 4 to a row
    // and a slice starting at 5, macroblocks 5 to 8 lie below 1 to 4, but 9 lies below 5 of its
    // own slice.
    for (int first = per_slice; first < total; first += per_slice)
      deblock_->CalcEdgeStrengthRun(first, mbs_.data(), std::min(per_slice, wmb_));
    // Filtering waits for the last slice because intra prediction has to read unfiltered
    // neighbours.
    deblock_->FilterMbRows(rec->plane[0], rec->plane[1], rec->plane[2], mbs_.data(), hmb_);
    // Keep the reconstruction, packed.
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
      for (int y = 0; y < ph; ++y)
        recon.insert(recon.end(), rec->plane[p] + y * rec->stride[p],
                     rec->plane[p] + y * rec->stride[p] + pw);
    }
    // Padding comes after the filter so that vectors pointing outside the picture read filtered
    // edge samples.
    rec->PadBorders();
    Ref r;
    r.pic = std::move(rec);
    r.src = std::move(src);
    // Copied rather than moved: mbs_ and kinds_ are written again by the next picture.
    r.mbs = mbs_;
    r.kinds = kinds_;
    r.number = count_;
    dpb_.push_front(std::move(r));
    while (static_cast<int>(dpb_.size()) > cfg_.refs) dpb_.pop_back();
    ++count_;
    return 0;
  }

  // May be called after any picture, as each NAL is already closed. A failed conversion gives an
  // empty vector.
  std::vector<uint8_t> AnnexB() {
    std::vector<uint8_t> out(
        static_cast<size_t>(qrtAnnexBBound(bs_.BitCount() / 8, bs_.NalCount())));
    int len = 0;
    if (qrtWriteAnnexBNals(nullptr, bs_.NalEnds(), bs_.NalCount(), out.data(),
                           static_cast<int>(out.size()), buf_.data(), &len) != 0)
      return {};
    out.resize(static_cast<size_t>(len));
    return out;
  }

  qrtCMbEncoder* Encoder() { return enc_.get(); }
  // Changes take effect at the next Encode, except for what the constructor has already used, such
  // as cpu, content_kind, matrix and the parameter set fields.
  StreamConfig& Config() { return cfg_; }
  // This is the live vector: a reference kept across Encode shows the newer picture's records.
  const std::vector<qrtDecMb>& Records() const { return mbs_; }
  const std::vector<int8_t>& Kinds() const { return kinds_; }
  // Records and kind map of reference i (0: the newest), for rules that read them.
  std::vector<qrtDecMb>& RefRecords(size_t i) { return dpb_[i].mbs; }
  // Writable, so a test can alter what the next picture reads from a reference; i must be below
  // the number of pictures held.
  std::vector<int8_t>& RefKinds(size_t i) { return dpb_[i].kinds; }

  bool ok = false;
  std::vector<uint8_t> recon;  // every picture's reconstruction, I420 packed

 private:
  struct Ref {
    std::unique_ptr<qrtDecPicture> pic, src;
    std::vector<qrtDecMb> mbs;
    std::vector<int8_t> kinds;
    int number = 0;
  };

  // Writes the header only; the caller adds the payload and closes the NAL.
  void Nal(int type, int ref_idc = 3) {
    qrtCNalHdrWriter h;
    h.nal_ref_idc = ref_idc;
    h.nal_unit_type = type;
    h.Write(&bs_);
  }

  qrtStatus Slice(bool idr, int qp, int first, int end, int slice_num) {
    qrtCSliceHdrWriter sh;
    sh.SetParamSets(&sps_, &pps_);
    sh.nal_ref_idc = 3;
    sh.nal_unit_type = idr ? 5 : 1;
    sh.first_mb_in_slice = first;
    sh.pic_parameter_set_id = 0;
    sh.idr_pic_id = 0;
    sh.slice_type = idr ? 7 : 5;
    // Both counters wrap: picture 130 gets frame_num 2 and order count 260 % 256 = 4.
    sh.frame_num = count_ % 16;
    sh.pic_order_cnt_lsb = (2 * count_) % 256;
    const int nref = static_cast<int>(refs_.size());
    // The override is needed exactly when the count differs from the PPS default.
    sh.num_ref_idx_active_override_flag = !idr && nref != cfg_.refs;
    // With refs = 2 the second picture has only one reference, so the override is set and 0 is
    // written here.
    sh.num_ref_idx_l0_active_minus1 = idr ? 0 : nref - 1;
    if (cfg_.weighted && !idr) {
      auto& pw = sh.pred_weight_table;
      pw.luma_log2_weight_denom = 5;
      pw.chroma_log2_weight_denom = 3;
      for (int i = 0; i < nref; ++i) {
        const qrtEncRefPic& r = refs_[static_cast<size_t>(i)];
        pw.luma_weight_l0_flag[i] = pw.chroma_weight_l0_flag[i] = r.weighted;
        // An unweighted reference gets 1 << 5 = 32 for luma and 1 << 3 = 8 for chroma, which is a
        // weight of one at these denominators.
        pw.luma_weight_l0[i] = r.weighted ? r.luma_weight : 32;
        pw.luma_offset_l0[i] = r.weighted ? r.luma_offset : 0;
        for (int c = 0; c < 2; ++c) {
          pw.chroma_weight_l0[c][i] = r.weighted ? r.chroma_weight[c] : 8;
          pw.chroma_offset_l0[c][i] = r.weighted ? r.chroma_offset[c] : 0;
        }
      }
    }
    // Coded as the distance from 26: QP 30 gives 4 and QP 20 gives -6.
    sh.slice_qp_delta = qp - 26;
    sh.cabac_init_idc = 0;
    sh.disable_deblocking_filter_idc = cfg_.deblock_idc;
    sh.slice_alpha_c0_offset_div2 = cfg_.alpha_div2;
    sh.slice_beta_offset_div2 = cfg_.beta_div2;
    Nal(sh.nal_unit_type);
    qrtStatus s = sh.Write(&bs_);
    if (s) return s;
    // CABAC slice data has to start on a byte boundary, and the standard fills the gap with ones.
    if (cfg_.cabac) bs_.AlignWithOnes();
    // The contexts depend on the slice QP, so this takes qp before any macroblock offset. The 0
    // for P slices matches cabac_init_idc above.
    enc_->InitEntropy(idr ? 3 : 0, qp);
    qrtEncMbContext& c = ctx_;
    c.slice_num = slice_num;
    c.first_mb = first;
    // The first QP delta of a slice is taken against the slice QP, so nothing may carry over from
    // the slice before.
    c.last_qp = qp;
    c.skip_run = 0;
    for (int addr = first; addr < end; ++addr) {
      c.mb_addr = addr;
      c.mb_x = addr % wmb_;
      c.mb_y = addr / wmb_;
      c.qp = qp;
      if (!cfg_.qp_offsets.empty())
        c.qp = std::clamp(qp + cfg_.qp_offsets[static_cast<size_t>(addr)], 0, 51);
      s = enc_->EncodeMb(idr ? 2 : 0);
      if (s) return s;
      // Called after each macroblock because CABAC codes an end-of-slice flag every time, set only
      // on the last.
      enc_->EndOfSlice(addr == end - 1);
    }
    if (cfg_.cabac) {
      bs_.AlignWithZeros();
      bs_.Flush();
      bs_.MarkNalEnd();
    } else {
      // CAVLC writes a run of skips in front of the next coded macroblock. A slice that ends in
      // skips has none, so the pending run must go out before the NAL is closed.
      if (c.skip_run) enc_->FlushSkipRun();
      qrtCloseNal(&bs_);
    }
    return bs_.Status();
  }

  StreamConfig cfg_;
  int wmb_ = 0, hmb_ = 0, count_ = 0;
  std::vector<uint8_t> buf_;
  qrtCEncBitstream bs_;
  qrtCSpsWriter sps_;
  qrtCPpsWriter pps_;
  qrtEncMbContext ctx_;
  std::unique_ptr<qrtCMbEncoder> enc_;
  std::unique_ptr<qrtCDeblock> deblock_;
  std::vector<qrtDecMb> mbs_;
  std::vector<int8_t> kinds_;
  // Rebuilt for each picture; its entries point into dpb_ and own nothing.
  std::vector<qrtEncRefPic> refs_;
  std::deque<Ref> dpb_;
};

}  // namespace ns_avc::test
