/*
 * Loads the prompt, glyph and banner pictures once at creation, then draws each requested screen
 * into a fresh RGB24 frame. The Show methods all go through Compose, which checks its input,
 * blends text, pairing code and banner over a prompt, and leaves the frame in pending_. The thread
 * begun by Start moves pending_ to held_ on its next tick and delivers held_ again on every tick
 * until another screen replaces it. pending_ and stop_ are shared between caller and thread under
 * lock_, while the pictures do not change after Load.
 */
#include "engine/nodes/login_source.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <new>

#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"
#include "engine/core/video_process.h"
#include "engine/nodes/node_frames.h"

namespace Morvia {
namespace {

// Compose's screen argument is an index into this list, so the order is fixed: each prompt at an
// even index, its error form right after it.
const char* const kPromptFiles[6] = {
    "entermeetingid.1280.720.rgba.raw",    "entermeetingiderror.1280.720.rgba.raw",
    "enterpassword.1280.720.rgba.raw",     "enterpassworderror.1280.720.rgba.raw",
    "enterhostkey.1280.720.rgba.raw",      "enterhostkeyerror.1280.720.rgba.raw",
};
const char* const kWhiteDigits = "dtfmnumbers.60x16.60.rgba.raw";
const char* const kGrayDigits = "dtfmnumbersgray.60x16.60.rgba.raw";
// 36 equal cells in one row: the letters A to Z at 0 to 25, then the digits 0 to 9 at 26 to 35.
const char* const kPairingGlyphs = "pairingcodecharacters.60x36.60.rgba.raw";
// Status n shows entry n - 1, so the order is part of the interface and entries cannot be moved
// freely.
const char* const kBannerFiles[CQLLoginSource::kBanners] = {
    "pleasewaitasmeetinghasnotstartedyet.1280.720.rgba.raw",
    "error_failedtoconnecttothenetwork_weberror.1280.720.rgba.raw",
    "error_meetinghasendedormeetingiddoesnotexist.1280.720.rgba.raw",
    "error_quaylinkisnotenabledforthismeeting.1280.720.rgba.raw",
    "error_joinfailedasmeetinghasnotstartedyet.1280.720.rgba.raw",
    "error_failedtoconnecttothenetwork_zoneerror.1280.720.rgba.raw",
    "error_pleaseupgradetothelatestversionofquaylink.1280.720.rgba.raw",
    "error_thismeetinghasreachedmaximumcapacity.1280.720.rgba.raw",
    "error_thismeetingislocked.1280.720.rgba.raw",
    "error_themeetingiddoesnotexist.1280.720.rgba.raw",
    "error_failedtoconnecttothenetwork_servererror.1280.720.rgba.raw",
    "error_yourfreemeetinghasended.1280.720.rgba.raw",
    "error_failedtoconnect_serviceerror.1280.720.rgba.raw",
    "error_failedtoconnect_servererror.1280.720.rgba.raw",
    "error_reachedmaximumnumberofports.1280.720.rgba.raw",
    "encryptionrequired_pleaseenableencryptionoptiononyourroomsystem.1280.720.rgba.raw",
};

// Rows on the screen, in pixels and not scaled to the prompt size. With a sheet 60 high the first
// line starts at row 243 - 30 = 213.
constexpr int32_t kFirstLineCentre = 243;
constexpr int32_t kSecondLineCentre = 418;
// Left edges of the pairing code cells, which are placed one by one and not centred: a shorter
// code fills them from the left. Compose's limit of 5 characters comes from this array.
constexpr int32_t kPairingX[5] = {460, 535, 610, 685, 760};
constexpr int32_t kPairingY = 610;
// The digit sheets have 16 cells; 0 to 9 come first, and this later one stands in for a hidden
// character.
constexpr uint32_t kMaskGlyph = 14;

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would overflow
// an int. The bytes 0, 0, 5, 0 give 1280.
uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// readlink adds no terminating zero, so the string is built from the returned length. A program
// directly under the root gives an empty folder, which still works because Load puts a slash
// before each file name.
std::string ProgramFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string s(path, size_t(n));
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash);
}

// A drawable item: 4-byte pixels of width x height at (x, y) on the screen.
struct Blit {
  // Null for a text line until its position has been checked and the line drawn.
  const uint8_t* pixels;
  int64_t width, height, x, y;
};

bool Fits(const Blit& b, uint32_t screen_width, uint32_t screen_height) {
  return b.x >= 0 && b.y >= 0 && b.x + b.width <= screen_width && b.y + b.height <= screen_height;
}

// The width of a digit string's line on the glyph sheet.
int64_t LineWidth(const LoginPicture& sheet, const std::string& text) {
  // Computed in 64 bits so that a very long text gives a large width, not a wrapped one. A sheet
  // 960 wide has cells of 60, so four digits take 240.
  return int64_t(sheet.width / 16) * int64_t(text.size());
}

// The glyph sheet's line for a digit string (which must fit the screen: checked first);
// mask draws every character as the mask glyph.
void RenderDigits(const LoginPicture& sheet, const std::string& text, bool mask,
                  std::vector<uint8_t>* strip) {
  const int64_t glyph = sheet.width / 16, width = LineWidth(sheet, text);
  strip->assign(size_t(width * sheet.height * 4), 0);
  for (size_t i = 0; i < text.size(); ++i) {
    // Relies on DigitsOnly having passed: another character would index outside the digit cells.
    const uint32_t index = mask ? kMaskGlyph : uint32_t(text[i] - '0');
    CVideoProcess::CopyRect32(sheet.pixels.data(), int32_t(sheet.width), glyph * index,
                              strip->data(), int32_t(width), glyph * int64_t(i), int32_t(glyph),
                              int32_t(sheet.height));
  }
}

// An empty string passes and later draws no line.
bool DigitsOnly(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Needs the 8 header bytes plus 4 for each pixel, so a 2 x 1 picture takes 16. Bytes beyond that
// are ignored, and out is left as it was on failure.
bool ParseLoginPicture(const uint8_t* bytes, size_t length, LoginPicture* out) {
  if (length < 8) return false;
  const uint64_t w = BigEndian32(bytes), h = BigEndian32(bytes + 4);
  if (w == 0 || h == 0 || w > kMaxNodeSide || h > kMaxNodeSide) return false;
  const uint64_t need = 8 + 4 * w * h;
  if (length < need) return false;
  out->width = uint32_t(w);
  out->height = uint32_t(h);
  out->pixels.assign(bytes + 8, bytes + need);
  return true;
}

bool LoadLoginPicture(const std::string& path, LoginPicture* out) {
  // Opened at the end so that tellg gives the file size; a failed tellg returns -1 and is caught
  // by the size < 8 test.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  uint8_t header[8];
  if (size < 8 || !in.seekg(0) || !in.read(reinterpret_cast<char*>(header), 8)) return false;
  const uint64_t w = BigEndian32(header), h = BigEndian32(header + 4);
  if (w == 0 || h == 0 || w > kMaxNodeSide || h > kMaxNodeSide) return false;
  // What the header claims must be in the file before anything is allocated for it.
  if (uint64_t(size) < 8 + 4 * w * h) return false;
  std::vector<uint8_t> bytes(size_t(8 + 4 * w * h));
  std::memcpy(bytes.data(), header, 8);
  if (!in.read(reinterpret_cast<char*>(bytes.data() + 8), std::streamsize(bytes.size() - 8))) {
    return false;
  }
  return ParseLoginPicture(bytes.data(), bytes.size(), out);
}

int32_t CQLLoginSource::QueryInterface(const WdNIID* iid, void** out) {
  // Both ids get the same pointer, which holds only as long as IQLLoginSource derives from
  // IVideoOutput.
  if (out && iid && (*iid == IID_IQLLoginSource || *iid == IID_IVideoOutput)) {
    return WdNGetInterface(static_cast<IQLLoginSource*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

CQLLoginSource::~CQLLoginSource() {
  // The thread has to be gone before the frames are released, because it uses held_ without the
  // lock's protection from this destructor.
  Stop();
  if (pending_) pending_->Release();
  if (held_) held_->Release();
}

bool CQLLoginSource::Load(const std::string& folder) {
  for (int i = 0; i < 6; ++i) {
    LoginPicture p;
    if (!LoadLoginPicture(folder + "/" + kPromptFiles[i], &p)) return false;
    // Every screen is drawn into a frame of the first one's size.
    if (i == 0) {
      screen_width_ = p.width;
      screen_height_ = p.height;
    } else if (p.width != screen_width_ || p.height != screen_height_) {
      return false;
    }
    // Rows are padded to a multiple of 4 bytes: 1280 pixels take 3840 bytes, 5 pixels take 16, not
    // 15.
    const int64_t row = CVideoProcess::Rgb24RowBytes(p.width);
    prompts_[i].assign(size_t(row * p.height), 0);
    CVideoProcess::Pack32To24(p.pixels.data(), int32_t(p.width * 4), prompts_[i].data(),
                              int32_t(row), int32_t(p.width), int32_t(p.height));
  }
  // The minimum widths guarantee cells at least one pixel wide when the sheets are divided by 16
  // and 36.
  if (!LoadLoginPicture(folder + "/" + kWhiteDigits, &white_digits_) ||
      !LoadLoginPicture(folder + "/" + kGrayDigits, &gray_digits_) ||
      !LoadLoginPicture(folder + "/" + kPairingGlyphs, &pairing_glyphs_) ||
      white_digits_.width < 16 || gray_digits_.width < 16 || pairing_glyphs_.width < 36) {
    return false;
  }
  for (uint32_t i = 0; i < kBanners; ++i) {
    if (!LoadLoginPicture(folder + "/" + kBannerFiles[i], &banners_[i])) return false;
  }
  return true;
}

// Everything is checked and drawn before pending_ is touched, so a failing call leaves the current
// screen as it was.
int32_t CQLLoginSource::Compose(uint32_t screen, const char* first_text, bool gray_first,
                                const char* second_text, bool mask, const char* code_text,
                                uint32_t status) {
  const std::string first = first_text ? first_text : "";
  const std::string second = second_text ? second_text : "";
  const std::string code = code_text ? code_text : "";
  if (!DigitsOnly(first) || !DigitsOnly(second) || status > kBanners || code.size() > 5) {
    return kErrInvalidArg;
  }
  // Upper and lower case letters share a cell: "b7" and "B7" both give 1 and 33.
  uint32_t glyphs[5] = {0, 0, 0, 0, 0};
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c >= 'A' && c <= 'Z') {
      glyphs[i] = uint32_t(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      glyphs[i] = uint32_t(c - 'a');
    } else if (c >= '0' && c <= '9') {
      glyphs[i] = 26 + uint32_t(c - '0');
    } else {
      return kErrInvalidArg;
    }
  }
  const LoginPicture& sheet1 = gray_first ? gray_digits_ : white_digits_;
  const int64_t width1 = LineWidth(sheet1, first), width2 = LineWidth(white_digits_, second);
  const int64_t sw = screen_width_, sh = screen_height_;
  // The blits are not clipped: everything drawn must lie on the screen, which is checked before
  // the lines are drawn (a line as long as the text asks for could take gigabytes).
  std::vector<Blit> blits;
  std::vector<uint8_t> line1, line2;
  if (width1) {
    // Centred on the screen: on 1280 pixels, four digits of 60 start at 640 - 120 = 520. 22 such
    // digits would start at -20 and be refused below.
    blits.push_back({nullptr, width1, sheet1.height, sw / 2 - width1 / 2,
                     kFirstLineCentre - int64_t(sheet1.height) / 2});
  }
  if (width2) {
    blits.push_back({nullptr, width2, white_digits_.height, sw / 2 - width2 / 2,
                     kSecondLineCentre - int64_t(white_digits_.height) / 2});
  }
  for (const Blit& b : blits) {
    if (!Fits(b, screen_width_, screen_height_)) return kErrInvalidArg;
  }
  if (width1) {
    RenderDigits(sheet1, first, false, &line1);
    blits[0].pixels = line1.data();
  }
  if (width2) {
    RenderDigits(white_digits_, second, mask, &line2);
    // The second line is entry 0 when there is no first one.
    blits[width1 ? 1 : 0].pixels = line2.data();
  }
  const int64_t glyph = pairing_glyphs_.width / 36;
  // Allocated in full before any cell pointer is taken; growing it later would leave the blits
  // pointing at freed memory.
  std::vector<uint8_t> code_pixels(size_t(glyph * pairing_glyphs_.height * 4) * code.size());
  for (size_t i = 0; i < code.size(); ++i) {
    uint8_t* cell = code_pixels.data() + size_t(glyph * pairing_glyphs_.height * 4) * i;
    CVideoProcess::CopyRect32(pairing_glyphs_.pixels.data(), int32_t(pairing_glyphs_.width),
                              glyph * glyphs[i], cell, int32_t(glyph), 0, int32_t(glyph),
                              int32_t(pairing_glyphs_.height));
    blits.push_back({cell, glyph, pairing_glyphs_.height, kPairingX[i], kPairingY});
  }
  if (status) {
    // Added last so that it is blended over the text and the code.
    const LoginPicture& b = banners_[status - 1];
    blits.push_back({b.pixels.data(), b.width, b.height, (sw - b.width) / 2, (sh - b.height) / 2});
  }
  // Covers the code cells and the banner too, which the first check came too early for. A banner
  // larger than the screen fails here.
  for (const Blit& b : blits) {
    if (!Fits(b, screen_width_, screen_height_)) return kErrInvalidArg;
  }
  const uint32_t bytes = uint32_t(prompts_[screen].size());
  // The last step that can fail, so no later exit has to release the frame. Its reference passes
  // to pending_ below.
  IVideoFrame* frame = nullptr;
  if (allocator_->AllocFrame(bytes, &frame) != kOk || !frame) return kErrOutOfMemory;
  uint8_t* data = nullptr;
  frame->GetDataPointer(&data);
  std::memcpy(data, prompts_[screen].data(), bytes);
  frame->SetDataLength(bytes);
  const VideoFormat format{kFrameRgb24, screen_width_, screen_height_};
  frame->SetFormat(&format);
  const VideoRect whole;
  frame->SetRect(&whole);
  frame->SetFlags(0);
  for (const Blit& b : blits) {
    CVideoProcess::AlphaBlend32On24(b.pixels, int32_t(b.width * 4), int32_t(b.width),
                                    int32_t(b.height), data, int32_t(screen_width_), int32_t(b.x),
                                    int32_t(b.y));
  }
  IVideoFrame* old = nullptr;
  {
    // Replaces a screen the thread has not taken yet, which is then not delivered at all. The old
    // frame is released after the lock is left, so the thread does not wait for that.
    CAutoLock lock(lock_);
    old = pending_;
    pending_ = frame;
  }
  if (old) old->Release();
  return kOk;
}

int32_t CQLLoginSource::ShowMeetingId(const char* id, const char* code, uint32_t status) {
  return Compose(0, id, false, nullptr, false, code, status);
}
int32_t CQLLoginSource::ShowMeetingIdError(const char* id, const char* code) {
  return Compose(1, id, false, nullptr, false, code, 0);
}
int32_t CQLLoginSource::ShowPassword(const char* id, const char* password, uint32_t show,
                                     const char* code, uint32_t status) {
  // The id is drawn gray, as the password is now the white line; show == 0 replaces each password
  // character with the mask cell.
  return Compose(2, id, true, password, show == 0, code, status);
}
int32_t CQLLoginSource::ShowPasswordError(const char* id, const char* password, uint32_t show,
                                          const char* code) {
  return Compose(3, id, true, password, show == 0, code, 0);
}
int32_t CQLLoginSource::ShowHostKey(const char* id, const char* key, const char* code) {
  return Compose(4, id, true, key, false, code, 0);
}
int32_t CQLLoginSource::ShowHostKeyError(const char* id, const char* key, const char* code) {
  return Compose(5, id, true, key, false, code, 0);
}

IVideoFrame* CQLLoginSource::PendingScreen() {
  CAutoLock lock(lock_);
  // The reference is taken under the lock, since the thread or another Compose could otherwise
  // take the frame away first. Null once the thread has picked it up.
  if (pending_) pending_->AddRef();
  return pending_;
}

int32_t CQLLoginSource::Start() {
  {
    CAutoLock lock(lock_);
    // Already started: a second call changes nothing.
    if (!stop_) return kOk;
  }
  // Waits for an earlier thread that was told to stop. This happens outside lock_, which that
  // thread needs in order to finish.
  thread_.Join();
  // The new thread starts by taking lock_, so it sees thread_ only once it is set here.
  CAutoLock lock(lock_);
  stop_ = false;
  if (!thread_.Start(&CQLLoginSource::ThreadMain, this)) {
    stop_ = true;
    return kErrFail;
  }
  return kOk;
}

int32_t CQLLoginSource::Stop() {
  {
    CAutoLock lock(lock_);
    // Set and signalled under the lock, so the thread cannot miss it between testing stop_ and
    // starting to wait. Join comes after the lock is left because the thread must take it again to
    // leave its wait.
    stop_ = true;
    wake_.Broadcast();
  }
  thread_.Join();
  return kOk;
}

void CQLLoginSource::ThreadMain(void* self) {
  auto* node = static_cast<CQLLoginSource*>(self);
  while (node->RunOnce()) {
  }
}

bool CQLLoginSource::RunOnce() {
  ComPtr<IVideoFrame> frame;
  DeliveryRecord record{rate_, 0};
  IVideoFrame* replaced = nullptr;
  {
    CAutoLock lock(lock_);
    // stop_ is tested before the wait as well as after it: a Stop that came before this thread had
    // the lock has already sent its only wake-up.
    if (!stop_) WaitTick(wake_, lock_, TickFromRate(rate_));
    if (stop_) return false;
    // A new screen goes out with flags 0; without one, the held screen is sent again and marked as
    // a repeat.
    if (pending_) {
      replaced = held_;
      held_ = pending_;
      pending_ = nullptr;
    } else {
      record.flags = kDeliverRepeat;
    }
    // The extra reference keeps the node alive during the delivery, which runs without the lock.
    // If none can be had, this tick delivers nothing and the loop goes on until stop_ ends it.
    if (!held_ || !TryAddRef()) {
      lock.Leave();
      if (replaced) replaced->Release();
      return true;
    }
    frame.Set(held_);
  }
  if (replaced) replaced->Release();
  CVideoOutput::Deliver(frame.Get(), timeGetTime(), &record);
  // The frame goes before the node's reference, while the node still holds allocator_. If that
  // Release was the last one the node is gone, and false makes ThreadMain leave without touching
  // it again.
  frame.Reset();
  return CWdNUnknown::Release() != 0;
}

int32_t CreateQLLoginSource(IVideoFrameAllocator* allocator, IQLLoginSource** out,
                            const char* folder) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  if (!allocator) return kErrFail;
  auto* node = new (std::nothrow) CQLLoginSource();
  if (!node) return kErrOutOfMemory;
  // The caller's reference; on failure below, releasing it destroys the node with whatever was
  // loaded so far.
  node->AddRef();
  node->allocator_.Set(allocator);
  // Composes the empty meeting id prompt as the first screen, so the thread has something to
  // deliver from its first tick. It also proves that the allocator works before the node is handed
  // out.
  if (!node->Load(folder ? std::string(folder) : ProgramFolder()) ||
      node->ShowMeetingId(nullptr, nullptr, 0) != kOk) {
    node->Release();
    return kErrFail;
  }
  *out = node;
  return kOk;
}

}  // namespace Morvia
