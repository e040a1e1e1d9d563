/*
 * Checks the intrusive counter under both policies, the atomic one and the owner-thread one.
 * Destructors of the two test types bump a shared counter, so a test sees exactly when a release
 * deleted the object.
 */
#include "common/platform/util/ref_count.h"

#include <gtest/gtest.h>

namespace {

// Shared by the tests, so each one that reads it sets it to 0 first.
int g_deleted = 0;

struct obj_t : wdn::ref_count_t<wdn::null_lock> {
  ~obj_t() override { ++g_deleted; }
};
struct obj1_t : wdn::ref_count_t<wdn::null_lock_checker> {
  ~obj1_t() override { ++g_deleted; }
};

TEST(RefCount, QueryAnswersTheTwoKnownPairsOnly) {
  // Lives on the stack, so its count must stay at 0: a release down to zero would delete it.
  obj_t o;
  EXPECT_EQ(o.query_it(wdn::iid_primary, 0), static_cast<void*>(&o));
  EXPECT_EQ(o.query_it(wdn::iid_ref_count, 1),
            static_cast<void*>(static_cast<wdn::ref_count_it*>(&o)));
  EXPECT_EQ(o.query_it(wdn::iid_primary, 1), nullptr);
  EXPECT_EQ(o.query_it(wdn::iid_ref_count, 0), nullptr);
  EXPECT_EQ(o.query_it(0x12345678, 0), nullptr);
}

TEST(RefCount, LastReleaseDeletesOnceForBothPolicies) {
  g_deleted = 0;
  auto* a = new obj_t;
  EXPECT_EQ(a->ref_count(), 0);
  EXPECT_EQ(a->add_ref(), 1);
  EXPECT_EQ(a->add_ref(), 2);
  EXPECT_EQ(a->release(), 1);
  EXPECT_EQ(g_deleted, 0);
  EXPECT_EQ(a->release(), 0);
  EXPECT_EQ(g_deleted, 1);
  auto* b = new obj1_t;
  b->add_ref();
  EXPECT_EQ(b->release(), 0);
  EXPECT_EQ(g_deleted, 2);
}

TEST(RefCount, HoldersKeepExactlyOneReference) {
  g_deleted = 0;
  // Starts at count 0, so the first holder's reference is the only one.
  auto* o = new obj_t;
  {
    wdn::ref_auto_ptr<obj_t> p;
    p = o;
    p = o;  // same pointer: no second reference
    EXPECT_EQ(o->ref_count(), 1);
    wdn::ref_ptr_t<obj_t> q(o);
    EXPECT_EQ(o->ref_count(), 2);
    p = nullptr;
    EXPECT_EQ(p.get(), nullptr);
    EXPECT_EQ(p.face(), nullptr);
    EXPECT_EQ(o->ref_count(), 1);
  }
  // q held the last reference and dropped it at the end of the block.
  EXPECT_EQ(g_deleted, 1);
}

TEST(RefCount, CheckerRecordsOwnerThread) {
  obj1_t o;
  EXPECT_EQ(o.owner_thread(), wdn::current_thread_id());
  EXPECT_TRUE(o.on_owner_thread());
}

}  // namespace
