/*
 * Lets a capture test run command-line tools on files in a directory of its own and read their
 * output back as bytes. Commands go through the shell and report just success or failure.
 */
#pragma once
// Helpers of the capture tests: a private folder, external tools, files.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Morvia::capture_test {

inline std::string MakeTempFolder() {
  char pattern[] = "/tmp/bd-capture-XXXXXX";
  const char* d = mkdtemp(pattern);
  return d ? d : "";
}

inline void RemoveFolder(const std::string& dir) {
  // Without this check a folder that was never made would still start an rm command.
  if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

inline bool HaveTool(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool RunQuiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Removes the folder at scope end, also when a failed ASSERT leaves the test early.
struct TempFolder {
  TempFolder() : path(MakeTempFolder()) {}
  ~TempFolder() { RemoveFolder(path); }
  std::string path;
};

}  // namespace Morvia::capture_test
