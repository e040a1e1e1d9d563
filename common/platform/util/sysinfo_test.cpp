/*
 * Checks path splitting, process facts, address texts, pattern lists, text conversions and GUIDs
 * through their public functions. The tests share no state, so they can run in any order. Where a
 * function takes a size that is both input and output, the test sets it again before reuse or
 * relies on the value the last call stored. Several tests walk a table of rows and print the row's
 * inputs when one fails.
 */
#include "common/platform/util/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The 8-byte name buffer holds "app.txt" and its terminator exactly, so the first call runs at the
// limit. Blanks and tabs around the path are expected to be dropped.
TEST(SysInfo, SplitPathAlwaysTerminates) {
  char folder[32], name[8];
  uint32_t fs = sizeof folder, ns = sizeof name;
  EXPECT_EQ(wdn::split_path(folder, name, &fs, "  /var/log/app.txt \t", &ns), 0);
  EXPECT_STREQ(folder, "/var/log/");
  EXPECT_STREQ(name, "app.txt");
  // The call has replaced both sizes with lengths, so they must be set back to the buffer sizes.
  fs = sizeof folder, ns = sizeof name;
  EXPECT_EQ(wdn::split_path(folder, name, &fs, "plain", &ns), 0);
  EXPECT_EQ(fs, 0u);
  EXPECT_STREQ(name, "plain");
  fs = sizeof folder, ns = sizeof name;
  EXPECT_EQ(wdn::split_path(folder, name, &fs, "/only/dir/", &ns), 0);
  EXPECT_STREQ(folder, "/only/dir/");
  EXPECT_STREQ(name, "");
  fs = sizeof folder, ns = 7;  // "app.txt" needs 8 with its terminator
  EXPECT_EQ(wdn::split_path(folder, name, &fs, "/d/app.txt", &ns), wdn::r_buffer_too_small);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(wdn::split_path(folder, name, &fs, "   ", &ns), wdn::r_invalid_arg);
}

TEST(SysInfo, ProcessFacts) {
  EXPECT_EQ(wdn::get_process_id(), uint32_t(getpid()));
  char buf[256];
  // Two bytes are too few, so the first call must fail and store the needed size, which the second
  // call then passes back in.
  uint32_t n = 2;
  EXPECT_EQ(wdn::get_exe_name(buf, &n), wdn::r_full);
  EXPECT_GT(n, 2u);
  EXPECT_EQ(wdn::get_exe_name(buf, &n), 0);
  EXPECT_EQ(std::string(buf).find('.'), std::string::npos);
  uint32_t cpus = 0;
  wdn::get_cpu_count(&cpus);
  EXPECT_GE(cpus, 1u);
  // With zero elapsed time there is no span to take a percentage of, so -1 is expected.
  EXPECT_EQ(wdn::process_cpu_usage(0, 0), -1);
  char os[256];
  wdn::get_os_name(os);
  EXPECT_NE(std::string(os).find("kernel"), std::string::npos);
}

TEST(SysInfo, AddressTexts) {
  EXPECT_TRUE(wdn::is_ipv4_text("10.1.2.3"));
  // This address is well formed, yet the function is expected to refuse it.
  EXPECT_FALSE(wdn::is_ipv4_text("255.255.255.255"));
  EXPECT_TRUE(wdn::is_ipv6_text("fe80::1%1"));
  wdn::guid_t a;
  ASSERT_TRUE(wdn::text_to_address(&a, "192.168.0.1", wdn::family_ipv4));
  char small[8], out[64];
  EXPECT_EQ(wdn::address_to_text(wdn::family_ipv4, &a, small, sizeof small),
            nullptr);  // real size honoured
  EXPECT_STREQ(wdn::address_to_text(wdn::family_ipv4, &a, out, sizeof out), "192.168.0.1");
  ASSERT_TRUE(wdn::text_to_address(&a, "2001:db8::7", wdn::family_ipv6));
  EXPECT_STREQ(wdn::address_to_text(wdn::family_ipv6, &a, out, sizeof out), "2001:db8::7");
  std::string addr, zone;
  wdn::expand_ipv6_text("fe80::1%4", &addr, &zone);
  // Groups left out by "::" come back as 0000, but the last group stays "1" as it was written.
  EXPECT_EQ(addr, "fe80:0000:0000:0000:0000:0000:0000:1");
  EXPECT_EQ(zone, "4");
  wdn::expand_ipv6_text("::", &addr, &zone);
  EXPECT_EQ(addr, "0000:0000:0000:0000:0000:0000:0000:0000");
  wdn::expand_ipv6_text("::ffff:1.2.3.4", &addr, &zone);
  // Five zero groups, ffff and the dotted tail make up the 16 bytes; the tail is not turned into
  // hex.
  EXPECT_EQ(addr, "0000:0000:0000:0000:0000:ffff:1.2.3.4");
}

TEST(SysInfo, PatternLists) {
  // Prefix 0 matches whatever the address bits are, while 33 and -1 lie outside 0..32 and must
  // match nothing.
  struct row {
    const char *addr, *pattern;
    bool match;
  } rows[] = {{"10.1.2.3", "10.0.0.0/8", true},   {"10.1.2.3", "10.0.0.0/0", true},
              {" 10.1.2.3 ", "10.1.2.3 ", true},  {"11.1.2.3", "10.0.0.0/8", false},
              {"10.1.2.3", "10.0.0.0/33", false}, {"10.1.2.3", "10.0.0.0/-1", false},
              {"10.1.2.3", "10.1.2.3/32", true}};
  for (auto& r : rows)
    EXPECT_EQ(wdn::ip_in_subnet(r.addr, r.pattern), r.match) << r.addr << " " << r.pattern;
  EXPECT_TRUE(wdn::ip_in_list("192.168.1.9", "10.0.0.0/8; 192.168.0.0/16", ';'));
  // Text that is not an address must fail even against a prefix of 0.
  EXPECT_FALSE(wdn::ip_in_list("not-an-ip", "0.0.0.0/0", ';'));
  // For "abcabc" the star has to stretch past the first c to reach the end of the text.
  struct wrow {
    const char *text, *pattern;
    bool match;
  } w[] = {{"abcdef", "*def", true}, {"abc", "a?c", true},
           {"abc", "a?*", false},    {"abcabc", "a*c", true},
           {"abcabd", "a*c", false}, {"host.example.com", "*.example.*", true},
           {"x", "*", true}};
  for (auto& r : w)
    EXPECT_EQ(wdn::wildcard_match(r.text, r.pattern), r.match) << r.text << " " << r.pattern;
  EXPECT_TRUE(wdn::wildcard_match_list("a.local", "*.lan, *.local", ','));
  std::vector<std::string> items;
  wdn::split_list(" a ;; b ;", &items, ';');
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
}

TEST(SysInfo, TextConversionsAndGuids) {
  char* mb = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(wdn::wide_to_multibyte(L"h\u00e9\u20ac", &mb, &n), 0);
  // One, two and three bytes of UTF-8 for the three characters.
  EXPECT_STREQ(mb, "h\xc3\xa9\xe2\x82\xac");
  wchar_t* w = nullptr;
  ASSERT_EQ(wdn::multibyte_to_wide(mb, &w, &n), 0);
  EXPECT_EQ(std::wstring(w), L"h\u00e9\u20ac");
  delete[] mb;
  delete[] w;
  EXPECT_EQ(wdn::wide_to_multibyte(nullptr, &mb, &n), wdn::r_invalid_arg);
  wdn::guid_t a, b;
  wdn::make_random_guid(&a);
  wdn::make_random_guid(&b);
  EXPECT_FALSE(a.w0 == b.w0 && a.w1 == b.w1 && a.w2 == b.w2 && a.w3 == b.w3);
  char host[] = "MiXeD.Host";
  // sizeof counts the terminator too, which must come through unchanged.
  EXPECT_STREQ(wdn::to_lower_inplace(host, sizeof host), "mixed.host");
  EXPECT_EQ(wdn::to_upper_inplace(nullptr, 3), nullptr);
}

}  // namespace
