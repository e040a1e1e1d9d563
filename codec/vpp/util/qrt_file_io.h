#pragma once
// Raw picture and bitstream files for debugging: pictures as bare planes, bitstreams as bytes.

#include <cstdint>
#include <cstdio>
#include <string>

#include "codec/base/qrt_picture.h"
#include "codec/base/qrt_yuv_pic_base.h"

namespace ns_util {

// A chunk of bitstream: data and its byte count.
struct qrtBitstream {
  uint8_t* data = nullptr;
  int32_t reserved = 0;
  int32_t length = 0;
};
inline const uint8_t* qrtBitstreamEnd(const qrtBitstream& b) { return b.data + b.length; }

class qrtCIO {
 public:
  enum Mode { kRead = 0, kWrite = 1 };
  qrtCIO() = default;
  explicit qrtCIO(FILE* borrowed) : file_(borrowed), owns_(false) {}
  qrtCIO(int mode, const char* path);
  virtual ~qrtCIO();
  qrtCIO(const qrtCIO&) = delete;
  qrtCIO& operator=(const qrtCIO&) = delete;

  // Each returns 1 on success, 0 otherwise.
  virtual int WriteBitstream(const qrtBitstream& b);
  virtual int WritePicBase(const qrtCYuvPicBase& pic);
  virtual int WritePicture(const qrtPicture& pic);
  virtual int Write(const void* data, int64_t n);
  virtual int ReadPicture(qrtPicture& pic);
  virtual int Read(void* buffer, int64_t n);
  virtual bool IsOpen() const { return file_ != nullptr; }
  // Size of the file; the position returns to the start.
  virtual int64_t FileSize();

 private:
  FILE* file_ = nullptr;
  bool owns_ = true;
};

class qrtCPictureWriter {
 public:
  explicit qrtCPictureWriter(const char* path) : io_(qrtCIO::kWrite, path) {}
  virtual ~qrtCPictureWriter() = default;
  int Write(const qrtPicture& pic) { return io_.IsOpen() ? io_.WritePicture(pic) : 0; }
  qrtCIO& IO() { return io_; }

 private:
  qrtCIO io_;
};

class qrtCPictureReader {
 public:
  explicit qrtCPictureReader(const char* path) : io_(qrtCIO::kRead, path) {}
  virtual ~qrtCPictureReader();
  // Lays pic (width, height and format set) over the reader's frame buffer and reads the next
  // picture into it; the planes stay valid until the next read.
  virtual int ReadPicture(qrtPicture& pic);

 private:
  qrtCIO io_;
  uint8_t* frame_ = nullptr;
  int64_t frame_size_ = 0;
};

class qrtCBitstreamWriter {
 public:
  explicit qrtCBitstreamWriter(const char* path) : io_(qrtCIO::kWrite, path) {}
  virtual ~qrtCBitstreamWriter() = default;
  int Write(const qrtBitstream& b) { return io_.IsOpen() ? io_.WriteBitstream(b) : 0; }

 private:
  qrtCIO io_;
};

// Splits an Annex B byte stream into units that begin at their start codes.
class qrtCBitstreamReader {
 public:
  explicit qrtCBitstreamReader(const char* path) : io_(qrtCIO::kRead, path) {}
  qrtCBitstreamReader(const uint8_t* data, int64_t length);
  virtual ~qrtCBitstreamReader();
  // 1 with the next unit, 0 at the end or when the file cannot be loaded.
  virtual int ReadNal(const uint8_t** unit, int64_t* length);

 private:
  qrtCIO io_;
  uint8_t* data_ = nullptr;
  int64_t length_ = 0;
  int64_t pos_ = 0;
  int64_t last_ = 0;
  bool outside_ = false;
  bool loaded_ = false;
};

bool qrtFileExists(const char* path);
// Creates every directory of a '/'-separated path, the whole path included. Returns 1.
int qrtMakePath(const char* path);

// Dump of failing streams: off by default; when on, files go only into the configured log
// folder, named by a plain file name, and each file stops growing at the byte cap.
class qrtCStreamDump {
 public:
  struct Settings {
    bool enabled = false;
    std::string log_folder;
    int64_t max_bytes = 8 << 20;
  };
  static void Configure(const Settings& s);
  static Settings Current();

  // Opens name (no directories, no "..") inside the log folder; kind -11 when dumping is off or
  // the file cannot be opened, -67 for a name that is not a plain file name.
  qrtStatus Open(const std::string& name);
  // Appends while the file stays within the cap; 1 when written, 0 otherwise.
  int Write(const void* data, int64_t n);
  int64_t Written() const { return written_; }
  ~qrtCStreamDump();

 private:
  FILE* file_ = nullptr;
  int64_t written_ = 0;
  int64_t cap_ = 0;
};

}  // namespace ns_util
