// Doubles for the AS channel tests: a session with a task worker and a packet pool, and a
// recorder that is the channels' input, observer and frame sink at once.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "engine/channels/as/as_channel_common.h"
#include "engine/core/share_session.h"
#include "engine/core/task_worker.h"
#include "engine/core/wdn_unknown.h"

namespace Morvia::test {

inline std::string Md5Hex(const uint8_t* data, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, md, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, not an error.
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The MD5 column of an FFmpeg framemd5 file.
inline std::vector<std::string> FramemMd5Column(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    // Lines starting with '#' are headers. The digest follows the last space, so "0, 0, 0, 1,
    // 4096, ab12" yields "ab12"; with no space, npos + 1 wraps to 0 and the whole line is kept.
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

class ASTestSession : public IDSSessionObj {
 public:
  ASTestSession() { CreateTaskWorker(&worker_); }
  ~ASTestSession() {
    // Runs before the members are destroyed, so pool_ still exists while this reference is
    // dropped.
    if (worker_) worker_->Release();
  }
  void SetSendOwner(void*) override {}
  void SetChannelEntry(uint32_t id, ISessionChannel* channel) override {
    std::lock_guard<std::mutex> l(m_);
    // There is one slot: a second registration replaces the first.
    registered_ = id;
    channel_ = channel;
  }
  void ClearSendOwner() override {}
  void RemoveChannelEntry(uint32_t id) override {
    std::lock_guard<std::mutex> l(m_);
    // A late removal of a replaced id changes nothing: after registering 1 then 2, removing 1
    // keeps channel 2.
    if (id == registered_) channel_ = nullptr;
  }
  void SendRtp(uint32_t, const uint8_t*, uint32_t) override {}
  void SendRtcp(uint32_t, const uint8_t*, uint32_t) override {}
  CSimpleBufferPool* GetBufferPool() override { return pool_.Get(); }
  ITaskWorker** GetTaskWorkerSlot() override { return &worker_; }
  ISessionChannel* Channel() {
    std::lock_guard<std::mutex> l(m_);
    // The lock covers only the pointer read; no reference is added for the caller.
    return channel_;
  }

  // Waits until the worker has run every task posted so far.
  void Drain() {
    struct Marker : ITaskSink {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      void Run() override {
        std::lock_guard<std::mutex> l(m);
        done = true;
        // Signalled with m held, so the waiter cannot leave and destroy the stack-based marker
        // before notify_all returns.
        cv.notify_all();
      }
      void Cancelled() override {}
    } marker;
    worker_->PostTask(&marker);
    std::unique_lock<std::mutex> l(marker.m);
    // The predicate handles a worker that finishes before this wait begins.
    marker.cv.wait(l, [&] { return marker.done; });
  }

 private:
  PoolHolder pool_{16};
  ITaskWorker* worker_ = nullptr;
  std::mutex m_;
  uint32_t registered_ = 0;
  ISessionChannel* channel_ = nullptr;
};

class ASRecorder final : public CWdNUnknown,
                         public IASInput,
                         public IASRecvChannelObserver,
                         public IASFrameSink {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IASInput)
      return WdNGetInterface(static_cast<IASInput*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  struct Picture {
    uint32_t identity;
    std::string md5;
    VideoFormat format;
    VideoRect rect;
  };
  struct Cursor {
    uint32_t id;
    int32_t x, y;
    uint32_t time;
  };
  struct Sunk {
    uint32_t length;
    ASFrameSinkInfo info;
    uint8_t mapped;
    uint64_t frame_time;
  };

  int32_t SetCursor(uint32_t identity, const ASCursorRecord*, const ASSize*,
                    const ASPoint* position, uint32_t time) override {
    std::lock_guard<std::mutex> l(m_);
    cursors.push_back({identity, position->x, position->y, time});
    cv_.notify_all();
    return kOk;
  }
  int32_t SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                     const VideoFormat* format, const VideoRect* rect, const VideoRect*, uint32_t,
                     const ASSize*, uint32_t) override {
    std::lock_guard<std::mutex> l(m_);
    // Hashes all `length` bytes during the call, so the buffer need not outlive it.
    pictures.push_back({identity, Md5Hex(data, length), *format, *rect});
    cv_.notify_all();
    return kOk;
  }
  int32_t SendRecoveryRequest(const uint8_t* bytes, uint32_t length) override {
    std::lock_guard<std::mutex> l(m_);
    requests.emplace_back(bytes, bytes + length);
    // Pushed under the same lock as the bytes, so request_times[i] belongs to requests[i].
    request_times.push_back(timeGetTime());
    cv_.notify_all();
    return kOk;
  }
  int32_t OnFrameTime(uint64_t t, uint32_t) override {
    std::lock_guard<std::mutex> l(m_);
    frame_times.push_back(t);
    return kOk;
  }
  int32_t OnDumpName(const char*, uint32_t) override { return kOk; }
  void OnFrame(const uint8_t*, uint32_t length, uint32_t, uint64_t, uint8_t mapped,
               uint64_t frame_time, const ASFrameSinkInfo* info) override {
    std::lock_guard<std::mutex> l(m_);
    sunk.push_back({length, *info, mapped, frame_time});
    cv_.notify_all();
  }

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(m_);
    // pred runs with m_ held: it should read the vectors directly, since Md5s would lock m_ again.
    // After 20 seconds the result is pred's final value.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(*this); });
  }
  std::vector<std::string> Md5s() {
    std::lock_guard<std::mutex> l(m_);
    std::vector<std::string> out;
    for (const Picture& p : pictures) out.push_back(p.md5);
    return out;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Picture> pictures;
  std::vector<Cursor> cursors;
  std::vector<std::vector<uint8_t>> requests;
  std::vector<uint32_t> request_times;
  std::vector<uint64_t> frame_times;
  std::vector<Sunk> sunk;
};

}  // namespace Morvia::test
