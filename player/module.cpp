/*
 * Owns one dlopen handle for the life of a module_t; a failed load shows as null from get_proc.
 */
#include "player/h/module.h"

#include <dlfcn.h>

namespace ns_liveplay {

module_t::module_t(const char* file_name) {
  if (file_name) handle_ = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
}

module_t::~module_t() {
  if (handle_) dlclose(handle_);
}

void* module_t::get_proc(const char* name) {
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}

}  // namespace ns_liveplay
