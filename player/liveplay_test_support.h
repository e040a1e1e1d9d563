// Helpers of the player's facade tests: a video input that checksums what reaches it, FFmpeg's
// frame checksums as the oracle, and packets built the way the protocol engine builds them.
#pragma once
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"
#include "player/h/liveplay.h"

namespace ns_liveplay::test {

inline std::string md5_hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[digest[i] >> 4];
    s += hex[digest[i] & 15];
  }
  return s;
}

inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The checksum column of `ffmpeg ... -f framemd5 -` for the given input arguments.
inline std::vector<std::string> ffmpeg_frame_md5(const std::string& args) {
  const std::string text =
      run_output("ffmpeg -nostdin -v error " + args + " -f framemd5 - 2>/dev/null");
  std::vector<std::string> md5s;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string md5 = line.substr(comma + 1);
    md5.erase(0, md5.find_first_not_of(' '));
    md5s.push_back(md5);
  }
  return md5s;
}

// A renderer stand-in: checksums the visible planes of each frame, packed like ffmpeg's
// rawvideo (chroma of odd sizes rounded up). The checksums are taken on the thread that asks
// for them: the digest library's global state is then never touched by the engine's threads,
// which may still run when it is torn down at exit.
class frame_input final : public Morvia::CWdNUnknown, public Morvia::IVideoInput {
 public:
  struct seen {
    Morvia::VideoFormat format;
    Morvia::VideoRect rect;
    std::string md5;
  };
  static frame_input* create() {
    auto* f = new frame_input();
    f->CWdNUnknown::AddRef();
    return f;
  }
  int32_t QueryInterface(const Morvia::WdNIID* iid, void** out) override {
    if (out && iid && *iid == Morvia::IID_IVideoInput)
      return Morvia::WdNGetInterface(static_cast<Morvia::IVideoInput*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(Morvia::IVideoFrame* frame, uint32_t, const Morvia::DeliveryRecord*) override {
    seen s;
    uint8_t* data = nullptr;
    frame->GetFormat(&s.format);
    frame->GetRect(&s.rect);
    frame->GetDataPointer(&data);
    const uint32_t stride = s.format.width, rows = s.format.height;
    const uint8_t* planes[3] = {data, data + stride * rows,
                                data + stride * rows + (stride / 2) * (rows / 2)};
    std::vector<uint8_t> packed;
    for (int p = 0; p < 3; ++p) {
      const uint32_t ps = p ? stride / 2 : stride;
      const uint32_t h = p ? (s.rect.height + 1) / 2 : s.rect.height;
      const uint32_t w = p ? (s.rect.width + 1) / 2 : s.rect.width;
      for (uint32_t y = 0; y < h; ++y)
        packed.insert(packed.end(), planes[p] + y * ps, planes[p] + y * ps + w);
    }
    std::lock_guard<std::mutex> hold(lock_);
    frames_.push_back(s);
    packed_.push_back(std::move(packed));
    return 0;
  }
  std::vector<seen> frames() {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (!frames_[i].md5.empty()) continue;
      frames_[i].md5 = md5_hex(packed_[i]);
      std::vector<uint8_t>().swap(packed_[i]);
    }
    return frames_;
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_.size();
  }
  std::vector<std::string> md5s() {
    std::vector<std::string> out;
    for (const auto& f : frames()) out.push_back(f.md5);
    return out;
  }

 private:
  frame_input() = default;
  std::mutex lock_;
  std::vector<seen> frames_;
  std::vector<std::vector<uint8_t>> packed_;  // a frame's planes until its checksum is taken
};

// A photo push as the protocol engine makes it.
struct photo_push {
  asset_record_t asset{};
  packet_t packet{};
  photo_push(const std::string& key, uint32_t action, const std::vector<uint8_t>* bytes) {
    asset.key = key.c_str();
    asset.key_length = uint32_t(key.size());
    asset.action = action;
    packet.payload_type = k_payload_jpeg;
    packet.unit_bits = 8;
    packet.attached_size = sizeof asset;
    packet.attached = &asset;
    packet.data = bytes ? bytes->data() : nullptr;
    packet.length = bytes ? uint32_t(bytes->size()) : 0;
  }
};

// An audio or video push with its timing record.
struct timed_push {
  timing_record_t timing{};
  packet_t packet{};
  timed_push(uint32_t type, const std::vector<uint8_t>& bytes, uint16_t sequence, uint64_t ms) {
    timing.sequence = sequence;
    timing.time_ms = ms;
    packet.payload_type = type;
    packet.unit_bits = 8;
    packet.attached_size = sizeof timing;
    packet.attached = &timing;
    packet.data = bytes.data();
    packet.length = uint32_t(bytes.size());
  }
};

}  // namespace ns_liveplay::test
