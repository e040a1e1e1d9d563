#include "net/net_notifier.h"

#include <gtest/gtest.h>

namespace wdn {
namespace {

void on_change(std::vector<net_device_t*>, std::vector<net_device_t*>, uintptr_t, int) {}

TEST(NetNotifier, ModeZeroAndDoubleStart) {
  auto* n = net_notifier_t::instance();
  EXPECT_EQ(n->start_auto_detect(0, on_change, 0), 2);
  ASSERT_EQ(n->start_auto_detect(60000, on_change, 0), 0);
  EXPECT_EQ(n->start_auto_detect(60000, on_change, 0), 12);
  n->stop_auto_detect();
  stop_net_notifier();
  EXPECT_FALSE(net_notifier_t::exists());
}

}  // namespace
}  // namespace wdn
