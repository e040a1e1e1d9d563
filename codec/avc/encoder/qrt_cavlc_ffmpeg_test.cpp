// Random macroblocks through the CAVLC and CABAC writers against FFmpeg: I and P slices of every
// mb_type and sub_mb_type of the entropy mode, I_PCM, intra modes drawn from those the neighbours allow, reference
// indices below the active count, motion vector differences up to +-2048, levels up to the
// escape limit, every coded_block_pattern, mb_qp_delta within +-26 and skip runs. FFmpeg must
// decode the stream without an error (-xerror) into exactly the pictures the project's decoder
// makes of it, and the decoder's parsed records must say what was written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/encoder/qrt_cabac_enc_syntax.h"
#include "codec/avc/encoder/qrt_cavlc_enc_syntax.h"
#include "codec/avc/encoder/qrt_param_set_writers.h"
#include "codec/avc/encoder/qrt_residual_writer.h"
#include "codec/avc/encoder/qrt_slice_hdr_writer.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_trans_quant_kernels.h"

namespace ns_avc {
namespace {

// A picture is 96x64 samples, 24 macroblocks. Picture 0 is intra and the other seven are P
// pictures, so the active reference count runs 1, 2, 3 and then stays at 4.
constexpr int kMbW = 6, kMbH = 4, kPictures = 8;

// What the stream says of one macroblock, as the decoder's records keep it.
struct WrittenMb {
  int kind;  // the decoder's macroblock kinds: inter 0-4, skip 5, I_NxN 8, I_16x16 9, I_PCM 10
  int qp;
  int cbp;         // luma pattern + 16 x chroma pattern
  uint8_t nz[16];  // luma coefficient counts, 4x4 blocks in raster order
};

// Builds one stream in a fixed order: the constructor writes both parameter sets, Picture() is
// then called with 0, 1, 2 and so on, since frame_num and the reference count come from the index,
// and AnnexB() wraps the result. Each element goes through syntax_ or straight to bs_, while
// Record() notes what a decoder should find.
class RandomMbStream {
 public:
  // Conforming streams keep levels and QPs where every decoder's 16-bit arithmetic holds; the
  // others reach every syntax range (levels to the escape limit, QP deltas of +-26).
  RandomMbStream(uint32_t seed, bool conforming, bool cabac)
      : rng_(seed), conforming_(conforming), cabac_(cabac) {
    // The residual writer works on coeffs_ through the pointer given here, so each macroblock only
    // refills coeffs_ before Residual() and the writer is never rebuilt.
    if (cabac) {
      syntax_ = qrtCABACEncMBSyntax::Create(kMbW, kMbH);
      residual_ = qrtCResidualCABACWriter::Create(syntax_.get(), &coeffs_);
    } else {
      syntax_ = qrtCAVLCEncMBSyntax::Create(0);
      residual_ = qrtCResidualCAVLCWriter::Create(syntax_.get(), &coeffs_);
    }
    bs_.Attach(buf_.data(), static_cast<int>(buf_.size()));
    syntax_->SetBitstream(&bs_);
    sps_.nal_ref_idc = 3;
    sps_.nal_unit_type = 7;
    // CABAC is not part of Baseline (66), so the CABAC stream is declared as Main (77).
    sps_.profile_idc = cabac ? 77 : 66;
    sps_.level_idc = 30;
    sps_.seq_parameter_set_id = 0;
    sps_.max_num_ref_frames = 4;
    sps_.pic_width_in_mbs_minus1 = kMbW - 1;
    sps_.pic_height_in_map_units_minus1 = kMbH - 1;
    pps_.nal_ref_idc = 3;
    pps_.nal_unit_type = 8;
    pps_.pic_parameter_set_id = 0;
    pps_.seq_parameter_set_id = 0;
    pps_.entropy_coding_mode_flag = cabac ? 1 : 0;
    Header(7);
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from its function and
    // cannot be used in a constructor.
    EXPECT_EQ(sps_.Write(&bs_), 0);
    qrtCloseNal(&bs_);
    Header(8);
    EXPECT_EQ(pps_.Write(&bs_), 0);
    qrtCloseNal(&bs_);
  }

  void Picture(int index) {
    const bool intra = index == 0;
    qrtCSliceHdrWriter sh;
    sh.SetParamSets(&sps_, &pps_);
    sh.nal_ref_idc = 3;
    sh.nal_unit_type = intra ? 5 : 1;
    sh.pic_parameter_set_id = 0;
    sh.idr_pic_id = 0;
    sh.slice_type = intra ? 7 : 5;
    // The last index, 7, gives frame_num 7 and order count 14, both below 16, the smallest range
    // H.264 allows these fields, so neither wraps.
    sh.frame_num = index;
    sh.pic_order_cnt_lsb = 2 * index;
    // Only pictures already written can be referenced, up to the four of max_num_ref_frames. The
    // override flag below puts this count in each P slice header.
    refs_ = std::min(index, 4);
    if (!intra) {
      sh.num_ref_idx_active_override_flag = 1;
      sh.num_ref_idx_l0_active_minus1 = refs_ - 1;
    }
    // The slice starts at QP 22 for conforming streams and at 16..36 otherwise. From here qp_ is
    // the running predictor that QpDelta() moves on.
    sh.slice_qp_delta = conforming_ ? -4 : static_cast<int>(rng_() % 21) - 10;
    qp_ = 26 + sh.slice_qp_delta;
    const int init_idc = intra ? 3 : R(3);
    if (!intra) sh.cabac_init_idc = init_idc;
    Header(sh.nal_unit_type, sh.nal_ref_idc);
    ASSERT_EQ(sh.Write(&bs_), 0);
    if (cabac_) {
      // CABAC slice data starts on a byte boundary and the padding after the header is made of
      // ones; the contexts are then set from the slice QP.
      bs_.AlignWithOnes();
      syntax_->CabacInit(init_idc, qp_);
    }
    // -1 marks a 4x4 block not coded as intra 4x4. Without the reset, modes of the previous
    // picture would leak into the mode prediction.
    std::fill(std::begin(modes_), std::end(modes_), -1);
    written.emplace_back(kMbW * kMbH);
    int run = 0;
    for (int mb = 0; mb < kMbW * kMbH; ++mb) {
      mbx_ = mb % kMbW;
      mby_ = mb / kMbW;
      const int pick = static_cast<int>(rng_() % 16);
      const bool skip = !intra && pick < 3;
      if (cabac_) {
        syntax_->StartMb(mb, qrtIEncMBSyntax::kLeft | qrtIEncMBSyntax::kTop);
        if (!intra) syntax_->MbSkipFlag(skip);
      }
      if (skip) {
        ++run;
        // A skipped macroblock has no coefficients. Its counts must be cleared, or its neighbours
        // would predict nC from the previous picture's values.
        nz_[mb] = {};
        Record(5, 0);
      } else {
        // In a CAVLC P slice mb_skip_run comes before each coded macroblock, even when it is 0.
        // CABAC has already sent a flag per macroblock instead.
        if (!intra && !cabac_) {
          bs_.PutUe(static_cast<uint32_t>(run));
          run = 0;
        }
        Macroblock(intra, pick);
      }
      if (cabac_) syntax_->EndOfSliceFlag(mb == kMbW * kMbH - 1);
    }
    if (cabac_) {  // the stop bit came with the last terminate bin
      bs_.AlignWithZeros();
      bs_.Flush();
      bs_.MarkNalEnd();
      return;
    }
    // Skipped macroblocks at the end of the slice have no coded one after them to carry their run,
    // so it is written here, and only if it is not 0.
    if (run) bs_.PutUe(static_cast<uint32_t>(run));
    qrtCloseNal(&bs_);
  }

  void Macroblock(bool intra, int pick) {
    {
      // In P slices the intra mb_type values follow the five inter ones, hence 5.
      const int offset = intra ? 0 : 5;
      if (pick < 5 + (intra ? 0 : 5) || pick >= 15)
        intra ? Intra4x4(offset) : (pick < 10 ? Inter() : Intra16x16(offset));
      else if (pick < 13)
        Intra16x16(offset);
      else if (pick < 14)
        Intra4x4(offset);
      else
        Pcm(offset);
    }
  }

  std::vector<uint8_t> AnnexB() {
    EXPECT_FALSE(bs_.Overflowed());
    // The buffer is sized by an upper bound and cut to the length really written below.
    std::vector<uint8_t> out(
        static_cast<size_t>(qrtAnnexBBound(bs_.BitCount() / 8, bs_.NalCount())));
    int len = 0;
    EXPECT_EQ(qrtWriteAnnexBNals(nullptr, bs_.NalEnds(), bs_.NalCount(), out.data(),
                                 static_cast<int>(out.size()), buf_.data(), &len),
              0);
    out.resize(static_cast<size_t>(len));
    return out;
  }

  int blocks_written = 0, big_levels = 0;
  std::vector<std::vector<WrittenMb>> written;  // per picture, per macroblock

 private:
  void Header(int type, int ref_idc = 3) {
    qrtCNalHdrWriter h;
    h.nal_ref_idc = ref_idc;
    h.nal_unit_type = type;
    ASSERT_EQ(h.Write(&bs_), 0);
  }

  // A value in 0..n-1; n must be positive. R(refs_) keeps to this because inter macroblocks occur
  // only from picture 1 on, where refs_ is at least 1.
  int R(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  // Each picture is a single slice, so a neighbour is available exactly when it lies inside the
  // picture.
  bool Left() const { return mbx_ > 0; }
  bool Top() const { return mby_ > 0; }

  // A random block of n coefficients in scan order, as the transform would hand it over.
  void RandomBlock(int blk, int n) {
    int16_t scan[16] = {};
    // Density 0 leaves the block empty and 4 fills every position; the values between keep about a
    // quarter, a half or three quarters of them.
    const int density = R(5);
    for (int i = 0; i < n; ++i) {
      if (R(4) >= density) continue;
      int mag = conforming_ ? 1 + R(2) : R(3) == 0 ? 1 + R(30) : 1 + R(2);
      if (!conforming_ && R(40) == 0) {
        // Gives 2056..2063, the top of what CAVLC can code at any position of a block. The count
        // lets the caller check that such levels really occurred.
        mag = qrtCavlcMaxLevel(0) - R(8);  // near the escape limit
        ++big_levels;
      }
      scan[i] = static_cast<int16_t>(R(2) ? mag : -mag);
    }
    qrtEncRunLevel& rl = coeffs_.blocks[blk];
    rl.count = n == 4    ? qrtRunLevel4_c(rl.levels, rl.runs, &rl.last, scan)
               : n == 15 ? qrtRunLevel15_c(rl.levels, rl.runs, &rl.last, scan)
                         : qrtRunLevel16_c(rl.levels, rl.runs, &rl.last, scan);
    coeffs_.total_coeff[blk] = static_cast<uint8_t>(rl.count);
    ++blocks_written;
  }
  // Blocks left out by the coded block pattern must not keep the last macroblock's counts.
  // cbp_luma and chroma are not reset here: each macroblock type sets them before Residual().
  void ClearAll() {
    for (int b = 0; b < kQrtBlkCount; ++b) {
      coeffs_.blocks[b].count = 0;
      coeffs_.blocks[b].last = -1;
      coeffs_.total_coeff[b] = 0;
    }
  }
  // Chroma blocks of a chroma pattern 0..2.
  void RandomChroma(int cbpc) {
    // Held as 0, 16 or 32, the form the residual writer expects: 16 sends the DC blocks alone, 32
    // DC and AC.
    coeffs_.chroma = 16 * cbpc;
    if (cbpc >= 1)
      for (int p = 0; p < 2; ++p) RandomBlock(kQrtBlkChromaDc + p, 4);
    if (cbpc == 2)
      for (int b = 0; b < 8; ++b) RandomBlock(kQrtBlkChromaAc + b, 15);
  }
  void QpDelta() {
    // Conforming streams aim at a QP of 16..28, and as qp_ starts at 22 the step stays within
    // -12..12. The others draw from the full -26..25.
    const int delta = conforming_ ? 16 + R(13) - qp_ : R(52) - 26;
    syntax_->MbQpDelta(delta);
    // QPs wrap modulo 52: 40 with a delta of 25 gives 117 % 52 = 13. Adding 52 keeps the operand
    // from going negative, as for 0 with -26.
    qp_ = (qp_ + delta + 52) % 52;
  }
  void ChromaMode() {
    int m;
    // Mode 1 predicts from the left, 2 from the top and 3 from both. Mode 0 needs no neighbour, so
    // the loop can end in the corner macroblock too.
    do m = R(4);
    while ((m == 1 && !Left()) || (m == 2 && !Top()) || (m == 3 && !(Left() && Top())));
    syntax_->IntraChromaPredMode(m);
  }
  void Residual(bool i16) {
    // Counts of the left and top macroblocks, from which CAVLC predicts nC; null at the picture
    // edge.
    residual_->SetNeighbours(Left() ? &nz_[Cur() - 1] : nullptr,
                             Top() ? &nz_[Cur() - kMbW] : nullptr);
    ASSERT_EQ(i16 ? residual_->WriteLuma16x16() : residual_->WriteLuma4x4(), 0);
    if (coeffs_.chroma) {
      ASSERT_EQ(residual_->WriteChroma(), 0);
    }
    // Stored for the macroblocks to the right and below. Blocks whose pattern bit is clear count
    // as 0 here.
    nz_[Cur()] = qrtMbNzOf(coeffs_);
  }
  int Cur() const { return mby_ * kMbW + mbx_; }
  // Call only after qp_ and nz_ hold this macroblock's final values, as both are copied.
  void Record(int kind, int cbp) {
    WrittenMb& w = written.back()[static_cast<size_t>(Cur())];
    w.kind = kind;
    w.qp = qp_;
    w.cbp = cbp;
    // Counts are kept in coding order but the decoder's records are in raster order: block 2, at x
    // 0 and y 4, goes to entry 4.
    for (int blk = 0; blk < 16; ++blk)
      w.nz[qrtLumaBlockY(blk) / 4 * 4 + qrtLumaBlockX(blk) / 4] = nz_[Cur()].luma[blk];
  }
  int& Mode(int gx, int gy) { return modes_[gy * kMbW * 4 + gx]; }

  void Intra4x4(int offset) {
    ClearAll();
    syntax_->MbType(offset, offset == 0);
    for (int blk = 0; blk < 16; ++blk) {
      const int gx = mbx_ * 4 + qrtLumaBlockX(blk) / 4, gy = mby_ * 4 + qrtLumaBlockY(blk) / 4;
      const bool left = gx > 0, top = gy > 0;
      int m;
      // Modes 0, 3 and 7 need the row above, 1 and 8 the column at the left, and 4-6 both. Mode 2
      // is allowed everywhere, so a draw succeeds in the end.
      do m = R(9);
      while (((m == 0 || m == 3 || m == 7) && !top) || ((m == 1 || m == 8) && !left) ||
             (m >= 4 && m <= 6 && !(left && top)));
      // -2 stands for a neighbour outside the picture, -1 for one not coded as intra 4x4. A single
      // -2 makes the prediction 2, while -1 merely counts as mode 2: -1 and 0 predict 0.
      const int a = left ? std::max(Mode(gx - 1, gy), -1) : -2;
      const int b = top ? std::max(Mode(gx, gy - 1), -1) : -2;
      const int pred = (a == -2 || b == -2) ? 2 : std::min(a < 0 ? 2 : a, b < 0 ? 2 : b);
      syntax_->PrevIntra4x4PredModeFlag(m == pred);
      // The predicted mode is left out of the numbering so that the other eight fit 3 bits: with
      // prediction 2, mode 1 is sent as 1 and mode 5 as 4.
      if (m != pred) syntax_->RemIntra4x4PredMode(m < pred ? m : m - 1);
      // Must be set before the next block, which may predict from this one.
      Mode(gx, gy) = m;
    }
    ChromaMode();
    const int cbp = R(48);
    syntax_->CodedBlockPattern(qrtCbpCodeNum(cbp, true));
    coeffs_.cbp_luma = cbp & 15;
    for (int blk = 0; blk < 16; ++blk)
      if ((cbp >> (blk / 4)) & 1) RandomBlock(blk, 16);
    RandomChroma(cbp >> 4);
    // With an empty pattern the syntax has no mb_qp_delta; writing one would put the decoder out
    // of step.
    if (cbp) QpDelta();
    Residual(false);
    Record(8, cbp);
  }

  void Intra16x16(int offset) {
    ClearAll();
    int pred;
    do pred = R(4);
    while ((pred == 0 && !Top()) || (pred == 1 && !Left()) || (pred == 3 && !(Left() && Top())));
    const int cbpc = R(3), ac = R(2);
    // An intra 16x16 mb_type also carries the prediction mode and the pattern, so no
    // coded_block_pattern follows. In a P slice, mode 2 with chroma 1 and AC gives 5 + 1 + 2 + 4 +
    // 12 = 24.
    syntax_->MbType(offset + 1 + pred + 4 * cbpc + 12 * ac, offset == 0);
    ChromaMode();
    // Unconditional, unlike in the other types: intra 16x16 has mb_qp_delta even when its pattern
    // is empty.
    QpDelta();
    // The DC block is sent whatever the pattern says; the pattern only decides on the
    // 15-coefficient AC blocks.
    RandomBlock(kQrtBlkLumaDc, 16);
    coeffs_.cbp_luma = ac ? 15 : 0;
    if (ac)
      for (int blk = 0; blk < 16; ++blk) RandomBlock(blk, 15);
    RandomChroma(cbpc);
    Residual(true);
    Record(9, (ac ? 15 : 0) + 16 * cbpc);
  }

  void Pcm(int offset) {
    syntax_->MbType(offset + 25, offset == 0);
    bs_.AlignWithZeros();
    // 256 luma and 2 x 64 chroma samples, drawn from 1..255.
    for (int i = 0; i < 384; ++i) bs_.PutBits(8, static_cast<uint32_t>(1 + R(255)));
    syntax_->AfterPcmSamples();
    // Neighbours predict nC from an I_PCM macroblock as if each of its blocks had 16 coefficients.
    // qp_ stays as it was, because no delta is sent.
    qrtEncMbNz all;
    std::fill(std::begin(all.luma), std::end(all.luma), 16);
    for (auto& p : all.chroma) std::fill(std::begin(p), std::end(p), 16);
    nz_[Cur()] = all;
    Record(10, 47);
  }

  int16_t Mvd() { return static_cast<int16_t>(R(10) == 0 ? R(4097) - 2048 : R(65) - 32); }

  void Inter() {
    ClearAll();
    // 16x16, 16x8, 8x16, 8x8, 8x8 with reference 0 (CAVLC only)
    const int type = R(cabac_ ? 4 : 5);
    syntax_->MbType(type, false);
    // With one active reference, as in picture 1, the index can only be 0 and is not sent at all.
    const int range = refs_ - 1;
    if (type <= 2) {
      const int parts = type == 0 ? 1 : 2;
      // The syntax groups elements by kind, so the reference indices of both partitions come
      // before the first vector difference.
      for (int p = 0; p < parts; ++p)
        if (range > 0) syntax_->RefIdx(range, R(refs_), 0);
      for (int p = 0; p < parts; ++p) syntax_->Mvd(Mvd(), Mvd());
    } else {
      int sub[4];
      for (int& s : sub) s = R(4);
      syntax_->SubMbTypes(sub);
      // Type 4 implies reference 0 for all four quarters and so sends no index.
      if (type == 3 && range > 0)
        for (int i = 0; i < 4; ++i) syntax_->RefIdx(range, R(refs_), 0);
      // Vector differences per sub_mb_type: one for 8x8, two for 8x4 and 4x8, four for 4x4.
      static constexpr int kParts[4] = {1, 2, 2, 4};
      for (int i = 0; i < 4; ++i)
        for (int p = 0; p < kParts[sub[i]]; ++p) syntax_->Mvd(Mvd(), Mvd());
    }
    const int cbp = R(48);
    // Inter and intra use different mappings: pattern 0 is code number 0 here but 3 for intra 4x4.
    syntax_->CodedBlockPattern(qrtCbpCodeNum(cbp, false));
    coeffs_.cbp_luma = cbp & 15;
    for (int blk = 0; blk < 16; ++blk)
      if ((cbp >> (blk / 4)) & 1) RandomBlock(blk, 16);
    RandomChroma(cbp >> 4);
    if (cbp) QpDelta();
    Residual(false);
    Record(type, cbp);
  }

  std::mt19937 rng_;
  bool conforming_;
  bool cabac_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(1 << 20);
  qrtCEncBitstream bs_;
  qrtCSpsWriter sps_;
  qrtCPpsWriter pps_;
  std::unique_ptr<qrtIEncMBSyntax> syntax_;
  qrtEncMbCoeffs coeffs_{};
  std::unique_ptr<qrtCResidualWriter> residual_;
  // Not cleared between pictures: each macroblock overwrites its own entry before those to the
  // right or below read it.
  qrtEncMbNz nz_[kMbW * kMbH]{};
  // One mode per 4x4 block of the picture, 24 x 16; it holds no valid values until Picture() fills
  // it.
  int modes_[kMbW * 4 * kMbH * 4];
  int mbx_ = 0, mby_ = 0, refs_ = 0, qp_ = 26;
};

class CavlcFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/qrt_enc_cavlc_XXXXXX";
    const char* d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    dir_ = d;
  }
  void TearDown() override {
    // Setting QRT_KEEP leaves the streams and decoded pictures on disk for inspection. An empty
    // dir_ means SetUp failed and there is nothing to delete.
    if (!dir_.empty() && !getenv("QRT_KEEP")) RunCommand("rm -rf " + dir_);
  }
  std::string dir_;
};

// Writes the stream of a seed, decodes it with FFmpeg (-xerror) and with the project's decoder;
// returns both decoders' pictures.
struct Decoded {
  std::vector<uint8_t> ffmpeg, ours;
  int pictures = 0;
  int record_mismatches = 0;
};

Decoded WriteAndDecode(const std::string& base, uint32_t seed, bool conforming, bool cabac) {
  Decoded d;
  RandomMbStream s(seed, conforming, cabac);
  for (int k = 0; k < kPictures; ++k) s.Picture(k);
  // Guards the test itself: a full-range stream without a level near the escape limit would not
  // exercise what it is meant to.
  if (!conforming) {
    EXPECT_GT(s.big_levels, 0);
  }
  const std::vector<uint8_t> stream = s.AnnexB();
  {
    std::ofstream f(base + ".264", std::ios::binary);
    f.write(reinterpret_cast<const char*>(stream.data()),
            static_cast<std::streamsize>(stream.size()));
  }
  const std::string out = RunCommand("ffmpeg -nostdin -v error -threads 1 -xerror -y -i " + base +
                                     ".264 -f rawvideo -pix_fmt yuv420p " + base + ".yuv");
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
  d.ffmpeg = ReadFile(base + ".yuv");
  std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures()));
  for (const auto& [off, len] : qrtSplitAccessUnits(stream.data(), stream.size())) {
    qrtDecodedFrame f;
    bool got = false;
    EXPECT_EQ(core->DecodeAccessUnit(stream.data() + off, len, &f, &got), 0) << d.pictures;
    // Only access units that yield a frame count, so d.pictures is also the index into the written
    // records. Order counts rise with the index, which keeps output and writing order the same.
    if (!got) continue;
    // The decoder's parsed records say what was written.
    const std::vector<qrtDecMb>& mbs = core->Macroblocks();
    const std::vector<WrittenMb>& w = s.written[static_cast<size_t>(d.pictures)];
    EXPECT_EQ(mbs.size(), w.size());
    for (size_t i = 0; i < w.size() && i < mbs.size(); ++i) {
      const qrtDecMb& m = mbs[i];
      bool same = m.kind == w[i].kind;
      // QP and pattern are not compared for I_PCM and skipped macroblocks. Coefficient counts are
      // left out for I_PCM alone, so a skipped one must still show zeros.
      if (w[i].kind != 10 && w[i].kind != 5) same = same && m.qp == w[i].qp && m.cbp == w[i].cbp;
      if (w[i].kind != 10)
        for (int b = 0; b < 16; ++b) same = same && m.nz[b] == w[i].nz[b];
      if (!same) {
        ++d.record_mismatches;
        ADD_FAILURE() << "picture " << d.pictures << " macroblock " << i << ": kind " << int{m.kind}
                      << "/" << w[i].kind << " qp " << int{m.qp} << "/" << w[i].qp << " cbp "
                      << int{m.cbp} << "/" << w[i].cbp;
      }
    }
    // Copies the rows without their stride padding, Y, U, then V, to match the layout of FFmpeg's
    // yuv420p output byte for byte.
    for (int p = 0; p < 3; ++p) {
      const int w = p ? f.width / 2 : f.width, h = p ? f.height / 2 : f.height;
      for (int y = 0; y < h; ++y)
        d.ours.insert(d.ours.end(), f.plane[p] + y * f.stride[p], f.plane[p] + y * f.stride[p] + w);
    }
    ++d.pictures;
  }
  return d;
}

void ExpectSamePictures(const std::string& base, bool cabac) {
  const size_t frame = kMbW * kMbH * 256 * 3 / 2;
  for (uint32_t seed : {1u, 2u, 3u}) {
    const Decoded d = WriteAndDecode(base + std::to_string(seed), seed, true, cabac);
    EXPECT_EQ(d.pictures, kPictures);
    // Fatal on purpose: the loop below indexes the FFmpeg picture data up to this size, 9216 bytes
    // for each of the 8 pictures.
    ASSERT_EQ(d.ffmpeg.size(), frame * kPictures) << "seed " << seed;
    for (int k = 0; k < kPictures; ++k) {
      int bad = 0;
      for (size_t i = frame * k; i < frame * (k + 1); ++i) bad += d.ffmpeg[i] != d.ours[i];
      EXPECT_EQ(bad, 0) << "seed " << seed << " picture " << k;
    }
  }
}

// Checks only the number of pictures and the output size. Samples are not compared, since these
// levels and QPs may exceed the 16-bit arithmetic of a decoder and results may then differ.
void ExpectFullRangeDecodes(const std::string& base, bool cabac) {
  const size_t frame = kMbW * kMbH * 256 * 3 / 2;
  for (uint32_t seed : {11u, 12u}) {
    const Decoded d = WriteAndDecode(base + std::to_string(seed), seed, false, cabac);
    EXPECT_EQ(d.pictures, kPictures);
    EXPECT_EQ(d.ffmpeg.size(), frame * kPictures) << "seed " << seed;
  }
}

TEST_F(CavlcFfmpeg, RandomMacroblocksDecodeAsTheProjectDecoderDoes) {
  ExpectSamePictures(dir_ + "/c", false);
}
TEST_F(CavlcFfmpeg, CabacRandomMacroblocksDecodeAsTheProjectDecoderDoes) {
  ExpectSamePictures(dir_ + "/a", true);
}

// The full syntax ranges: FFmpeg and the project's decoder both take every picture.
TEST_F(CavlcFfmpeg, FullRangeMacroblocksDecodeWithoutError) {
  ExpectFullRangeDecodes(dir_ + "/f", false);
}
TEST_F(CavlcFfmpeg, CabacFullRangeMacroblocksDecodeWithoutError) {
  ExpectFullRangeDecodes(dir_ + "/g", true);
}

}  // namespace
}  // namespace ns_avc
