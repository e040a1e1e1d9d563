/*
 * Writes an encoder's parameter records, coded streams and input pictures to dump files when a
 * configuration file asks for it. Reload reads the switches, and the dump methods act on what it
 * last read, so nothing is dumped until a Reload has found the file. Each dump passes Enabled,
 * then EnsureFolder, which sets folder_, and then Append, which opens, writes and closes one file.
 * The names in created_ and the total in written_ last as long as the object and decide what
 * Append accepts. Failures are not reported to the caller of a dump method.
 */
#include "codec/avc/encoder/qrt_enc_assit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/vpp/util/qrt_cfg_parser.h"
#include "codec/vpp/util/qrt_file_io.h"

namespace ns_avc {

namespace {

// $VAR when it is an absolute path, else $HOME + fallback; empty when neither is known.
std::string XdgDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + fallback;
  return {};
}

// A directory of our own, not a link, closed to others (made 0700 when new).
bool PrivateDir(const std::string& path, bool fix_mode) {
  // EEXIST is accepted because the checks below judge whatever is already there, whoever made it.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  // lstat describes a link itself, not its target, so a link to a directory fails S_ISDIR.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  if ((st.st_mode & 0777) != 0700) {
    if (!fix_mode || chmod(path.c_str(), 0700) != 0) return false;
  }
  return true;
}

// Every directory above path (not path itself), made 0700 where missing.
bool MakeParents(const std::string& path) {
  // Starts at 1 to skip the leading slash. For "/a/b/c" it makes "/a" and then "/a/b"; the last
  // component is left to PrivateDir, which also checks its owner and mode.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Formats one piece of text and appends it. snprintf returns the length the full text would have
// had, so the count is clamped to the 255 characters the buffer can hold; longer text is cut.
void Add(std::string* s, const char* fmt, auto... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n > 0) s->append(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

// Gives the value as one raw byte, not as digits: 9 becomes a tab and 0 a NUL, which std::string
// keeps.
std::string Printable(int8_t c) { return std::string(1, static_cast<char>(c)); }

}  // namespace

// Only works out paths; no file or folder is touched here. When no directory can be found the path
// stays empty, which later makes Reload return false or EnsureFolder refuse.
qrtCEncAssit::qrtCEncAssit(int profile_index, std::string config_dir, std::string dump_dir,
                           int64_t byte_cap, ns_util::qrtCTimer::NowFn now)
    : cap_(byte_cap), timer_(now), profile_(profile_index) {
  if (config_dir.empty()) {
    config_dir = XdgDir("XDG_CONFIG_HOME", "/.config");
    if (!config_dir.empty()) config_dir += "/vexo";
  }
  if (!config_dir.empty()) config_path_ = config_dir + "/qrtcodec.cfg";
  base_ = dump_dir.empty() ? XdgDir("XDG_STATE_HOME", "/.local/state") : dump_dir;
  // The sub-path is added to the default root only; a dump_dir given by the caller is used as it
  // stands.
  if (dump_dir.empty() && !base_.empty()) base_ += "/vexo/encoder-dumps";
}

qrtCEncAssit::~qrtCEncAssit() = default;

// The first call reads the file whatever the timer says. Later calls return the previous result
// until the timer reports a long enough pause.
bool qrtCEncAssit::Reload() {
  if (!first_use_ && !timer_.ElapsedOver(3000)) return valid_;
  first_use_ = false;
  // Cleared before the lookup, so a file that has since disappeared turns dumping off.
  valid_ = false;
  if (!config_path_.empty() && ns_util::qrtFileExists(config_path_.c_str())) {
    ns_util::qrtCCfgParserBasic cfg(config_path_.c_str());
    // The defaults decide what a missing key means: -1 lets every profile through, 0 leaves a dump
    // off.
    profile_filter_ = cfg.GetInt("section_common:profile_filter", -1);
    dump_cfg_ = cfg.GetInt("section_encode:enable_dump_cfg", 0);
    dump_source_ = cfg.GetInt("section_encode:enable_dump_source", 0);
    dump_bs_ = cfg.GetInt("section_encode:enable_dump_bs", 0);
    valid_ = true;
    return true;
  }
  profile_filter_ = dump_cfg_ = dump_source_ = dump_bs_ = 0;
  return false;
}

// A filter of 2, for example, turns all dumps off for an assistant built with profile 0, whatever
// its switches say.
bool qrtCEncAssit::Enabled(int setting) const {
  return valid_ && setting != 0 && (profile_filter_ == -1 || profile_filter_ == profile_);
}

// Rebuilds folder_ from the clock on each call. Parents, root and day folder are made in that
// order because mkdir creates one level at a time. A root with another mode is set to 0700, while
// a day folder with another mode is refused.
bool qrtCEncAssit::EnsureFolder() {
  if (base_.empty()) return false;
  ns_util::qrtLocalTime t;
  ns_util::qrtGetLocalTime(&t);
  char name[64];
  std::snprintf(name, sizeof name, "/dump%u-%u-%u_pro%d", t.year, t.month, t.day, profile_);
  folder_ = base_ + name;
  if (!MakeParents(base_) || !PrivateDir(base_, true) || !PrivateDir(folder_, false)) {
    // An empty folder_ makes Append refuse as well.
    folder_.clear();
    return false;
  }
  return true;
}

bool qrtCEncAssit::Append(const std::string& name, const void* data, int64_t n) {
  // The cap is checked against the whole buffer before the file is opened, so data that would pass
  // it is refused entirely, not cut.
  if (folder_.empty() || n <= 0 || written_ + n > cap_) return false;
  const std::string path = folder_ + "/" + name;
  const bool ours = created_.count(name) != 0;
  // The first use of a name must create the file: O_EXCL fails if anything is there, even a
  // dangling link. Later uses leave out O_CREAT, so a file that was removed meanwhile is not made
  // again.
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (ours ? 0 : O_CREAT | O_EXCL);
  const int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) return false;
  // Recorded only after the open succeeded, so a name that was refused is not taken for ours next
  // time.
  if (!ours) created_.insert(name);
  const auto* p = static_cast<const uint8_t*>(data);
  int64_t left = n;
  while (left > 0) {
    const ssize_t k = write(fd, p, static_cast<size_t>(left));
    // An interrupted write is retried, and a short one continues from where it stopped.
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    p += k;
    left -= k;
    // Counted per write, so bytes that reached the file before an error still use up the cap.
    written_ += k;
  }
  close(fd);
  return left == 0;
}

// type selects how record is cast, without a check, so the two must match. A type not listed in
// the switch gets the heading alone. File names stop at the second, so calls within the same
// second append to one file.
void qrtCEncAssit::DumpParameter(int type, const void* record) {
  if (!record || !Enabled(dump_cfg_) || !EnsureFolder()) return;
  ns_util::qrtLocalTime t;
  ns_util::qrtGetLocalTime(&t);
  char name[32];
  std::snprintf(name, sizeof name, "%u-%u-%u.ucfg", t.hour, t.minute, t.second);
  const char* rule = "# ========================================== #";
  std::string s;
  // Both numbers are counts so far: the first record is number 0, and the frame number is how many
  // times DumpPicture has been called.
  Add(&s, "\n%s\n[input] config num: %d, frame num: %d\n", rule, records_, pictures_);
  Add(&s, "time: %u-%u-%u %u:%u:%u:%u\ntype: %d\n%s\n", t.year, t.month, t.day, t.hour, t.minute,
      t.second, t.millisecond, type, rule);
  ++records_;
  switch (type) {
    case 1: {
      const auto& q = *static_cast<const qrtEncSeqParam*>(record);
      Add(&s, "\n nInputFrameRate:%f\n nActualFrameRate:%f", q.nInputFrameRate, q.nActualFrameRate);
      Add(&s, "\n nConnectMode:%d\n nSourceLevel:%u\n nSeqQosLevel:%u\n nSpatialLayerNum:%d",
          q.nConnectMode, q.nSourceLevel, q.nSeqQosLevel, q.nSpatialLayerNum);
      // Bounds the walk over the caller's array: a null pointer gives no layers, and a count above
      // 4 is read as 4.
      const int layers = q.pLayers ? std::clamp(q.nSpatialLayerNum, 0, 4) : 0;
      for (int i = 0; i < layers; ++i) {
        const qrtEncLayerParam& l = q.pLayers[i];
        Add(&s, "\n-[spatial %d]:\n stSize:%d x %d\n nFrameRate:%f", i, l.stSize.nWidth,
            l.stSize.nHeight, l.nFrameRate);
        s += "\n nProfileIdx:" + Printable(l.nProfileIdx);
        s += "\n nLevelIdx:" + Printable(l.nLevelIdx);
        Add(&s, "\n nTemporalLayerNum:%d", l.nTemporalLayerNum);
        const int tl = l.nTemporalFrameRate ? std::clamp<int>(l.nTemporalLayerNum, 0, 5) : 0;
        for (int j = 0; j < tl; ++j)
          Add(&s, "\n--[temporal %d]\n nTemporalFrameRate:%f", j, l.nTemporalFrameRate[j]);
        Add(&s, "\n nBitrate:%d\n nFixQp:%d", l.nBitrate, l.nFixQp);
        Add(&s, "\n stRandomAccessCtrl:%d/", l.stRandomAccessCtrl.nInterval);
        s += Printable(static_cast<int8_t>(l.stRandomAccessCtrl.nKind));
        Add(&s, "/%d\n stReferenceFrameCtrl:", l.stRandomAccessCtrl.nIntraQp);
        s += Printable(static_cast<int8_t>(l.stReferenceFrameCtrl.nRefFrameNum));
        Add(&s, "/%d/%d", l.stReferenceFrameCtrl.nRefCtrlValue,
            l.stReferenceFrameCtrl.nRefCtrlMode);
        Add(&s, "\n nLayerQosLevel:%u\n nLayerComplexityLevel:%u\n nSliceBytes:%d",
            l.nLayerQosLevel, l.nLayerComplexityLevel, l.nSliceBytes);
      }
      break;
    }
    case 2: {
      const auto& r = *static_cast<const qrtEncReceivedFeedback*>(record);
      Add(&s, "\n nDependencyId:%d\n nTemporalId:%d\n nLastReceivedPicId:%u", r.nDependencyId,
          r.nTemporalId, r.nLastReceivedPicId);
      break;
    }
    case 4: {
      const auto& r = *static_cast<const qrtEncUsedIPicFeedback*>(record);
      Add(&s, "\n nDependencyId:%d\n nUsedIPicId:%u", r.nDependencyId, r.nUsedIPicId);
      break;
    }
    case 8: {
      const auto& r = *static_cast<const qrtEncKeyRequest*>(record);
      Add(&s, "\n nDependencyId:%d\n nRequestNumber:%d", r.nDependencyId, r.nRequestNumber);
      break;
    }
    case 32:
      Add(&s, "\n FrameRate:%f", static_cast<const float*>(record)[0]);
      break;
    default:
      break;
  }
  s += "\n";
  Append(name, s.data(), static_cast<int64_t>(s.size()));
}

// Every call is counted, even with dumping off, so that the frame number in the records follows
// the encoder's pictures.
void qrtCEncAssit::DumpPicture(const qrtPicture& input, const qrtEncOutput& output,
                               const qrtCEncodeConfig& cfg) {
  ++pictures_;
  if (!valid_ || (!Enabled(dump_bs_) && !Enabled(dump_source_)) || !EnsureFolder()) return;
  ns_util::qrtLocalTime t;
  ns_util::qrtGetLocalTime(&t);
  if (Enabled(dump_bs_) && output.pLayers) {
    const int n = std::min<int>(cfg.LayerCount(), static_cast<int>(output.nCapacity));
    for (int i = 0; i < n; ++i) {
      const qrtEncLayerOutput& e = output.pLayers[i];
      const qrtEncLayerConfig& c = cfg.Layer(i);
      const int key = c[kQrtAlignedWidth] + c[kQrtAlignedHeight];
      // In H.264, 0x67 after a four-byte start code is the header of an SPS (type 7, nal_ref_idc
      // 3). Each one found here gives the layer a new file name, so a stream is split wherever its
      // output begins with an SPS.
      if (e.pBytes && e.nBytes > 5 && e.pBytes[4] == 0x67) {
        char name[96];
        std::snprintf(name, sizeof name, "bs%d_%dx%d_h%u-m%u-s%u-ms%u.264", i, c[kQrtAlignedWidth],
                      c[kQrtAlignedHeight], t.hour, t.minute, t.second, t.millisecond);
        streams_[key] = name;
      }
      // Without an entry no SPS has been seen for this size, and the data is skipped. A failed
      // Append, in contrast, ends the whole call, including the source picture.
      auto it = streams_.find(key);
      if (it == streams_.end() || it->second.empty() || !e.pBytes || e.nBytes == 0) continue;
      if (!Append(it->second, e.pBytes, e.nBytes)) return;
    }
  }
  if (Enabled(dump_source_) && input.plane[0]) {
    // The name carries no time, so pictures of equal size and format are appended to one file. The
    // code is printed in decimal: I420 gives f1280, which is 0x500, and its non-zero bits under
    // 0xf00 select "yuv".
    const uint32_t code = input.format & kQrtFormatCodeMask;
    char name[96];
    std::snprintf(name, sizeof name, "src%dx%d_f%u.%s", input.crop_width, input.crop_height, code,
                  (code & 0xf00) ? "yuv" : "rgb");
    // The picture goes through the codec's writer into memory first, so the cap sees its size.
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    if (!mem) return;
    {
      // The inner scope ends io before the stream is closed.
      ns_util::qrtCIO io(mem);
      io.WritePicture(input);
    }
    // buf and len are guaranteed current only after a flush or close, so the close must come
    // before Append. The buffer then belongs to this function and is freed below.
    std::fclose(mem);
    Append(name, buf, static_cast<int64_t>(len));
    std::free(buf);
  }
}

}  // namespace ns_avc
