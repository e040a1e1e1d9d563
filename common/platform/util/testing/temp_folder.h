// Test-only: fresh folders under /tmp that go, with what they hold, when their owner does.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace bd_test {

class TempFolder {
 public:
  // /tmp/<prefix>XXXXXX; path() is empty when the folder could not be made.
  explicit TempFolder(const std::string& prefix) : owner_(::getpid()) {
    std::string name = "/tmp/" + prefix + "XXXXXX";
    if (::mkdtemp(name.data())) path_ = name;
  }
  // A child forked by the test that ends through exit() leaves the folder to its parent.
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty() && ::getpid() == owner_) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  pid_t owner_;
  std::string path_;
};

// One folder for the whole test program, /tmp/bd_test_XXXXXX (short enough to hold socket
// paths), removed when it exits; empty when it could not be made.
inline const std::string& ProgramTempFolder() {
  static const TempFolder folder("bd_test_");
  return folder.path();
}

// A fresh folder <prefix>XXXXXX inside the program's one; empty when it could not be made.
inline std::string NewTempFolder(const std::string& prefix) {
  const std::string& root = ProgramTempFolder();
  if (root.empty()) return {};
  std::string name = root + "/" + prefix + "XXXXXX";
  return ::mkdtemp(name.data()) ? name : std::string();
}

}  // namespace bd_test
