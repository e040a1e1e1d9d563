/*
 * Moves raw pictures and bitstreams between memory and stdio files. Picture calls ask Layout for
 * the rows of each plane and pass them one by one through Write or Read, so stride padding stays
 * out of the file. The picture reader owns the frame buffer its pictures point into, and the
 * bitstream reader loads its file once and then hands out slices of it. The stream dump copies
 * process-wide settings when it opens a file and then counts bytes on its own.
 */
#include "codec/vpp/util/qrt_file_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_util {

// A null path, an unknown mode or a failed open leaves file_ null, which IsOpen reports and the
// other calls check.
qrtCIO::qrtCIO(int mode, const char* path) {
  if (!path) return;
  if (mode == kWrite)
    file_ = std::fopen(path, "wb");
  else if (mode == kRead)
    file_ = std::fopen(path, "rb");
}

qrtCIO::~qrtCIO() {
  // A borrowed FILE stays open for its owner.
  if (owns_ && file_) std::fclose(file_);
}

int qrtCIO::Write(const void* data, int64_t n) {
  if (!file_ || !data || n < 1) return 0;
  const size_t w = std::fwrite(data, 1, static_cast<size_t>(n), file_);
  // Flushing after each write hands the bytes to the system at once, so they survive a later crash
  // of the process.
  std::fflush(file_);
  return w == static_cast<size_t>(n) ? 1 : 0;
}

int qrtCIO::Read(void* buffer, int64_t n) {
  if (!file_ || !buffer || n < 1) return 0;
  // A short read counts as failure, although the buffer may already hold part of the data.
  return std::fread(buffer, 1, static_cast<size_t>(n), file_) == static_cast<size_t>(n) ? 1 : 0;
}

int qrtCIO::WriteBitstream(const qrtBitstream& b) {
  if (!file_ || !b.data || b.length < 1) return 0;
  return Write(b.data, b.length);
}

int64_t qrtCIO::FileSize() {
  if (!file_) return 0;
  // The size is found by seeking to the end; the rewind that follows lets the caller read from the
  // first byte.
  std::fseek(file_, 0, SEEK_END);
  const int64_t size = std::ftell(file_);
  std::fseek(file_, 0, SEEK_SET);
  return size;
}

namespace {

// Rows of each plane of a picture as stored in a raw file: (plane, rows, bytes per row); false
// for a format that has no file layout.
struct PlaneRows {
  int plane, rows;
  int64_t bytes;
};

bool Layout(const qrtPicture& pic, PlaneRows out[3], int* count) {
  // The mask drops flag bits, so a bottom-up picture gets the same layout as its plain format.
  const uint32_t f = pic.format & kQrtFormatCodeMask;
  const int w = pic.width, h = pic.height;
  const bool packed = ((f & 0xf) && f != kQrtPlanarRgb && f <= 15) || f == kQrtYuy2 ||
                      f == kQrtYvyu || f == kQrtUyvy || f == kQrtYuy2Alt;
  if (packed) {
    out[0] = {0, h, static_cast<int64_t>(qrtBytesPerPixel(pic.format) * w)};
    *count = 1;
  } else if (f == kQrtI420 || f == kQrtYv12) {
    // Odd sizes drop the remainder: a 5 x 3 picture stores chroma planes of 2 x 1.
    out[0] = {0, h, w}, out[1] = {1, h / 2, w / 2}, out[2] = {2, h / 2, w / 2};
    *count = 3;
  } else if (f == kQrtPlanarRgb || f == kQrtI444) {
    out[0] = {0, h, w}, out[1] = {1, h, w}, out[2] = {2, h, w};
    *count = 3;
  } else if (f == kQrtNv12 || f == kQrtNv21) {
    // The two chroma components are interleaved, so a half-height plane still has w bytes per row.
    out[0] = {0, h, w}, out[1] = {1, h / 2, w};
    *count = 2;
  } else {
    return false;
  }
  return true;
}

// Planes 1 and 2 share stride[1]; stride[2] is not read here.
int StrideOf(const qrtPicture& pic, int plane) { return pic.stride[plane == 0 ? 0 : 1]; }

}  // namespace

int qrtCIO::WritePicture(const qrtPicture& pic) {
  if (!IsOpen()) return 0;
  PlaneRows rows[3];
  int count = 0;
  if (!Layout(pic, rows, &count)) return 0;
  for (int i = 0; i < count; ++i)
    for (int y = 0; y < rows[i].rows; ++y)
      Write(pic.plane[rows[i].plane] + static_cast<ptrdiff_t>(y) * StrideOf(pic, rows[i].plane),
            rows[i].bytes);
  return 1;
}

int qrtCIO::ReadPicture(qrtPicture& pic) {
  if (!IsOpen()) return 0;
  PlaneRows rows[3];
  int count = 0;
  if (!Layout(pic, rows, &count)) return 0;
  // Reading stops at the first short row, and the rows before it have already been overwritten.
  for (int i = 0; i < count; ++i)
    for (int y = 0; y < rows[i].rows; ++y)
      if (!Read(pic.plane[rows[i].plane] + static_cast<ptrdiff_t>(y) * StrideOf(pic, rows[i].plane),
                rows[i].bytes))
        return 0;
  return 1;
}

int qrtCIO::WritePicBase(const qrtCYuvPicBase& p) {
  // Builds a description that points at the picture's own planes, so no pixels are copied. The
  // crop is carried along, but the layout goes by width and height, so the whole picture is
  // written.
  qrtPicture r;
  r.plane[0] = p.Y(), r.plane[1] = p.U(), r.plane[2] = p.V();
  r.width = p.Width(), r.height = p.Height();
  int crop[4];
  p.GetCrop(crop);
  r.crop_x = crop[0], r.crop_y = crop[1], r.crop_width = crop[2], r.crop_height = crop[3];
  r.stride[0] = p.LumaStride(), r.stride[1] = r.stride[2] = p.ChromaStride();
  r.format = p.Format();
  r.bit_depth = 0;
  return WritePicture(r);
}

qrtCPictureReader::~qrtCPictureReader() { qrtAlignedFree(frame_); }

int qrtCPictureReader::ReadPicture(qrtPicture& pic) {
  if (pic.width <= 0 || pic.height <= 0) return 0;
  const int64_t need =
      static_cast<int64_t>(qrtBytesPerPixel(pic.format) * (int64_t{pic.width} * pic.height));
  // The buffer is reused while the byte count stays the same. A change frees it, and with it the
  // planes handed out earlier.
  if (!frame_ || frame_size_ != need) {
    qrtAlignedFree(frame_);
    frame_ = static_cast<uint8_t*>(qrtAlignedMallocZero(static_cast<size_t>(need)));
    // After a failed allocation the size is 0 and the pointer null, so the next call tries again.
    frame_size_ = frame_ ? need : 0;
    if (!frame_) return 0;
  }
  if (!qrtSetPicturePlanes(&pic, frame_)) return 0;
  return io_.ReadPicture(pic);
}

// The caller keeps ownership, and the bytes must outlive the reader. The const_cast only lets both
// constructors share one member; this path does not write through it.
qrtCBitstreamReader::qrtCBitstreamReader(const uint8_t* data, int64_t length)
    : data_(const_cast<uint8_t*>(data)), length_(length), outside_(true), loaded_(true) {}

qrtCBitstreamReader::~qrtCBitstreamReader() {
  if (!outside_) qrtAlignedFree(data_);
}

int qrtCBitstreamReader::ReadNal(const uint8_t** unit, int64_t* length) {
  if (!outside_ && !loaded_) {
    if (!io_.IsOpen()) return 0;
    const int64_t n = io_.FileSize();
    if (n != length_ || !data_) {
      qrtAlignedFree(data_);
      data_ = static_cast<uint8_t*>(qrtAlignedMallocZero(static_cast<size_t>(n + 4)));
      if (!data_) return 0;
      length_ = n;
    }
    if (n > 0 && !io_.Read(data_, n)) return 0;
    const uint8_t start[4] = {0, 0, 0, 1};
    // The added start code lies past length_, so neither the search nor the returned lengths
    // include it.
    std::memcpy(data_ + n, start, 4);
    loaded_ = true;
  }
  if (!data_ || pos_ >= length_) return 0;
  int64_t end = length_;
  // The search starts one byte into the current unit, so that the unit does not end at its own
  // start code.
  for (int64_t i = pos_ + 1; i + 2 < length_; ++i) {
    if (data_[i] != 0 || data_[i + 1] != 0) continue;
    if (i + 3 < length_ && data_[i + 2] == 0 && data_[i + 3] == 1) {
      end = i;
      break;
    }
    // The byte before must not be zero: one byte into 0 0 0 1 the bytes read 0 0 1, and without
    // this test a unit would be cut off after its first zero.
    if (data_[i + 2] == 1 && data_[i - 1] != 0) {
      end = i;
      break;
    }
  }
  *unit = data_ + pos_;
  *length = end - pos_;
  last_ = *length;
  pos_ = end;
  return 1;
}

bool qrtFileExists(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

int qrtMakePath(const char* path) {
  if (!path || !*path) return 1;
  const std::string p(path);
  // Starting at index 1 skips a leading slash: "/a/b" makes "/a" and then "/a/b". For a directory
  // that already exists mkdir fails and changes nothing, so the walk goes on.
  for (size_t i = p.find('/', 1); i != std::string::npos; i = p.find('/', i + 1))
    ::mkdir(p.substr(0, i).c_str(), 0755);
  ::mkdir(p.c_str(), 0755);
  return 1;
}

namespace {
std::mutex g_dump_mutex;
qrtCStreamDump::Settings g_dump;
}  // namespace

void qrtCStreamDump::Configure(const Settings& s) {
  std::lock_guard<std::mutex> l(g_dump_mutex);
  g_dump = s;
}

qrtCStreamDump::Settings qrtCStreamDump::Current() {
  std::lock_guard<std::mutex> l(g_dump_mutex);
  return g_dump;
}

qrtStatus qrtCStreamDump::Open(const std::string& name) {
  // Works on one copy of the settings, so a Configure from another thread cannot change them
  // halfway. An open file keeps the cap it started with.
  const Settings s = Current();
  if (!s.enabled || s.log_folder.empty() || s.max_bytes <= 0) return ns_status::kDumpDisabled;
  // This check comes before the old file is closed, so a refused name leaves a dump in progress
  // untouched.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name == "." || name == "..")
    return ns_status::kDumpBadName;
  if (file_) std::fclose(file_);
  file_ = std::fopen((s.log_folder + "/" + name).c_str(), "wb");
  written_ = 0;
  cap_ = s.max_bytes;
  return file_ ? 0 : ns_status::kDumpOpenFailed;
}

int qrtCStreamDump::Write(const void* data, int64_t n) {
  // A chunk is written whole or not at all: with a cap of 10 and 8 bytes written, 8 more are
  // refused but 2 would still fit.
  if (!file_ || !data || n < 1 || written_ + n > cap_) return 0;
  if (std::fwrite(data, 1, static_cast<size_t>(n), file_) != static_cast<size_t>(n)) return 0;
  written_ += n;
  return 1;
}

qrtCStreamDump::~qrtCStreamDump() {
  if (file_) std::fclose(file_);
}

}  // namespace ns_util
