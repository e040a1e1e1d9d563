/*
 * Extends the base macroblock encoder with text blocks. Init builds the quantiser, the CAVLC
 * writer and the screen decision, while SelectEntropy points text_ at the writer for the active
 * entropy coder. For each macroblock DecideMb fills the base's mode decision, and EncodeIntraMb
 * reads its kind and sends kMbText to EncodeTextMb. That method quantises each plane into the work
 * area, writes it through text_, then fills in the macroblock's records.
 */
#include "codec/avc/encoder/qrt_sc_mb_encoder.h"

#include <cstring>
#include <new>

#include "codec/avc/decoder/intra_pred.h"
#include "codec/avc/encoder/qrt_mode_decision.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

qrtCMbEncoder* qrtNewScMbEncoder(uint32_t cpu, qrtEncMbContext* ctx) {
  return new (std::nothrow) qrtCScMbEncoder(cpu, ctx);
}

qrtStatus qrtCScMbEncoder::Init() {
  qrtStatus st = qrtCMbEncoder::Init();
  if (qrtFailed(st)) return st;
  qrtStatus s = 0;
  text_quant_ = qrtCEncTextQuantRecon::Create(&s, Cpu());
  // Each object is made only if the one before it exists, so the single sc_md_ test below catches
  // a failure at any step.
  if (text_quant_) cavlc_text_ = qrtCEncTextWriterCavlc::Create(CavlcSyntax(), &s);
  if (cavlc_text_) sc_md_ = qrtCScModeDecision::Create(Cpu(), &s);
  if (!sc_md_) {
    Uninit();
    return qrtFailed(s) ? s : ns_status::kScMbEncInitFailed;
  }
  SelectEntropy(CabacActive());
  return 0;
}

qrtStatus qrtCScMbEncoder::Uninit() {
  const qrtStatus st = qrtCMbEncoder::Uninit();
  // text_ only borrows one of the two writers, so it is cleared before they are released.
  text_ = nullptr;
  cabac_text_.reset();
  cabac_text_engine_ = nullptr;
  cavlc_text_.reset();
  text_quant_.reset();
  sc_md_.reset();
  return st;
}

void qrtCScMbEncoder::SelectEntropy(bool cabac) {
  qrtCMbEncoder::SelectEntropy(cabac);
  if (!CabacActive()) {
    text_ = cavlc_text_.get();
    return;
  }
  // The CABAC writer is made with the picture size: the text writer follows its coder.
  qrtCCabacEncEngine* eng = CabacSyntax()->Engine();
  // A failed Create leaves text_ null, which EncodeTextMb reports as an error, and the next call
  // tries again.
  if (!cabac_text_ || cabac_text_engine_ != eng) {
    cabac_text_ = qrtCEncTextWriterCabac::Create(eng);
    cabac_text_engine_ = cabac_text_ ? eng : nullptr;
  }
  text_ = cabac_text_.get();
}

qrtStatus qrtCScMbEncoder::SetSliceParams(const qrtMbCodingParams* params) {
  if (!params) return qrtCMbEncoder::SetSliceParams(params);
  // The screen searches start from the picture's own vectors, not the reference's.
  qrtMbCodingParams own = *params;
  own.colocated_candidates = false;
  own.every_reference = true;
  const qrtStatus st = qrtCMbEncoder::SetSliceParams(&own);
  // The decision gets the caller's parameters, not the copy altered for the base.
  if (sc_md_) sc_md_->Configure(*params);
  if (CabacSyntax()) CabacSyntax()->SetTextBlocks(params->text_mode != 1);
  return st;
}

qrtStatus qrtCScMbEncoder::InitEntropy(int cabac_init_idc, int slice_qp) {
  const qrtStatus st = qrtCMbEncoder::InitEntropy(cabac_init_idc, slice_qp);
  if (text_) text_->BeginBlock();
  return st;
}

qrtStatus qrtCScMbEncoder::DecideMb(int slice_type_index) {
  if (!sc_md_) return qrtCMbEncoder::DecideMb(slice_type_index);
  return sc_md_->Decide(ModeDecision(), Context(), slice_type_index);
}

qrtStatus qrtCScMbEncoder::EncodeIntraMb() {
  if (ModeDecision()->Result().kind == kMbText) return EncodeTextMb();
  return qrtCMbEncoder::EncodeIntraMb();
}

qrtStatus qrtCScMbEncoder::EncodeTextMb() {
  if (!text_ || !text_quant_) return ns_status::kScMbEncInitFailed;
  qrtEncMbContext& c = *Context();
  qrtDecMb& cur = c.mbs[c.mb_addr];
  if (CabacActive())
    CabacSyntax()->TextMbType(IntraSliceActive());
  else
    Syntax()->MbType(MbTypeOffset() + 26, IntraSliceActive());
  // Neighbours are the text blocks of the slice; the work area holds their unfiltered samples.
  const bool left = (c.avail & kAvailLeft) && c.mbs[c.mb_addr - 1].kind == kMbText;
  const bool top = (c.avail & kAvailTop) && c.mbs[c.mb_addr - c.width_mbs].kind == kMbText;
  // With the QP cap on, QP 40 becomes 24, which qrtTextLevel below turns into 20 for luma and 15
  // for chroma.
  const int qp = sc_md_->TextQp(c.qp);
  const int cls = sc_md_->TextClass();
  for (int p = 0; p < 3; ++p) {
    uint8_t* dst = p ? WorkChroma(p - 1) : WorkLuma();
    const int stride = p ? kChromaStride : kLumaStride;
    const int n = p ? 8 : 16, ss = c.src_stride[p ? 1 : 0];
    const uint8_t* src = c.src_pic[p] + static_cast<ptrdiff_t>(c.mb_y) * n * ss + n * c.mb_x;
    qrtTextNeighbours nb;
    // This assigns the whole struct with a null top, so it must come before top is set.
    if (left) nb = {dst - 1, stride, nullptr};
    if (top) nb.top = dst - stride;
    qrtTextBlockRecord& rec = rec_[p];
    rec.colour_count = sc_md_->Colours(p);
    rec.text_class = static_cast<uint8_t>(cls);
    const qrtStatus st =
        text_quant_->Process(dst, stride, src, ss, &rec, p, qrtTextLevel(qp, p != 0), nb);
    if (qrtFailed(st)) return st;
    // Writing follows Process, which fills rec and the samples at dst.
    text_->WriteBlock(p, rec, dst, stride, nb);
  }
  cur.kind = kMbText;
  cur.cbp = 0;
  for (int i = 0; i < 4; ++i) {
    cur.ref_idx[i] = -1;
    cur.ref_pic[i] = nullptr;
  }
  std::memset(cur.mv, 0, sizeof cur.mv);
  // The record holds QP 0 rather than the quantiser's, and the chroma QPs are derived from that
  // same 0.
  cur.qp = 0;
  cur.qpc[0] = cur.qpc[1] = static_cast<int8_t>(qrtChromaQp(0, c.chroma_qp_index_offset));
  RecordNz(kMbText);
  if (c.kind_map) c.kind_map[c.mb_addr] = kMbText;
  if (c.cost_map) c.cost_map[c.mb_addr] = 0;
  if (c.skip_sad) c.skip_sad[c.mb_addr] = 0;
  const qrtStatus st = MbStatus();
  return qrtFailed(st) ? st : Bitstream()->Status();
}

}  // namespace ns_avc
