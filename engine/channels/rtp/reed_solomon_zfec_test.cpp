/*
 * Checks the Reed-Solomon encoder against an independent implementation by comparing parity byte
 * for byte. One table of k, n and length cases drives both sides: the source blocks are drawn from
 * a fixed-seed generator, written to a temporary file for a Python script, and kept in memory for
 * our encoder. The script's output is read in full first, then walked with one running offset, so
 * both sides must go through cases and parity rows in the same order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/channels/rtp/reed_solomon.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

// zfec (Debian python3-zfec) computes the same Vandermonde code: its parity must equal ours.
TEST(ReedSolomonZfecTest, ParityEqualsZfec) {
  struct Case {
    int k, n;
    size_t len;
  };
  std::vector<Case> cases;
  // The fixed seed makes every run draw the same lengths and data, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int k = 1; k <= 64; k++) {
    for (int n : {k + 1, k + 3, k + 16, std::min(256, k + 64), 255}) {
      if (n > k && n <= 256) cases.push_back({k, n, 1 + rng() % 48});
    }
  }
  cases.push_back({64, 80, 1400});
  // One source row and 255 parity rows, the largest n in the table.
  cases.push_back({1, 256, 7});

  std::string input;
  std::vector<std::vector<Bytes>> sources;
  for (const Case& c : cases) {
    // A text header precedes k * len raw bytes. The data may itself hold newlines, so only the
    // header's numbers tell where a case ends.
    input += std::to_string(c.k) + " " + std::to_string(c.n) + " " + std::to_string(c.len) + "\n";
    std::vector<Bytes> group(c.k, Bytes(c.len));
    for (auto& b : group) {
      for (auto& v : b) v = static_cast<uint8_t>(rng());
      input.append(b.begin(), b.end());
    }
    sources.push_back(std::move(group));
  }
  char in_path[] = "/tmp/bd_zfec_inXXXXXX";
  int fd = mkstemp(in_path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + RTP_TESTDATA "/zfec_parity.py < " + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string expected;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) expected.append(buf, got);
  // The file is removed only after this wait, because the shell opens it by path for the redirect.
  const int status = pclose(p);
  unlink(in_path);
  ASSERT_EQ(status, 0) << "zfec oracle failed (python3-zfec installed?)";

  size_t pos = 0;
  for (size_t ci = 0; ci < cases.size(); ci++) {
    const Case& c = cases[ci];
    RsCoderContext ctx;
    ASSERT_EQ(rs_codec_get(&ctx, c.n, c.k), 0);
    std::vector<const uint8_t*> sp(c.k);
    for (int i = 0; i < c.k; i++) sp[i] = sources[ci][i].data();
    std::vector<Bytes> parity(c.n - c.k, Bytes(c.len));
    std::vector<uint8_t*> pp(c.n - c.k);
    for (int j = 0; j < c.n - c.k; j++) pp[j] = parity[j].data();
    ASSERT_EQ(rs_encode_fixed(&ctx, sp.data(), pp.data(), c.len), 0);
    for (int j = 0; j < c.n - c.k; j++) {
      ASSERT_LE(pos + c.len, expected.size());
      ASSERT_EQ(0, memcmp(parity[j].data(), expected.data() + pos, c.len))
          << "k " << c.k << " n " << c.n << " parity row " << c.k + j;
      pos += c.len;
    }
  }
  // Catches surplus output, which the row comparisons alone would not notice.
  EXPECT_EQ(pos, expected.size());
}

}  // namespace
}  // namespace Morvia
