// File and folder helpers of the photo cache.
#pragma once

namespace ns_liveplay {

// Deletes the file when it exists; answers whether it existed.
bool delete_if_exists(const char* path);
bool folder_exists(const char* path);
// Creates one level of folder (mode 0700) when missing; always answers true.
bool ensure_folder(const char* path);

}  // namespace ns_liveplay
