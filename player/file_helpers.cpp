/*
 * Thin POSIX wrappers that touch nothing when the path is null.
 */
#include "player/h/file_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ns_liveplay {

bool delete_if_exists(const char* path) {
  struct stat st;
  // lstat does not follow links, so a dangling one still counts as existing.
  if (!path || lstat(path, &st) != 0) return false;
  unlink(path);
  return true;
}

bool folder_exists(const char* path) {
  struct stat st;
  // stat follows links, so one to a folder passes.
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool ensure_folder(const char* path) {
  if (path && !folder_exists(path)) mkdir(path, 0700);
  return true;
}

}  // namespace ns_liveplay
