#pragma once
// The encoder's debug assistant: dumps the SetParameter records (".ucfg" text), the input
// pictures (".yuv"/".rgb") and each spatial layer's coded stream (".264") of one encoder, as
// switched by the optional file "qrtcodec.cfg" in $XDG_CONFIG_HOME/vexo (re-read after a pause
// of more than three seconds between calls).
//
// Dumps go only into a private folder (0700) under $XDG_STATE_HOME/vexo/encoder-dumps, one
// sub-folder per day and profile; files are created 0600 with O_EXCL|O_NOFOLLOW, and everything
// one assistant writes stops at a byte cap.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "codec/avc/encoder/qrt_enc_params.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/base/qrt_picture.h"
#include "codec/vpp/util/qrt_time.h"

namespace ns_avc {

class qrtCEncAssit {
 public:
  static constexpr int64_t kDefaultCap = int64_t{256} << 20;

  // config_dir / dump_dir: empty for the XDG folders (tests give their own).
  explicit qrtCEncAssit(int profile_index, std::string config_dir = {}, std::string dump_dir = {},
                        int64_t byte_cap = kDefaultCap,
                        ns_util::qrtCTimer::NowFn now = &ns_util::qrtCTimer::TickMicroseconds);
  virtual ~qrtCEncAssit();
  qrtCEncAssit(const qrtCEncAssit&) = delete;
  qrtCEncAssit& operator=(const qrtCEncAssit&) = delete;

  // Whether the settings are valid (the configuration file was found at the last read).
  bool Reload();
  // The ".ucfg" dump of one SetParameter call (types 1, 2, 4, 8 and 32 are written out).
  void DumpParameter(int type, const void* record);
  // The coded streams of one Encode (from each layer's first SPS on), then the input picture.
  void DumpPicture(const qrtPicture& input, const qrtEncOutput& output,
                   const qrtCEncodeConfig& cfg);

  const std::string& dump_folder() const { return folder_; }
  int64_t bytes_written() const { return written_; }

 private:
  bool Enabled(int setting) const;
  // The day's folder, created private; empty when it cannot be made safely.
  bool EnsureFolder();
  // Appends to a file of the dump folder: a new one is created (O_EXCL), one this assistant
  // created is reopened; anything else there is left alone. False when nothing was written.
  bool Append(const std::string& name, const void* data, int64_t n);

  std::string config_path_;
  std::string base_;    // the private dump root
  std::string folder_;  // base_ + "/dump<y>-<m>-<d>_pro<i>"
  int64_t cap_;
  int64_t written_ = 0;
  ns_util::qrtCTimer timer_;
  bool valid_ = false, first_use_ = true;
  int records_ = 0, pictures_ = 0;
  int profile_;
  int profile_filter_ = -1, dump_cfg_ = 0, dump_source_ = 0, dump_bs_ = 0;
  std::map<int, std::string> streams_;  // layer width + height -> ".264" file name
  std::set<std::string> created_;       // files this assistant made
};

}  // namespace ns_avc
