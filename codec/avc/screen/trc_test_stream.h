// Test-only: an output stream of the transcoder's picture coder with the bookkeeping a
// transcoder core does around it (parameter sets at each IDR, the output reference list with
// its frame_num and POC, sliding-window marking, region maps), keeping every access unit and
// every reconstruction so that decoders can be held against them.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_param_set_writers.h"
#include "codec/avc/encoder/qrt_yuv_picture.h"
#include "codec/avc/qrt_decoder.h"
#include "codec/avc/screen/trc_overlay.h"
#include "codec/avc/screen/trc_picture_coder.h"
#include "codec/avc/screen/trc_sc_reflist.h"
#include "codec/avc/screen/trc_sc_transcode_core.h"
#include "codec/base/qrt_buffer_callback.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_picture.h"

namespace ns_avc::test {

// A caller's I420 picture of w x h pixels that the transcoder copies every finished output
// picture into (its reconstruction target).
class TrcReconTarget {
 public:
  TrcReconTarget(int w, int h) : pixels(static_cast<size_t>(w) * h * 3 / 2) {
    pic_.width = w;
    pic_.height = h;
    pic_.format = kQrtI420;
    ns_util::qrtSetPicturePlanes(&pic_, pixels.data());
  }
  TrcReconTarget(const TrcReconTarget&) = delete;
  TrcReconTarget& operator=(const TrcReconTarget&) = delete;

  // Through the decoder object, whose core option takes the address of the picture's address.
  void AttachTo(qrtIDecoder* d) { d->CoreOption(kQrtTrcOptRecon, nullptr, &pic_ptr_); }
  void AttachTo(qrtCScTranscodeCore* core) { core->Option(kQrtTrcOptRecon, nullptr, &pic_); }

  std::vector<uint8_t> pixels;  // the last picture copied in

 private:
  qrtPicture pic_;
  qrtPicture* pic_ptr_ = &pic_;
};

// Picture buffers with reference counts.
class TrcBuffers : public qrtIBufferCallBack {
 public:
  ~TrcBuffers() override {
    for (auto& [b, n] : refs_) delete[] b;
  }
  qrtStatus Acquire(uint8_t** out, int size, int) override {
    *out = new uint8_t[static_cast<size_t>(size) + 32];
    refs_[*out] = 1;
    return 0;
  }
  qrtStatus AddRef(uint8_t* b) override {
    if (!refs_.count(b)) return -1;
    ++refs_[b];
    return 0;
  }
  qrtStatus Release(uint8_t* b) override {
    auto it = refs_.find(b);
    if (it == refs_.end()) return -1;
    if (--it->second == 0) {
      delete[] b;
      refs_.erase(it);
    }
    return 0;
  }

 private:
  std::map<uint8_t*, int> refs_;
};

class TrcOutputStream {
 public:
  TrcOutputStream(const qrtTrcPlacement& p, int refs) : place_(p) {
    const int crop[4] = {0, 0, 16 * p.W, 16 * p.H};
    ok = dpb_.Init(crop, 16 * p.W, 16 * p.H, refs + 1) == 0 &&
         list_.Init(dpb_.Pictures(), dpb_.Count(), refs, 16, 16, p.W * p.H) == 0;
    list_.SetLimits(refs - 1);
    sps_.nal_ref_idc = 3;
    sps_.nal_unit_type = 7;
    sps_.profile_idc = 100;
    sps_.level_idc = 40;
    sps_.seq_parameter_set_id = 0;
    sps_.max_num_ref_frames = refs;
    sps_.pic_width_in_mbs_minus1 = p.W - 1;
    sps_.pic_height_in_map_units_minus1 = p.H - 1;
    sps_.direct_8x8_inference_flag = 1;
    pps_.nal_ref_idc = 3;
    pps_.nal_unit_type = 8;
    pps_.pic_parameter_set_id = 0;
    pps_.seq_parameter_set_id = 0;
    pps_.entropy_coding_mode_flag = 1;
    pps_.num_ref_idx_l0_default_active_minus1 = refs - 1;
    pps_.weighted_pred_flag = 1;
    pps_.extension_present = 1;
    qrtStatus s = 0;
    coder_ = qrtCTrcScPictureCoder::Create(ns_util::qrtCpuFeatures(), &s);
    ok = ok && coder_ && coder_->Configure(p, &sps_, &pps_) == 0;
  }

  // One output picture of task `kind`; IDR for decoded IDRs, black and intra-refresh pictures.
  qrtStatus Picture(int kind, const qrtTrcDecoded* decoded,
                    const std::vector<qrtTrcSliceTask>& slices, bool idr, int slice_qp = 26,
                    int threads = 1) {
    const qrtTrcPlacement& p = place_;
    qrtCYuvPicture* prev = last_;
    const uint8_t* prev_map = prev ? list_.RegionMap(prev) : nullptr;
    std::vector<uint8_t> prev_map_copy;
    if (prev_map) prev_map_copy.assign(prev_map, prev_map + p.W * p.H);
    qrtCYuvPicture* pic = nullptr;
    qrtStatus s = list_.BeginPicture(id_, idr, &pic);
    if (s) return s;
    uint8_t* map = list_.RegionMap(pic);
    if ((kind == kQrtTrcTaskRepeat || kind == kQrtTrcTaskIntraRefresh) && prev_map)
      std::memcpy(map, prev_map_copy.data(), prev_map_copy.size());
    else
      overlays.BuildRegionMap(map, p.W, p.H, p.left, p.top, p.dec_w, p.dec_h);
    qrtCSliceHdrWriter h;
    h.nal_ref_idc = idr ? 3 : 1;
    h.nal_unit_type = idr ? 5 : 1;
    h.pic_parameter_set_id = 0;
    h.frame_num = list_.FrameNum();
    h.pic_order_cnt_lsb = list_.PocLsb();
    h.idr_pic_id = idr ? idr_pic_id_++ & 0xffff : 0;
    qrtTrcPictureJob job;
    job.kind = kind;
    job.pic.rec = pic;
    job.pic.region_map = map;
    job.pic.prev_region_map = prev_map ? prev_map_copy.data() : nullptr;
    if (!idr) {
      qrtCYuvPicture* l0[17];
      int n = 0;
      // Pictures made on request predict from the most recent output picture.
      s = list_.BuildModification(kind == kQrtTrcTaskDecoded ? first_ref_id : -1,
                                  &h.ref_list_modification, l0, &n);
      if (s) return Drop(s);
      n = std::min(n, qrtTrcOutputPicture::kMaxRefs);
      for (int i = 0; i < n; ++i) {
        job.pic.refs[i] = l0[i];
        job.pic.ref_region_maps[i] = list_.RegionMap(l0[i]);
      }
      job.pic.ref_count = n;
      job.pic.found_first_ref = list_.FoundFirstReference();
    } else if (kind == kQrtTrcTaskIntraRefresh && prev) {
      job.pic.refs[0] = prev;
      job.pic.ref_count = 1;
    }
    if (idr) {
      qrtCEncBitstream* w = coder_->Writer(0);
      qrtCNalHdrWriter nal;
      nal.nal_ref_idc = 3;
      nal.nal_unit_type = 7;
      nal.Write(w);
      sps_.Write(w);
      qrtCloseNal(w);
      nal.nal_unit_type = 8;
      nal.Write(w);
      pps_.Write(w);
      qrtCloseNal(w);
    }
    h.dec_ref_pic_marking = qrtRefPicMarking{};
    job.header = &h;
    job.decoded = decoded;
    job.overlays = &overlays;
    job.slices = slices.data();
    job.slice_count = static_cast<int>(slices.size());
    job.slice_qp = slice_qp;
    job.threads = threads;
    s = coder_->EncodePicture(job);
    if (s) return Drop(s);
    s = list_.FinishPicture(h.dec_ref_pic_marking);
    if (s) return s;
    overlays.Clear();
    last_ = pic;
    ++id_;
    // One collection buffer for every picture of the stream.
    collect_.resize(static_cast<size_t>(p.W) * p.H * 1024 + 4096);
    int len = 0;
    s = coder_->Collect(collect_.data(), static_cast<int>(collect_.size()), &len);
    if (!keep) return s;
    std::vector<uint8_t> rec;
    for (int c = 0; c < 3; ++c) {
      const uint8_t* plane = c == 0 ? pic->Y() : c == 1 ? pic->U() : pic->V();
      const int stride = c ? pic->ChromaStride() : pic->LumaStride();
      const int w = c ? 8 * p.W : 16 * p.W, hh = c ? 8 * p.H : 16 * p.H;
      for (int y = 0; y < hh; ++y)
        rec.insert(rec.end(), plane + y * stride, plane + y * stride + w);
    }
    recon.push_back(std::move(rec));
    units.emplace_back(collect_.begin(), collect_.begin() + len);
    stream.insert(stream.end(), units.back().begin(), units.back().end());
    return s;
  }

  void SetPool(ns_util::qrtCThreadMgr* pool) { coder_->SetPool(pool); }

  // Pixel size of one reconstruction.
  size_t FrameSize() const { return static_cast<size_t>(place_.W) * place_.H * 384; }

  bool ok = false;
  // Whether every access unit and reconstruction is kept (else each picture is only coded).
  bool keep = true;
  int first_ref_id = -1;  // the decoded first reference's picture id (-1: the most recent)
  qrtCTrcOverlayList overlays;
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> units;  // one access unit per picture
  std::vector<std::vector<uint8_t>> recon;  // I420, W x H macroblocks
  uint16_t NextId() const { return id_; }

 private:
  qrtStatus Drop(qrtStatus s) {
    list_.DropPicture();
    coder_->Discard();
    overlays.Clear();
    return s;
  }

  qrtTrcPlacement place_;
  TrcBuffers cb_;
  std::unique_ptr<ns_util::qrtCAllocator> alloc_ = ns_util::qrtCAllocator::Create(&cb_);
  qrtCDpbMgr dpb_{alloc_.get()};
  qrtCTrcScReflist list_;
  qrtCSpsWriter sps_;
  qrtCPpsWriter pps_;
  std::unique_ptr<qrtCTrcScPictureCoder> coder_;
  qrtCYuvPicture* last_ = nullptr;
  uint16_t id_ = 0;
  int idr_pic_id_ = 0;
  std::vector<uint8_t> collect_;
};

}  // namespace ns_avc::test
