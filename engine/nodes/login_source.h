#pragma once
// Draws the joining screens of a room system (meeting id, password and host key prompts, a
// pairing code and status banners) from picture files beside the program and repeats the
// current screen at 25 frames per second from its thread.
//
// Threads: screens are composed on the caller's thread; only the hand-over of the new screen
// takes lock_. Deliveries come from the source's thread outside the lock.

#include <string>
#include <vector>

#include "engine/core/node_interfaces.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_graph.h"

namespace Morvia {

// One loaded picture file: 4-byte pixels (three colour bytes, then alpha), rows top first.
struct LoginPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// Reads a picture file: two big-endian 32-bit sizes (non-zero, at most 16384), then the pixels.
// False for short, empty or oversized files.
bool LoadLoginPicture(const std::string& path, LoginPicture* out);
// The same from bytes held in memory.
bool ParseLoginPicture(const uint8_t* bytes, size_t length, LoginPicture* out);

class CQLLoginSource final : public CWdNUnknown, public IQLLoginSource, public CVideoOutput {
 public:
  static constexpr uint32_t kBanners = 16;

  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }
  int32_t Start() override;
  int32_t Stop() override;
  int32_t ShowMeetingId(const char* meeting_id, const char* pairing_code,
                        uint32_t status) override;
  int32_t ShowMeetingIdError(const char* meeting_id, const char* pairing_code) override;
  int32_t ShowPassword(const char* meeting_id, const char* password, uint32_t show,
                       const char* pairing_code, uint32_t status) override;
  int32_t ShowPasswordError(const char* meeting_id, const char* password, uint32_t show,
                            const char* pairing_code) override;
  int32_t ShowHostKey(const char* meeting_id, const char* host_key,
                      const char* pairing_code) override;
  int32_t ShowHostKeyError(const char* meeting_id, const char* host_key,
                           const char* pairing_code) override;

  // The screen composed last and not yet taken by the thread (one new reference), for tests.
  IVideoFrame* PendingScreen();

 private:
  friend int32_t CreateQLLoginSource(IVideoFrameAllocator*, IQLLoginSource**, const char*);
  CQLLoginSource() = default;
  ~CQLLoginSource() override;
  bool Load(const std::string& folder);
  // first and second: digit lines (gray_first draws the first in gray digits, mask the second
  // as hidden characters); status 0 draws no banner.
  int32_t Compose(uint32_t screen, const char* first, bool gray_first, const char* second,
                  bool mask, const char* pairing_code, uint32_t status);
  static void ThreadMain(void* self);
  bool RunOnce();

  ComPtr<IVideoFrameAllocator> allocator_;
  std::vector<uint8_t> prompts_[6];  // 3-byte pixels, rows padded to 4 bytes
  uint32_t screen_width_ = 0, screen_height_ = 0;
  LoginPicture white_digits_, gray_digits_, pairing_glyphs_;
  LoginPicture banners_[kBanners];

  CCritSec lock_;
  CCondition wake_;
  CThread thread_;
  bool stop_ = true;
  float rate_ = 25.0f;
  IVideoFrame* pending_ = nullptr;  // guarded by lock_
  IVideoFrame* held_ = nullptr;     // the thread's
};

}  // namespace Morvia
