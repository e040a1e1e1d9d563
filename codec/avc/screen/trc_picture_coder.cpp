/*
 * Turns one picture job into coded slices and a finished reconstruction. EncodePicture settles the
 * slice list, picks the source samples (the decoded picture itself, a composed copy, or a
 * reference), prepares one slot per slice and runs them, after which Finish filters and pads the
 * whole picture. The slots keep worker, writer and buffer from picture to picture, while the
 * slices share the source and the macroblock records in mbs_. Configure has to succeed before a
 * picture is coded, and the NAL units stay in the writers until Collect or Discard empties them.
 */
#include "codec/avc/screen/trc_picture_coder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace st = ns_status;

std::unique_ptr<qrtCTrcScPictureCoder> qrtCTrcScPictureCoder::Create(uint32_t cpu,
                                                                     qrtStatus* status) {
  qrtStatus dummy;
  if (!status) status = &dummy;
  std::unique_ptr<qrtCTrcScPictureCoder> c(new (std::nothrow) qrtCTrcScPictureCoder());
  if (c) c->deblock_.reset(qrtCDeblock::Create(cpu, nullptr));
  if (!c || !c->deblock_) {
    *status = st::kTrcCoderNoMemory;
    return nullptr;
  }
  c->cpu_ = cpu;
  *status = 0;
  return c;
}

qrtCTrcScPictureCoder::~qrtCTrcScPictureCoder() = default;

// Keeps the two parameter set pointers, so the sets must outlive their use here. Memory depends
// only on W and H: a decoded picture that merely moves inside an output of the same size keeps
// records, writers and source buffer.
qrtStatus qrtCTrcScPictureCoder::Configure(const qrtTrcPlacement& p, const qrtCSpsNal* sps,
                                           const qrtCPpsNal* pps) {
  if (!p.Valid()) return st::kTrcSliceGeometry;
  if (!sps || !pps) return st::kTrcSliceNoParamSets;
  const size_t n = static_cast<size_t>(p.W) * p.H;
  const bool resized = p.W != place_.W || p.H != place_.H;
  place_ = p;
  sps_ = sps;
  pps_ = pps;
  if (resized) {
    try {
      mbs_.assign(n, qrtDecMb{});
    } catch (const std::bad_alloc&) {
      place_ = {};
      return st::kTrcCoderNoMemory;
    }
    // The composed source is made when a picture first needs one (margins or overlays).
    src_.clear();
    src_.shrink_to_fit();
    src_stride_[0] = 16 * p.W;
    src_stride_[1] = 8 * p.W;
    // These pointed into src_, which is now empty; EnsureSource takes that emptiness as the sign
    // to allocate and sets them anew.
    for (uint8_t*& plane : src_plane_) plane = nullptr;
    const qrtStatus s = deblock_->Init(static_cast<int>(n));
    if (qrtFailed(s)) {
      place_ = {};
      return s;
    }
    // Writers are sized for the picture: grown again on first use.
    for (Slot& slot : slots_) {
      // The writer goes before the buffer it writes into, and NAL units not yet collected go with
      // it. Writer hands a worker that already exists its new writer.
      slot.writer.reset();
      slot.buffer.reset();
      slot.buffer_size = 0;
    }
  }
  for (int i = 0; i <= kMaxSlices; ++i) {
    Slot& slot = slots_[static_cast<size_t>(i)];
    if (!slot.worker) continue;
    qrtStatus s = slot.worker->SetParamSets(sps, pps);
    if (qrtSucceeded(s)) s = slot.worker->SetGeometry(p);
    if (qrtFailed(s)) return s;
  }
  return 0;
}

// Makes slot i ready to code: the writer first, because a new worker is given it. A worker whose
// setup fails is released, so the next call starts over rather than finding a half-configured one.
qrtStatus qrtCTrcScPictureCoder::EnsureSlot(int i) {
  Slot& slot = slots_[static_cast<size_t>(i)];
  if (!Writer(i)) return st::kTrcCoderNoMemory;
  if (slot.worker) return 0;
  qrtStatus s = 0;
  slot.worker.reset(qrtCTrcScSliceData::Create(cpu_, &s));
  if (!slot.worker) return qrtFailed(s) ? s : st::kTrcSliceNoMemory;
  s = slot.worker->SetParamSets(sps_, pps_);
  if (qrtSucceeded(s)) s = slot.worker->SetGeometry(place_);
  if (qrtSucceeded(s)) s = slot.worker->SetWriter(slot.writer.get());
  if (qrtFailed(s)) slot.worker.reset();
  return s;
}

// Returns the writer of slot i, made with its buffer on the first call, or null for an index
// outside 0..16, without a valid placement or when memory runs out. An output of 80 x 45
// macroblocks gets 3600 * 512 + 4096 = 1847296 bytes per slot.
qrtCEncBitstream* qrtCTrcScPictureCoder::Writer(int i) {
  if (i < 0 || i > kMaxSlices || !place_.Valid()) return nullptr;
  Slot& slot = slots_[static_cast<size_t>(i)];
  if (slot.writer) return slot.writer.get();
  // Two bytes per sample: more than any macroblock can take at the levels the output allows.
  const size_t size = static_cast<size_t>(place_.W) * place_.H * 512 + 4096;
  slot.buffer.reset(static_cast<uint8_t*>(ns_util::qrtAlignedMallocZero(size)));
  if (!slot.buffer) return nullptr;
  slot.buffer_size = static_cast<int>(size);
  slot.writer.reset(qrtCEncBitstream::CreateOver(slot.buffer.get(), slot.buffer_size));
  if (slot.worker && slot.writer) slot.worker->SetWriter(slot.writer.get());
  return slot.writer.get();
}

bool qrtCTrcScPictureCoder::Pending() const {
  for (const Slot& slot : slots_)
    if (slot.writer && slot.writer->NalCount() > 0) return true;
  return false;
}

int64_t qrtCTrcScPictureCoder::PendingBytes() const {
  int64_t bytes = 0;
  for (const Slot& slot : slots_)
    if (slot.writer && slot.writer->NalCount() > 0)
      bytes += qrtAnnexBBound((slot.writer->BitCount() + 7) / 8, slot.writer->NalCount());
  return bytes;
}

// Attaching each writer to its own buffer again rewinds it; the NAL ends need their own reset. The
// memory stays for the next picture.
void qrtCTrcScPictureCoder::Discard() {
  for (Slot& slot : slots_) {
    if (!slot.writer) continue;
    slot.writer->Attach(slot.buffer.get(), slot.buffer_size);
    slot.writer->ClearNalEnds();
  }
}

// Joins the writers in slot order, each appended at dst + used with the capacity that is left.
// After a failure no further writer is copied and the length is 0, but the remaining writers are
// still emptied, so the access unit cannot be collected a second time.
qrtStatus qrtCTrcScPictureCoder::Collect(uint8_t* dst, int capacity, int* length) {
  if (!dst || !length) return st::kTrcCoderNoWorker;
  *length = 0;
  qrtStatus first = 0;
  int used = 0;
  for (Slot& slot : slots_) {
    if (!slot.writer) continue;
    qrtCEncBitstream& w = *slot.writer;
    if (w.NalCount() > 0 && qrtSucceeded(first)) {
      int n = 0;
      first = qrtWriteAnnexBNals(nullptr, w.NalEnds(), w.NalCount(), dst + used, capacity - used,
                                 slot.buffer.get(), &n);
      used += n;
    }
    w.Attach(slot.buffer.get(), slot.buffer_size);
    w.ClearNalEnds();
  }
  *length = qrtFailed(first) ? 0 : used;
  return first;
}

qrtStatus qrtCTrcScPictureCoder::Run(void* arg) {
  Slot& slot = *static_cast<Slot*>(arg);
  slot.status = slot.worker->Run(slot.task);
  return slot.status;
}

void qrtCTrcScPictureCoder::LayOverlay(const qrtTrcOverlay& o, int col, int row) {
  // Offset of this macroblock inside the overlay, in luma samples: with o.x = 3, column 5 starts
  // at sample 32. An overlay 40 samples wide then fills only the first 8 of the 16. The region map
  // must assign a macroblock only to an overlay covering it, or the offsets turn negative.
  const int ox = 16 * (col - o.x), oy = 16 * (row - o.y);
  uint8_t* y0 = src_plane_[0] + static_cast<ptrdiff_t>(16 * row) * src_stride_[0] + 16 * col;
  // Samples beyond the overlay's pixel size keep what lies under it.
  const int w = std::clamp(o.width - ox, 0, 16), h = std::clamp(o.height - oy, 0, 16);
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = o.plane[0] + static_cast<ptrdiff_t>(oy + y) * o.luma_stride + ox;
    uint8_t* d = y0 + static_cast<ptrdiff_t>(y) * src_stride_[0];
    if (!o.alpha) {
      std::memcpy(d, s, static_cast<size_t>(w));
      continue;
    }
    const uint8_t* a = o.alpha + static_cast<ptrdiff_t>(oy + y) * o.luma_stride + ox;
    // Alpha weighs in 256ths with rounding: s = 200 over d = 100 at alpha 128 gives (25600 + 12800
    // + 128) >> 8 = 150. Alpha 0 leaves d as it is, and the result never exceeds 255 after the
    // shift.
    for (int x = 0; x < w; ++x)
      d[x] = static_cast<uint8_t>((s[x] * a[x] + d[x] * (256 - a[x]) + 128) >> 8);
  }
  // Rounded up so that an odd edge still gets chroma: 7 luma samples take 4 chroma ones, whose
  // alpha comes from samples 0, 2, 4 and 6, still inside the 7.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (int p = 0; p < 2; ++p) {
    uint8_t* c0 = src_plane_[1 + p] + static_cast<ptrdiff_t>(8 * row) * src_stride_[1] + 8 * col;
    for (int y = 0; y < ch; ++y) {
      const uint8_t* s =
          o.plane[1 + p] + static_cast<ptrdiff_t>(oy / 2 + y) * o.chroma_stride + ox / 2;
      uint8_t* d = c0 + static_cast<ptrdiff_t>(y) * src_stride_[1];
      if (!o.alpha) {
        std::memcpy(d, s, static_cast<size_t>(cw));
        continue;
      }
      // Every second alpha sample of every second row.
      const uint8_t* a = o.alpha + static_cast<ptrdiff_t>(oy + 2 * y) * o.luma_stride + ox;
      for (int x = 0; x < cw; ++x)
        d[x] = static_cast<uint8_t>((s[x] * a[2 * x] + d[x] * (256 - a[2 * x]) + 128) >> 8);
    }
  }
}

namespace {

// Sets the samples of a plane outside the placed picture (macroblocks of mb samples) to value.
void FillMargins(uint8_t* plane, int stride, int mb, const qrtTrcPlacement& p, uint8_t value) {
  // For luma with top 2, dec_h 40 and H 45, rows 32 to 671 belong to the picture, while 0 to 31
  // and 672 to 719 are margin. A margin of zero size turns into a zero-length memset, so none
  // needs a test. The picture area itself is left alone, as Compose copies over it.
  const int top = mb * p.top, bottom = mb * (p.top + p.dec_h), rows = mb * p.H;
  const int left = mb * p.left, right = mb * (p.left + p.dec_w), width = mb * p.W;
  std::memset(plane, value, static_cast<size_t>(stride) * top);
  for (int y = top; y < bottom; ++y) {
    uint8_t* row = plane + static_cast<ptrdiff_t>(y) * stride;
    std::memset(row, value, static_cast<size_t>(left));
    std::memset(row + right, value, static_cast<size_t>(width - right));
  }
  std::memset(plane + static_cast<ptrdiff_t>(bottom) * stride, value,
              static_cast<size_t>(stride) * (rows - bottom));
}

}  // namespace

qrtStatus qrtCTrcScPictureCoder::EnsureSource() {
  if (!src_.empty()) return 0;
  const size_t luma = static_cast<size_t>(place_.W) * place_.H * 256, chroma = luma / 4;
  try {
    src_.resize(luma + 2 * chroma);
  } catch (const std::bad_alloc&) {
    return st::kTrcCoderNoMemory;
  }
  src_plane_[0] = src_.data();
  src_plane_[1] = src_.data() + luma;
  src_plane_[2] = src_.data() + luma + chroma;
  return 0;
}

bool qrtCTrcScPictureCoder::DecodedIsSource(const qrtTrcPictureJob& job) const {
  const qrtTrcPlacement& p = place_;
  const bool composed = job.kind == kQrtTrcTaskDecoded || job.kind == kQrtTrcTaskOverlayRefresh;
  return composed && job.decoded && p.left == 0 && p.top == 0 && p.dec_w == p.W && p.dec_h == p.H &&
         (!job.overlays || job.overlays->Count() == 0);
}

// Order matters: alpha overlays blend with the samples already in src_, so margins and decoded
// picture must be in place first. A macroblock gets at most the one overlay its map value names (3
// means overlay 1), so overlays do not stack up.
void qrtCTrcScPictureCoder::Compose(const qrtTrcPictureJob& job) {
  const qrtTrcPlacement& p = place_;
  // Black margins, the decoded picture at its place.
  if (!job.decoded) {
    std::memset(src_plane_[0], 0, static_cast<size_t>(src_stride_[0]) * 16 * p.H);
    std::memset(src_plane_[1], 128, static_cast<size_t>(src_stride_[1]) * 8 * p.H * 2);
  } else {
    FillMargins(src_plane_[0], src_stride_[0], 16, p, 0);
    FillMargins(src_plane_[1], src_stride_[1], 8, p, 128);
    FillMargins(src_plane_[2], src_stride_[1], 8, p, 128);
    const qrtTrcDecoded& d = *job.decoded;
    for (int y = 0; y < 16 * p.dec_h; ++y)
      std::memcpy(
          src_plane_[0] + static_cast<ptrdiff_t>(16 * p.top + y) * src_stride_[0] + 16 * p.left,
          d.plane[0] + static_cast<ptrdiff_t>(y) * d.stride[0], static_cast<size_t>(16 * p.dec_w));
    for (int c = 1; c <= 2; ++c)
      for (int y = 0; y < 8 * p.dec_h; ++y)
        std::memcpy(
            src_plane_[c] + static_cast<ptrdiff_t>(8 * p.top + y) * src_stride_[1] + 8 * p.left,
            d.plane[c] + static_cast<ptrdiff_t>(y) * d.stride[1], static_cast<size_t>(8 * p.dec_w));
  }
  if (!job.overlays || !job.pic.region_map) return;
  for (int row = 0; row < p.H; ++row)
    for (int col = 0; col < p.W; ++col) {
      const int v = job.pic.region_map[row * p.W + col];
      if (v >= 2 && v - 2 < job.overlays->Count()) LayOverlay(job.overlays->At(v - 2), col, row);
    }
}

// Works in four steps: slice list, source, slot setup, run. An error returned from here may leave
// NAL units of finished slices in the writers, which the caller clears with Discard.
qrtStatus qrtCTrcScPictureCoder::EncodePicture(const qrtTrcPictureJob& job) {
  if (!place_.Valid()) return st::kTrcSliceGeometry;
  if (!job.header || !job.pic.rec || !job.pic.region_map) return st::kTrcSliceNoOutputPicture;
  const qrtTrcPlacement& p = place_;
  const int total = p.W * p.H;
  // The slices of the picture.
  std::array<qrtTrcSliceTask, kMaxSlices> tasks;
  int n = 0;
  const qrtTrcDecoded* content = job.decoded;
  if (job.kind == kQrtTrcTaskDecoded) {
    if (!job.decoded || !job.slices || job.slice_count < 1) return st::kTrcSliceNoDecoded;
    if (job.slice_count > kMaxSlices) return st::kTrcTooManySlices;
    // They must cover the decoded picture in order: the output codes every macroblock.
    int next = 0;
    for (int i = 0; i < job.slice_count; ++i) {
      const qrtTrcSliceTask& t = job.slices[i];
      // With counts 300 and 500 the second slice must start at 300; gaps, overlaps and empty
      // slices are refused.
      if (t.kind != kQrtTrcTaskDecoded || t.first != next || t.count < 1)
        return st::kTrcSliceBadRange;
      next += t.count;
      tasks[static_cast<size_t>(n++)] = t;
    }
    if (next != p.dec_w * p.dec_h) return st::kTrcSliceBadRange;
  } else {
    std::array<int, 17> table{};
    if (job.kind == kQrtTrcTaskOverlayRefresh) {
      if (!job.decoded) return st::kTrcSliceNoDecoded;
      static const qrtCTrcOverlayList kNone;
      n = qrtTrcOverlaySplitLayout(job.threads, p.W, p.H, job.overlays ? *job.overlays : kNone,
                                   &table);
    } else if (job.kind == kQrtTrcTaskBlack) {
      table[0] = 0;
      table[1] = total;
      n = 1;
      content = nullptr;
    } else {
      n = qrtTrcUniformLayout(job.threads, p.W, p.H, &table);
      content = nullptr;
    }
    const bool intra = job.kind == kQrtTrcTaskIntraRefresh || job.kind == kQrtTrcTaskBlack;
    for (int i = 0; i < n; ++i) {
      qrtTrcSliceTask& t = tasks[static_cast<size_t>(i)];
      t.kind = job.kind;
      t.first = table[static_cast<size_t>(i)];
      // The table's closing entry lets the last slice be treated like the others: entries 1840 and
      // 2720 give a count of 880.
      t.count = table[static_cast<size_t>(i) + 1] - t.first;
      // Slice types of H.264: 2 is I, 0 is P.
      t.slice_type = intra ? 2 : 0;
      t.slice_qp = job.slice_qp;
      t.cabac_init_idc = job.cabac_init_idc;
    }
  }

  qrtTrcOutputPicture pic = job.pic;
  if (DecodedIsSource(job)) {
    // The decoded picture fills the output and nothing is laid over it: coded as it is.
    for (int c = 0; c < 3; ++c) pic.src[c] = job.decoded->plane[c];
    pic.src_stride[0] = job.decoded->stride[0];
    pic.src_stride[1] = job.decoded->stride[1];
  } else if (job.kind == kQrtTrcTaskDecoded || job.kind == kQrtTrcTaskOverlayRefresh) {
    const qrtStatus s = EnsureSource();
    if (qrtFailed(s)) return s;
    Compose(job);
    for (int c = 0; c < 3; ++c) pic.src[c] = src_plane_[c];
    pic.src_stride[0] = src_stride_[0];
    pic.src_stride[1] = src_stride_[1];
  } else {
    // Intra refresh codes reference 0 again; the others read no source.
    const qrtCYuvPicture* s =
        job.kind == kQrtTrcTaskIntraRefresh && pic.ref_count > 0 ? pic.refs[0] : pic.rec;
    pic.src[0] = s->Y();
    pic.src[1] = s->U();
    pic.src[2] = s->V();
    pic.src_stride[0] = s->LumaStride();
    pic.src_stride[1] = s->ChromaStride();
  }
  pic.mbs = mbs_.data();

  // All slots in use are set up before the first slice starts, so a setup error can return without
  // pool threads still at work.
  for (int i = 0; i < n; ++i) {
    qrtStatus s = EnsureSlot(i);
    Slot& slot = slots_[static_cast<size_t>(i)];
    if (qrtSucceeded(s)) {
      slot.worker->SetHeader(*job.header);
      s = slot.worker->SetPicture(pic);
    }
    if (qrtSucceeded(s) && content) s = slot.worker->SetDecoded(*content);
    if (qrtFailed(s)) return s;
    slot.task = tasks[static_cast<size_t>(i)];
    slot.status = 0;
  }
  qrtStatus first = 0;
  if (pool_ && n > 1) {
    for (int i = 0; i < n && qrtSucceeded(first); ++i)
      first = pool_->Run(this, &slots_[static_cast<size_t>(i)]);
    // Needed even when a start failed: slices already handed over still use the slots and the
    // shared picture.
    pool_->WaitAll();
    pool_->Result();
  } else {
    for (int i = 0; i < n && qrtSucceeded(first); ++i) first = Run(&slots_[static_cast<size_t>(i)]);
  }
  // The lowest-numbered failing slice decides the status, whichever thread finished first.
  for (int i = 0; i < n && qrtSucceeded(first); ++i) first = slots_[static_cast<size_t>(i)].status;
  if (qrtFailed(first)) return first;
  return Finish(job);
}

// Runs after all slices are done, because filtering idc 0 crosses slice edges and so needs the
// neighbours' records and samples. Padding comes last, so that the borders are made from filtered
// samples.
qrtStatus qrtCTrcScPictureCoder::Finish(const qrtTrcPictureJob& job) {
  const qrtTrcPlacement& p = place_;
  qrtCYuvPicture* rec = job.pic.rec;
  const int idc = job.header->disable_deblocking_filter_idc;
  if (idc != 1) {
    const int total = p.W * p.H;
    deblock_->SetGeometry(rec->LumaStride(), rec->ChromaStride(), p.W);
    // The header carries the offsets halved: a div2 of -3 means -6.
    deblock_->SetSliceParams(0, total, idc, 2 * job.header->slice_alpha_c0_offset_div2,
                             2 * job.header->slice_beta_offset_div2);
    for (int addr = 0; addr < total; ++addr) {
      const int x = addr % p.W, y = addr / p.W;
      // Filtering idc 2 stops at slice edges; 0 filters across them.
      const int16_t sn = mbs_[static_cast<size_t>(addr)].slice_num;
      const bool left = x > 0 && (idc == 0 || mbs_[static_cast<size_t>(addr) - 1].slice_num == sn);
      const bool top = y > 0 && (idc == 0 || mbs_[static_cast<size_t>(addr - p.W)].slice_num == sn);
      deblock_->CalcMbStrength(addr, top, left, mbs_.data(), false, addr);
    }
    deblock_->FilterMbRows(rec->Y(), rec->U(), rec->V(), mbs_.data(), p.H);
  }
  return rec->PadBorders();
}

}  // namespace ns_avc
