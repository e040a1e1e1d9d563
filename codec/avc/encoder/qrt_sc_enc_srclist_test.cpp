// The screen-content source list's analysis step over real source pictures: kinds, list order
// and maps as the coded pictures follow one another.
#include "codec/avc/encoder/qrt_sc_enc_srclist.h"

#include <gtest/gtest.h>

#include <random>

#include "codec/avc/encoder/qrt_enc_lists_test_driver.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_avc {
namespace {

constexpr int kSrcListW = 64, kSrcListH = 48;

class ScSrclist : public ::testing::Test {
 protected:
  void SetUp() override {
    const int crop[4] = {0, 0, kSrcListW, kSrcListH};
    ASSERT_EQ(dpb_.Init(crop, kSrcListW, kSrcListH, 4), 0);
    qrtStatus s = 0;
    list_ = qrtCScEncSrclist::Create(16, ns_util::qrtCpuFeatures(), &dpb_, &s);
    ASSERT_TRUE(list_) << s;
    ASSERT_EQ(list_->Init(3), 0);
  }

  // Codes one picture whose samples come from `seed` (the same seed, the same picture) and
  // marks it short-term; the analysis inputs as given.
  void Code(int frame_num, int kind, unsigned seed, const qrtScAnalysisInputs& in = {}) {
    qrtStatus s = 0;
    list_->NextCurrent(&s);
    ASSERT_EQ(s, 0);
    qrtCYuvPicture* p = nullptr;
    ASSERT_EQ(list_->GetNewPicture(&p), 0);
    p->frame_num = frame_num;
    p->kind = static_cast<uint8_t>(kind);
    std::mt19937 rng(seed);
    for (int y = 0; y < kSrcListH; ++y)
      for (int x = 0; x < kSrcListW; ++x) p->Y()[y * p->LumaStride() + x] = static_cast<uint8_t>(rng());
    for (int y = 0; y < kSrcListH / 2; ++y)
      for (int x = 0; x < kSrcListW / 2; ++x) {
        p->U()[y * p->ChromaStride() + x] = static_cast<uint8_t>(rng());
        p->V()[y * p->ChromaStride() + x] = static_cast<uint8_t>(rng());
      }
    ASSERT_EQ(list_->SetMarkingInfo(&none_, nullptr, 0, 0), 0);
    if (kind != kQrtPicIdr) {
      ASSERT_EQ(list_->BuildList0(), 0);
      ASSERT_EQ(list_->SetModification(0, nullptr), 0);
    }
    ASSERT_EQ(list_->AnalyzePicture(in), 0);
    ASSERT_EQ(list_->Mark(true), 0);
    p->Allocator()->Release(p->Buffer());  // the caller's extra reference
  }

  bool MapIs(const uint8_t* map, uint8_t v) const {
    for (int i = 0; i < list_->MacroblockCount(); ++i)
      if (map[i] != v) return false;
    return true;
  }

  CountingCallback cb_;
  std::unique_ptr<ns_util::qrtCAllocator> alloc_ = ns_util::qrtCAllocator::Create(&cb_);
  qrtCDpbMgr dpb_{alloc_.get()};
  std::unique_ptr<qrtCScEncSrclist> list_;
  qrtRefPicMarking none_;
};

TEST_F(ScSrclist, KindsFollowTheContent) {
  Code(0, kQrtPicIdr, 1);
  EXPECT_EQ(list_->Kind(), kQrtPicIdr);
  Code(1, kQrtPicP, 1);  // the same picture again
  EXPECT_EQ(list_->Kind(), kQrtPicP);
  EXPECT_TRUE(MapIs(list_->MatchMap(), kQrtSceneIdentical));
  EXPECT_TRUE(MapIs(list_->RefIndexMap(), 0));
  EXPECT_TRUE(list_->MultiRef());

  // Everything changed: a scene change, which for screen content drops multi-reference; the
  // picture is then coded as a P picture from one reference.
  qrtScAnalysisInputs screen;
  screen.content_kind = 1;
  Code(2, kQrtPicP, 2, screen);
  EXPECT_FALSE(list_->MultiRef());
  EXPECT_EQ(list_->Kind(), kQrtPicP);
  EXPECT_EQ(list_->ActiveRefs(), 1);
  EXPECT_TRUE(MapIs(list_->MatchMap(), kQrtSceneChanged));

  // The same with a forced IDR: kind 3 and cleared maps.
  screen.force_idr = true;
  Code(3, kQrtPicP, 3, screen);
  EXPECT_EQ(list_->Kind(), kQrtSceneKindChange);
  EXPECT_TRUE(MapIs(list_->MatchMap(), kQrtSceneChanged));
}

TEST_F(ScSrclist, MultiReferenceOrdersBySimilarity) {
  Code(0, kQrtPicIdr, 1);
  Code(1, kQrtPicP, 2);
  Code(2, kQrtPicP, 3);
  // A copy of the oldest reference: it moves to the front although two are newer.
  Code(3, kQrtPicP, 1);
  EXPECT_EQ(list_->Kind(), kQrtPicP);
  qrtCYuvPicture* first = nullptr;
  ASSERT_EQ(list_->GetListPicture(0, &first), 0);
  EXPECT_EQ(first->frame_num, 0);
  EXPECT_TRUE(MapIs(list_->MatchMap(), kQrtSceneIdentical));
  EXPECT_TRUE(MapIs(list_->RefIndexMap(), 0));
  EXPECT_EQ(list_->UpdateUsage(list_->MacroblockCount(), 0), 0);
}

TEST(ScSrclistErrors, RefusedBeforeInit) {
  CountingCallback cb;
  auto alloc = ns_util::qrtCAllocator::Create(&cb);
  qrtCDpbMgr dpb(alloc.get());
  qrtStatus s = 0;
  auto list = qrtCScEncSrclist::Create(16, 0, &dpb, &s);
  ASSERT_TRUE(list);
  EXPECT_TRUE(qrtFailed(list->AnalyzePicture({})));
  EXPECT_TRUE(qrtFailed(list->UpdateUsage(0, 0)));
}

}  // namespace
}  // namespace ns_avc
