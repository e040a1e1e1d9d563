/*
 * Checks the adaptor list in two ways: hand-built records pin down the formatting and index rules,
 * and the live list is compared with the JSON of the ip tool. The live tests depend on the
 * machine, so they skip or relax where the tool or a wireless link is absent.
 */
#include "net/net_adaptors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace wdn {
namespace {

// Returns the command's standard output read to its end, or an empty string when the pipe cannot
// be opened; the unique_ptr closes the pipe on return.
std::string run(const char* cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd, "r"), ::pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

TEST(NetAdaptors, MacTextAndTypeText) {
  net_adaptors_t r;
  const uint8_t mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  std::copy(std::begin(mac), std::end(mac), r.m_mac);
  // Six bytes are set, so the text ends in two zero bytes.
  EXPECT_EQ(net_adaptors_t::get_mac_string(&r, ":"), "00:1A:2B:3C:4D:5E:00:00");
  EXPECT_EQ(net_adaptors_t::get_mac_hex(&r), "001A2B3C4D5E0000");
  EXPECT_STREQ(net_adaptors_t::type_text(71), "WIFI");
  EXPECT_STREQ(net_adaptors_t::type_text(131), "Unknown Adapter Type");
}

TEST(NetAdaptors, ValidMacSkipsZeroAddresses) {
  auto* a = new net_adaptors_t;  // zero address first
  auto* b = new net_adaptors_t;
  b->m_mac[0] = 0x02;
  a->m_next = b;
  net_adaptors_t* head = a;
  EXPECT_EQ(net_adaptors_t::count_valid_mac(head), 1u);
  EXPECT_EQ(net_adaptors_t::get_valid_mac_value(head, 0), b->mac_u64());
  EXPECT_EQ(net_adaptors_t::get_valid_mac_value(head, 1), 0u);
  // Index 2 is past the two records, hence 0 and not a random value.
  EXPECT_EQ(net_adaptors_t::get_mac_value(head, 2), 0u);
  net_adaptors_t::free_list(head);
  EXPECT_EQ(head, nullptr);
}

// Every interface that iproute2 lists is in the table with the same addresses and
// hardware address, and loopback sorts after physical adaptors.
TEST(NetAdaptors, MatchesIpAddr) {
  std::string json = run("ip -j addr 2>/dev/null");
  if (json.empty()) GTEST_SKIP() << "no ip tool";
  net_adaptors_t* head = net_adaptors_t::enum_netadaptors();
  ASSERT_NE(head, nullptr);
  bool seen_virtual = false;
  int count = 0;
  for (auto* r = head; r; r = r->m_next, ++count) {
    // The closing quote makes the whole name match, so eth1 is not satisfied by eth10.
    EXPECT_NE(json.find("\"ifname\":\"" + r->m_name + "\""), std::string::npos) << r->m_name;
    if (!r->m_ip.empty()) {
      EXPECT_NE(json.find("\"local\":\"" + r->m_ip + "\""), std::string::npos);
    }
    if (r->m_type == if_type_loopback) {
      EXPECT_TRUE(r->m_virtual);
    }
    if (r->m_virtual) {
      seen_virtual = true;
    } else {
      EXPECT_FALSE(seen_virtual) << "physical adaptor after a virtual one: " << r->m_name;
    }
    if (!r->mac_is_zero()) {
      // Six bytes take 12 digits and 5 separators, 17 characters; this drops the two padding
      // bytes. ip prints lower case, hence the conversion below.
      std::string mac = net_adaptors_t::get_mac_string(r, ":").substr(0, 17);
      for (auto& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_NE(json.find("\"address\":\"" + mac + "\""), std::string::npos) << r->m_name;
    }
  }
  // Names were matched from the list to the JSON; equal counts show that the list has no fewer
  // interfaces than the tool.
  size_t ifnames = 0;
  for (size_t p = 0; (p = json.find("\"ifname\":", p)) != std::string::npos; ++p) ++ifnames;
  EXPECT_EQ(static_cast<size_t>(count), ifnames);
  net_adaptors_t::free_list(head);
}

TEST(NetAdaptors, WlanNameEmptyWithoutWireless) {
  // Starts non-empty so that a failed call must be seen to clear it.
  std::string ssid = "x";
  int r = get_connected_wlan(ssid);
  if (r != 0) {
    EXPECT_TRUE(ssid.empty());
  }
}

}  // namespace
}  // namespace wdn
