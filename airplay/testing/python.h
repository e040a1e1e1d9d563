// Runs a Python snippet for the tests: `input` is available as the bytes variable IN, and what
// the snippet writes to sys.stdout.buffer comes back.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace bd_air::test {

inline std::string run_python(const std::string& code, const std::vector<char>& input = {}) {
  char in_path[] = "/tmp/bd_py_in_XXXXXX";
  const int fd = mkstemp(in_path);
  if (fd < 0) return {};
  {
    std::ofstream f(in_path, std::ios::binary);
    f.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  char code_path[] = "/tmp/bd_py_code_XXXXXX";
  const int cfd = mkstemp(code_path);
  {
    std::ofstream f(code_path);
    f << "import sys, plistlib\nIN = open(sys.argv[1], 'rb').read()\n" << code << "\n";
  }
  const std::string cmd = std::string(BD_PYTHON) + " " + code_path + " " + in_path;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(in_path);
  std::remove(code_path);
  (void)fd;
  (void)cfd;
  return out;
}

inline std::vector<uint8_t> as_vector(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace bd_air::test
