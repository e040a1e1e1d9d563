// Photos, slideshow pictures and cover art come from the network: whatever their bytes, one is
// decoded in a child process of its own (the program beamdock-photo-decoder) that limits its own
// address space and CPU time before it reads a byte of the picture, one step behind the
// receiver's priority; a child that makes no progress at all (its CPU time stands still) is
// killed. A picture over its budget is dropped with one log line; nothing of the caller waits for
// a decode.
//
// Threads: submit runs on the caller's thread and only copies the bytes; the service's own
// thread starts the children, reads their pictures and hands each finished one to `done`. The
// destructor waits for a `done` that runs and no more: `done` is never called after it, and the
// thread kills and reaps what still decodes on its own. The children of every service in the
// process together are held to kMaxPhotoDecodes and kPhotoDecodeMemory: a service that goes
// still counts its children until they are reaped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ns_liveplay {

// What one picture may take. The memory is what the child may map beyond its footprint when it
// starts (its program and libraries); a progressive picture whose coefficients need more gets
// what they need (photo_memory). The CPU time is counted by the kernel (SIGXCPU, then SIGKILL a
// second later). A child whose CPU time has not grown for `stall_ms` is killed: on a busy core a
// child that runs at all gets some of it, so only one that is stopped or stuck stays still.
struct photo_budget_t {
  uint64_t memory_bytes = 0;
  uint32_t cpu_seconds = 0;
  uint32_t stall_ms = 0;
};

// Measured with FFmpeg's photos of noise, beyond the child's start: a 12-megapixel photo takes
// 0.1 to 0.4 s of CPU time and 10 MB (sequential) to 62 MB (progressive), a 48-megapixel one 0.2
// to 0.9 s and 31 to 50 MB (sequential), 172 MB (progressive 4:2:0) or 333 MB (progressive
// 4:4:4, its coefficients alone 288 MB). The decoder maps about 200 MB of libraries at start, of
// which about 30 MB is resident.
constexpr photo_budget_t kPhotoBudget{192ull << 20, 6, 10000};
// At most this many children at once in the process, and at most this much memory beyond their
// start between them (two of kPhotoBudget, or one progressive 48-megapixel 4:4:4 photo).
constexpr int kMaxPhotoDecodes = 2;
constexpr uint64_t kPhotoDecodeMemory = 448ull << 20;

// The child's side of the exchange: the picture's bytes on its standard input; on its standard
// output a header and the picture in planar 4:2:0 at the size it is shown (never beyond the box
// of player_decoder.h, which the receiver holds it to), width and height rounded up to even,
// rows without padding (Y, then U, then V); its exit status.
struct photo_output_header_t {
  uint32_t magic = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t colour = 0;  // the picture's range and matrix (Morvia::kColour bits)
};
constexpr uint32_t kPhotoOutputMagic = 0x42445058;  // "BDPX"
constexpr int kPhotoExitOk = 0;
constexpr int kPhotoExitUsage = 2;
constexpr int kPhotoExitRefused = 3;  // not one whole JPEG picture within the bounds
constexpr int kPhotoExitFailed = 4;   // the decoder found no picture
constexpr int kPhotoExitNoMemory = 5;
constexpr int kPhotoExitWrite = 6;

struct photo_picture_t {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t colour = 0;  // Morvia::kColour bits
  uint32_t time_ms = 0;
  std::unique_ptr<uint8_t[]> planes;  // Y, U, V as described above
};

class photo_decode_service_t {
 public:
  using done_fn = std::function<void(photo_picture_t&&)>;
  // Why a picture was dropped (for the tests; each also gives one log line).
  struct counts_t {
    uint64_t decoded = 0;
    uint64_t refused = 0;      // read before decoding and refused, or refused by the child
    uint64_t over_budget = 0;  // past its memory or CPU time, or killed for making no progress
    uint64_t failed = 0;       // the child found no picture, could not be started, or was killed
                               // from outside
    uint64_t passed_over = 0;  // a newer photo came while it waited
  };

  // `program`: the decoder's path (default_program() in the receiver).
  photo_decode_service_t(std::string program, photo_budget_t budget, done_fn done);
  ~photo_decode_service_t();
  photo_decode_service_t(const photo_decode_service_t&) = delete;
  photo_decode_service_t& operator=(const photo_decode_service_t&) = delete;

  // Reads the picture whole and queues a copy; false when it is refused before any decode.
  bool submit(const uint8_t* data, size_t size, uint32_t time_ms);
  counts_t counts();
  // Nothing queued and nothing decoding.
  bool idle();
  // The memory a picture's child is given: the budget's, or what a progressive picture's
  // coefficients need, up to kPhotoDecodeMemory.
  static uint64_t photo_memory(const photo_budget_t& budget, bool progressive,
                               uint64_t coefficient_bytes);
  // Children of every service in the process that are not reaped yet (tests).
  static int children_alive();

  // beamdock-photo-decoder beside the running program, else the one of the build tree.
  static std::string default_program();

 private:
  // What the service's thread works on: it outlives the service while the thread kills and
  // reaps what still decodes, so that no caller waits for that.
  struct shared_t;
  std::shared_ptr<shared_t> shared_;
};

}  // namespace ns_liveplay
