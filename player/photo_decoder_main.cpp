// beamdock-photo-decoder --memory BYTES --cpu SECONDS: decodes one JPEG picture from its standard
// input onto its standard output (player/photo_decode_service.h). It limits itself before it
// reads a byte: its address space to what it maps now plus BYTES, its CPU time to SECONDS.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "player/directplay.h"
#include "player/ff_videodec.h"
#include "player/h/player_decoder.h"
#include "player/jpeg_header.h"
#include "player/photo_decode_service.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace {

using namespace ns_liveplay;

// The sanitizers reserve terabytes of address space for their shadow: under them only the CPU
// time is limited.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

// The bytes of address space mapped now.
uint64_t mapped_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0;
  const int n = std::fscanf(f, "%lu", &pages);
  std::fclose(f);
  return n == 1 ? uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

bool limit(int resource, rlim_t soft, rlim_t hard) {
  const struct rlimit r { soft, hard };
  return setrlimit(resource, &r) == 0;
}

bool write_all(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(1, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// After a failed decode: whether the picture's own memory (its coefficients when progressive,
// its frame) no longer fits in what the budget leaves. FFmpeg does not always say that an
// allocation failed.
bool out_of_budget(const std::vector<uint8_t>& jpeg) {
  jpeg_header_t h;
  if (!read_jpeg_header(jpeg.data(), jpeg.size(), &h)) return false;
  const uint64_t need =
      (h.progressive ? h.coefficient_bytes : 0) + uint64_t(h.width) * uint64_t(h.height) * 3 / 2;
  void* p = std::malloc(size_t(need));
  std::free(p);
  return p == nullptr;
}

int decode(const std::vector<uint8_t>& jpeg) {
  auto decoder = std::make_unique<ff_videodec_t>();
  if (decoder->open(kKindJpeg, nullptr) < 0) return kPhotoExitNoMemory;
  media_packet_t packet;
  packet.data = jpeg.data();
  packet.size = int32_t(jpeg.size());
  decoded_t picture;
  const int32_t r = decoder->decode(&packet, &picture);
  if (r == kErrDecode) return kPhotoExitRefused;
  if (r == kErrNoMemory || r == kErrConversionBuffer || decoder->ffmpeg_error() == AVERROR(ENOMEM))
    return kPhotoExitNoMemory;
  if (r < 0) return out_of_budget(jpeg) ? kPhotoExitNoMemory : kPhotoExitFailed;
  const int32_t g = decoder->get_frame(&picture);
  if (g == kErrNoMemory || g == kErrConversionBuffer) return kPhotoExitNoMemory;
  if (g < 0) return out_of_budget(jpeg) ? kPhotoExitNoMemory : kPhotoExitFailed;
  if (picture.width < 1 || picture.height < 1 || !picture.planes[0] || !picture.planes[1] ||
      !picture.planes[2])
    return kPhotoExitFailed;
  // The decoder pads odd pictures, so the even-sized copy's extra row and column exist.
  const int32_t w2 = (picture.width + 1) & ~1, h2 = (picture.height + 1) & ~1;
  const photo_output_header_t header{kPhotoOutputMagic, picture.width, picture.height,
                                     picture.colour};
  if (!write_all(&header, sizeof header)) return kPhotoExitWrite;
  for (int p = 0; p < 3; ++p) {
    const int32_t w = p == 0 ? w2 : w2 / 2, h = p == 0 ? h2 : h2 / 2;
    for (int32_t y = 0; y < h; ++y)
      if (!write_all(picture.planes[p] + size_t(y) * size_t(picture.strides[p]), size_t(w)))
        return kPhotoExitWrite;
  }
  return kPhotoExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t memory = 0;
  unsigned long cpu = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--memory") == 0) memory = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--cpu") == 0) cpu = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (memory == 0 || cpu == 0) return kPhotoExitUsage;
  // Gone with the receiver; and nothing of the receiver's but the three standard descriptors.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return kPhotoExitUsage;
  close_range(3, ~0U, 0);
  // One step behind the receiver's own threads, so that its servers answer first when the two
  // share a core, and never so far behind that a busy machine starves the photo.
  errno = 0;
  const int nice_now = getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && nice_now < 19) setpriority(PRIO_PROCESS, 0, nice_now + 1);
  if (!limit(RLIMIT_CPU, cpu, cpu + 1)) return kPhotoExitUsage;
  const uint64_t address_space = mapped_bytes() + memory;
  if (kLimitAddressSpace && !limit(RLIMIT_AS, address_space, address_space)) return kPhotoExitUsage;
  // The receiver writes the one line a dropped picture is worth.
  av_log_set_level(AV_LOG_QUIET);

  std::vector<uint8_t> jpeg;
  try {
    const size_t cap = size_t(directplay_t::kMaxPhotoBytes);
    // The receiver hands a file over (its size known); a pipe is read in steps.
    struct stat st;
    const bool sized = fstat(0, &st) == 0 && S_ISREG(st.st_mode);
    if (sized && uint64_t(st.st_size) > cap) return kPhotoExitRefused;
    jpeg.resize(sized ? size_t(st.st_size) + 1 : size_t(64) << 10);
    size_t got = 0;
    for (;;) {
      if (got == jpeg.size()) {
        if (got > cap) return kPhotoExitRefused;
        jpeg.resize(got * 2);
      }
      const ssize_t n = ::read(0, jpeg.data() + got, jpeg.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kPhotoExitUsage;
      if (n == 0) break;
      got += size_t(n);
    }
    if (got > cap) return kPhotoExitRefused;
    jpeg.resize(got);
    return decode(jpeg);
  } catch (const std::bad_alloc&) {
    return kPhotoExitNoMemory;
  }
}
