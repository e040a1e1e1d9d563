// A dynamic library loaded by file name.
#pragma once

namespace ns_liveplay {

class module_t {
 public:
  explicit module_t(const char* file_name);
  virtual ~module_t();
  module_t(const module_t&) = delete;
  module_t& operator=(const module_t&) = delete;

  // Null when the library did not load or has no such symbol.
  virtual void* get_proc(const char* name);

 private:
  void* handle_ = nullptr;
};

}  // namespace ns_liveplay
