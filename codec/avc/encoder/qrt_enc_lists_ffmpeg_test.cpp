// The lists' decisions against FFmpeg: a stream whose slice headers carry exactly the list
// modifications and reference markings the reference list chose (long-term policy on, a
// confirmed-picture request, a withdrawal that forces an IDR, non-reference pictures, frame_num
// wrapping, long-term slots changing, a receiver feedback record converting and releasing
// references), written as I_PCM pictures and P pictures of skipped macroblocks with two fresh
// I_PCM macroblocks each. FFmpeg must decode it without an error, every P picture into the
// picture list 0 names with its PCM macroblocks on top.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/encoder/qrt_enc_lists_test_driver.h"
#include "codec/avc/encoder/qrt_param_set_writers.h"
#include "codec/avc/encoder/qrt_slice_hdr_writer.h"

namespace ns_avc {
namespace {

constexpr int kWidthMbs = 4, kHeightMbs = 3, kMbs = kWidthMbs * kHeightMbs;
constexpr int kListsW = kWidthMbs * 16, kListsH = kHeightMbs * 16;
constexpr int kFrame = kListsW * kListsH * 3 / 2;
constexpr int kRefs = 4, kMaxFrameNum = 16;

using Picture = std::vector<uint8_t>;  // I420, kListsW x kListsH

void CopyMb(const Picture& from, Picture* to, int mb) {
  const int x = mb % kWidthMbs, y = mb / kWidthMbs;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      const int i = (y * 16 + r) * kListsW + x * 16 + c;
      (*to)[static_cast<size_t>(i)] = from[static_cast<size_t>(i)];
    }
  for (int p = 0; p < 2; ++p)
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) {
        const int i = kListsW * kListsH + p * kListsW * kListsH / 4 + (y * 8 + r) * (kListsW / 2) + x * 8 + c;
        (*to)[static_cast<size_t>(i)] = from[static_cast<size_t>(i)];
      }
}

class ListsStream {
 public:
  ListsStream() {
    bs_.Attach(buf_.data(), static_cast<int>(buf_.size()));
    sps_.nal_ref_idc = 3;
    sps_.nal_unit_type = 7;
    sps_.profile_idc = 66;
    sps_.level_idc = 30;
    sps_.seq_parameter_set_id = 0;
    sps_.max_num_ref_frames = kRefs;
    sps_.log2_max_frame_num_minus4 = 0;
    sps_.gaps_in_frame_num_value_allowed_flag = 0;
    sps_.pic_width_in_mbs_minus1 = kWidthMbs - 1;
    sps_.pic_height_in_map_units_minus1 = kHeightMbs - 1;
    pps_.nal_ref_idc = 3;
    pps_.nal_unit_type = 8;
    pps_.pic_parameter_set_id = 0;
    pps_.seq_parameter_set_id = 0;
    Header(3, 7);
    EXPECT_EQ(sps_.Write(&bs_), 0);
    qrtCloseNal(&bs_);
    Header(3, 8);
    EXPECT_EQ(pps_.Write(&bs_), 0);
    qrtCloseNal(&bs_);
  }

  // Writes one picture: PCM macroblocks from `pic` where pcm[mb], skips elsewhere.
  void Write(const CodedPicture& c, const Picture& pic, const std::vector<bool>& pcm) {
    qrtCSliceHdrWriter sh;
    sh.SetParamSets(&sps_, &pps_);
    sh.pic_parameter_set_id = 0;
    sh.nal_ref_idc = c.is_ref ? 2 : 0;
    sh.nal_unit_type = c.idr ? 5 : 1;
    sh.slice_type = c.idr ? 7 : 5;
    sh.frame_num = c.frame_num;
    if (c.idr) poc_ = 0, sh.idr_pic_id = idr_pic_id_++ % 65536;
    sh.pic_order_cnt_lsb = poc_;
    poc_ = (poc_ + 2) % 65536;
    sh.num_ref_idx_active_override_flag = !c.idr;
    sh.num_ref_idx_l0_active_minus1 = c.idr ? 0 : c.active - 1;
    sh.ref_list_modification = c.mod;
    sh.dec_ref_pic_marking = c.marking;
    sh.disable_deblocking_filter_idc = 1;
    Header(sh.nal_ref_idc, sh.nal_unit_type);
    ASSERT_EQ(sh.Write(&bs_), 0);
    int run = 0;
    for (int mb = 0; mb < kMbs; ++mb) {
      if (!c.idr && !pcm[static_cast<size_t>(mb)]) {
        ++run;
        continue;
      }
      if (!c.idr) bs_.PutUe(static_cast<uint32_t>(run));
      run = 0;
      bs_.PutUe(c.idr ? 25 : 30);
      bs_.AlignWithZeros();
      const int x = mb % kWidthMbs, y = mb / kWidthMbs;
      for (int r = 0; r < 16; ++r)
        for (int col = 0; col < 16; ++col)
          bs_.PutBits(8, pic[static_cast<size_t>((y * 16 + r) * kListsW + x * 16 + col)]);
      for (int p = 0; p < 2; ++p)
        for (int r = 0; r < 8; ++r)
          for (int col = 0; col < 8; ++col)
            bs_.PutBits(8, pic[static_cast<size_t>(kListsW * kListsH + p * kListsW * kListsH / 4 +
                                                   (y * 8 + r) * (kListsW / 2) + x * 8 + col)]);
    }
    if (run) bs_.PutUe(static_cast<uint32_t>(run));
    qrtCloseNal(&bs_);
  }

  std::vector<uint8_t> AnnexB() {
    EXPECT_FALSE(bs_.Overflowed());
    std::vector<uint8_t> out(
        static_cast<size_t>(qrtAnnexBBound(bs_.BitCount() / 8, bs_.NalCount())));
    int len = 0;
    EXPECT_EQ(qrtWriteAnnexBNals(nullptr, bs_.NalEnds(), bs_.NalCount(), out.data(),
                                 static_cast<int>(out.size()), buf_.data(), &len),
              0);
    out.resize(static_cast<size_t>(len));
    return out;
  }

 private:
  void Header(int ref_idc, int type) {
    qrtCNalHdrWriter h;
    h.nal_ref_idc = ref_idc;
    h.nal_unit_type = type;
    ASSERT_EQ(h.Write(&bs_), 0);
  }

  std::vector<uint8_t> buf_ = std::vector<uint8_t>(1 << 20);
  qrtCEncBitstream bs_;
  qrtCSpsWriter sps_;
  qrtCPpsWriter pps_;
  int poc_ = 0, idr_pic_id_ = 0;
};

TEST(EncListsFfmpeg, SkipPicturesDecodeToTheNamedReference) {
  char tmpl[] = "/tmp/qrt_enc_lists_XXXXXX";
  const char* dir_c = mkdtemp(tmpl);
  ASSERT_NE(dir_c, nullptr);
  const std::string dir = dir_c;

  std::mt19937 rng(29);
  ListsDriver d(kListsW, kListsH, kRefs, kMaxFrameNum);
  ListsStream s;
  std::map<int, Picture> by_id;  // pictures by id, as coded
  std::vector<Picture> shown;
  int idr_count = 0, requested = 0, long_refs = 0, max_idx_sent = 0, dropped_oldest = 0;
  bool withdrawn = false;
  qrtEncExternalCtrl ext;
  int converted = 0, released = 0;
  for (int k = 0; k < 170; ++k) {
    // One long-term slot (three short-term ones), then three, then two: each change sends
    // operation 4 again and the shrink drops a long-term picture in every decoder. From
    // picture 110 on a feedback record picks the references and what stays long-term (three
    // slots, the highest index reserved).
    LayerCtl now{1, k < 40 ? 0 : k < 80 ? 2 : k < 110 ? 1 : 2, 30};
    const qrtCEncReflist& r = d.Ref();
    if (k == 110) d.Attach(&ext);
    if (k >= 110) {
      ext = qrtEncExternalCtrl{};
      ext.confirmed = rng() % 4 != 0;
      ext.flags = rng() % 4 == 0 ? kQrtExternalLongTermAllowed : 0;
      std::vector<const qrtCYuvPicture*> listed;
      for (int i = 0; i < r.ShortCount(); ++i) listed.push_back(r.ShortTerm()[i]);
      for (int j = 0; j < r.LongCount(); ++j) listed.push_back(r.LongTerm()[j]);
      ext.requested_pic_id = listed[rng() % listed.size()]->pic_id;
      for (size_t i = 0; i < listed.size(); ++i) {
        const bool lt = static_cast<int>(i) >= r.ShortCount();
        const uint32_t roll = rng() % 3;
        if (roll == 0 && (!lt || listed[i]->kind == kQrtPicIdr))
          ext.keep[ext.keep_count++] = listed[i]->pic_id;
        else if (roll == 1 && (!lt || listed[i]->long_term_frame_idx != 2))
          ext.convert[ext.convert_count++] = {listed[i]->pic_id,
                                              static_cast<int8_t>(static_cast<int>(rng() % 3) - 1)};
      }
    } else if (k % 17 == 9 && r.HistoryCount() > 1) {  // the receiver confirms an older picture
      now.feedback_ref_idx = r.HistoryCount() - 2;
      now.feedback_tid = r.History()[now.feedback_ref_idx].temporal_id + 1;
      now.last_received = r.History()[now.feedback_ref_idx].pic_id;
    } else if (k == 75) {  // it has lost everything since long ago
      now.feedback_tid = 1;
      now.last_received = 0xfff0;
    }
    const CodedPicture c = d.Step(false, k % 3 == 2 ? 1 : 0, k % 3 == 2 && k % 2 == 0, now);
    if (k == 75) withdrawn = c.idr;
    idr_count += c.idr;
    requested += c.decision == 2 && !c.idr;
    long_refs += !c.idr && c.mod.l0[0].modification_of_pic_nums_idc == 2;
    for (int i = 0; i < c.marking.count; ++i) {
      const int op = c.marking.commands[static_cast<size_t>(i)].memory_management_control_operation;
      max_idx_sent += op == 4;
      dropped_oldest += op == 1;
      converted += op == 3;
      released += op == 2;
    }

    Picture fresh(kFrame);
    for (auto& v : fresh) v = static_cast<uint8_t>(rng());
    std::vector<bool> pcm(kMbs, c.idr);
    Picture pic = c.idr ? fresh : by_id.at(c.ref_pic_id);
    if (!c.idr)
      for (int n = 0; n < 2; ++n) {
        const int mb = static_cast<int>(rng() % kMbs);
        pcm[static_cast<size_t>(mb)] = true;
        CopyMb(fresh, &pic, mb);
      }
    s.Write(c, fresh, pcm);
    by_id[c.pic_id] = pic;
    shown.push_back(pic);
  }
  EXPECT_TRUE(withdrawn);
  EXPECT_EQ(idr_count, 2);
  EXPECT_GT(requested, 2);
  EXPECT_GT(long_refs, 2);
  EXPECT_GE(max_idx_sent, 4);  // after each IDR and at each change of the slots
  EXPECT_GT(dropped_oldest, 0);
  EXPECT_GT(converted, 2);
  EXPECT_GT(released, 2);

  const std::vector<uint8_t> stream = s.AnnexB();
  {
    std::ofstream f(dir + "/s.264", std::ios::binary);
    f.write(reinterpret_cast<const char*>(stream.data()),
            static_cast<std::streamsize>(stream.size()));
  }
  const std::string out = RunCommand("ffmpeg -nostdin -v error -threads 1 -xerror -y -i " + dir +
                                     "/s.264 -f rawvideo -pix_fmt yuv420p " + dir + "/ff.yuv");
  ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
  const std::vector<uint8_t> ff = ReadFile(dir + "/ff.yuv");
  ASSERT_EQ(ff.size(), static_cast<size_t>(kFrame) * shown.size());
  for (size_t k = 0; k < shown.size(); ++k)
    EXPECT_TRUE(std::equal(shown[k].begin(), shown[k].end(), ff.begin() + k * kFrame))
        << "picture " << k;
  if (!getenv("QRT_KEEP")) RunCommand("rm -rf " + dir);
}

}  // namespace
}  // namespace ns_avc
